// Module initialisation, imports and class creation; see module.hpp.
#include "capi_toolkit/module.hpp"

#include "capi_toolkit/error_state.hpp"
#include "capi_toolkit/ops.hpp"

#include <cstddef>
#include <cstring>

namespace tk {

namespace {

// Creates an extension module through multi-phase initialization and offers helpers for imports
// and class creation. module_init returns the definition, after which the interpreter calls create
// and then exec. Both work on one ModuleOnce: create reaches it from the embedded def by
// subtracting the member's offset, while exec, which receives just the module, uses g_once. create
// stores the module and returns the same object on a later import; exec does not repeat a body
// that succeeded and drops the stored module when one throws. The import helpers and make_class
// follow the steps of Python's own statements.
ModuleOnce& once_of(PyModuleDef* def) {
  return *reinterpret_cast<ModuleOnce*>(reinterpret_cast<char*>(def) - offsetof(ModuleOnce, def));
}

long long current_interpreter() { return static_cast<long long>(PyInterpreterState_GetID(PyInterpreterState_Get())); }

PyObject* create(PyObject* modspec, PyModuleDef* def) {
  ModuleOnce& once = once_of(def);
  return boundary_obj([&]() -> Ref {
    const long long interp = current_interpreter();
    // The value -1 means no interpreter yet. forget leaves this id in place, so a retry after a
    // failed body is still tied to the first interpreter.
    if (once.interpreter == -1) {
      once.interpreter = interp;
    } else if (once.interpreter != interp) {
      raise(PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    }
    if (once.module) return Ref::incref(once.module);
    Ref m = Ref::steal(PyModule_New(once.full_name));
    // For "a.b.c" the package is "a.b"; a name without a dot gets an empty one.
    const char* dot = std::strrchr(once.full_name, '.');
    Ref package = Ref::steal(dot ? PyUnicode_FromStringAndSize(once.full_name, dot - once.full_name)
                                 : PyUnicode_FromString(""));
    setattr(m.get(), intern("__package__"), package.get());
    Ref loader = getattr_or_none(modspec, intern("loader"));
    setattr(m.get(), intern("__loader__"), loader.get());
    once.module = Ref(m).release();
    Py_XDECREF(once.first_modspec);
    once.first_modspec = Ref::incref(modspec).release();
    return m;
  });
}

// Dropping the module lets the next import build a fresh one, and clearing done makes its body
// run.
void forget(ModuleOnce& once) {
  Py_CLEAR(once.module);
  Py_CLEAR(once.first_modspec);
  once.done = false;
}

// The extension module this copy of the toolkit is linked into (each module links its own copy).
ModuleOnce* g_once = nullptr;

int exec(PyObject* m) {
  ModuleOnce& once = *g_once;
  return boundary_int([&] {
    if (m != once.module) {
      raise(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
            once.short_name);
    }
    if (once.done) {
      // Imported again under its other name: the module keeps the identity it was created with.
      if (once.first_modspec) setattr(m, intern("__spec__"), once.first_modspec);
      return;
    }
    // Records whether the sys.modules entry was added here, so the failure path leaves alone an
    // entry that was already present.
    bool registered = false;
    PyObject* modules = PyImport_GetModuleDict();
    try {
      if (once.register_full_name) {
        Ref name = Ref::steal(PyUnicode_FromString(once.full_name));
        // The lookup returns null both for a missing key and for an error, so the error indicator
        // tells them apart.
        PyObject* present = PyDict_GetItemWithError(modules, name.get());
        if (!present) {
          if (PyErr_Occurred()) throw_error();
          setitem(modules, name.get(), m);
          registered = true;
        }
      }
      once.body(m);
      once.done = true;
    } catch (...) {
      if (registered) {
        // The failed module must not stay importable; keep the body's error (one of the removal
        // itself is dropped).
        const SavedError saved;
        (void)PyDict_DelItemString(modules, once.full_name);
      }
      forget(once);
      throw;
    }
  });
}

}  // namespace

PyObject* module_init(ModuleOnce& once) {
  g_once = &once;
  once.slots[0] = PyModuleDef_Slot{Py_mod_create, reinterpret_cast<void*>(create)};
  once.slots[1] = PyModuleDef_Slot{Py_mod_exec, reinterpret_cast<void*>(exec)};
  once.slots[2] = PyModuleDef_Slot{0, nullptr};
  // The definition is filled in on the first call and kept afterwards, because the interpreter
  // stores its own bookkeeping in it.
  if (!once.def.m_name) {
    once.def = PyModuleDef{PyModuleDef_HEAD_INIT, once.full_name, nullptr, 0, nullptr, once.slots,
                           nullptr, nullptr, nullptr};
  }
  return PyModuleDef_Init(&once.def);
}

void add_to_module(PyObject* module, const char* name, PyObject* obj) {
  // PyModule_AddObject takes over a reference on success and leaves it with the caller on failure,
  // so the reference added here is dropped by hand in that case.
  Py_INCREF(obj);
  if (PyModule_AddObject(module, name, obj) < 0) {
    Py_DECREF(obj);
    throw_error();
  }
}

Ref import_module(const char* module) {
  Ref module_name = Ref::steal(PyUnicode_FromString(module));
  // With no fromlist, importing "a.b" returns the top package a, the object that the statement
  // import a.b binds.
  return Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr, nullptr, 0));
}

Ref import_from(const char* module, const char* name) {
  Ref name_obj = Ref::steal(PyUnicode_FromString(name));
  Ref fromlist = Ref::steal(PyTuple_Pack(1, name_obj.get()));
  Ref module_name = Ref::steal(PyUnicode_FromString(module));
  // A non-empty fromlist makes the import return the module named last in a dotted path, so "a.b"
  // gives b.
  Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr, fromlist.get(), 0));
  PyObject* value = PyObject_GetAttr(mod.get(), name_obj.get());
  if (value) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
  PyErr_Clear();
  // In a circular import a submodule can be in sys.modules before it is set as an attribute of its
  // package; this finds it there, as Python's own from-import does.
  Ref full = Ref::steal(PyUnicode_FromFormat("%s.%s", module, name));
  PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
  if (sub) return Ref::incref(sub);
  if (PyErr_Occurred()) throw_error();
  raise(PyExc_ImportError, "cannot import name %S", name_obj.get());
}

Ref import_host_from(const char* importer, const char* module, const char* name) {
  try {
    return import_from(module, name);
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw;
    // Only when the missing module is `module` or one of its parents, not a module that the
    // host's own module imports.
    const char* missing = nullptr;
    // Declared outside the guard's scope because missing points into this string's UTF-8 buffer,
    // and the new error reuses the string as its name.
    Ref missing_name;
    {
      const SavedError saved;  // the import's error, set again at the end of the scope
      missing_name = Ref::steal_or_null(PyObject_GetAttrString(saved.error(), "name"));
      if (missing_name && PyUnicode_Check(missing_name.get())) missing = PyUnicode_AsUTF8(missing_name.get());
    }
    const size_t n = missing ? std::strlen(missing) : 0;
    // With module "a.b.c", a missing "a.b" passes because module[3] is a dot. With module "a.bc"
    // it does not, since the match ends inside a name.
    if (!missing || std::strncmp(module, missing, n) != 0 || (module[n] != '\0' && module[n] != '.')) throw;
    PyErr_Clear();
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "No module named '%s': %s imports %s from %s, which the host provides; "
        "call lumaret.reference_host.ensure_host_modules() first to use the package's own",
        missing, importer, name, module));
    PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.get(), missing_name.get(), nullptr);
    throw_error();
  }
}

namespace {

// bases with every non-type entry that offers __mro_entries__ replaced by its result.
Ref resolve_bases(PyObject* bases, bool* changed) {
  *changed = false;
  const Py_ssize_t n = PyTuple_GET_SIZE(bases);
  Ref list = Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* base = PyTuple_GET_ITEM(bases, i);
    if (PyType_Check(base)) {
      if (PyList_Append(list.get(), base) < 0) throw_error();
      continue;
    }
    Ref meth = getattr_or_none(base, intern("__mro_entries__"));
    if (meth.get() == Py_None) {
      if (PyList_Append(list.get(), base) < 0) throw_error();
      continue;
    }
    // The hook gets the original tuple and may return several entries or none; an empty tuple
    // removes the base.
    Ref entries = call(meth.get(), {bases});
    if (!PyTuple_Check(entries.get())) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
    *changed = true;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(entries.get()); ++k) {
      if (PyList_Append(list.get(), PyTuple_GET_ITEM(entries.get(), k)) < 0) throw_error();
    }
  }
  return Ref::steal(PyList_AsTuple(list.get()));
}

// The most derived metaclass of the bases' metaclasses.
PyTypeObject* calculate_metaclass(PyTypeObject* meta, PyObject* bases) {
  PyTypeObject* winner = meta;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    // A winner that already derives from t stays: for metaclasses type, M, type with M derived
    // from type, the result is M.
    if (PyType_IsSubtype(winner, t)) continue;
    if (PyType_IsSubtype(t, winner)) {
      winner = t;
      continue;
    }
    raise(PyExc_TypeError,
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
          "metaclasses of all its bases");
  }
  return winner;
}

}  // namespace

Ref make_class(const char* name, PyObject* orig_bases, const char* module_name,
               const std::vector<std::pair<const char*, Ref>>& items) {
  bool changed = false;
  Ref bases = resolve_bases(orig_bases, &changed);
  PyObject* meta = PyTuple_GET_SIZE(bases.get()) ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0)))
                                                 : reinterpret_cast<PyObject*>(&PyType_Type);
  if (PyType_Check(meta)) {
    meta = reinterpret_cast<PyObject*>(calculate_metaclass(reinterpret_cast<PyTypeObject*>(meta), bases.get()));
  }
  Ref name_obj = Ref::steal(PyUnicode_FromString(name));
  Ref ns;
  Ref prepare = getattr_or_none(meta, intern("__prepare__"));
  if (prepare.get() != Py_None) {
    ns = call(prepare.get(), {name_obj.get(), bases.get()});
  } else {
    ns = Ref::steal(PyDict_New());
  }
  Ref module_obj = Ref::steal(PyUnicode_FromString(module_name));
  setitem(ns.get(), intern("__module__"), module_obj.get());
  setitem(ns.get(), intern("__qualname__"), name_obj.get());
  // Follows the two names above, so an item called __module__ or __qualname__ replaces the value
  // set there. Items go in as listed, an order the metaclass can observe.
  for (const auto& [key, value] : items) setitem(ns.get(), intern(key), value.get());
  // Keeps the bases as written: Generic[T] is replaced by Generic in bases, and __orig_bases__
  // still has Generic[T].
  if (changed) setitem(ns.get(), intern("__orig_bases__"), orig_bases);
  return call(meta, {name_obj.get(), bases.get(), ns.get()});
}

}  // namespace tk
