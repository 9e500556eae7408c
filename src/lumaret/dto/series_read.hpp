// Series reads of the indicator and line modules, with a direct path for the series of a host
// that implements the indicator's series interface (host_interface.hpp: the layout and the rules).
//
// - `item(series, k)` / `item(series, key)` is `series[k]`: for an interface series (exact type,
//   exact clock type, exact list of values) and k <= 0 the value is read in place, with the
//   same result and the same IndexError as the type's own subscription; any other object, or
//   a key that is not an exact int <= 0, goes through the interpreter (`tk::getitem`).
// - `test`, `compare`, `min_of`, `max_of` are the toolkit's, except that an interface series whose
//   current value is an exact float (or an int a double holds exactly), compared with such a
//   number or such a series, is compared as C doubles. That is what the interpreter does there:
//   the series' comparison compares its current value, a number's comparison with a series
//   returns NotImplemented and the reflected comparison of the series is tried, and float/int
//   comparisons are exact. `min_of`/`max_of` still return one of the operands (the series).
//
// A module that reads series calls `attach()` at its exec; until a host has declared its types,
// everything takes the generic path.
#pragma once

#include "capi_toolkit/ops.hpp"
#include "lumaret/dto/host_interface.hpp"

#include <initializer_list>

namespace series_read {

inline void attach() { host_interface::table(); }

namespace detail {

// The series' values and position when they can be read in place: `o` is exactly of a series
// type a host declared, its clock exactly of the clock type, its values an exact list.
inline bool direct(PyObject* o, PyObject** values, Py_ssize_t* pos) {
  const host_interface::Table* t = host_interface::table_if_attached();
  if (!t || Py_TYPE(o) != t->series_type) return false;
  auto* s = reinterpret_cast<host_interface::SeriesObject*>(o);
  if (Py_TYPE(s->clock) != t->clock_type || !PyList_CheckExact(s->values)) return false;
  *values = s->values;
  *pos = reinterpret_cast<host_interface::ClockObject*>(s->clock)->pos;
  return true;
}

// The values of an interface series read in place: position, values and fill.
struct Column {
  PyObject* values = nullptr;  // borrowed from the series, which the caller keeps alive
  PyObject* fill = nullptr;
  Py_ssize_t pos = -1;

  bool open(PyObject* o) {
    if (!direct(o, &values, &pos)) return false;
    fill = reinterpret_cast<host_interface::SeriesObject*>(o)->fill;
    return true;
  }
  // The object series[k] (k <= 0) is, or nullptr where the subscription raises IndexError.
  PyObject* at(Py_ssize_t k) const {
    if (pos < 0 || pos + k < 0) return fill;  // pos >= 0 and k <= 0: the sum cannot overflow
    const Py_ssize_t j = pos + k;
    return j < PyList_GET_SIZE(values) ? PyList_GET_ITEM(values, j) : nullptr;
  }
};

// series[k] for k <= 0 in place (the fill before the first bar); false when not possible.
inline bool read(PyObject* o, Py_ssize_t k, tk::Ref* out) {
  Column c;
  if (k > 0 || !c.open(o)) return false;
  PyObject* v = c.at(k);
  if (!v) tk::raise(PyExc_IndexError, "list index out of range");
  *out = tk::Ref::incref(v);
  return true;
}

// A number operand of the double comparison: an exact float or exact small int, or an interface
// series whose current value is one.
inline bool operand(PyObject* o, double* x) {
  if (tk::detail::as_exact_double(o, x)) return true;
  Column c;
  if (!c.open(o)) return false;
  PyObject* v = c.at(0);
  return v && tk::detail::as_exact_double(v, x);
}

}  // namespace detail

using detail::Column;

inline tk::Ref item(PyObject* series, Py_ssize_t k) {
  tk::Ref v;
  if (detail::read(series, k, &v)) return v;
  return tk::getitem(series, k);
}

inline tk::Ref item(PyObject* series, PyObject* key) {
  Py_ssize_t k;
  tk::Ref v;
  if (PyLong_CheckExact(key) && tk::exact_ssize(key, &k) && detail::read(series, k, &v)) return v;
  return tk::getitem(series, key);
}

inline bool test(PyObject* a, int op, PyObject* b) {
  double x, y;
  if (detail::operand(a, &x) && detail::operand(b, &y)) return tk::detail::cmp_doubles(x, op, y);
  return tk::test(a, op, b);
}

inline tk::Ref compare(PyObject* a, int op, PyObject* b) {
  double x, y;
  if (detail::operand(a, &x) && detail::operand(b, &y)) return tk::boolean(tk::detail::cmp_doubles(x, op, y));
  return tk::compare(a, op, b);
}

// min(a, b, ...) / max(a, b, ...): the first operand unless a later one is strictly less
// (greater), as Python's min/max.
inline tk::Ref min_or_max(std::initializer_list<PyObject*> items, int op) {
  double best = 0;
  PyObject* chosen = nullptr;
  for (PyObject* o : items) {
    double x;
    if (!detail::operand(o, &x)) return op == Py_LT ? tk::min_of(items) : tk::max_of(items);
    if (!chosen || (op == Py_LT ? x < best : x > best)) {
      chosen = o;
      best = x;
    }
  }
  return tk::Ref::incref(chosen);
}

inline tk::Ref min_of(std::initializer_list<PyObject*> items) { return min_or_max(items, Py_LT); }
inline tk::Ref max_of(std::initializer_list<PyObject*> items) { return min_or_max(items, Py_GT); }

}  // namespace series_read
