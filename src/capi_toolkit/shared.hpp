// Tables shared by the package's extension modules.
//
// Every extension module links its own copy of the toolkit and of the headers it includes. What
// must be one object for all of them (the native function type, the interfaces the indicator
// publishes, the package's own types and functions) lives in a table that the first module to ask
// for it creates and every later one finds: a zero-filled struct, reached through a capsule in the
// interpreter's own dict (PyInterpreterState_GetDict) under the table's name. The name carries
// the table's version: a new layout gets a new name. No module is imported and no Python code
// runs; the table lives as long as the interpreter, so a module may keep the pointer.
#pragma once

#include "capi_toolkit/refs.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tk {

namespace detail {

inline void* shared_table(const char* name, size_t size) {
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!dict) raise(PyExc_SystemError, "no interpreter dict for the shared table %s", name);
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (found) {
    void* table = PyCapsule_GetPointer(found, name);
    if (!table) throw_error();
    if (reinterpret_cast<uintptr_t>(PyCapsule_GetContext(found)) != size) {
      raise(PyExc_SystemError, "the shared table %s has another size in another module", name);
    }
    return table;
  }
  if (PyErr_Occurred()) throw_error();
  void* table = PyMem_RawCalloc(1, size);
  if (!table) throw std::bad_alloc();
  Ref capsule = Ref::steal_or_null(PyCapsule_New(table, name, nullptr));
  if (!capsule) {
    PyMem_RawFree(table);
    throw_error();
  }
  // The capsule has no destructor: modules keep the pointer for the life of the process.
  if (PyCapsule_SetContext(capsule.get(), reinterpret_cast<void*>(static_cast<uintptr_t>(size))) < 0 ||
      PyDict_SetItem(dict, key.get(), capsule.get()) < 0) {
    throw_error();
  }
  return table;
}

}  // namespace detail

// The table `T` named `name` (a string literal), zero-filled when this call creates it.
template <class T>
T* shared_table(const char* name) {
  static_assert(std::is_trivially_destructible_v<T> && std::is_standard_layout_v<T>,
                "a shared table is a plain struct whose zero bytes are its initial state");
  return static_cast<T*>(detail::shared_table(name, sizeof(T)));
}

}  // namespace tk
