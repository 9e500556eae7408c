// The interpreter's error indicator, held aside while cleanup code runs.
//
// A `SavedError` takes the error that is set when it is made (if any), so the code in its scope
// runs with no error set, and puts that error back when it goes out of scope, replacing whatever
// the code left set. It is for cleanup on an error path (or in a destructor that may run on one)
// that must not lose the error being propagated and whose own failures are dropped:
//
//     } catch (...) {
//       {
//         const tk::SavedError saved;
//         undo();             // may fail; its error is dropped when `saved` restores
//       }
//       throw;
//     }
//
// Code that looks at the error before deciding what to do with it reads it through `error()`
// inside the guard's scope; the error is set again when the scope ends:
//
//     Ref detail;
//     {
//       const tk::SavedError saved;
//       detail = Ref::steal_or_null(PyObject_GetAttrString(saved.error(), "name"));
//     }
//     if (!wanted(detail)) throw;  // the error as it was
//
// The only place the toolkit and the modules fetch and restore the error state by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tk {

class SavedError {
 public:
  SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  // The saved exception (borrowed; nullptr when none was set), normalized to an instance.
  PyObject* error() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return exc_;
#else
    if (type_) PyErr_NormalizeException(&type_, &value_, &traceback_);
    return value_;
#endif
  }
  // Restores the saved error, or clears the indicator when none was set.
  ~SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, value_, traceback_);
#endif
  }

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_ = nullptr;
#else
  // Normalized in place by error(), which may be called on a const guard.
  mutable PyObject* type_ = nullptr;
  mutable PyObject* value_ = nullptr;
  mutable PyObject* traceback_ = nullptr;
#endif
};

}  // namespace tk
