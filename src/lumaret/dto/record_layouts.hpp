// The memory layouts of the `Apex` and `Rebound` records, shared by the records' own modules and
// the indicator, which reads and writes the fields of the package's exact records in place (the
// values the records' properties give and store, without making the objects).
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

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

// `o` is an exact record of the type named `qualified_name` with this layout: a static type of
// that name and size, which only the package's record module makes (never a subclass).
template <class Layout>
Layout* exact_record(PyObject* o, const char* qualified_name) {
  static PyTypeObject* known = nullptr;
  PyTypeObject* t = Py_TYPE(o);
  if (t != known) {
    if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Layout)) ||
        std::strcmp(t->tp_name, qualified_name) != 0) {
      return nullptr;
    }
    known = t;
  }
  return reinterpret_cast<Layout*>(o);
}

inline ApexObject* exact_apex(PyObject* o) { return exact_record<ApexObject>(o, "lumaret.dto.apex.Apex"); }
inline ReboundObject* exact_rebound(PyObject* o) {
  return exact_record<ReboundObject>(o, "lumaret.dto.rebound.Rebound");
}

}  // namespace lumaret_records
