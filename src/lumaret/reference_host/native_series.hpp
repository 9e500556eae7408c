// The layout of the reference host's native `Clock` and `Series`, and the C interface through
// which other extension modules read such series without a call through the interpreter.
//
// `lumaret.reference_host._native` defines both types and publishes, as its attribute `_C_API`,
// a PyCapsule named kCapsuleName that points to a `NativeSeriesApi` (a static of that module,
// alive for the process). A reader never imports that module: it looks the capsule up in the
// module's dict in `sys.modules` the first time it meets an object whose type is named
// kSeriesTypeName, and keeps its generic path while the module is absent or the capsule unknown.
//
// Reading `series[k]` (k <= 0) directly is exactly `series_subscript` of _native.cpp, and only
// valid when the series' type is exactly `series_type`, its clock's type exactly `clock_type`
// and its values an exact list: position p = clock.pos; p + k < 0 gives `fill`, p + k past the
// end raises IndexError("list index out of range"), else the list's item. Any other case
// (a subclass, another clock, another sequence, a positive k) goes through the interpreter.
//
// Compatibility: a new field is appended and `version` raised; readers accept any version at
// least the one they were built for. The two object layouts never change without a new name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lumaret_host {

struct ClockObject {
  PyObject_HEAD
  Py_ssize_t pos;  // index of the current bar, -1 before the first
};

struct SeriesObject {
  PyObject_HEAD
  PyObject* values;  // owned; kept by reference, never copied
  PyObject* clock;   // owned
  PyObject* fill;    // owned; the value read before the first bar
};

constexpr int kApiVersion = 1;

struct NativeSeriesApi {
  int version;               // kApiVersion of the module that made it
  PyTypeObject* series_type;  // lumaret.reference_host.Series
  PyTypeObject* clock_type;   // lumaret.reference_host.Clock
};

constexpr const char* kModuleName = "lumaret.reference_host._native";
constexpr const char* kCapsuleAttr = "_C_API";
constexpr const char* kCapsuleName = "lumaret.reference_host._native._C_API";
constexpr const char* kSeriesTypeName = "lumaret.reference_host.Series";

}  // namespace lumaret_host
