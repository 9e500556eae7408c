// Argument matching shared by every function, method and initializer of the package.
//
// Positional arguments fill the parameters from the left; keyword arguments are then matched by
// name (identity of the interned name first, then string equality). Errors are TypeErrors:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%s() got an unexpected keyword argument '%U'"
//   "%s() got multiple values for keyword argument '%U'"
//   "%.200s() keywords must be strings"
// A missing required parameter is reported (as a count error) before any keyword problem.
// `parse` leaves an omitted optional parameter as NULL; the caller applies its default.
// Outputs are borrowed from the caller's argument vector, which the interpreter keeps alive for
// the duration of the call.
#pragma once

#include "capi_toolkit/refs.hpp"

#include <initializer_list>
#include <vector>

namespace tk {

class Params {
 public:
  // `func_name` is the bare name used in messages; `names` lists every parameter (for methods of
  // ordinary classes `self` included); the first `required` of them have no default.
  Params(const char* func_name, std::initializer_list<const char*> names, Py_ssize_t required);
  Params(const char* func_name, std::vector<const char*> names, Py_ssize_t required);

  Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }
  Py_ssize_t required() const { return required_; }
  const char* func_name() const { return func_name_; }
  const char* name(Py_ssize_t i) const { return names_[i]; }
  PyObject* interned(Py_ssize_t i) const;

  // Vectorcall convention: args[0..nargs) positional, then the values of `kwnames`.
  void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // tp_init / tp_call convention: a tuple and an optional dict.
  void parse(PyObject* args, PyObject* kwargs, PyObject** out) const;

  [[noreturn]] void raise_count(Py_ssize_t given) const;

 private:
  void parse_kw(PyObject* const* args, Py_ssize_t nargs, PyObject* const* keys, PyObject* const* values,
                Py_ssize_t nkw, PyObject** out) const;
  Py_ssize_t find(PyObject* key) const;
  void intern() const;

  const char* func_name_;
  std::vector<const char*> names_;
  Py_ssize_t required_;
  mutable std::vector<PyObject*> interned_;
  // The last keyword-name tuple matched without error (a strong reference), with the number of
  // positional arguments it came with and the parameter each of its names filled: a caller that
  // passes the same tuple again, as native callers and Python call sites do, is matched without
  // searching.
  mutable PyObject* last_kwnames_ = nullptr;
  mutable Py_ssize_t last_nargs_ = -1;
  mutable std::vector<Py_ssize_t> last_slots_;
};

// A function or method without parameters (a native method's receiver does not count): raises
// the errors above when anything is passed, e.g. "copy() takes exactly 0 positional arguments
// (1 given)" or "copy() got an unexpected keyword argument 'x'". Vectorcall convention.
void no_args(const char* func_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A parameter declared with one of the package's record types: `value` must be an instance of
// `expected` (or of a subclass), or None when `none_ok`; else
// TypeError "Argument '<param>' has incorrect type (expected <type>, got <type>)".
void check_arg_type(PyObject* value, PyTypeObject* expected, const char* param, bool none_ok);

}  // namespace tk
