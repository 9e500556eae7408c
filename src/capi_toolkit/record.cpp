// Generic record machinery; see record.hpp.
#include "capi_toolkit/record.hpp"

#include "capi_toolkit/inline.hpp"
#include "capi_toolkit/module.hpp"

#include <algorithm>
#include <cstring>

namespace tk::record {

namespace {

// True for the two kinds whose slot holds an owned PyObject*. Allocation, deallocation, traversal,
// clearing and copying all use this test to decide which slots need reference counting; the other
// kinds are plain numbers.
bool is_object(Kind k) { return k == Kind::Object || k == Kind::Record; }

// A converted value, staged until every argument has converted.
struct Staged {
  int32_t i;
  double d;
  int b;
  PyObject* o;  // borrowed from the caller's arguments
};
// Starting point for each staging. Only the member matching the field's kind is filled afterwards,
// and `store` reads only that member.
constexpr Staged kZero{0, 0.0, 0, nullptr};

// Converts without touching the record, so a failed conversion leaves the field as it was. Object
// and record values stay borrowed here; `store` takes the new reference.
TK_ALWAYS_INLINE void stage(const Field& f, PyObject* v, Staged& out) {
  switch (f.kind) {
    case Kind::Int32: out.i = to_int32(v); break;
    case Kind::Double: out.d = to_double(v); break;
    case Kind::Bool: out.b = truth(v) ? 1 : 0; break;
    case Kind::Object: out.o = v; break;
    case Kind::Record:
      // None is accepted for any record field; otherwise the value must be an instance of the
      // record type or of a subclass.
      if (v != Py_None && !PyObject_TypeCheck(v, f.record_type)) {
        raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(v)->tp_name, f.record_type->tp_name);
      }
      out.o = v;
      break;
  }
}

// Stores a staged value; an object field's old value is handed back for release by the caller.
PyObject* store(PyObject* self, const Field& f, const Staged& s) {
  switch (f.kind) {
    case Kind::Int32: slot<int32_t>(self, f) = s.i; return nullptr;
    case Kind::Double: slot<double>(self, f) = s.d; return nullptr;
    case Kind::Bool: slot<int>(self, f) = s.b; return nullptr;
    // Object and Record share this branch. `s.o` must not be NULL, because it is increfed
    // unconditionally.
    default: {
      PyObject*& p = slot<PyObject*>(self, f);
      PyObject* old = p;
      Py_INCREF(s.o);
      p = s.o;
      // The old reference is returned, not dropped here, because releasing it can run Python code.
      // By the time the caller releases it, the slot already holds the new value.
      return old;
    }
  }
}

// The closure is the `Field` pointer that `ready` puts in each property entry, so one getter and
// one setter serve every field of every record type.
const Field* field_of(void* closure) { return static_cast<const Field*>(closure); }

PyObject* getter(PyObject* self, void* closure) {
  return boundary_obj([&] { return get_field(self, *field_of(closure)); });
}

int setter(PyObject* self, PyObject* value, void* closure) {
  return boundary_int([&] {
    const Field& f = *field_of(closure);
    // Python passes a NULL value when the attribute is being deleted.
    if (value) {
      set_field(self, f, value);
    } else if (is_object(f.kind)) {
      set_field(self, f, Py_None);
    } else {
      raise(PyExc_NotImplementedError, "__del__");
    }
  });
}

}  // namespace

Ref get_field(PyObject* self, const Field& f) {
  switch (f.kind) {
    case Kind::Int32: return Ref::steal(PyLong_FromLong(slot<int32_t>(self, f)));
    case Kind::Double: return real(slot<double>(self, f));
    case Kind::Bool: return boolean(slot<int>(self, f) != 0);
    default: return Ref::incref(slot<PyObject*>(self, f));
  }
}

// Converts first, then stores. If `stage` throws, the field keeps its old value. The replaced
// object is released when `old` goes out of scope, after the slot has been updated.
void set_field(PyObject* self, const Field& f, PyObject* value) {
  Staged s = kZero;
  stage(f, value, s);
  Ref old = Ref::steal_or_null(store(self, f, s));
}

// Allocates for `type`, which may be a subclass of the record type. The fields sit at the same
// offsets there, because an instance of a subclass begins with its base's layout.
PyObject* alloc(const Def& d, PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  for (const Field& f : d.fields) {
    // `tp_alloc` returns zeroed memory, so numeric and boolean fields are already 0. Object slots
    // would be NULL and get None, which `get_field` and `store` callers rely on.
    if (is_object(f.kind)) slot<PyObject*>(self, f) = Py_NewRef(Py_None);
  }
  return self;
}

void dealloc(const Def& d, PyObject* self) {
  // Untracked before any slot is cleared, so that a collection triggered by the decrefs below
  // can't traverse a half-destroyed record.
  if (d.has_objects) PyObject_GC_UnTrack(self);
  for (const Field& f : d.fields) {
    // Slots may become NULL here, unlike in `clear`, since the record is going away.
    if (is_object(f.kind)) Py_CLEAR(slot<PyObject*>(self, f));
  }
  Py_TYPE(self)->tp_free(self);
}

int traverse(const Def& d, PyObject* self, visitproc visit, void* arg) {
  for (const Field& f : d.fields) {
    if (is_object(f.kind)) Py_VISIT(slot<PyObject*>(self, f));
  }
  return 0;
}

// Breaks reference cycles for the collector. The record can still be reached while the cycle is
// torn down, so each slot gets None instead of NULL and its getter keeps working.
int clear(const Def& d, PyObject* self) {
  for (const Field& f : d.fields) {
    if (!is_object(f.kind)) continue;
    PyObject*& p = slot<PyObject*>(self, f);
    PyObject* old = p;
    // None goes in before the old object is released, since the release can run code that reads
    // this same field.
    p = Py_NewRef(Py_None);
    Py_XDECREF(old);
  }
  return 0;
}

namespace {
// Size of the fixed stack arrays used while initializing. `ready` refuses a type with more fields
// than this.
constexpr Py_ssize_t kMaxFields = 16;

// Converts every initializer argument (`given`, NULL for an omitted one), then stores them all.
// `borrowed_safe`: the caller keeps every argument alive for the whole call (a vectorcall's
// argument vector); otherwise (values read from a keyword dict) each is owned here first.
void init_values(const Def& d, PyObject* self, PyObject* const* given, bool borrowed_safe = false) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(d.params.size());
  // Converting one argument can run Python code: own every argument until the values are stored.
  RefArray<kMaxFields> held;
  if (!borrowed_safe) {
    for (Py_ssize_t i = 0; i < n; ++i) held.push_incref(given[i]);
  }
  Staged staged[kMaxFields];
  // Fills `staged[i]` from argument i or from the parameter's default. It writes nothing to the
  // record, so an error here doesn't disturb fields that aren't stored yet.
  auto convert = [&](Py_ssize_t i) {
    staged[i] = kZero;
    const Param& p = d.params[i];
    const Field& f = *d.param_fields[i];
    PyObject* v = given[i];
    // Handled before the plain omitted case because an explicit None means the same as leaving the
    // argument out. Only the integer member is set, so this default belongs on an Int32 field.
    if (p.dflt == Default::NoneIsMinusOne && (!v || v == Py_None)) {
      staged[i].i = -1;
      return;
    }
    if (!v) {
      if (p.dflt == Default::MinusOne) {
        // Both numeric members are set so the field's kind need not be checked: `store` takes -1
        // for an Int32 field and -1.0 for a Double one.
        staged[i].i = -1;
        staged[i].d = -1.0;
      } else if (is_object(f.kind)) {
        // `store` increfs the pointer, so an omitted object needs a real None. Numbers and
        // booleans keep the zeros from `kZero`.
        staged[i].o = Py_None;
      }
      return;
    }
    // Record arguments are checked here, not in `stage`, so that the check is given the
    // parameter's name.
    if (f.kind == Kind::Record) {
      check_arg_type(v, f.record_type, p.field, true);
      staged[i].o = v;
      return;
    }
    stage(f, v, staged[i]);
  };
  bool any_late = false;
  // First pass: converts the parameters that aren't late, in parameter order, including those that
  // come after a late one.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (d.params[i].late) {
      any_late = true;
    } else {
      convert(i);
    }
  }
  // The values are stored once converted, and the replaced objects released at the end. With a
  // late parameter, the parameters before it are stored before it is converted (an error there
  // leaves them stored); the rest after. A field that is not an initializer parameter is reset
  // as well.
  RefArray<kMaxFields> replaced;
  Py_ssize_t stored = 0;
  // Replaced objects are collected instead of released at once, so no destructor runs while only
  // some of the fields are updated.
  auto store_param = [&](Py_ssize_t i) {
    if (PyObject* old = store(self, *d.param_fields[i], staged[i])) replaced.push_steal(old);
  };
  // With parameters a, b, c (late), d: the first pass converted a, b and d; this loop stores a and
  // b and stops with `stored` at 2; c is converted next; the final loop stores c and d. The loop
  // has no bounds check and relies on `any_late` to guarantee a stopping point.
  if (any_late) {
    while (!d.params[stored].late) store_param(stored++);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (d.params[i].late) convert(i);
    }
  }
  for (Py_ssize_t i = stored; i < n; ++i) store_param(i);
  for (const Field* f : d.other_fields) {
    // One value resets every kind: `store` picks 0, 0.0, false or None according to the field.
    if (PyObject* old = store(self, *f, Staged{0, 0.0, 0, Py_None})) replaced.push_steal(old);
  }
}
}  // namespace

// Can run again on a live record. Every field is then overwritten, from its argument, its default
// or the reset of the other fields.
int init(const Def& d, PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary_int([&] {
    PyObject* given[kMaxFields];
    d.init_params->parse(args, kwargs, given);
    init_values(d, self, given);
  });
}

PyObject* vectorcall(const Def& d, PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // Happens when the call is made through a different type object, such as a subclass, which may
  // have its own `__new__` or `__init__`. The vectorcall arguments are repacked into a tuple and
  // dict for the ordinary call.
  if (type != reinterpret_cast<const PyObject*>(&d.type)) {
    // Not the record type itself: the interpreter's generic call of a type.
    return boundary_obj([&] {
      const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
      const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
      Ref tuple = Ref::steal(PyTuple_New(nargs));
      // `PyTuple_SET_ITEM` takes over a reference and the arguments are borrowed, hence the new
      // reference.
      for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
      Ref dict;
      if (nkw) {
        dict = Ref::steal(PyDict_New());
        // Keyword values follow the positional ones in `args`. With two positional arguments, the
        // value for `kwnames[0]` is `args[2]`.
        for (Py_ssize_t i = 0; i < nkw; ++i) setitem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
      }
      return Ref::steal(PyObject_Call(type, tuple.get(), dict.get()));
    });
  }
  return boundary_obj([&] {
    PyObject* given[kMaxFields];
    // Arguments are parsed before allocation, so a bad signature creates no object. If
    // `init_values` throws later, `self` is released with its object slots already valid.
    d.init_params->parse(args, PyVectorcall_NARGS(nargsf), kwnames, given);
    Ref self = Ref::steal(alloc(d, const_cast<PyTypeObject*>(&d.type)));
    init_values(d, self.get(), given, true);
    return self;
  });
}

// Builds the pickle form in one of two shapes: (reconstructor, args) with the state inside the
// args, or (reconstructor, args, state) with the state applied afterwards through `__setstate__`.
Ref reduce(const Def& d, PyObject* self) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(d.fields.size());
  static PyObject* dict_name = intern("__dict__");
  // An instance of the record type itself has no attribute dictionary.
  Ref dict = Py_TYPE(self) == &d.type ? none() : getattr_or_none(self, dict_name);
  const bool with_dict = dict.get() != Py_None;
  Ref state = Ref::steal(PyTuple_New(n + (with_dict ? 1 : 0)));
  bool objects_set = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `state_order` maps a tuple position to a field index. Fields declared as b, a give the order
    // {1, 0} and the state (a, b). `apply_state` reads with the same mapping, so the two must
    // change together.
    const Field& f = d.fields[d.state_order[i]];
    Ref v = get_field(self, f);
    if (is_object(f.kind) && v.get() != Py_None) objects_set = true;
    PyTuple_SET_ITEM(state.get(), i, v.release());
  }
  if (with_dict) PyTuple_SET_ITEM(state.get(), n, dict.release());
  Ref reconstructor = global(d.module_dict, d.unpickle_name_obj);
  // The first checksum is the one written; `unpickle` accepts any of the three.
  Ref checksum = Ref::steal(PyLong_FromUnsignedLong(d.checksums[0]));
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  // An attribute dict or a non-None object could refer back to this record. Sending the state
  // separately lets pickle register the new instance before it handles the state, so such cycles
  // can be pickled. Plain numbers and None can't form a cycle and go in the args.
  if (with_dict || objects_set) {
    Ref args = Ref::steal(PyTuple_Pack(3, cls, checksum.get(), Py_None));
    return Ref::steal(PyTuple_Pack(3, reconstructor.get(), args.get(), state.get()));
  }
  Ref args = Ref::steal(PyTuple_Pack(3, cls, checksum.get(), state.get()));
  return Ref::steal(PyTuple_Pack(2, reconstructor.get(), args.get()));
}

namespace {
// Shared by `setstate` and `unpickle`. Fields are converted and stored one at a time, so a failure
// partway leaves the earlier fields changed.
void apply_state(const Def& d, PyObject* self, PyObject* state) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(d.fields.size());
  const Py_ssize_t size = PyTuple_GET_SIZE(state);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i >= size) raise(PyExc_IndexError, "tuple index out of range");
    set_field(self, d.fields[d.state_order[i]], PyTuple_GET_ITEM(state, i));
  }
  // Position n holds the saved instance dict; items after it are ignored. For n = 3, a four-item
  // tuple has its dict at index 3.
  if (size > n) {
    static PyObject* dict_name = intern("__dict__");
    static PyObject* update_name = intern("update");
    PyObject* dict = PyObject_GetAttr(self, dict_name);
    if (!dict) {
      // An instance without `__dict__` simply drops the extra item; any other error is passed on.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
      PyErr_Clear();
      return;
    }
    Ref owned = Ref::steal(dict);
    call_method(owned.get(), update_name, {PyTuple_GET_ITEM(state, n)});
  }
}

// Tuple subclasses are refused too. None passes, and each caller decides what it means: `setstate`
// raises, `unpickle` skips the state.
void check_state_type(PyObject* state) {
  if (!PyTuple_CheckExact(state) && state != Py_None) {
    raise(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
  }
}
}  // namespace

void setstate(const Def& d, PyObject* self, PyObject* state) {
  check_state_type(state);
  if (state == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  apply_state(d, self, state);
}

Ref unpickle(const Def& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  d.unpickle_params->parse(args, nargs, kwnames, a);
  PyObject* type = a[0];
  const long checksum = to_long(a[1]);
  // Negative values are ruled out before the cast, which would wrap them into large unsigned
  // numbers.
  if (checksum < 0 ||
      std::find(d.checksums.begin(), d.checksums.end(), static_cast<unsigned long>(checksum)) == d.checksums.end()) {
    char received[40];
    if (checksum < 0) {
      // Adding 1 before negating avoids overflow for the smallest long. For -16: -(-16 + 1) is 15,
      // plus 1 is 16, printed as "-10".
      std::snprintf(received, sizeof received, "-%lx", static_cast<unsigned long>(-(checksum + 1)) + 1UL);
    } else {
      std::snprintf(received, sizeof received, "%lx", static_cast<unsigned long>(checksum));
    }
    static PyObject* pickle_error_name = intern("PickleError");
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    Ref error = getattr(pickle.get(), pickle_error_name);
    PyErr_Format(error.get(), d.checksum_message.c_str(), received);
    // `PyErr_Format` has already set the Python error; the exception only unwinds the C++ frames.
    throw PyError{};
  }
  PyTypeObject* base = const_cast<PyTypeObject*>(&d.type);
  Ref result;
  if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), base)) {
    // Allocates directly, so neither `__new__` nor `__init__` of a subclass runs. The fields hold
    // their zero or None values until the state is applied.
    result = Ref::steal(alloc(d, reinterpret_cast<PyTypeObject*>(type)));
  } else {
    // Let the interpreter reject it exactly as `T.__new__(type)` would.
    static PyObject* new_name = intern("__new__");
    result = call_method(reinterpret_cast<PyObject*>(base), new_name, {type});
  }
  PyObject* state = a[2];
  if (state != Py_None) {
    check_state_type(state);
    apply_state(d, result.get(), state);
  }
  return result;
}

// Copies fields without conversion, since the source already holds valid values. Objects are
// shared with the source, not copied in depth.
Ref clone(const Def& d, PyObject* self) {
  Ref copy = Ref::steal(alloc(d, const_cast<PyTypeObject*>(&d.type)));
  for (const Field& f : d.fields) {
    if (is_object(f.kind)) {
      Staged s = kZero;
      s.o = slot<PyObject*>(self, f);
      // The value replaced is the None from `alloc`; its reference is released here.
      Ref old = Ref::steal_or_null(store(copy.get(), f, s));
    } else {
      std::memcpy(reinterpret_cast<char*>(copy.get()) + f.offset, reinterpret_cast<char*>(self) + f.offset,
                  f.kind == Kind::Double ? sizeof(double) : f.kind == Kind::Bool ? sizeof(int) : sizeof(int32_t));
    }
  }
  return copy;
}

namespace {
// A field's property docstring: its name and what it holds.
std::string field_doc(const Def& d, const Field& f) {
  std::string doc = std::string(f.name) + ": ";
  switch (f.kind) {
    case Kind::Int32: return doc + "'int'";
    case Kind::Double: return doc + "'double'";
    case Kind::Bool: return doc + "'bool'";
    case Kind::Object: return doc + "object";
    case Kind::Record: break;
  }
  // A record type that hasn't been through `ready` has no `tp_name` yet, so this enforces that
  // referenced types are readied first.
  if (!f.record_type || !f.record_type->tp_name) {
    raise(PyExc_SystemError, "%s: the record type of the field %s is not ready", d.qualified_name, f.name);
  }
  return doc + f.record_type->tp_name;
}

// The class docstring: "<Type>(<parameter>, ...)", each parameter as "[<type> ]<name>[=<default>]".
std::string class_doc(const Def& d) {
  // Keeps only the part after the last dot: "pkg.mod.Name" becomes "Name(".
  const char* dot = std::strrchr(d.qualified_name, '.');
  std::string doc = std::string(dot ? dot + 1 : d.qualified_name) + "(";
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Param& p = d.params[i];
    const Field& f = *d.param_fields[i];
    if (i) doc += ", ";
    // A parameter that takes None besides its numbers is shown without a type.
    if (p.dflt != Default::NoneIsMinusOne) {
      switch (f.kind) {
        case Kind::Int32: doc += "int "; break;
        case Kind::Double: doc += "double "; break;
        case Kind::Bool: doc += "bool "; break;
        case Kind::Object: break;
        case Kind::Record: {
          const char* type_dot = std::strrchr(f.record_type->tp_name, '.');
          doc += std::string(type_dot ? type_dot + 1 : f.record_type->tp_name) + " ";
          break;
        }
      }
    }
    doc += p.field;
    switch (p.dflt) {
      case Default::Required: break;
      case Default::NoneIsMinusOne: doc += "=None"; break;
      case Default::MinusOne: doc += "=-1"; break;
      case Default::Zero:
        // Zero is spelled by kind: "=False" for Bool, "=0" for Int32 and Double, "=None" for both
        // object kinds.
        doc += f.kind == Kind::Bool ? "=False" : f.kind == Kind::Int32 || f.kind == Kind::Double ? "=0" : "=None";
        break;
    }
  }
  doc += ")";
  if (d.doc) {
    doc += "\n\n";
    doc += d.doc;
  }
  return doc;
}
}  // namespace

// Fills the computed half of `Def` and registers the type. Python keeps raw pointers into `d`
// (docstrings, property and method tables, the type itself), so `d` must outlive the type and
// those members must not change afterwards.
void ready(Def& d, PyObject* module, newfunc tp_new, destructor tp_dealloc, traverseproc tp_traverse,
           inquiry tp_clear, initproc tp_init, vectorcallfunc tp_vectorcall, PyCFunction reduce_fn, PyCFunction setstate_fn,
           PyCFunction unpickle_fn) {
  d.module_dict = PyModule_GetDict(module);
  d.unpickle_name_obj = intern(d.unpickle_name);
  d.has_objects = std::any_of(d.fields.begin(), d.fields.end(), [](const Field& f) { return is_object(f.kind); });

  d.state_order.clear();
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(d.fields.size()); ++i) d.state_order.push_back(i);
  // `strcmp` compares bytes, so uppercase names sort before lowercase ones. This order fixes the
  // layout of pickled state.
  std::sort(d.state_order.begin(), d.state_order.end(),
            [&](Py_ssize_t a, Py_ssize_t b) { return std::strcmp(d.fields[a].name, d.fields[b].name) < 0; });

  char checks[64];
  std::snprintf(checks, sizeof checks, "0x%07x, 0x%07x, 0x%07x", d.checksums[0], d.checksums[1], d.checksums[2]);
  std::string names;
  for (Py_ssize_t i : d.state_order) {
    if (!names.empty()) names += ", ";
    names += d.fields[i].name;
  }
  // PyErr_Format takes the received checksum, already spelled in hexadecimal, as %s.
  d.checksum_message = std::string("Incompatible checksums (0x%s vs (") + checks + ") = (" + names + "))";

  std::vector<const char*> param_names;
  Py_ssize_t required = 0;
  for (const Param& p : d.params) {
    param_names.push_back(p.field);
    if (p.dflt == Default::Required) ++required;
  }
  d.init_params = new Params("__init__", param_names, required);
  d.param_fields.clear();
  for (const Param& p : d.params) {
    const Field* target = nullptr;
    for (const Field& f : d.fields) {
      if (std::strcmp(f.name, p.field) == 0) target = &f;
    }
    if (!target) raise(PyExc_SystemError, "%s: no field for the parameter %s", d.qualified_name, p.field);
    // Points into `d.fields`, so that vector must not be resized after this.
    d.param_fields.push_back(target);
  }
  d.other_fields.clear();
  for (const Field& f : d.fields) {
    // Compares addresses, which works because `param_fields` points at the same elements.
    if (std::find(d.param_fields.begin(), d.param_fields.end(), &f) == d.param_fields.end()) d.other_fields.push_back(&f);
  }
  if (d.fields.size() > static_cast<size_t>(kMaxFields)) raise(PyExc_SystemError, "%s: too many fields", d.qualified_name);
  d.setstate_params = new Params("__setstate__", {"state"}, 1);
  d.unpickle_params = new Params(d.unpickle_name, {"type", "checksum", "state"}, 3);

  d.field_docs.clear();
  // All docstrings are built before the property table takes their `c_str()` pointers, as a
  // growing vector could move them. This also runs before `class_doc`, which reads a record
  // parameter's `tp_name` without checking it.
  for (const Field& f : d.fields) d.field_docs.push_back(field_doc(d, f));
  d.class_doc = class_doc(d);
  d.getset.clear();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    Field& f = d.fields[i];
    d.getset.push_back(PyGetSetDef{f.name, getter, setter, d.field_docs[i].c_str(), &f});
  }
  // The zeroed entry ends the table for Python; the method table below ends the same way.
  d.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  d.all_methods = d.methods;
  d.all_methods.push_back(PyMethodDef{"__reduce__", reduce_fn, METH_FASTCALL | METH_KEYWORDS, nullptr});
  d.all_methods.push_back(PyMethodDef{"__setstate__", setstate_fn, METH_FASTCALL | METH_KEYWORDS, nullptr});
  d.all_methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

  PyTypeObject& t = d.type;
  // The type object lives inside `Def` and starts zeroed, so its own type and reference count are
  // set by hand.
  Py_SET_TYPE(&t, &PyType_Type);
  Py_SET_REFCNT(&t, 1);
  t.tp_name = d.qualified_name;
  t.tp_basicsize = d.basicsize;
  t.tp_doc = d.class_doc.c_str();
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (d.has_objects ? Py_TPFLAGS_HAVE_GC : 0);
  t.tp_new = tp_new;
  t.tp_init = tp_init;
  t.tp_vectorcall = tp_vectorcall;
  t.tp_dealloc = tp_dealloc;
  // Must agree with the GC flag above: a type that is collected needs a traverse function, while
  // one with only numbers can't be part of a cycle through its fields.
  if (d.has_objects) {
    t.tp_traverse = tp_traverse;
    t.tp_clear = tp_clear;
  }
  t.tp_getset = d.getset.data();
  t.tp_methods = d.all_methods.data();
  // Also inherits the slots left unset, among them the `tp_alloc` and `tp_free` that `alloc` and
  // `dealloc` call.
  if (PyType_Ready(&t) < 0) throw_error();

  d.unpickle_def = PyMethodDef{d.unpickle_name, unpickle_fn, METH_FASTCALL | METH_KEYWORDS, nullptr};

  const char* dot = std::strrchr(d.qualified_name, '.');
  // Splits at the last dot: "pkg.mod.Name" gives the module "pkg.mod" and the attribute "Name".
  // The qualified name must contain a dot.
  const std::string module_name(d.qualified_name, dot - d.qualified_name);
  Ref modname = Ref::steal(PyUnicode_FromString(module_name.c_str()));
  // The function object keeps a pointer to `unpickle_def`, which is why that lives in `d`. It
  // carries the module name because pickle stores functions by module and name.
  Ref reconstructor = Ref::steal(PyCFunction_NewEx(&d.unpickle_def, nullptr, modname.get()));
  add_to_module(module, dot + 1, reinterpret_cast<PyObject*>(&t));
  // Published under the same name that `reduce` looks up in the module's dict.
  add_to_module(module, d.unpickle_name, reconstructor.get());
}

}  // namespace tk::record
