// Object semantics helpers; see ops.hpp.
#include "capi_toolkit/ops.hpp"

#include <climits>

namespace tk {

// Carries out Python operations for C++ callers: arithmetic, rounding and min/max first try a
// route on C doubles or exact ints and leave other operands to the matching C API call. Failures
// surface as C++ exceptions, so a returned Ref holds an owned result. The int cache and the
// builtin `round` are filled on first use and kept, so callers must hold the GIL. Calls pass
// through a fixed stack array whose bound is checked before it is filled.
PyObject* intern(const char* s) {
  PyObject* r = PyUnicode_InternFromString(s);
  if (!r) throw_error();
  return r;  // the reference is kept for the life of the process
}

Ref getattr_or_none(PyObject* o, PyObject* name) {
  PyObject* r = PyObject_GetAttr(o, name);
  if (r) return Ref::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
  // The error must go before None is returned, or a later PyErr_Occurred() check such as the one
  // in index_of() would take it for its own.
  PyErr_Clear();
  return none();
}

Ref global(PyObject* module_dict, PyObject* name) {
  // A null here means either a missing key or a failed lookup; only PyErr_Occurred() tells them
  // apart. The result is borrowed, hence the incref.
  PyObject* r = PyDict_GetItemWithError(module_dict, name);
  if (r) return Ref::incref(r);
  if (PyErr_Occurred()) throw_error();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    r = PyDict_GetItemWithError(builtins, name);
    if (r) return Ref::incref(r);
    if (PyErr_Occurred()) throw_error();
  }
  raise(PyExc_NameError, "name '%U' is not defined", name);
}

namespace {
// `items` must not be empty: both paths dereference begin() unchecked. Ties keep the earlier item,
// and a leading NaN stays, since no comparison with it is true: min of (nan, 1.0) is nan, min of
// (1.0, nan) is 1.0.
Ref extreme(std::initializer_list<PyObject*> items, int op) {
  // All exact floats: compared as C doubles, which is what float's own comparison does (NaN
  // included), so the same item wins; no comparison objects are made.
  bool floats = true;
  for (PyObject* o : items) floats = floats && PyFloat_CheckExact(o);
  if (floats) {
    auto f = items.begin();
    PyObject* best = *f;
    double b = PyFloat_AS_DOUBLE(best);
    for (++f; f != items.end(); ++f) {
      const double x = PyFloat_AS_DOUBLE(*f);
      if (op == Py_LT ? x < b : x > b) {
        best = *f;
        b = x;
      }
    }
    return Ref::incref(best);
  }
  auto it = items.begin();
  Ref best = Ref::incref(*it);
  for (++it; it != items.end(); ++it) {
    // The later item is the left operand, which matters for types with their own comparison
    // methods. `best` owns its reference because such a method can run arbitrary code.
    if (test(*it, op, best.get())) best = Ref::incref(*it);
  }
  return best;
}

constexpr Py_ssize_t kSmallIntMin = -4096;
constexpr Py_ssize_t kSmallIntMax = 4096;
// One slot per value, null until first asked for: -4096 is at index 0, 0 at 4096 and 4096 at 8192.
PyObject* g_small_ints[kSmallIntMax - kSmallIntMin + 1];
}  // namespace

Ref min_of(std::initializer_list<PyObject*> items) { return extreme(items, Py_LT); }
Ref max_of(std::initializer_list<PyObject*> items) { return extreme(items, Py_GT); }

PyObject* small_int(Py_ssize_t v) {
  // Null means out of range, with no exception set; a failed allocation throws instead. getitem()
  // relies on this to build its own key.
  if (v < kSmallIntMin || v > kSmallIntMax) return nullptr;
  PyObject*& slot = g_small_ints[v - kSmallIntMin];
  if (!slot) {
    slot = PyLong_FromSsize_t(v);
    if (!slot) throw_error();
  }
  return slot;
}

Ref getitem(PyObject* o, Py_ssize_t i) {
  // Exact lists only, as a subclass may define its own __getitem__.
  if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    // With n = 3, i = -1 gives 2, while i = -4 gives -1 and is rejected below.
    const Py_ssize_t j = i < 0 ? i + n : i;
    if (j < 0 || j >= n) raise(PyExc_IndexError, "list index out of range");
    return Ref::incref(PyList_GET_ITEM(o, j));
  }
  if (PyObject* key = small_int(i)) return getitem(o, key);
  Ref key = Ref::steal(PyLong_FromSsize_t(i));
  return getitem(o, key.get());
}

Ref add(PyObject* a, PyObject* b) {
  double x, y;
  // One operand must be an exact float, so 1 + 2.5 gives 3.5 here while 1 + 2 goes to the
  // interpreter and stays an int. An int beyond 2**53 in magnitude also goes there.
  if ((PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && detail::as_exact_double(a, &x) &&
      detail::as_exact_double(b, &y)) {
    return real(x + y);
  }
  return Ref::steal(PyNumber_Add(a, b));
}

Ref sub(PyObject* a, PyObject* b) {
  double x, y;
  if ((PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && detail::as_exact_double(a, &x) &&
      detail::as_exact_double(b, &y)) {
    return real(x - y);
  }
  return Ref::steal(PyNumber_Subtract(a, b));
}

Ref mul(PyObject* a, PyObject* b) {
  double x, y;
  if ((PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && detail::as_exact_double(a, &x) &&
      detail::as_exact_double(b, &y)) {
    return real(x * y);
  }
  return Ref::steal(PyNumber_Multiply(a, b));
}

Ref truediv(PyObject* a, PyObject* b) {
  double x, y;
  // int / int keeps the interpreter's path: it rounds the exact quotient, not x / y.
  if ((PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && detail::as_exact_double(a, &x) &&
      detail::as_exact_double(b, &y) && y != 0.0) {
    return real(x / y);
  }
  // A zero divisor lands here too, so 1.0 / 0 raises ZeroDivisionError instead of yielding an
  // infinity.
  return Ref::steal(PyNumber_TrueDivide(a, b));
}

Ref round(PyObject* x) {
  if (PyLong_CheckExact(x)) return Ref::incref(x);
  if (PyFloat_CheckExact(x)) {
    // Nearest integer, ties to even: the interpreter's float.__round__() without digits.
    const double d = PyFloat_AS_DOUBLE(x);
    double r = std::round(d);
    // std::round takes halves away from zero, so they are redone: 2.5 first gives 3.0, then 2 *
    // round(1.25) = 2.0.
    if (std::fabs(d - r) == 0.5) r = 2.0 * std::round(d / 2.0);
    // NaN and infinities reach this call, which raises ValueError or OverflowError for them.
    return Ref::steal(PyLong_FromDouble(r));
  }
  static PyObject* builtin_round = nullptr;
  if (!builtin_round) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    builtin_round = getattr(builtins.get(), intern("round")).release();
  }
  return call(builtin_round, {x});
}

Py_ssize_t index_of(PyObject* o) {
  Py_ssize_t v;
  if (exact_ssize(o, &v)) return v;
  Ref i = Ref::steal(PyNumber_Index(o));
  v = PyLong_AsSsize_t(i.get());
  // -1 is also a valid index, so it counts as failure only with an error set.
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

namespace {
// The integer conversion of record fields, into a long long with its own range check.
long long to_integer(PyObject* o, long long lo, long long hi, const char* too_large) {
  // Keeps the result of nb_int alive while `v` borrows it.
  Ref owned;
  PyObject* v = o;
  if (!PyLong_Check(o)) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
    owned = Ref::steal(nb->nb_int(o));
    if (!PyLong_Check(owned.get())) {
      raise(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(owned.get())->tp_name);
    }
    v = owned.get();
  }
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (r == -1 && PyErr_Occurred()) throw_error();
  // An overflow sets the flag but no exception, so it is caught here. For to_int32, 2147483648
  // fits a long long but exceeds `hi` and raises as well.
  if (overflow || r < lo || r > hi) raise(PyExc_OverflowError, "%s", too_large);
  return r;
}
}  // namespace

int32_t to_int32(PyObject* o) {
  return static_cast<int32_t>(to_integer(o, INT32_MIN, INT32_MAX, "value too large to convert to int"));
}

long to_long(PyObject* o) {
  return static_cast<long>(to_integer(o, LONG_MIN, LONG_MAX, "Python int too large to convert to C long"));
}

namespace {
constexpr Py_ssize_t kMaxStackArgs = 32;
}

namespace {
// f(first, *args) (without `first` when it is null), the keywords as in call().
Ref vectorcall(PyObject* f, PyObject* first, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  // Arguments start at buf[1]; the offset flag passed below lets the callee overwrite buf[0]
  // temporarily, for instance to prepend a receiver.
  PyObject* buf[kMaxStackArgs + 2];
  const Py_ssize_t n = static_cast<Py_ssize_t>(args.size()) + (first ? 1 : 0);
  if (n > kMaxStackArgs) raise(PyExc_SystemError, "too many arguments for a toolkit call");
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t i = 1;
  if (first) buf[i++] = first;
  for (PyObject* a : args) buf[i++] = a;
  // Keyword values are the last `nkw` arguments and are left out of the count: three arguments
  // with one name make two positional.
  return Ref::steal(PyObject_Vectorcall(f, buf + 1, static_cast<size_t>(n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        kwnames));
}
}  // namespace

Ref call(PyObject* f, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  return vectorcall(f, nullptr, args, kwnames);
}

Ref call_with_first(PyObject* f, PyObject* first, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  return vectorcall(f, first, args, kwnames);
}

Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  PyObject* buf[kMaxStackArgs + 1];
  const Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
  // `self` takes one of the slots, so 31 further arguments are the limit.
  if (n >= kMaxStackArgs) raise(PyExc_SystemError, "too many arguments for a toolkit call");
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  buf[0] = self;
  Py_ssize_t i = 1;
  for (PyObject* a : args) buf[i++] = a;
  // The count includes `self` but not keyword values: two arguments, one of them named, give 2 + 1
  // - 1 = 2.
  return Ref::steal(PyObject_VectorcallMethod(name, buf, static_cast<size_t>(n + 1 - nkw), kwnames));
}

PyObject* kwnames(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (!t) throw_error();
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, intern(n));  // steals the new reference
  return t;  // kept for the life of the process
}

}  // namespace tk
