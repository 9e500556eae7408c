// Native functions that bind like functions written in Python.
//
// A `FunctionDef` (static storage) names the function, its qualified name, its parameters (for
// a method of an ordinary class `self` is the first and counts in argument errors), how many of
// them are required, its docstring and its implementation. `make_function` makes a callable
// object of it that
//   - binds as a method when stored in a class (descriptor get: the function itself for class
//     access, a bound method for an instance), with the method-descriptor fast path;
//   - is called through vectorcall, matching its arguments by the package's rules (args.hpp);
//   - carries __name__, __qualname__, __module__, __doc__, __defaults__, __dict__ and a
//     __text_signature__ from which inspect.signature() and help() show the parameters;
//   - pickles by reference (module and qualified name), like a Python function;
//   - can be weakly referenced, like a Python function.
// The defaults given to `make_function` cover exactly the parameters after the first `required`
// ones, and a function has at most 32 parameters; make_function raises SystemError otherwise.
// Being a vectorcall callable, a call with `**{1: 2}` is refused by the interpreter itself
// ("keywords must be strings") before the function sees it.
// The implementation receives one argument per parameter, defaults applied, all borrowed.
#pragma once

#include "capi_toolkit/args.hpp"

#include <vector>

namespace tk {

using FunctionImpl = Ref (*)(PyObject* const* args);

struct FunctionDef {
  const char* name;
  const char* qualname;
  std::vector<const char*> params;
  Py_ssize_t required;
  const char* doc;
  FunctionImpl impl;
  mutable Params* parsed = nullptr;  // built at the first make_function
  // The name argument errors use when it differs from `name`, e.g. "lambda" for a function
  // whose __name__ is "<lambda>" ("lambda() takes exactly 1 positional argument (2 given)").
  const char* message_name = nullptr;
};

// `defaults` holds the defaults of the last len(defaults) parameters, or is empty.
Ref make_function(const FunctionDef& def, const char* module_name, const std::vector<Ref>& defaults = {});

// The implementation of `o` when it is a native function made by make_function, in this or
// another extension module of the package (all of them share one function type, which Python
// code cannot instantiate), else nullptr. A module recognises one of its own functions by its
// implementation; a function of another module is recognised by the object that module made.
FunctionImpl native_impl(PyObject* o);

// What super(cls, obj).<name> finds for an obj of type `type` before binding: the entry of the
// first class after `cls` in type.__mro__ whose own dict holds `name`; nullptr when not found or
// when `cls` is not in that MRO. Runs no code.
Borrowed super_lookup(PyTypeObject* type, PyObject* cls, PyObject* name);

// super(cls, self).<name>(*args), the call that a zero-argument `super()` inside a method of
// `cls` makes.
Ref call_super(PyObject* cls, PyObject* self, PyObject* name, std::initializer_list<PyObject*> args);

// cls(*args) with the keywords of kwnames as in tk::call. For an ordinary class whose metaclass is
// `type`, whose __new__ is object's and whose __init__ is a native function of the package, the
// steps of type.__call__ are taken directly (object.__new__, then __init__ through vectorcall),
// without the argument tuple and dict of the generic call; any other class is called.
Ref construct(PyObject* cls, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);

}  // namespace tk
