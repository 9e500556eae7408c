// lumaret.dto.rebound: the `Rebound` record, the results of the recovery checks, the v2 result
// with its queries, and its flat form.
#include "capi_toolkit/function.hpp"
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/record.hpp"
#include "lumaret/dto/record_layouts.hpp"

namespace {

using tk::Ref;
namespace rec = tk::record;

// Makes a Python extension module of records that carry the outcome of a recovery check, from a
// single rebound up to a result that answers yes/no queries. Each record is a C struct plus a
// static definition table that ties its fields, initializer parameters and methods to that struct,
// and the module body readies the tables as types. A rebound is held by a success or a failure
// record, and those are held by the v2 result, whose queries read flags through them. The
// flattening function asks those queries and puts the answers, with one price, into a record
// without nested objects. The module body has to run first, since it also fills the name table
// that the queries and the flattening share.
constexpr const char* kModule = "lumaret.dto.rebound";

// ---- layouts --------------------------------------------------------------------------------

using lumaret_records::ReboundObject;

// The failure flags (LUMARET_FAILURE_FLAGS, record_layouts.hpp) as fields and as parameters.
#define LUMARET_FLAG_FIELD(S, member) TK_FIELD(S, member, Bool),
// S is not used here, so the lists that expand this pass an empty argument for it. The keyword is
// the member's own spelling, so renaming a flag in the shared list also renames the initializer
// keyword that callers pass.
#define LUMARET_FLAG_PARAM(S, member) {#member, rec::Default::Zero},

// Differs from the failure record by has_signal, which is why it has its own struct and table. The
// object header stays first, as in every struct here, because the code casts between PyObject* and
// these types.
struct ReboundResultObject {
  PyObject_HEAD
  int has_signal;
  // The same flag list also expands into the field rows and parameter rows of result_def, so
  // struct, fields and keywords stay in step when a flag is added or removed.
  LUMARET_FAILURE_FLAGS(LUMARET_FLAG_MEMBER, )
  PyObject* rebound;
};

using lumaret_records::ReboundFailureObject;
using lumaret_records::ReboundResultV2Object;
using lumaret_records::ReboundSuccessObject;

// The eight flags are int, so that one pointer type, int FlatObject::*, can address each of them
// in the loop of flatten.
struct FlatObject {
  PyObject_HEAD
  double break_ledge_at_price;
  int is_ledge_satisfied;
  int is_vvip_signal;
  int is_non_vvip_signal;
  int no_signal_but_close_above;
  int violate_extended_bar_cross;
  int violate_search_range_close_above_bar_count;
  int violate_recover_window;
  int violate_signal_window;
};

// An unchecked cast: the caller must already know that the object is a T or a subclass of it, and
// that it is not None, which has none of these members.
template <class T>
T* as(PyObject* o) {
  return reinterpret_cast<T*>(o);
}

// The names the queries and the flattening look up on a result, and the flat record's keywords,
// made once when the module is executed.
struct Names {
  // These spellings must equal the method names in v2_def. A subclass instance is asked through
  // them, while an exact record never uses them, so a misspelling would show only with subclasses.
  PyObject* recovery_succeeded;
  PyObject* recovery_failed;
  PyObject* is_ledge_satisfied;
  PyObject* is_vvip_signal;
  PyObject* is_non_vvip_signal;
  PyObject* no_signal_but_close_above;
  PyObject* violate_extended_bar_cross;
  PyObject* violate_search_range_close_above_bar_count;
  PyObject* violate_recover_window;
  PyObject* violate_signal_window;
  PyObject* annotations;
  PyObject* flat_kwnames;  // the flat record's initializer keywords, in the order of the call
};
// All null until body fills it; the pointers are then kept for the process and never released
// here.
Names names{};

// ---- Rebound ----------------------------------------------------------------------------------

Ref rebound_copy(PyObject* self);

// There are seven field rows but six parameters: `recovered` has no keyword and has to be set on
// the record after it is built. rebound_copy is declared ahead of this table because the two refer
// to each other, the table to the function and the function to the table.
rec::Def rebound_def{
    "lumaret.dto.rebound.Rebound",
    nullptr,
    sizeof(ReboundObject),
    {
        TK_FIELD(ReboundObject, break_ledge_at_price, Double),
        TK_FIELD(ReboundObject, break_ledge_at_bar_index, Int32),
        TK_FIELD(ReboundObject, recover_at_bar_index, Int32),
        TK_FIELD(ReboundObject, break_ledge_extend_bar_cross, Int32),
        TK_FIELD(ReboundObject, bar_count_close_above_ledge, Int32),
        TK_FIELD(ReboundObject, vip_by_point_count, Int32),
        TK_FIELD(ReboundObject, recovered, Bool),
    },
    {
        {"break_ledge_at_price"},
        {"break_ledge_at_bar_index"},
        // Converted after the three counts, once the price and the bar index are stored.
        {"recover_at_bar_index", rec::Default::NoneIsMinusOne, true},
        {"break_ledge_extend_bar_cross", rec::Default::Zero},
        {"bar_count_close_above_ledge", rec::Default::Zero},
        {"vip_by_point_count", rec::Default::Zero},
    },
    {0x0dcf8b4, 0xdb7c22a, 0xc72b605},
    "__unpickle_Rebound",
    {
        TK_NOARG_METHOD("Rebound", copy, rebound_copy),
    },
};

// All seven fields, `recovered` included, into a plain Rebound.
Ref rebound_copy(PyObject* self) { return rec::clone(rebound_def, self); }

// ---- results of the recovery checks -------------------------------------------------------------

rec::Def result_def{
    "lumaret.dto.rebound.ReboundResult",
    nullptr,
    sizeof(ReboundResultObject),
    {
        TK_FIELD(ReboundResultObject, has_signal, Bool),
        LUMARET_FAILURE_FLAGS(LUMARET_FLAG_FIELD, ReboundResultObject)
        TK_RECORD_FIELD(ReboundResultObject, rebound, &rebound_def.type),
    },
    {
        {"has_signal", rec::Default::Zero},
        LUMARET_FAILURE_FLAGS(LUMARET_FLAG_PARAM, )
        {"rebound", rec::Default::Zero},
    },
    {0x7f0bc17, 0xaf052f9, 0xe3f8bdf},
    "__unpickle_ReboundResult",
    {},
};

// The parameter order is the flag list followed by rebound, so inserting a flag in the list shifts
// the positions of those after it; calls by keyword are not affected.
rec::Def failure_def{
    "lumaret.dto.rebound.ReboundFailure",
    nullptr,
    sizeof(ReboundFailureObject),
    {
        LUMARET_FAILURE_FLAGS(LUMARET_FLAG_FIELD, ReboundFailureObject)
        TK_RECORD_FIELD(ReboundFailureObject, rebound, &rebound_def.type),
    },
    {
        LUMARET_FAILURE_FLAGS(LUMARET_FLAG_PARAM, )
        {"rebound", rec::Default::Zero},
    },
    {0x17e7ff7, 0x3986a34, 0x1649c59},
    "__unpickle_ReboundFailure",
    {},
};

// signal_debug_line is declared as a plain object with no type attached, unlike rebound, which is
// tied to the Rebound type. The kw_success names in state.hpp leave signal_debug_line out, so it
// needs its default here.
rec::Def success_def{
    "lumaret.dto.rebound.ReboundSuccess",
    nullptr,
    sizeof(ReboundSuccessObject),
    {
        TK_FIELD(ReboundSuccessObject, has_signal, Bool),
        TK_FIELD(ReboundSuccessObject, is_vvip_signal, Bool),
        TK_FIELD(ReboundSuccessObject, signal_debug_line, Object),
        TK_RECORD_FIELD(ReboundSuccessObject, rebound, &rebound_def.type),
    },
    {
        {"has_signal", rec::Default::Zero},
        {"is_vvip_signal", rec::Default::Zero},
        {"signal_debug_line", rec::Default::Zero},
        {"rebound", rec::Default::Zero},
    },
    {0x600e0cb, 0x966e861, 0xd546bae},
    "__unpickle_ReboundSuccess",
    {},
};

// ---- ReboundResultV2 and its queries --------------------------------------------------------------
//
// A query that uses another calls it through attribute lookup on the record, so that an override
// in a subclass takes effect, and takes its truth value. The flag after "and" is read from the
// record held in `failure` / `success` only once the called query said true; a slot that holds
// None then (possible only with an override) gives a false flag.

extern rec::Def v2_def;

// self.<name>() of a query `own`: on the record type itself, which is immutable and gives its
// instances no attribute dictionary, the lookup can only find `own`, which is called directly;
// on any other type through attribute lookup.
Ref ask(PyObject* self, PyObject* name, Ref (*own)(PyObject*)) {
  // The test is for the exact type, not for a subtype, because a subclass may override the query.
  // `name` and `own` must mean the same query, or an exact record and a subclass instance without
  // overrides would give different answers.
  if (Py_TYPE(self) == &v2_def.type) return own(self);
  return tk::call_method(self, name, {});
}

namespace query {

// Only the presence of a success record counts, not its flags. A success with has_signal 0 still
// makes this true, while is_ledge_satisfied is then false. An empty slot must therefore be None: a
// null pointer would pass for a record.
Ref recovery_succeeded(PyObject* self) { return tk::boolean(as<ReboundResultV2Object>(self)->success != Py_None); }

// Independent of the success slot: a result that was given both records answers true to both
// queries.
Ref recovery_failed(PyObject* self) { return tk::boolean(as<ReboundResultV2Object>(self)->failure != Py_None); }

// `self.recovery_failed() or self.recovery_succeeded()`: whichever object decides.
Ref recovery_has_result(PyObject* self) {
  // Failure is asked first, so with both records present recovery_succeeded is never called.
  Ref failed = ask(self, names.recovery_failed, recovery_failed);
  if (tk::truth(failed.get())) return failed;
  // Returned as it came, without conversion to a bool, so an override's own object reaches the
  // caller.
  return ask(self, names.recovery_succeeded, recovery_succeeded);
}

// `self.recovery_failed() and failure.<flag>`
bool failure_flag(PyObject* self, int ReboundFailureObject::*flag) {
  // Must come before the slot is read: an override is Python code and may replace the record held
  // in the slot.
  if (!tk::truth(ask(self, names.recovery_failed, recovery_failed).get())) return false;
  // Borrowed from the slot. No Python code runs between this read and the flag read below, so no
  // reference of its own is needed.
  PyObject* failure = as<ReboundResultV2Object>(self)->failure;
  // None is tested before the cast because an override can claim a failure while the slot is
  // empty. Comparing with 0 turns the stored int into a bool.
  return failure != Py_None && as<ReboundFailureObject>(failure)->*flag != 0;
}

// `self.<vouching>() and success.<flag>`
bool success_flag(PyObject* self, PyObject* vouching, Ref (*own)(PyObject*), int ReboundSuccessObject::*flag) {
  // `vouching` sets how deep the chain goes: is_ledge_satisfied passes recovery_succeeded, and
  // is_vvip_signal passes is_ledge_satisfied, which in turn asks recovery_succeeded. An override
  // at any step changes the answers of the steps built on it.
  if (!tk::truth(ask(self, vouching, own).get())) return false;
  // Read after the query for the same reason as in failure_flag: the query may have changed the
  // slot.
  PyObject* success = as<ReboundResultV2Object>(self)->success;
  return success != Py_None && as<ReboundSuccessObject>(success)->*flag != 0;
}

// The query and the flag behind it have different names: this one reads close_above_low_and_ledge
// of the failure record.
Ref no_signal_but_close_above(PyObject* self) {
  return tk::boolean(failure_flag(self, &ReboundFailureObject::close_above_low_and_ledge));
}

// Needs both a success record and its has_signal flag; the record alone is not enough.
Ref is_ledge_satisfied(PyObject* self) {
  return tk::boolean(success_flag(self, names.recovery_succeeded, recovery_succeeded, &ReboundSuccessObject::has_signal));
}

// The stored is_vvip_signal counts only if has_signal is set too. A success with has_signal 0 and
// is_vvip_signal 1 answers false here, and false in is_non_vvip_signal as well.
Ref is_vvip_signal(PyObject* self) {
  return tk::boolean(
      success_flag(self, names.is_ledge_satisfied, is_ledge_satisfied, &ReboundSuccessObject::is_vvip_signal));
}

// `self.is_ledge_satisfied() and not success.is_vvip_signal`
Ref is_non_vvip_signal(PyObject* self) {
  // Without this early return a failed or empty result would count as non-VVIP, since the negation
  // at the end turns a missing flag into true.
  if (!tk::truth(ask(self, names.is_ledge_satisfied, is_ledge_satisfied).get())) return tk::boolean(false);
  PyObject* success = as<ReboundResultV2Object>(self)->success;
  // If an override says the ledge is satisfied while the slot is None, the flag counts as false
  // and the query answers true.
  const bool vvip = success != Py_None && as<ReboundSuccessObject>(success)->is_vvip_signal != 0;
  return tk::boolean(!vvip);
}

// The query name has "extended" where the record's field has "extend"; the flat record uses the
// query's spelling.
Ref violate_extended_bar_cross(PyObject* self) {
  return tk::boolean(failure_flag(self, &ReboundFailureObject::violate_extend_bar_cross));
}

Ref violate_search_range_close_above_bar_count(PyObject* self) {
  return tk::boolean(failure_flag(self, &ReboundFailureObject::violate_search_range_close_above_bar_count));
}

Ref violate_recover_window(PyObject* self) {
  return tk::boolean(failure_flag(self, &ReboundFailureObject::violate_recover_window));
}

Ref violate_signal_window(PyObject* self) {
  return tk::boolean(failure_flag(self, &ReboundFailureObject::violate_signal_window));
}

}  // namespace query

// One token gives both the Python method name and the C function in namespace query, so the two
// cannot differ.
#define TK_QUERY(name) TK_NOARG_METHOD("ReboundResultV2", name, query::name)

// Declared extern further up because ask compares against this table's type, while the table
// itself needs the queries that call ask.
rec::Def v2_def{
    "lumaret.dto.rebound.ReboundResultV2",
    nullptr,
    sizeof(ReboundResultV2Object),
    {
        TK_RECORD_FIELD(ReboundResultV2Object, failure, &failure_def.type),
        TK_RECORD_FIELD(ReboundResultV2Object, success, &success_def.type),
    },
    {
        {"failure", rec::Default::Zero},
        {"success", rec::Default::Zero},
    },
    {0x2891324, 0x1dbe481, 0xed63da8},
    "__unpickle_ReboundResultV2",
    {
        TK_QUERY(recovery_succeeded),
        TK_QUERY(recovery_failed),
        TK_QUERY(recovery_has_result),
        TK_QUERY(no_signal_but_close_above),
        TK_QUERY(is_ledge_satisfied),
        TK_QUERY(is_vvip_signal),
        TK_QUERY(is_non_vvip_signal),
        TK_QUERY(violate_extended_bar_cross),
        TK_QUERY(violate_search_range_close_above_bar_count),
        TK_QUERY(violate_recover_window),
        TK_QUERY(violate_signal_window),
    },
};

#undef TK_QUERY

// ---- the flat form ---------------------------------------------------------------------------------

rec::Def flat_def{
    "lumaret.dto.rebound.FlatternReboundResultV2",
    nullptr,
    sizeof(FlatObject),
    {
        TK_FIELD(FlatObject, break_ledge_at_price, Double),
        TK_FIELD(FlatObject, is_ledge_satisfied, Bool),
        TK_FIELD(FlatObject, is_vvip_signal, Bool),
        TK_FIELD(FlatObject, is_non_vvip_signal, Bool),
        TK_FIELD(FlatObject, no_signal_but_close_above, Bool),
        TK_FIELD(FlatObject, violate_extended_bar_cross, Bool),
        TK_FIELD(FlatObject, violate_search_range_close_above_bar_count, Bool),
        TK_FIELD(FlatObject, violate_recover_window, Bool),
        TK_FIELD(FlatObject, violate_signal_window, Bool),
    },
    {
        {"break_ledge_at_price", rec::Default::MinusOne},
        {"is_ledge_satisfied", rec::Default::Zero},
        {"is_vvip_signal", rec::Default::Zero},
        {"is_non_vvip_signal", rec::Default::Zero},
        {"no_signal_but_close_above", rec::Default::Zero},
        {"violate_extended_bar_cross", rec::Default::Zero},
        {"violate_search_range_close_above_bar_count", rec::Default::Zero},
        {"violate_recover_window", rec::Default::Zero},
        {"violate_signal_window", rec::Default::Zero},
    },
    {0x1b54e73, 0x1009260, 0x58da4f8},
    "__unpickle_FlatternReboundResultV2",
    {},
};

// from_rebound_result_v2(result): the price of the succeeding rebound (-1.0 without one), then
// the eight queries in the order of the flat record's initializer, passed to it by keyword; the
// queries asked as they ask one another (ask). The flat record is made in place, with the fields
// its initializer stores for those values, where the nine are a float and bools.
Ref flatten(PyObject* const* args) {
  // A borrowed reference from the caller's argument array.
  PyObject* result = args[0];
  // Has to come before the casts below, which read the slots straight from the struct.
  tk::check_arg_type(result, &v2_def.type, "result", false);
  // Stays -1.0 in three cases: recovery_succeeded answers false, the success slot is None, or the
  // success record holds no rebound. It equals the flat record's own default for the price.
  double price = -1.0;
  if (tk::truth(ask(result, names.recovery_succeeded, query::recovery_succeeded).get())) {
    PyObject* success = as<ReboundResultV2Object>(result)->success;
    if (success != Py_None) {
      PyObject* rebound = as<ReboundSuccessObject>(success)->rebound;
      if (rebound != Py_None) price = as<ReboundObject>(rebound)->break_ledge_at_price;
    }
  }
  // A braced list is evaluated left to right, so overrides are called in this order. For an exact
  // result holding a success with has_signal 1 and is_vvip_signal 1, and no failure, the answers
  // are True, True, then six times False.
  const Ref flags[] = {ask(result, names.is_ledge_satisfied, query::is_ledge_satisfied),
                       ask(result, names.is_vvip_signal, query::is_vvip_signal),
                       ask(result, names.is_non_vvip_signal, query::is_non_vvip_signal),
                       ask(result, names.no_signal_but_close_above, query::no_signal_but_close_above),
                       ask(result, names.violate_extended_bar_cross, query::violate_extended_bar_cross),
                       ask(result, names.violate_search_range_close_above_bar_count,
                           query::violate_search_range_close_above_bar_count),
                       ask(result, names.violate_recover_window, query::violate_recover_window),
                       ask(result, names.violate_signal_window, query::violate_signal_window)};
  // Runs parallel to flags: entry k is the member that stores answer k. Swapping two entries in
  // one list only would store answers under the wrong names without any error.
  int FlatObject::*const members[] = {
      &FlatObject::is_ledge_satisfied,         &FlatObject::is_vvip_signal,
      &FlatObject::is_non_vvip_signal,         &FlatObject::no_signal_but_close_above,
      &FlatObject::violate_extended_bar_cross, &FlatObject::violate_search_range_close_above_bar_count,
      &FlatObject::violate_recover_window,     &FlatObject::violate_signal_window};
  // An override may return something other than a bool, such as 1 or a list. One such answer sends
  // all nine values through the initializer, which then does the conversion.
  bool all_bools = true;
  for (const Ref& flag : flags) all_bools = all_bools && PyBool_Check(flag.get());
  if (all_bools) {
    PyTypeObject* t = &flat_def.type;
    // Allocates without running the type's constructor or initializer, so each of the nine fields
    // has to be written here. A field added to FlatObject would keep the zero of the fresh memory
    // until it is set here too.
    Ref made = Ref::steal(t->tp_alloc(t, 0));
    if (!made) tk::throw_error();
    FlatObject* flat = as<FlatObject>(made.get());
    flat->break_ledge_at_price = price;
    // Comparing by identity is enough because each answer was found to be a bool, and True is a
    // single object.
    for (size_t k = 0; k < std::size(members); ++k) flat->*members[k] = flags[k].get() == Py_True;
    return made;
  }
  // Held in a variable so that the float outlives the call, which is given only the bare pointer.
  Ref price_obj = tk::real(price);
  // All nine values go by keyword: flat_kwnames[0] names the price and flat_kwnames[k + 1] names
  // flags[k].
  return tk::call(reinterpret_cast<PyObject*>(&flat_def.type),
                  {price_obj.get(), flags[0].get(), flags[1].get(), flags[2].get(), flags[3].get(), flags[4].get(),
                   flags[5].get(), flags[6].get(), flags[7].get()},
                  names.flat_kwnames);
}

// Only one parameter is declared, which is why flatten reads args[0] and nothing more. Its name
// appears again in the type check and in the annotations set by body.
const tk::FunctionDef flatten_def{
    "from_rebound_result_v2",
    "from_rebound_result_v2",
    {"result"},
    // The parameter's declared type and annotation, as the signature line has always shown them.
    "from_rebound_result_v2(ReboundResultV2 result: ReboundResultV2)",
    flatten,
    tk::DocForm::Verbatim,
};

// ---- module ---------------------------------------------------------------------------------------

void body(PyObject* module) {
  // Filled before the types are readied, so the names exist by the time a record can be made and
  // asked.
  names.recovery_succeeded = tk::intern("recovery_succeeded");
  names.recovery_failed = tk::intern("recovery_failed");
  names.is_ledge_satisfied = tk::intern("is_ledge_satisfied");
  names.is_vvip_signal = tk::intern("is_vvip_signal");
  names.is_non_vvip_signal = tk::intern("is_non_vvip_signal");
  names.no_signal_but_close_above = tk::intern("no_signal_but_close_above");
  names.violate_extended_bar_cross = tk::intern("violate_extended_bar_cross");
  names.violate_search_range_close_above_bar_count = tk::intern("violate_search_range_close_above_bar_count");
  names.violate_recover_window = tk::intern("violate_recover_window");
  names.violate_signal_window = tk::intern("violate_signal_window");
  names.annotations = tk::intern("__annotations__");
  // The order must follow the values passed in the fallback call of flatten, price first and then
  // the eight flags; the names are matched to the values by position.
  names.flat_kwnames = tk::kwnames({"break_ledge_at_price", "is_ledge_satisfied", "is_vvip_signal",
                                    "is_non_vvip_signal", "no_signal_but_close_above", "violate_extended_bar_cross",
                                    "violate_search_range_close_above_bar_count", "violate_recover_window",
                                    "violate_signal_window"});

  // The table is shared with the other modules of the process, which recognise these types by
  // comparing pointers with its entries.
  own_objects::Table& own = own_objects::table();
  // Rebound is readied first because the next three records name its type in their fields; failure
  // and success come before the v2 result for the same reason.
  own_objects::put(&own.rebound, rec::Type<&rebound_def>::ready(module));
  // Readied but not registered, as the table has no entry for this type; the same holds for the
  // flat record below.
  rec::Type<&result_def>::ready(module);
  own_objects::put(&own.rebound_failure, rec::Type<&failure_def>::ready(module));
  own_objects::put(&own.rebound_success, rec::Type<&success_def>::ready(module));
  own_objects::put(&own.rebound_result_v2, rec::Type<&v2_def>::ready(module));
  rec::Type<&flat_def>::ready(module);

  Ref function = tk::make_function(flatten_def, kModule);
  // Gives the function the annotations {"result": "ReboundResultV2"}, with the type as a string
  // and not as the class object.
  Ref annotations = Ref::steal(PyDict_New());
  Ref annotation = Ref::steal(PyUnicode_FromString("ReboundResultV2"));
  tk::setitem(annotations.get(), tk::intern("result"), annotation.get());
  tk::setattr(function.get(), names.annotations, annotations.get());
  tk::add_to_module(module, "from_rebound_result_v2", function.get());

  // `__test__` is the name doctest looks up for extra tests; the dictionary is empty, so it adds
  // none.
  Ref test = Ref::steal(PyDict_New());
  tk::add_to_module(module, "__test__", test.get());
}

// Ties the full module name, the short name and body together for the init function below.
tk::ModuleOnce once{kModule, "rebound", body};

}  // namespace

// Outside the anonymous namespace because the import system has to find this symbol. It looks for
// PyInit_ followed by the last part of the module name, so renaming the module means renaming this
// function too.
PyMODINIT_FUNC PyInit_rebound(void) { return tk::module_init(once); }
