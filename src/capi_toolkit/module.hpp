// Module initialisation and the Python-level statements a module body runs.
//
// `ModuleOnce` makes an extension module exist once per process: multi-phase initialisation
// whose create step returns the module object created first (so `lumaret.dto.apex` and the bare
// `apex` are one module object, whichever is imported first), whose exec step runs the module's
// own body once, and which refuses a second interpreter with ImportError
// "Interpreter change detected - this module can only be loaded into one interpreter per process."
// and another module object with RuntimeError
// "Module '<name>' has already been imported. Re-initialisation is not supported.".
// A body that fails leaves no module behind, so a later import tries again.
#pragma once

#include "capi_toolkit/refs.hpp"

#include <utility>
#include <vector>

namespace tk {

struct ModuleOnce {
  const char* full_name;            // e.g. "lumaret.dto.apex": the module's __name__
  const char* short_name;           // e.g. "apex": used in the re-initialisation message
  void (*body)(PyObject* module);   // the module's own initialisation; throws PyError
  bool register_full_name = false;  // enter the module in sys.modules under full_name first

  // State, kept for the life of the process.
  PyObject* module = nullptr;
  PyObject* first_modspec = nullptr;
  long long interpreter = -1;
  bool done = false;
  PyModuleDef_Slot slots[3]{};
  PyModuleDef def{};
};

// The value returned by PyInit_<name>.
PyObject* module_init(ModuleOnce& once);

// Adds a new reference to `obj` to the module under `name`.
void add_to_module(PyObject* module, const char* name, PyObject* obj);

// `import <module>`, as an absolute import (level 0): the top-level module, as the statement binds it.
Ref import_module(const char* module);

// `from <module> import <name>`, as an absolute import (level 0). When the module lacks the
// attribute, falls back to sys.modules["<module>.<name>"], else ImportError "cannot import name %S".
Ref import_from(const char* module, const char* name);

// import_from() of a name that the host provides (`module` is the host's, not the package's).
// When the host's module itself cannot be found, the ModuleNotFoundError says which module
// `importer` needs from the host and how to use the package's own host modules instead.
Ref import_host_from(const char* importer, const char* module, const char* name);

// The class statement `class <name>(*bases): <items>` run by native code: bases resolved through
// __mro_entries__ (the original tuple kept as __orig_bases__), the most derived metaclass of the
// bases (a conflict raises the interpreter's TypeError message), the namespace from the
// metaclass's __prepare__, `__module__` and `__qualname__` set first, then `items` in order.
Ref make_class(const char* name, PyObject* bases, const char* module_name,
               const std::vector<std::pair<const char*, Ref>>& items);

}  // namespace tk
