// Error helpers of refs.hpp.
#include "capi_toolkit/refs.hpp"

#include <cstdarg>

namespace tk {

void throw_error() {
  // A C API call can fail without setting an exception; PyError promises a set indicator, so
  // SystemError fills the gap.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw PyError{};
}

void raise(PyObject* type, const char* format, ...) {
  va_list va;
  va_start(va, format);
  PyErr_FormatV(type, format, va);
  va_end(va);
  throw PyError{};
}

}  // namespace tk
