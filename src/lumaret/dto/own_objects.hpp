// The package's own types and functions, as the modules that made them registered them.
//
// The indicator works on C values only where nothing but the package's code can run, and tells
// the package's record types, line class and line methods from a host's or a user's objects of the
// same names by identity: each module puts what it made into this table at its exec (strong
// references, kept for the process), and the indicator compares pointers. The table is shared by
// every module of the process (capi_toolkit/shared.hpp); an entry is null until its module has
// been imported.
#pragma once

#include "capi_toolkit/shared.hpp"

namespace own_objects {

struct Table {
  // lumaret.dto.apex and lumaret.dto.rebound: the exact record types.
  PyTypeObject* apex;
  PyTypeObject* rebound;
  PyTypeObject* rebound_success;
  PyTypeObject* rebound_failure;
  PyTypeObject* rebound_result_v2;
  // lumaret.dto.ledge: the line class, its module's dict and the functions as made.
  PyObject* line_class;
  PyObject* line_module_dict;
  PyObject* line_init;
  PyObject* overlap;
  PyObject* crosses;    // Ledge.is_ledge_bar_crosses_violated_if_merged
  PyObject* length;     // Ledge.is_ledge_length_passed_if_merged
  PyObject* merge;
  PyObject* not_equal;
  PyObject* update_value;  // Ledge.update_ledge_value
  PyObject* weighted;      // calculate_weighted_ledge_value
};

inline Table* g_table = nullptr;
inline Table& table() {
  if (!g_table) g_table = tk::shared_table<Table>("lumaret.dto.own_objects.v1");
  return *g_table;
}

// Stores a registration (a module's exec may run again after a failed import).
inline void put(PyObject** slot, PyObject* value) { Py_XSETREF(*slot, Py_NewRef(value)); }
inline void put(PyTypeObject** slot, PyTypeObject* value) { *slot = value; }  // static types

}  // namespace own_objects
