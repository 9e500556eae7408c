// The interpreter's object semantics, spelled as C++ calls, for algorithm code that must behave
// exactly like the equivalent Python statements.
//
// - Comparisons: `compare(a, op, b)` is the object `a <op> b`; `test(a, op, b)` is its truth
//   value. There is no identity shortcut (so `x == x` is false for a NaN object, as in Python).
// - Arithmetic: `add`, `sub`, `mul`, `truediv`, `neg`, `iadd` are the operators `+ - * / -x +=`.
// - Exact `float` and small exact `int` operands take a fast path only where the result is the
//   same object value the interpreter would produce (no allocation for comparisons).
// - Everything returns owned references and throws PyError on failure (see refs.hpp).
#pragma once

#include "capi_toolkit/inline.hpp"
#include "capi_toolkit/refs.hpp"

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the digits of an int (Python.h includes them from 3.11 on)
#endif

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace tk {

// ---- attributes ---------------------------------------------------------------------------
inline Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) {
  if (PyObject_SetAttr(o, name, v) < 0) throw_error();
}
// getattr(o, name, None) for AttributeError only; other errors propagate.
Ref getattr_or_none(PyObject* o, PyObject* name);

// A module global at the moment of use: the module's dict, then the builtins, else NameError.
Ref global(PyObject* module_dict, PyObject* name);

// A new reference to an interned str. Hot paths keep the result (e.g. in a static or a names table).
PyObject* intern(const char* s);

// ---- truth and comparison -------------------------------------------------------------------
inline bool truth(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False || o == Py_None) return false;
  const int r = PyObject_IsTrue(o);
  if (r < 0) throw_error();
  return r != 0;
}

inline Ref compare(PyObject* a, int op, PyObject* b) { return Ref::steal(PyObject_RichCompare(a, b, op)); }

namespace detail {
// The value of an exact int of at most two digits (below 2**60 on the usual 30-bit digits; on
// 3.12 and later of one), read in place without a call: the ints the package reads are mostly
// bar indices, counts and times. False for any other, which the interpreter converts.
inline bool few_digits(PyObject* o, long long* out) {
#if PY_VERSION_HEX >= 0x030C0000
  auto* n = reinterpret_cast<PyLongObject*>(o);
  if (!PyUnstable_Long_IsCompact(n)) return false;
  *out = static_cast<long long>(PyUnstable_Long_CompactValue(n));
  return true;
#else
  const Py_ssize_t size = Py_SIZE(o);
  const digit* d = reinterpret_cast<PyLongObject*>(o)->ob_digit;
  long long v = 0;
  switch (size < 0 ? -size : size) {
    case 0: break;
    case 1: v = static_cast<long long>(d[0]); break;
    case 2: v = (static_cast<long long>(d[1]) << PyLong_SHIFT) | static_cast<long long>(d[0]); break;
    default: return false;
  }
  *out = size < 0 ? -v : v;
  return true;
#endif
}
// An exact int's value as a long long, where it fits.
inline bool exact_long(PyObject* o, long long* out) {
  if (few_digits(o, out)) return true;
  int overflow = 0;
  *out = PyLong_AsLongLongAndOverflow(o, &overflow);
  return !overflow;
}
// The double of an exact int that converts without rounding (|v| <= 2**53). Out of line: the
// loops over floats that call as_exact_double stay as short as they were. It returns the value
// (in registers) rather than store it through a pointer: a caller's double whose address went
// to the call would live in memory on the float path too, stored and loaded at every read.
TK_NOINLINE inline std::optional<double> small_int(PyObject* o) {
  long long v = 0;
  if (!exact_long(o, &v)) return std::nullopt;
  if (v > (1LL << 53) || v < -(1LL << 53)) return std::nullopt;
  return static_cast<double>(v);
}
// Reads an exact float, or an exact int that a double holds exactly. Inlined into every caller:
// where the compiler kept a copy out of line, each float read paid a call.
TK_ALWAYS_INLINE bool as_exact_double(PyObject* o, double* out) {
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    const std::optional<double> v = small_int(o);
    if (!v) return false;
    *out = *v;
    return true;
  }
  return false;
}
// x <op> y for two C numbers of one type (doubles compare as IEEE values: a NaN is unordered).
template <class T>
inline bool cmp_values(T x, int op, T y) {
  switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_GT: return x > y;
    case Py_GE: return x >= y;
    case Py_EQ: return x == y;
    default: return x != y;
  }
}
inline bool cmp_doubles(double x, int op, double y) { return cmp_values(x, op, y); }
}  // namespace detail

// truth(a <op> b)
inline bool test(PyObject* a, int op, PyObject* b) {
  double x, y;
  if (detail::as_exact_double(a, &x) && detail::as_exact_double(b, &y)) return detail::cmp_doubles(x, op, y);
  return truth(compare(a, op, b).get());
}

// Python's min(a, b, ...) / max(a, b, ...): keep the first, replace it only by a later operand
// that compares strictly less (greater). Returns one of the operands. All exact floats: compared
// as C doubles (what float's comparison does), without comparison calls.
Ref min_of(std::initializer_list<PyObject*> items);
Ref max_of(std::initializer_list<PyObject*> items);

// ---- numbers --------------------------------------------------------------------------------
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

// A borrowed int object for small values (cached for the life of the process), for indexing.
PyObject* small_int(Py_ssize_t v);

Ref add(PyObject* a, PyObject* b);
Ref sub(PyObject* a, PyObject* b);
Ref mul(PyObject* a, PyObject* b);
Ref truediv(PyObject* a, PyObject* b);
inline Ref neg(PyObject* a) { return Ref::steal(PyNumber_Negative(a)); }
inline Ref iadd(PyObject* a, PyObject* b) {
  if (PyLong_CheckExact(a) || PyFloat_CheckExact(a)) return add(a, b);
  return Ref::steal(PyNumber_InPlaceAdd(a, b));
}
// Python's one-argument round(x).
Ref round(PyObject* x);
// operator.index(o) as a C integer, as `range()` takes its bounds.
Py_ssize_t index_of(PyObject* o);
// When `o` is an exact int that fits, stores its value.
inline bool exact_ssize(PyObject* o, Py_ssize_t* out) {
  if (!PyLong_CheckExact(o)) return false;
  long long v = 0;
  if (!detail::exact_long(o, &v) || v > PY_SSIZE_T_MAX || v < PY_SSIZE_T_MIN) return false;
  *out = static_cast<Py_ssize_t>(v);
  return true;
}
// a - b and a + b: store the result, or return true (storing nothing) when it does not fit.
inline bool sub_overflows(Py_ssize_t a, Py_ssize_t b, Py_ssize_t* out) {
  if (b > 0 ? a < PY_SSIZE_T_MIN + b : a > PY_SSIZE_T_MAX + b) return true;
  *out = a - b;
  return false;
}
inline bool add_overflows(Py_ssize_t a, Py_ssize_t b, Py_ssize_t* out) {
  if (b > 0 ? a > PY_SSIZE_T_MAX - b : a < PY_SSIZE_T_MIN - b) return true;
  *out = a + b;
  return false;
}

// The record fields' integer conversion: an int (bool included), or any object whose type has
// __int__ (a float is truncated toward zero). Errors: "an integer is required",
// "__int__ returned non-int (type %.200s)", and for int32 "value too large to convert to int".
int32_t to_int32(PyObject* o);
long to_long(PyObject* o);
// The interpreter's float conversion.
inline double to_double(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw PyError{};
  return d;
}

// ---- containers -------------------------------------------------------------------------------
inline Py_ssize_t len(PyObject* o) {
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw_error();
  return n;
}
inline Ref getitem(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }
// o[i] with the int i, exactly as the subscription `o[i]` (negative i counts from the end for
// lists; any other object receives the int object).
Ref getitem(PyObject* o, Py_ssize_t i);
inline void setitem(PyObject* o, PyObject* key, PyObject* v) {
  if (PyObject_SetItem(o, key, v) < 0) throw_error();
}
inline bool contains(PyObject* container, PyObject* key) {
  const int r = PySequence_Contains(container, key);
  if (r < 0) throw_error();
  return r != 0;
}

// ---- calls ----------------------------------------------------------------------------------
// f(*args) or f(*args[:n-k], **dict(zip(kwnames, args[n-k:]))) with k = len(kwnames).
Ref call(PyObject* f, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);
// f(first, *args), the keywords as in call(): an unbound method called with its receiver.
Ref call_with_first(PyObject* f, PyObject* first, std::initializer_list<PyObject*> args,
                    PyObject* kwnames = nullptr);
// self.name(*args) through attribute lookup on self (an override in a subclass takes effect).
Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr);
// A tuple of interned names, for keyword calls; kept for the life of the process.
PyObject* kwnames(std::initializer_list<const char*> names);

}  // namespace tk
