// Argument matching; see args.hpp for the rules and messages.
#include "capi_toolkit/args.hpp"

namespace tk {

// Matches a call's arguments to a list of parameter names and writes one borrowed pointer per
// parameter into the caller's out array. Both parse overloads reduce their calling convention to
// parse_kw, which copies the positionals, looks up keywords by name and, when some stay unmatched,
// works out which error to raise. The names become interned Python strings at first need, and the
// vectorcall overload also remembers its last successful keyword tuple. Both are mutable caches
// filled from const methods. The out array must have room for size() entries.
Params::Params(const char* func_name, std::initializer_list<const char*> names, Py_ssize_t required)
    : func_name_(func_name), names_(names), required_(required) {}

Params::Params(const char* func_name, std::vector<const char*> names, Py_ssize_t required)
    : func_name_(func_name), names_(std::move(names)), required_(required) {}

// Builds the list aside and moves it in when complete, so interned_ is either empty or has one
// string per name, even after a failure that is retried.
void Params::intern() const {
  if (!interned_.empty() || names_.empty()) return;
  std::vector<PyObject*> tmp;
  tmp.reserve(names_.size());
  for (const char* n : names_) {
    PyObject* s = PyUnicode_InternFromString(n);
    if (!s) {
      for (PyObject* p : tmp) Py_DECREF(p);
      throw_error();
    }
    tmp.push_back(s);
  }
  interned_ = std::move(tmp);  // kept for the life of the process, like the module's own names
}

PyObject* Params::interned(Py_ssize_t i) const {
  intern();
  return interned_[i];
}

// Expects a count that does not fit. With one required parameter of three, 0 given reads "at least
// 1 positional argument" and 4 given reads "at most 3 positional arguments"; "exactly" replaces
// both when nothing is optional.
void Params::raise_count(Py_ssize_t given) const {
  const Py_ssize_t all = size();
  const bool exact = required_ == all;
  Py_ssize_t expected;
  const char* how;
  if (given < required_) {
    expected = required_;
    how = "at least";
  } else {
    expected = all;
    how = "at most";
  }
  if (exact) how = "exactly";
  raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func_name_, how,
        expected, expected == 1 ? "" : "s", given);
}

// Gives the index of the parameter named key, or -1 when key is no string or matches no name.
Py_ssize_t Params::find(PyObject* key) const {
  intern();
  const Py_ssize_t n = size();
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (interned_[i] == key) return i;
  }
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Both are exact or subclassed str: the comparison runs no Python code and cannot fail.
    if (PyUnicode_Compare(interned_[i], key) == 0) return i;
  }
  return -1;
}

void Params::parse_kw(PyObject* const* args, Py_ssize_t nargs, PyObject* const* keys, PyObject* const* values,
                      Py_ssize_t nkw, PyObject** out) const {
  const Py_ssize_t all = size();
  // Too few positionals is not yet an error when keywords are present, since they may fill the
  // gap.
  if (nargs > all || (nkw == 0 && nargs < required_)) raise_count(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (Py_ssize_t i = nargs; i < all; ++i) out[i] = nullptr;
  if (nkw == 0) return;

  intern();
  // Two different interned strings are never equal: when every key is an interned exact str
  // (as the interpreter and our own calls pass them), identity alone finds the matches.
  bool all_interned = true;
  for (Py_ssize_t k = 0; k < nkw && all_interned; ++k) {
    all_interned = PyUnicode_CheckExact(keys[k]) && PyUnicode_CHECK_INTERNED(keys[k]);
  }
  Py_ssize_t matched = 0;
  // Starting at nargs leaves a keyword that names an already filled parameter unmatched, so it is
  // reported below as a multiple value.
  for (Py_ssize_t i = nargs; i < all; ++i) {
    PyObject* name = interned_[i];
    Py_ssize_t found = -1;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (keys[k] == name) {
        found = k;
        break;
      }
    }
    if (found < 0 && !all_interned) {
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyUnicode_Check(keys[k]) && PyUnicode_Compare(keys[k], name) == 0) {
          found = k;
          break;
        }
      }
    }
    if (found >= 0) {
      out[i] = values[found];
      ++matched;
    } else if (i < required_) {
      // The index i equals the number of parameters filled so far: for f(a, b) called with a=1 the
      // message says 1 given.
      raise_count(i);
    }
  }
  if (matched == nkw) return;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = keys[k];
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", func_name_);
    const Py_ssize_t j = find(key);
    if (j >= nargs) continue;
    if (j >= 0) raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func_name_, key);
    raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func_name_, key);
  }
}

void Params::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Comparing pointers is enough because last_kwnames_ holds a reference, so the address cannot be
  // reused by another tuple.
  if (nkw && kwnames == last_kwnames_ && nargs == last_nargs_) {
    // The same names in the same places as last time, which matched: nothing to check again.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (Py_ssize_t i = nargs; i < size(); ++i) out[i] = nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) out[last_slots_[static_cast<size_t>(k)]] = args[nargs + k];
    return;
  }
  PyObject* const* keys = nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  parse_kw(args, nargs, keys, args + nargs, nkw, out);
  if (!nkw) return;
  std::vector<Py_ssize_t> slots(static_cast<size_t>(nkw));
  // For names (a, b, c) and the call f(1, c=3), slots becomes {2}; a repeat writes args[1]
  // straight to out[2] and leaves out[1] null.
  for (Py_ssize_t k = 0; k < nkw; ++k) slots[static_cast<size_t>(k)] = find(keys[k]);  // matched above
  last_slots_ = std::move(slots);
  last_nargs_ = nargs;
  Py_INCREF(kwnames);
  Py_XSETREF(last_kwnames_, kwnames);
}

void Params::parse(PyObject* args, PyObject* kwargs, PyObject** out) const {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject* const* pos = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (nkw == 0) {
    parse_kw(pos, nargs, nullptr, nullptr, 0, out);
    return;
  }
  // Nothing below runs Python code, so the dict's keys and values stay alive and in place.
  std::vector<PyObject*> keys, values;
  keys.reserve(nkw);
  values.reserve(nkw);
  Py_ssize_t pos_in_dict = 0;
  PyObject *k, *v;
  while (PyDict_Next(kwargs, &pos_in_dict, &k, &v)) {
    keys.push_back(k);
    values.push_back(v);
  }
  parse_kw(pos, nargs, keys.data(), values.data(), nkw, out);
}

void no_args(const char* func_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 0 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return;
  const Params none(func_name, {}, 0);
  // With no parameters size() is 0, so parse has no entry to write here.
  PyObject* unused[1];
  none.parse(args, nargs, kwnames, unused);  // raises: there is no parameter to fill
}

void check_arg_type(PyObject* value, PyTypeObject* expected, const char* param, bool none_ok) {
  if (none_ok && value == Py_None) return;
  if (PyObject_TypeCheck(value, expected)) return;
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
        expected->tp_name, Py_TYPE(value)->tp_name);
}

}  // namespace tk
