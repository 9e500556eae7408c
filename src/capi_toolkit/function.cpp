// The native function type; see function.hpp.
#include "capi_toolkit/function.hpp"

#include "capi_toolkit/ops.hpp"
#include "capi_toolkit/shared.hpp"

#include <cstddef>
#include <string>
#include <structmember.h>

namespace tk {

namespace {

// Implements a Python callable type backed by C++ functions, with helpers for super() calls and
// object construction that can skip Python's generic call path. make_function readies the type,
// checks the parameter table, builds one Params per definition and fills a FunctionObject. A call
// then enters fn_vectorcall, which matches the arguments, adds defaults and runs the definition's
// impl. g_type identifies the package's own functions, and call_super and construct test against
// it to choose the direct route. ready_type must run before an object is allocated, as
// make_function does.
constexpr Py_ssize_t kMaxParams = 32;

// The def pointer is not owned: the FunctionDef must outlive the function object, which reads it
// at each call. The other object pointers are strong references, apart from weakreflist, which the
// weakref machinery manages.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;  // tuple or None
  PyObject* text_signature;
  PyObject* dict;
  PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_function(callable);
  return boundary_obj([&] {
    const Params& params = *f->def->parsed;
    // parse writes size() entries here without checking the room; make_function keeps that number
    // within kMaxParams.
    PyObject* argv[kMaxParams];
    params.parse(args, PyVectorcall_NARGS(nargsf), kwnames, argv);
    const Py_ssize_t n = params.size();
    // Owned for the call: the defaults fill parameters the implementation reads while it runs
    // Python code. A function whose defaults the collector has cleared reports them as missing.
    Ref defaults = Ref::incref(f->defaults);
    const Py_ssize_t ndefaults = defaults && defaults.get() != Py_None ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // Defaults line up with the last parameters: with n = 3 and two defaults, first is 1, so a
    // missing parameter 2 takes defaults[1].
    const Py_ssize_t first = n - ndefaults;
    for (Py_ssize_t i = params.required(); i < n; ++i) {
      if (argv[i]) continue;
      if (i < first) params.raise_count(i);
      argv[i] = PyTuple_GET_ITEM(defaults.get(), i - first);
    }
    return f->def->impl(argv);
  });
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// name, qualname and text_signature are left out because they are plain strings, which cannot take
// part in a reference cycle. They also survive fn_clear, so fn_repr still has a qualname to print.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->dict);
  return 0;
}

int fn_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->dict);
  return 0;
}

void fn_dealloc(PyObject* self) {
  // Untracking comes first so that a collection started by the releases below does not traverse a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  FunctionObject* f = as_function(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->text_signature);
  PyObject_GC_Del(self);
}

// Returning a string from __reduce__ tells pickle to store a global reference, looked up by that
// qualified name in the object's module.
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMemberDef fn_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(FunctionObject, text_signature), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject function_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(&t, 1);
  t.tp_name = "native_function";
  t.tp_basicsize = sizeof(FunctionObject);
  // The method-descriptor flag promises that calling the function with self first equals calling
  // its bound method, which lets the interpreter skip creating one. fn_descr_get has to keep that
  // promise.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_descr_get = fn_descr_get;
  t.tp_repr = fn_repr;
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_dealloc = fn_dealloc;
  t.tp_members = fn_members;
  t.tp_getset = fn_getset;
  t.tp_methods = fn_methods;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
  return t;
}();

// The package's one function type: this copy's `function_type` when this module is the first to
// make a function, else the one the first module made (the same source, so the same layout and
// code), found in the shared table. Functions of every module are then of one type, and "is this
// one of ours?" is a pointer comparison.
struct FunctionTypeTable {
  PyTypeObject* type;
};
PyTypeObject* g_type = nullptr;

// Later calls return at once. g_type is set after the checks have passed, so a failure leaves it
// null and the next call tries again.
void ready_type() {
  if (g_type) return;
  FunctionTypeTable* table = shared_table<FunctionTypeTable>("capi_toolkit.function_type.v1");
  if (!table->type) {
    if (Py_TYPE(&function_type) == nullptr) Py_SET_TYPE(&function_type, &PyType_Type);
    if (!(function_type.tp_flags & Py_TPFLAGS_READY)) {
      if (PyType_Ready(&function_type) < 0) throw_error();
    }
    table->type = &function_type;
  }
  // as_function casts objects made by other modules too, so a type of a different size would have
  // its fields read at wrong offsets.
  if (table->type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject))) {
    raise(PyExc_SystemError, "the package's native function type has another layout in another module");
  }
  g_type = table->type;
}

// The docstring the definition asks for, or None.
Ref docstring(const FunctionDef& def) {
  switch (def.doc_form) {
    case DocForm::None: return none();
    case DocForm::Verbatim: return Ref::steal(PyUnicode_FromString(def.doc ? def.doc : ""));
    case DocForm::Signed: break;
  }
  std::string text = std::string(def.qualname) + signature_text(def.params);
  if (def.doc) {
    text += "\n\n";
    text += def.doc;
  }
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

namespace {
// A native function of the package's, made in this module or another.
bool own_function(PyObject* o) { return Py_TYPE(o) == g_type; }
}  // namespace

// Until this module has run ready_type, g_type is null, which no object's type equals, so the
// answer is nullptr.
FunctionImpl native_impl(PyObject* o) { return own_function(o) ? as_function(o)->def->impl : nullptr; }

Ref Default::object() const {
  switch (kind_) {
    case Kind::None: return none();
    case Kind::Bool: return boolean(value_ != 0);
    case Kind::Int: return Ref::steal(PyLong_FromLong(value_));
    case Kind::Required: break;
  }
  raise(PyExc_SystemError, "a required parameter has no default");
}

std::string Default::text() const {
  switch (kind_) {
    case Kind::None: return "None";
    case Kind::Bool: return value_ ? "True" : "False";
    case Kind::Int: return std::to_string(value_);
    case Kind::Required: break;
  }
  return "";
}

std::string signature_text(const std::vector<Parameter>& params) {
  std::string s = "(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) s += ", ";
    s += params[i].name;
    if (!params[i].dflt.required()) {
      s += "=";
      s += params[i].dflt.text();
    }
  }
  s += ")";
  return s;
}

Ref make_function(const FunctionDef& def, const char* module_name) {
  ready_type();
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(def.params.size());
  Py_ssize_t required = 0;
  while (required < nparams && def.params[static_cast<size_t>(required)].dflt.required()) ++required;
  // The count above stopped at the first default, so a required parameter from here on is out of
  // order. Defaults are stored as a tuple for the last parameters, which could not express such a
  // gap.
  for (Py_ssize_t i = required; i < nparams; ++i) {
    if (def.params[static_cast<size_t>(i)].dflt.required()) {
      raise(PyExc_SystemError, "native function %s: the required parameter %s follows one with a default",
            def.qualname, def.params[static_cast<size_t>(i)].name);
    }
  }
  if (nparams > kMaxParams) {
    raise(PyExc_SystemError, "native function %s: %zd parameters (at most %zd)", def.qualname, nparams, kMaxParams);
  }
  // Cached in the definition, so further functions made from it share one Params with its interned
  // names and keyword cache.
  if (!def.parsed) {
    std::vector<const char*> names;
    names.reserve(def.params.size());
    for (const Parameter& p : def.params) names.push_back(p.name);
    def.parsed = new Params(def.message_name ? def.message_name : def.name, std::move(names), required);
  }
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, g_type)));
  FunctionObject* f = as_function(obj.get());
  f->vectorcall = fn_vectorcall;
  f->def = &def;
  // PyObject_GC_New leaves these fields uninitialized. Nulling them before anything below can
  // throw lets fn_dealloc run on a partly built object when obj is unwound.
  f->name = f->qualname = f->module = f->doc = f->defaults = f->text_signature = f->dict = nullptr;
  f->weakreflist = nullptr;
  f->name = Ref::steal(PyUnicode_InternFromString(def.name)).release();
  f->qualname = Ref::steal(PyUnicode_FromString(def.qualname)).release();
  f->module = Ref::steal(PyUnicode_FromString(module_name)).release();
  f->doc = docstring(def).release();
  if (required == nparams) {
    f->defaults = Py_NewRef(Py_None);
  } else {
    Ref t = Ref::steal(PyTuple_New(nparams - required));
    for (Py_ssize_t i = required; i < nparams; ++i) {
      // The tuple takes over the reference, hence release(). For (a, b=None, c=1), required is 1
      // and the tuple is (None, 1).
      PyTuple_SET_ITEM(t.get(), i - required, def.params[static_cast<size_t>(i)].dflt.object().release());
    }
    f->defaults = t.release();
  }
  const std::string signature = signature_text(def.params);
  f->text_signature =
      Ref::steal(PyUnicode_FromStringAndSize(signature.data(), static_cast<Py_ssize_t>(signature.size()))).release();
  // Tracking waits until the fields are filled, so the collector cannot visit an unfinished
  // function.
  PyObject_GC_Track(obj.get());
  return obj;
}

Borrowed super_lookup(PyTypeObject* type, PyObject* cls, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return Borrowed();
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
  Py_ssize_t i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
  // Steps past cls first. When cls was not found, i is already n and the loop does not run.
  for (++i; i < n; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    // A class with a null tp_dict ends the search with nothing found, and call_super then asks the
    // real super().
    if (!dict) return Borrowed();
    PyObject* found = PyDict_GetItemWithError(dict, name);  // str keys: runs no code
    if (found) return Borrowed(found);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return Borrowed();
    }
  }
  return Borrowed();
}

Ref call_super(PyObject* cls, PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
  // super() binds a function it finds to self; one of ours is then called with self first.
  const Borrowed found = super_lookup(Py_TYPE(self), cls, name);
  if (found && own_function(found)) {
    // The entry is borrowed from a class dict, which the called code may change; the extra
    // reference keeps the function alive through the call.
    Ref f = found.own();
    return call_with_first(f.get(), self, args);
  }
  Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls, self});
  Ref method = getattr(sup.get(), name);
  return call(method.get(), args);
}

Ref construct(PyObject* cls, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  static PyObject* init_name = intern("__init__");
  // A metaclass other than type could override __call__, so such classes take the generic call at
  // the end.
  if (Py_TYPE(cls) == &PyType_Type && (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(cls)) & Py_TPFLAGS_HEAPTYPE)) {
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* init = _PyType_Lookup(t, init_name);
    if (t->tp_new == PyBaseObject_Type.tp_new && init && own_function(init)) {
      // type.__call__: object's __new__ (which ignores the arguments when __init__ is
      // overridden), then __init__, which must return None.
      Ref f = Ref::incref(init);
      Ref empty = Ref::steal(PyTuple_New(0));
      Ref obj = Ref::steal(t->tp_new(t, empty.get(), nullptr));
      // As in type.__call__, __init__ is skipped for an object that is not an instance of the
      // class.
      if (!PyObject_TypeCheck(obj.get(), t)) return obj;
      Ref r = call_with_first(f.get(), obj.get(), args, kwnames);
      if (r.get() != Py_None) {
        raise(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r.get())->tp_name);
      }
      return obj;
    }
  }
  return call(cls, args, kwnames);
}

}  // namespace tk
