// lumaret.dto.apex: the `Apex` record of one pivot point.
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/record.hpp"
#include "lumaret/dto/record_layouts.hpp"

namespace {

using tk::Ref;
namespace rec = tk::record;

using lumaret_records::ApexObject;

// Declared early because apex_def lists it as a method, while its body needs apex_def.
Ref apex_copy(PyObject* self);

// The first list follows the members of ApexObject, and each kind must match the member's C type,
// with Bool for an int. The second holds the same ten names, but `used` comes last, the one entry
// with a default.
rec::Def apex_def{
    "lumaret.dto.apex.Apex",
    nullptr,
    sizeof(ApexObject),
    {
        TK_FIELD(ApexObject, n, Int32),
        TK_FIELD(ApexObject, m, Int32),
        TK_FIELD(ApexObject, price, Double),
        TK_FIELD(ApexObject, close_at_pivot, Double),
        TK_FIELD(ApexObject, bar_index_at_pivot, Int32),
        TK_FIELD(ApexObject, bar_time_at_pivot, Int32),
        TK_FIELD(ApexObject, is_high, Bool),
        TK_FIELD(ApexObject, is_trending, Bool),
        TK_FIELD(ApexObject, used, Bool),
        TK_FIELD(ApexObject, close_avg_percent, Double),
    },
    {
        {"n"}, {"m"}, {"price"}, {"close_at_pivot"}, {"bar_index_at_pivot"}, {"bar_time_at_pivot"},
        {"is_high"}, {"is_trending"}, {"close_avg_percent"}, {"used", rec::Default::Zero},
    },
    {0xb1885ec, 0x7e5df58, 0x1f49317},
    "__unpickle_Apex",
    {
        TK_NOARG_METHOD("Apex", copy, apex_copy),
    },
};

// The ten fields into a plain Apex (never a subclass).
Ref apex_copy(PyObject* self) { return rec::clone(apex_def, self); }

// The type is made ready before put is entered, so an exception there leaves the table's slot
// unset.
void body(PyObject* module) { own_objects::put(&own_objects::table().apex, rec::Type<&apex_def>::ready(module)); }

tk::ModuleOnce once{"lumaret.dto.apex", "apex", body};

}  // namespace

// The import system finds this function by name: PyInit_ plus the last part of the dotted module
// name.
PyMODINIT_FUNC PyInit_apex(void) { return tk::module_init(once); }
