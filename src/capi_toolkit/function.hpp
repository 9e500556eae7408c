// Native functions that bind like functions written in Python.
//
// A `FunctionDef` (static storage) names the function, its qualified name, its parameters with
// their defaults (for a method of an ordinary class `self` is the first and counts in argument
// errors), its docstring and its implementation. The parameters are declared once, in that
// table: the function's __defaults__, its __text_signature__ and the first line of its docstring
// ("<qualname>(<parameters>)") are all made from it. `make_function` makes a callable object of
// it that
//   - binds as a method when stored in a class (descriptor get: the function itself for class
//     access, a bound method for an instance), with the method-descriptor fast path;
//   - is called through vectorcall, matching its arguments by the package's rules (args.hpp);
//   - carries __name__, __qualname__, __module__, __doc__, __defaults__, __dict__ and a
//     __text_signature__ from which inspect.signature() and help() show the parameters;
//   - pickles by reference (module and qualified name), like a Python function;
//   - can be weakly referenced, like a Python function.
// The parameters with a default follow every one without, and a function has at most 32
// parameters; make_function raises SystemError otherwise.
// Being a vectorcall callable, a call with `**{1: 2}` is refused by the interpreter itself
// ("keywords must be strings") before the function sees it.
// The implementation receives one argument per parameter, defaults applied, all borrowed.
#pragma once

#include "capi_toolkit/args.hpp"

#include <concepts>
#include <cstddef>
#include <string>
#include <vector>

namespace tk {

using FunctionImpl = Ref (*)(PyObject* const* args);

// The default None of a parameter: {"last_bar_index", tk::kNone}.
struct NoneDefault {};
inline constexpr NoneDefault kNone{};

// A parameter's default: none at all (the parameter is required), None, a bool or an int.
class Default {
 public:
  enum class Kind : unsigned char { Required, None, Bool, Int };

  constexpr Default() noexcept = default;
  constexpr Default(NoneDefault) noexcept : kind_(Kind::None) {}
  // Exactly a bool: a pointer or a number does not turn into one.
  template <std::same_as<bool> B>
  constexpr Default(B value) noexcept : kind_(Kind::Bool), value_(value ? 1 : 0) {}
  constexpr Default(int value) noexcept : kind_(Kind::Int), value_(value) {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool required() const noexcept { return kind_ == Kind::Required; }
  // The default's object (a new reference).
  Ref object() const;
  // The default as the signature spells it: repr() of its object.
  std::string text() const;

 private:
  Kind kind_ = Kind::Required;
  long value_ = 0;
};

// One parameter of a native function: its name and its default, e.g. "price",
// {"backward", false}, {"close", tk::kNone}.
struct Parameter {
  constexpr Parameter(const char* parameter_name, Default parameter_default = {}) noexcept
      : name(parameter_name), dflt(parameter_default) {}
  const char* name;
  Default dflt;
};

// A table of parameters declared once as an array, for several FunctionDefs.
template <std::size_t N>
std::vector<Parameter> parameters(const Parameter (&table)[N]) {
  return std::vector<Parameter>(table, table + N);
}

// What __doc__ holds.
enum class DocForm : unsigned char {
  Signed,    // the signature line "<qualname>(<parameters>)", then "\n\n" and `doc` when it is given
  Verbatim,  // `doc` as it is, first line included
  None,      // no docstring: __doc__ is None
};

struct FunctionDef {
  const char* name;
  const char* qualname;
  std::vector<Parameter> params;
  const char* doc;  // for DocForm::Signed, what follows the signature line (nullptr: the line alone)
  FunctionImpl impl;
  DocForm doc_form = DocForm::Signed;
  // The name argument errors use when it differs from `name`, e.g. "lambda" for a function
  // whose __name__ is "<lambda>" ("lambda() takes exactly 1 positional argument (2 given)").
  const char* message_name = nullptr;
  mutable Params* parsed = nullptr;  // built at the first make_function
};

Ref make_function(const FunctionDef& def, const char* module_name);

// The parameter list "(a, b=None)" of `params`, as __text_signature__ holds it.
std::string signature_text(const std::vector<Parameter>& params);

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
