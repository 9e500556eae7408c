// What a batch run records of every bar, after the bar's calls (RunResult.per_bar in batch.py):
// the nearest line at or below the bar's close and the nearest above it, with their pivot counts,
// how many lines there are, and the prices of the pivot high and low recorded on the bar.
//
// Both bar loops fill it, the host's run_bars (lines read from the indicator's list) and the
// indicator module's sealed run (lines as C values), through the one rule below. The rows go to
// a writable buffer the caller owns (batch.py passes an array.array of doubles), kBarFields
// doubles a bar; the buffer is held for the whole run, so it cannot be resized meanwhile.
#pragma once

#include "capi_toolkit/ops.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace lumaret_host {

// The doubles of one bar's row, in this order (batch.py's BAR_FIELDS).
enum BarField : int {
  kSupport,           // price of the nearest line at or below the close, NaN when none
  kResistance,        // price of the nearest line above the close, NaN when none
  kSupportPivots,     // pivots behind that line, 0 when none
  kResistancePivots,  // pivots behind that line, 0 when none
  kLines,             // lines in the list
  kPivotHigh,         // price of the pivot high recorded on the bar (the first of two), NaN when none
  kPivotLow,          // likewise for a pivot low
  kBarFields
};

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// The levels of one bar: every line is added once, in the list's order. The nearer line wins;
// of lines at the same price, the one with more pivots, then the earlier one. A NaN line price
// is counted among the lines and is neither support nor resistance.
class BarLevels {
 public:
  explicit BarLevels(double close) : close_(close) {}

  void add(double value, Py_ssize_t pivots) {
    ++lines_;
    const auto count = static_cast<double>(pivots);
    if (value <= close_) {
      if (std::isnan(support_) || value > support_ || (value == support_ && count > support_pivots_)) {
        support_ = value;
        support_pivots_ = count;
      }
    } else if (value > close_) {
      if (std::isnan(resistance_) || value < resistance_ ||
          (value == resistance_ && count > resistance_pivots_)) {
        resistance_ = value;
        resistance_pivots_ = count;
      }
    }
  }

  void write(double* row) const {
    row[kSupport] = support_;
    row[kResistance] = resistance_;
    row[kSupportPivots] = support_pivots_;
    row[kResistancePivots] = resistance_pivots_;
    row[kLines] = static_cast<double>(lines_);
  }

 private:
  double close_;
  double support_ = kNoValue, resistance_ = kNoValue;
  double support_pivots_ = 0, resistance_pivots_ = 0;
  Py_ssize_t lines_ = 0;
};

// The rows of a run, from `per_bar`: None (nothing recorded) or the tuple (rows, closes, ledges,
// new_vip_by_points): `rows` a writable contiguous buffer of at least size * kBarFields doubles,
// `closes` a list of at least `size` floats (the bars' closes), and the host's line list and
// pending pivot list, which the host's loop reads after each bar.
class BarRecord {
 public:
  BarRecord(PyObject* per_bar, Py_ssize_t size) {
    if (per_bar == Py_None) return;
    if (!PyTuple_CheckExact(per_bar) || PyTuple_GET_SIZE(per_bar) != 4) {
      tk::raise(PyExc_TypeError, "per_bar must be None or a tuple (rows, closes, ledges, new_vip_by_points)");
    }
    PyObject* closes = PyTuple_GET_ITEM(per_bar, 1);
    if (!PyList_CheckExact(closes) || PyList_GET_SIZE(closes) < size) {
      tk::raise(PyExc_TypeError, "per_bar needs closes, a list of the %zd closes", size);
    }
    // Copied: Python code that runs during the run (a signal handler, a progress callback) may
    // change the list; the rows keep the closes the run started with.
    closes_.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* close = PyList_GET_ITEM(closes, i);
      if (!PyFloat_CheckExact(close)) tk::raise(PyExc_TypeError, "closes must hold floats");
      closes_.push_back(PyFloat_AS_DOUBLE(close));
    }
    if (PyObject_GetBuffer(PyTuple_GET_ITEM(per_bar, 0), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
      tk::throw_error();
    }
    held_ = true;
    if (view_.len / static_cast<Py_ssize_t>(sizeof(double)) / kBarFields < size) {
      tk::raise(PyExc_ValueError, "per_bar holds fewer than %zd rows of %d doubles", size, int{kBarFields});
    }
    ledges_ = tk::Ref::incref(PyTuple_GET_ITEM(per_bar, 2));
    pending_ = tk::Ref::incref(PyTuple_GET_ITEM(per_bar, 3));
    rows_ = static_cast<double*>(view_.buf);
  }
  BarRecord(const BarRecord&) = delete;
  BarRecord& operator=(const BarRecord&) = delete;
  ~BarRecord() {
    if (held_) PyBuffer_Release(&view_);
  }

  bool active() const { return rows_ != nullptr; }
  double close(Py_ssize_t bar) const { return closes_[static_cast<size_t>(bar)]; }
  double* row(Py_ssize_t bar) const { return rows_ + bar * kBarFields; }
  PyObject* ledges() const { return ledges_.get(); }
  PyObject* pending() const { return pending_.get(); }

  // The pivot prices of the bar: the last `count` records of `vips` followed by `pending` (where
  // the bar's pivots are after its calls: the rebuild moves the pending ones to the end of
  // `vips`), the first high and the first low among them.
  static void pivots(double* row, PyObject* vips, PyObject* pending, Py_ssize_t count) {
    static PyObject* const is_high_name = tk::intern("is_high");
    static PyObject* const price_name = tk::intern("price");
    row[kPivotHigh] = row[kPivotLow] = kNoValue;
    if (count <= 0) return;  // no pivot recorded on the bar: neither list is looked at
    const Py_ssize_t n_vips = tk::len(vips);
    const Py_ssize_t total = n_vips + tk::len(pending);
    for (Py_ssize_t k = total - count < 0 ? 0 : total - count; k < total; ++k) {
      tk::Ref pivot = k < n_vips ? tk::getitem(vips, k) : tk::getitem(pending, k - n_vips);
      const bool high = tk::truth(tk::getattr(pivot.get(), is_high_name).get());
      double& slot = row[high ? kPivotHigh : kPivotLow];
      if (std::isnan(slot)) slot = tk::to_double(tk::getattr(pivot.get(), price_name).get());
    }
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<double> closes_;
  tk::Ref ledges_, pending_;
  double* rows_ = nullptr;
};

// A run's progress callback is called after every kProgressEvery bars and after the last.
constexpr Py_ssize_t kProgressEvery = 4096;
inline bool progress_due(Py_ssize_t bar, Py_ssize_t size) { return (bar + 1) % kProgressEvery == 0 || bar + 1 == size; }

}  // namespace lumaret_host
