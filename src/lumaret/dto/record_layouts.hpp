// The memory layouts of the `Apex` and `Rebound` records, shared by the records' own modules and
// the indicator, which reads and writes the fields of the package's exact records in place (the
// values the records' properties give and store, without making the objects). The record modules
// register their types in own_objects.hpp; a record is read in place only when its type is one.
#pragma once

#include "lumaret/dto/own_objects.hpp"

#include <cstdint>

namespace lumaret_records {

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

struct ReboundObject {
  PyObject_HEAD
  double break_ledge_at_price;
  int32_t break_ledge_at_bar_index;
  int32_t recover_at_bar_index;
  int32_t break_ledge_extend_bar_cross;
  int32_t bar_count_close_above_ledge;
  int32_t vip_by_point_count;
  int recovered;
};

// `o` is an exact record of the package's type registered in `slot` (never a subclass).
template <class Layout>
Layout* exact_record(PyObject* o, PyTypeObject* own_objects::Table::*slot) {
  const own_objects::Table* own = own_objects::g_table;
  if (!own || Py_TYPE(o) != own->*slot) return nullptr;
  return reinterpret_cast<Layout*>(o);
}

inline ApexObject* exact_apex(PyObject* o) { return exact_record<ApexObject>(o, &own_objects::Table::apex); }
inline ReboundObject* exact_rebound(PyObject* o) {
  return exact_record<ReboundObject>(o, &own_objects::Table::rebound);
}

}  // namespace lumaret_records
