// The interface the indicator publishes to hosts: the layout of a series it reads in place, and
// the base-class functions whose effects it knows.
//
// The indicator's modules read `series[k]` through the interpreter, except for a series whose
// type a host has declared here: such a series is laid out as `SeriesObject` and its clock as
// `ClockObject`, and reading `series[k]` (k <= 0) in place is then exactly what the type's own
// subscription does, and valid only when the series' type is exactly `series_type`, its clock's
// type exactly `clock_type` and its values an exact list: position p = clock.pos; p + k < 0 gives
// `fill`, p + k past the end raises IndexError("list index out of range"), else the list's item.
// Any other case (a subclass, another clock, another sequence, a positive k) goes through the
// interpreter.
//
// A host may also declare the function objects of its base class's `__init__` and
// `round_to_mintick` when they do exactly what the base class's documented statements do (store
// the eight arguments as attributes, through ordinary attribute assignment; round(price /
// self.mintick) * self.mintick with `mintick` read for each use), and nothing else. The indicator
// then takes their effects as known where it works on C values; any other function is called.
//
// The table is shared by every module of the process (capi_toolkit/shared.hpp): a host's module
// fills it at its exec, the indicator's modules read it, and neither imports the other. The
// package's own reference host is one such host. A host fills its entries once and keeps the
// objects alive for the process.
#pragma once

#include "capi_toolkit/shared.hpp"

namespace host_interface {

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

struct Table {
  PyTypeObject* series_type;  // exact type of a series laid out as SeriesObject, or null
  PyTypeObject* clock_type;   // exact type of its clock, laid out as ClockObject
  PyObject* base_init;        // the base class's __init__, or null
  PyObject* round_to_mintick;  // the base class's round_to_mintick, or null
};

// Found or made at the first call; the same table in every module.
inline Table* g_table = nullptr;
inline Table& table() {
  if (!g_table) g_table = tk::shared_table<Table>("lumaret.dto.host_interface.v1");
  return *g_table;
}
// The table when this module has asked for it already (a reader's module does at its exec), else
// null: for paths that must not fail.
inline const Table* table_if_attached() { return g_table; }

}  // namespace host_interface
