// The memory layout of an `Apex` record, shared by the record's own module and the indicator,
// which reads the fields of the package's exact records in place (the same values the record's
// properties give, without making the objects).
#pragma once

#include <Python.h>

#include <cstdint>

namespace lumaret_apex {

struct ApexObject {
  PyObject_HEAD
  int32_t n;
  int32_t m;
  double price;
  double close_at_pivot;
  int32_t bar_index_at_pivot;
  int32_t bar_time_at_pivot;
  int is_high;
  int is_trending;
  int used;
  double close_avg_percent;
};

inline const ApexObject* as_apex(PyObject* o) { return reinterpret_cast<const ApexObject*>(o); }

}  // namespace lumaret_apex
