// Owned references and the error channel of the toolkit.
//
// Contract (every function of the toolkit follows it):
//  1. A function that returns `Ref` returns an owned (new) reference; it never returns an empty
//     Ref to report an error.
//  2. A Python error is reported by setting the interpreter's error indicator and throwing
//     `PyError`. Nothing in the toolkit returns NULL or -1 to its C++ callers.
//  3. Parameters of type `PyObject*` are borrowed: the caller keeps them alive for the call.
//     Never keep a borrowed pointer across a call that can run Python code (attribute access,
//     comparison, arithmetic, indexing, calls): own it in a `Ref` first.
//  4. `boundary_obj()` / `boundary_int()` are the only places where `PyError` (and C++ allocation failures) turn back
//     into the C API's NULL / -1 convention; every slot and function handed to the interpreter
//     goes through it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
#endif

namespace tk {

// Thrown when the interpreter's error indicator is set.
struct PyError {};

[[noreturn]] void throw_error();
// Sets an exception of `type` with a printf-style message (PyErr_Format) and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }

  Ref& operator=(const Ref& other) noexcept {
    Ref tmp(other);
    swap(tmp);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref tmp(std::move(other));
    swap(tmp);
    return *this;
  }

  // Takes over a new reference; throws PyError when `p` is NULL (the C API's error return).
  static Ref steal(PyObject* p) {
    if (!p) throw_error();
    return Ref(p, 0);
  }
  // Takes over a new reference that may be NULL without an error (e.g. an optional lookup).
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p, 0); }
  // Adds a reference to a borrowed pointer (which may be NULL).
  static Ref incref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p, 0);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (e.g. as the return value of a C API slot).
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }
  void reset() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    Py_XDECREF(p);
  }

 private:
  Ref(PyObject* p, int) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A pointer that is not owned, taken from a container, a dictionary or a field and used before
// anything runs that could replace or release the object: no attribute access, comparison,
// arithmetic, call or release of another object in between (rule 3 above). It is the pointer
// itself at no cost, and converts to it; the type says that the code using it relies on that
// stretch. To keep the object across code that may run, own it first: `Ref r = b.own();`.
class Borrowed {
 public:
  constexpr Borrowed() noexcept = default;
  constexpr explicit Borrowed(PyObject* p) noexcept : p_(p) {}
  constexpr PyObject* get() const noexcept { return p_; }
  constexpr operator PyObject*() const noexcept { return p_; }
  Ref own() const noexcept { return Ref::incref(p_); }

 private:
  PyObject* p_ = nullptr;
};
static_assert(sizeof(Borrowed) == sizeof(PyObject*) && std::is_trivially_copyable_v<Borrowed>);

// Up to N owned references, released in reverse order; only the slots filled are touched.
template <Py_ssize_t N>
class RefArray {
 public:
  RefArray() noexcept = default;
  RefArray(const RefArray&) = delete;
  RefArray& operator=(const RefArray&) = delete;
  ~RefArray() {
    while (n_ > 0) Py_XDECREF(items_[--n_]);
  }
  // Takes over a new reference (which may be NULL).
  void push_steal(PyObject* p) noexcept { items_[n_++] = p; }
  void push_incref(PyObject* p) noexcept {
    Py_XINCREF(p);
    items_[n_++] = p;
  }
  Py_ssize_t size() const noexcept { return n_; }

 private:
  PyObject* items_[N];
  Py_ssize_t n_ = 0;
};

inline Ref none() { return Ref::incref(Py_None); }
inline Ref boolean(bool v) { return Ref::incref(v ? Py_True : Py_False); }

// Inside a catch block for anything but PyError: sets the Python error of the C++ exception
// being handled. MemoryError for an allocation that failed, OverflowError for a size past what a
// container can hold, RuntimeError (with the exception's text) for anything else.
inline void set_error_of_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    PyErr_Format(PyExc_OverflowError, "size out of range (%s)", e.what());
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: an unknown C++ exception");
  }
}

// Run `body` and turn any exception into the C API's error return: NULL for a slot returning an
// object (body returns a Ref), -1 for a slot returning int (body returns nothing). A PyError
// has its Python error set already; anything else gets one (set_error_of_exception).
template <class Body>
PyObject* boundary_obj(Body&& body) noexcept {
  try {
    return Ref(body()).release();
  } catch (const PyError&) {
  } catch (...) {
    set_error_of_exception();
  }
  return nullptr;
}

template <class Body>
int boundary_int(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (const PyError&) {
  } catch (...) {
    set_error_of_exception();
  }
  return -1;
}

}  // namespace tk
