// Table-driven record types: native types with typed, unboxed fields.
//
// A record type is declared once as
//   - a C++ struct starting with PyObject_HEAD, holding the fields (int32_t, double, int for a
//     boolean, PyObject* for an object or record reference, never NULL once allocated);
//   - a `record::Def`: its full name, what its class docstring says after the signature line,
//     field table (declared order), initializer parameter table, its three layout checksums, the
//     name of its pickling reconstructor, and its own methods;
// and made into a type with `record::Type<&def>::ready(module)`. The generic code supplies:
//   - the class docstring, whose first line is the initializer's signature made from the tables,
//     each parameter with the type it converts to and its default, e.g.
//     "Rebound(double break_ledge_at_price, ..., recover_at_bar_index=None, ..., Rebound rebound=None)";
//   - allocation with every field zero / 0.0 / false / None, deallocation, and for types with
//     object fields cyclic-GC support (traverse, and clear storing None);
//   - one read-write property per field with the field's conversion and a docstring made from
//     the table, "<name>: 'int'" ('double', 'bool'), "<name>: object" or, for a record field,
//     "<name>: <the record type's full name>"; deleting a numeric or boolean property raises
//     NotImplementedError("__del__"), deleting an object property stores None;
//   - `__init__` that converts every argument before it stores any (see `Param`);
//   - pickling: `__reduce__` (state tuple in alphabetical field order, plus the instance dict when
//     there is one), `__setstate__`, and the module function `__unpickle_<Type>` with its layout
//     checksum check and PickleError message;
//   - `clone()`, a copy made as an instance of the record type itself.
// Every method the machinery adds (and `no_args()` for a type's own methods) reports arguments by
// the package's rules (args.hpp): "__reduce__() takes exactly 0 positional arguments (1 given)".
// A field typed with another record type is declared with TK_RECORD_FIELD. Both macros check the
// field's kind against the C++ type of the member at compile time.
#pragma once

#include "capi_toolkit/args.hpp"
#include "capi_toolkit/ops.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tk::record {

enum class Kind : unsigned char {
  Int32,   // int32_t, "int"
  Double,  // double, "double"
  Bool,    // int holding 0 or 1, "bool"
  Object,  // PyObject*, any object
  Record,  // PyObject*, None or an instance of `record_type` (or a subclass)
};

struct Field {
  const char* name;
  Kind kind;
  Py_ssize_t offset;
  PyTypeObject* record_type = nullptr;  // for Kind::Record
};

// How an initializer parameter is filled when it is omitted.
enum class Default : unsigned char {
  Required,
  Zero,            // 0, 0.0, False or None by the field's kind
  MinusOne,        // -1 (int) or -1.0 (double)
  NoneIsMinusOne,  // omitted or None stores -1; anything else converts as an int32 field
};

struct Param {
  const char* field;  // the parameter has the name of the field it fills
  Default dflt = Default::Required;
  bool late = false;  // converted after every other parameter, once the ones before it are stored
};

struct Def {
  const char* qualified_name;  // e.g. "lumaret.dto.apex.Apex"
  const char* doc;             // what the class docstring says after its signature line, or nullptr
  Py_ssize_t basicsize;
  std::vector<Field> fields;   // declared order
  std::vector<Param> params;   // initializer parameters, in parameter order
  std::array<unsigned, 3> checksums;
  const char* unpickle_name;    // e.g. "__unpickle_Apex"
  std::vector<PyMethodDef> methods;  // the type's own methods; pickling methods follow them

  // Filled by ready().
  PyTypeObject type{};
  PyObject* module_dict = nullptr;
  PyObject* unpickle_name_obj = nullptr;
  std::vector<Py_ssize_t> state_order;  // field indices in alphabetical order of their names
  std::string class_doc;
  std::vector<std::string> field_docs;  // the properties' docstrings, in field order
  std::vector<PyGetSetDef> getset;
  std::vector<PyMethodDef> all_methods;
  PyMethodDef unpickle_def{};
  Params* init_params = nullptr;
  std::vector<const Field*> param_fields;  // the field each initializer parameter fills
  std::vector<const Field*> other_fields;  // fields that are no initializer parameter
  Params* unpickle_params = nullptr;
  Params* setstate_params = nullptr;
  std::string checksum_message;  // printf format with one %s for the received checksum
  bool has_objects = false;
};

// Generic implementations (record.cpp); `Type<&def>` binds them to one definition.
PyObject* alloc(const Def& d, PyTypeObject* type);
void dealloc(const Def& d, PyObject* self);
int traverse(const Def& d, PyObject* self, visitproc visit, void* arg);
int clear(const Def& d, PyObject* self);
int init(const Def& d, PyObject* self, PyObject* args, PyObject* kwargs);
// Calling the record type itself: allocation and initializer in one step, without argument tuples.
PyObject* vectorcall(const Def& d, PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames);
Ref reduce(const Def& d, PyObject* self);
void setstate(const Def& d, PyObject* self, PyObject* state);
Ref unpickle(const Def& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// A new instance of the record type itself (never a subclass) with the same field values.
Ref clone(const Def& d, PyObject* self);
void ready(Def& d, PyObject* module, newfunc tp_new, destructor tp_dealloc, traverseproc tp_traverse,
           inquiry tp_clear, initproc tp_init, vectorcallfunc tp_vectorcall, PyCFunction reduce_fn, PyCFunction setstate_fn,
           PyCFunction unpickle_fn);

// Field access for a record's own methods.
template <class T>
inline T& slot(PyObject* self, const Field& f) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f.offset);
}
Ref get_field(PyObject* self, const Field& f);
void set_field(PyObject* self, const Field& f, PyObject* value);  // converts; value != NULL

template <Def* D>
struct Type {
  static PyObject* tp_new(PyTypeObject* t, PyObject*, PyObject*) {
    return boundary_obj([&] { return Ref::steal(alloc(*D, t)); });
  }
  static void tp_dealloc(PyObject* self) { dealloc(*D, self); }
  static int tp_traverse(PyObject* self, visitproc visit, void* arg) { return traverse(*D, self, visit, arg); }
  static int tp_clear(PyObject* self) { return clear(*D, self); }
  static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) { return init(*D, self, args, kwargs); }
  static PyObject* tp_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return vectorcall(*D, type, args, nargsf, kwnames);
  }
  static PyObject* py_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary_obj([&] {
      no_args("__reduce__", args, nargs, kwnames);
      return reduce(*D, self);
    });
  }
  static PyObject* py_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary_obj([&] {
      PyObject* state;
      D->setstate_params->parse(args, nargs, kwnames, &state);
      setstate(*D, self, state);
      return none();
    });
  }
  static PyObject* py_unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary_obj([&] { return unpickle(*D, args, nargs, kwnames); });
  }
  static PyTypeObject* ready(PyObject* module) {
    record::ready(*D, module, tp_new, tp_dealloc, tp_traverse, tp_clear, tp_init, tp_vectorcall,
                  reinterpret_cast<PyCFunction>(py_reduce), reinterpret_cast<PyCFunction>(py_setstate),
                  reinterpret_cast<PyCFunction>(py_unpickle));
    return &D->type;
  }
};

}  // namespace tk::record

namespace tk::record {

// The C++ type of the member that holds a field of each kind.
template <Kind K>
struct Storage;
template <>
struct Storage<Kind::Int32> {
  using type = int32_t;
};
template <>
struct Storage<Kind::Double> {
  using type = double;
};
template <>
struct Storage<Kind::Bool> {
  using type = int;
};
template <>
struct Storage<Kind::Object> {
  using type = PyObject*;
};
template <>
struct Storage<Kind::Record> {
  using type = PyObject*;
};

// A field table entry whose kind is checked, at compile time, against the type of the member it
// describes: the generic code reads and writes the member as the kind's type. (Int32 and Bool
// are both stored in an int, so the check tells them apart only by the member's declaration.)
template <Kind K, class Member>
constexpr Field checked_field(const char* name, Py_ssize_t offset, PyTypeObject* record_type = nullptr) {
  static_assert(std::is_same_v<Member, typename Storage<K>::type>,
                "a record field's kind does not match the C++ type of its member");
  return Field{name, K, offset, record_type};
}

}  // namespace tk::record

// Declares a field of struct S: TK_FIELD(S, member, Kind).
#define TK_FIELD(S, member, kind)                                                              \
  ::tk::record::checked_field<::tk::record::Kind::kind, decltype(S::member)>(                  \
      #member, static_cast<Py_ssize_t>(offsetof(S, member)))
// A record type's own method that takes nothing besides the record, for `Def::methods`: calls
// `Ref impl(PyObject* self)` after `no_args`; its docstring is "<qualifier>.<name>(self)".
//   TK_NOARG_METHOD("Rebound", copy, rebound_copy)
#define TK_NOARG_METHOD(qualifier, name, impl)                                                       \
  PyMethodDef {                                                                                      \
    #name,                                                                                           \
        reinterpret_cast<PyCFunction>(+[](PyObject* self, PyObject* const* args, Py_ssize_t nargs,  \
                                          PyObject* kwnames) -> PyObject* {                          \
          return ::tk::boundary_obj([&] {                                                            \
            ::tk::no_args(#name, args, nargs, kwnames);                                              \
            return impl(self);                                                                       \
          });                                                                                        \
        }),                                                                                          \
        METH_FASTCALL | METH_KEYWORDS, qualifier "." #name "(self)"                                  \
  }
// A field of struct S holding None or an instance of the record type `type` (a PyTypeObject*) or
// of a subclass: TK_RECORD_FIELD(S, member, &other_def.type). The other type is readied first.
#define TK_RECORD_FIELD(S, member, type)                                                       \
  ::tk::record::checked_field<::tk::record::Kind::Record, decltype(S::member)>(                \
      #member, static_cast<Py_ssize_t>(offsetof(S, member)), type)
