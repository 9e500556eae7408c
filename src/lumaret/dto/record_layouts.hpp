// The memory layouts of the `Apex` and `Rebound` records and of the recovery checks' results,
// shared by the records' own modules and the indicator, which reads and writes the fields of the
// package's exact records in place (the values the records' properties give and store, without
// making the objects) and makes the results in place. The record modules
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

// The flags of a recovery that was judged and failed, in their order in both records that report
// them: ReboundResult (after its has_signal) and ReboundFailure; the judged rebound follows them.
// X(S, member) for each.
#define LUMARET_FAILURE_FLAGS(X, S)                                                        \
  X(S, close_above_low_and_ledge) X(S, violate_extend_bar_cross) X(S, violate_recover_window) \
  X(S, violate_signal_window) X(S, violate_search_range_close_above_bar_count)
#define LUMARET_FLAG_MEMBER(S, member) int member;

struct ReboundFailureObject {
  PyObject_HEAD
  LUMARET_FAILURE_FLAGS(LUMARET_FLAG_MEMBER, )
  PyObject* rebound;
};

struct ReboundSuccessObject {
  PyObject_HEAD
  int has_signal;
  int is_vvip_signal;
  PyObject* signal_debug_line;
  PyObject* rebound;
};

struct ReboundResultV2Object {
  PyObject_HEAD
  PyObject* failure;
  PyObject* success;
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
