// Plain attributes: reads and writes that run no code of the object's own.
//
// An attribute is *plain* on an object when the object's type keeps the generic attribute
// access (no __getattribute__, __getattr__ or __setattr__ of its own) and the name is nothing
// on the type that would run code when read: absent, a class attribute that is no descriptor,
// or the member descriptor of a native slot. Reading a plain attribute then runs nothing and,
// as long as nothing else runs, yields the same object every time. A plain field (absent from a
// type that keeps the generic access) lives in the instance dictionary and is stored by
// assignment without running code.
//
// Native loops use this to read a value once for a run of statements that would each read it
// again, and to write only the final value of a field the statements assign several times,
// when nothing can run between those statements that could see the difference.
#pragma once

#include <cstdint>
#include <cstring>

#include "capi_toolkit/refs.hpp"

namespace tk {

// What the type has of the name (_PyType_Lookup's result) runs nothing when read generically.
inline bool plain_on_type(PyObject* found) {
  return !found || Py_TYPE(found) == &PyMemberDescr_Type || Py_TYPE(found)->tp_descr_get == nullptr;
}

namespace detail {

// The interpreter marks a dictionary's key table that holds exact str keys only (CPython 3.9 to
// 3.13): from 3.11 by its kind (dk_kind, the byte after the two size bytes that follow the
// reference count; 0 for a table of any keys), before by its lookup function (dk_lookup, after
// the reference count and the size; the general one for a table of any keys, which a table keeps
// once it has had another key). The general mark is read off a table made with an int key, and
// used only where a table of str keys reads otherwise; else the keys are looked at.
class KeyTables {
 public:
  KeyTables() {
#if PY_VERSION_HEX < 0x030E0000
    PyObject* any = PyDict_New();
    PyObject* str = PyDict_New();
    PyObject* name = PyUnicode_InternFromString("name");
    if (any && str && name && PyDict_SetItem(any, Py_None, Py_None) == 0 && PyDict_SetItem(str, name, Py_None) == 0) {
      general_ = mark(any);
      known_ = mark(str) != general_;
    }
    PyErr_Clear();
    Py_XDECREF(any);
    Py_XDECREF(str);
    Py_XDECREF(name);
#endif
  }
  // 1: str keys only, 0: other keys too, -1: not known.
  int str_only(PyObject* d) const { return known_ ? mark(d) != general_ : -1; }

 private:
  static uintptr_t mark(PyObject* d) {
    const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
#if PY_VERSION_HEX >= 0x030B0000
    return static_cast<unsigned char>(keys[sizeof(Py_ssize_t) + 2]);
#else
    uintptr_t lookup;
    std::memcpy(&lookup, keys + 2 * sizeof(Py_ssize_t), sizeof lookup);
    return lookup;
#endif
  }
  uintptr_t general_ = 0;
  bool known_ = false;
};

// str_keys_only of a combined table.
inline bool combined_str_keys_only(PyObject* d) {
  static const KeyTables tables;
  const int known = tables.str_only(d);
  if (known >= 0) return known == 1;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

}  // namespace detail

// Looking a str name up in the exact dict `d` runs no code: every key is an exact str, compared
// with the name as a str. A key of any other type (a str subclass too) whose hash is the name's
// has its __eq__ called by the lookup, which may run anything; so may its release when the
// entry is replaced. A split table (its values apart from its keys, which the instances of a
// class share) holds exact str keys only; a combined table's mark tells (detail::KeyTables), or
// else its keys.
inline bool str_keys_only(PyObject* d) {
  return reinterpret_cast<PyDictObject*>(d)->ma_values || detail::combined_str_keys_only(d);
}

inline bool plain_attr(PyObject* o, PyObject* name) {
  PyTypeObject* t = Py_TYPE(o);
  if (t->tp_getattro != PyObject_GenericGetAttr) return false;
  return plain_on_type(_PyType_Lookup(t, name));  // borrowed; sets no error
}

// o.name is a field of the instance alone: generic access, and nothing of that name on the type,
// so that it lives in the instance dictionary when it is there at all.
inline bool plain_field(PyObject* o, PyObject* name) {
  PyTypeObject* t = Py_TYPE(o);
  return t->tp_getattro == PyObject_GenericGetAttr && t->tp_setattro == PyObject_GenericSetAttr &&
         !_PyType_Lookup(t, name);
}

// The cyclic collector held off for a scope in which instance dictionaries are taken again and
// again (instance_dict and InstanceDict::open given it) and nothing else runs: each of them then
// needs no hold of its own. Where taking a dictionary never makes one (before 3.10) it holds
// nothing.
class CollectorHeld {
 public:
  CollectorHeld() {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable();  // the collector itself: no Python code runs
#endif
  }
  CollectorHeld(const CollectorHeld&) = delete;
  CollectorHeld& operator=(const CollectorHeld&) = delete;
  ~CollectorHeld() {
#if PY_VERSION_HEX >= 0x030A0000
    if (was_enabled_) PyGC_Enable();
#endif
  }

 private:
  int was_enabled_ = 0;
};

// The instance dictionary of `o` (generic attribute access), or an empty Ref, with no error left
// set, where it has none, taken while the collector is held off (`held`). Where the interpreter
// keeps the values inline this makes the dictionary, and allocating it could set off the cyclic
// collector, whose finalizers and callbacks are anyone's code; with the collector held off,
// taking the dictionary runs nothing and the caller's borrowed pointers stay good.
inline Ref instance_dict(PyObject* o, const CollectorHeld& held) {
  (void)held;
#if PY_VERSION_HEX < 0x030A0000
  // A dictionary is made only for an object that has none yet, which has no fields to read.
  PyObject** slot = _PyObject_GetDictPtr(o);
  if (!slot || !*slot) return Ref();
#endif
  PyObject* d = PyObject_GenericGetDict(o, nullptr);
  if (!d) PyErr_Clear();
  return Ref::steal_or_null(d);
}

// The same, holding the collector off for the one dictionary.
inline Ref instance_dict(PyObject* o) {
  const CollectorHeld held;
  return instance_dict(o, held);
}

// o.name when it is plain: the value, or false when the attribute is not plain or not there
// (no error is left set; the caller's ordinary path then raises what the statements raise).
inline bool read_plain(PyObject* o, PyObject* name, Ref* out) {
  PyTypeObject* t = Py_TYPE(o);
  if (t->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* found = _PyType_Lookup(t, name);  // borrowed; sets no error
  if (!found && t->tp_dictoffset != 0) {
    // Nothing of that name on the type: the generic read is the instance dictionary's entry,
    // taken here without the attribute machinery (a dictionary where the interpreter kept the
    // values inline is made, which nothing that reads or writes an attribute can tell).
    const Ref dict = instance_dict(o);
    PyObject* d = dict.get();
    if (!d) return false;
    PyObject* v = PyDict_CheckExact(d) && str_keys_only(d) ? PyDict_GetItemWithError(d, name) : nullptr;
    if (!v) {
      PyErr_Clear();
      return false;
    }
    *out = Ref::incref(v);
    return true;
  }
  if (!plain_on_type(found)) return false;
  if (found && Py_TYPE(found) != &PyMemberDescr_Type && t->tp_dictoffset != 0) {
    // A class attribute that is no descriptor: the generic read looks the name up in the instance
    // dictionary first.
    const Ref dict = instance_dict(o);
    if (!dict || !PyDict_CheckExact(dict.get()) || !str_keys_only(dict.get())) return false;
  }
  PyObject* v = PyObject_GetAttr(o, name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  *out = Ref::steal(v);
  return true;
}

// A truth value that needs no call: a bool, or an exact int.
inline bool plain_truth(PyObject* o, bool* out) {
  if (o == Py_True || o == Py_False) {
    *out = o == Py_True;
    return true;
  }
  if (!PyLong_CheckExact(o)) return false;
  *out = PyObject_IsTrue(o) != 0;  // int's own truth: no code runs, no error possible
  return true;
}

// The instance dictionary of an object with generic attribute access, for reading plain fields
// (plain_field) without the attribute machinery: a field's value is its dictionary entry.
// Taking the dictionary makes one where the interpreter keeps the values inline; that changes
// nothing an attribute read or write sees. Opened only where its keys are all exact str
// (str_keys_only); they stay so while nothing runs.
class InstanceDict {
 public:
  bool open(PyObject* o) {
    const CollectorHeld held;
    return open(o, held);
  }
  // Where the caller holds the collector off over the dictionaries it opens.
  bool open(PyObject* o, const CollectorHeld& held) {
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
    dict_ = instance_dict(o, held);
    if (!dict_) return false;
    if (PyDict_CheckExact(dict_.get()) && str_keys_only(dict_.get())) return true;
    dict_ = Ref();
    return false;
  }
  // The dictionary itself (open() succeeded), borrowed from this handle.
  PyObject* dict() const { return dict_.get(); }
  // The entry for an interned str name, borrowed from the dictionary; nullptr when absent.
  Borrowed get(PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(dict_.get(), name);
    if (!v) PyErr_Clear();
    return Borrowed(v);
  }
  // Stores a plain field that is there: what assigning the attribute does, without its lookups.
  // The value it replaces must be one whose release runs no code.
  void set(PyObject* name, PyObject* value) const {
    if (PyDict_SetItem(dict_.get(), name, value) < 0) throw_error();
  }

 private:
  Ref dict_;
};

}  // namespace tk
