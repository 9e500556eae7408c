// A host's run over all its bars in one native call: the per-bar sequence and the walk-forward
// drop of stale pivots, written once for both native bar loops.
//
// The sequence is the one of the reference host's driver (lumaret/reference_host/driver.py:
// ReferenceHost.step, drop_stale_pivots, bar_calls): for each bar
//
//   the clock's pos, the indicator's bar_index and last_bar_index (the bar itself walking
//   forward, else the given last bar); walking forward with the drop asked for, the stale
//   pivots dropped; found = update; update_rebound; result = check_rebound_v3, with the bar's
//   close_avg_percent[0]; on a signal (result.success holds has_signal true and a rebound)
//   commit_latest_rebound(rebound.break_ledge_at_price) and a row for the signal table; the
//   bar's row of the record (bar_record.hpp); a pause for the progress callback every
//   kProgressEvery bars and after the last.
//
// How each step is made is the host's part, a class with these members (all but pause may run
// Python code; no borrowed pointer is kept across them):
//
//   void set_clock(Py_ssize_t i, PyObject* bar)      the clock's pos (bar: the int i)
//   void set_bar_indices(PyObject* bar, PyObject* last)   indicator.bar_index = bar, then
//                                                    indicator.last_bar_index = last
//   Ref cap()                                        close_avg_percent[0]
//   Ref call_update(PyObject* cap, Py_ssize_t i, const Ref& bar)   what update returns
//   void call_update_rebound(PyObject* cap, Py_ssize_t i)
//   Ref call_check_rebound_v3(PyObject* cap)
//   void call_commit_latest_rebound(PyObject* price)
//   Py_ssize_t pivot_count()                         the pivots held, kept and pending (record)
//   void record_bar(Py_ssize_t i, Py_ssize_t recorded)
//   void pause(Py_ssize_t i)                         the progress pause after bar i
//   void end_bar()                                   after every bar, after any pause
//   Ref success_of(PyObject* result)                 optional: result.success, where the host
//                                                    knows it without attribute lookup
//   plus the pivot list's members of drop_stale_pivots below.
//
// Two hosts: the reference host's run_bars (reference_host/_native.cpp), every step a call or
// an attribute read through the interpreter, so overrides and foreign objects take part; and the
// indicator's sealed run (the sealed driver of the indicator module), its steps on C values for
// a host in which nothing but the package's own code runs.
#pragma once

#include "capi_toolkit/function.hpp"
#include "capi_toolkit/ops.hpp"
#include "lumaret/dto/bar_record.hpp"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace lumaret_host {

// The parameters both loops take (run_bars and the sealed driver are declared with this table),
// in their order and with their defaults.
inline constexpr tk::Parameter kRunParams[] = {
    "indicator",
    "clock",
    "size",
    "settings",
    "is_ma_trending",
    "close_avg_percent",
    "vip_by_points",
    {"last_bar_index", tk::kNone},
    {"drop_stale_pivots", false},
    {"dropped", tk::kNone},
    {"progress", tk::kNone},
    {"per_bar", tk::kNone},
};

// The position of the parameter `name` in kRunParams; a name that is not there does not compile.
consteval std::size_t run_arg(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRunParams); ++i) {
    if (name == kRunParams[i].name) return i;
  }
  throw "not a parameter of the bar loops";
}

// The arguments of a call with kRunParams, by name. Borrowed from the call's arguments, which
// outlive the run.
struct RunArgs {
  explicit RunArgs(PyObject* const* args)
      : indicator(args[run_arg("indicator")]),
        clock(args[run_arg("clock")]),
        size(tk::index_of(args[run_arg("size")])),
        settings(args[run_arg("settings")]),
        trending(args[run_arg("is_ma_trending")]),
        cap_series(args[run_arg("close_avg_percent")]),
        vips(args[run_arg("vip_by_points")]),
        last(args[run_arg("last_bar_index")]),
        walk_forward(last == Py_None),
        drop(tk::truth(args[run_arg("drop_stale_pivots")])),
        dropped(args[run_arg("dropped")]),
        progress(args[run_arg("progress")]),
        per_bar(args[run_arg("per_bar")]) {}

  PyObject* indicator;
  PyObject* clock;
  Py_ssize_t size;
  PyObject* settings;
  PyObject* trending;
  PyObject* cap_series;
  PyObject* vips;
  PyObject* last;  // None walking forward
  bool walk_forward;
  bool drop;
  PyObject* dropped;  // None, or where the dropped pivots go
  PyObject* progress;
  PyObject* per_bar;
};

// The names the sequence itself reads and sets, interned once.
struct LoopNames {
  PyObject* bar_index = tk::intern("bar_index");
  PyObject* last_bar_index = tk::intern("last_bar_index");
  PyObject* success = tk::intern("success");
  PyObject* has_signal = tk::intern("has_signal");
  PyObject* rebound = tk::intern("rebound");
  PyObject* break_ledge_at_price = tk::intern("break_ledge_at_price");
  PyObject* is_vvip_signal = tk::intern("is_vvip_signal");
};
inline const LoopNames& loop_names() {
  static const LoopNames names;
  return names;
}

// An int or a float, not a bool (the driver's _number).
inline bool is_number(PyObject* o) { return (PyLong_Check(o) || PyFloat_Check(o)) && !PyBool_Check(o); }

// The driver's drop_stale_pivots(vip_by_points, bar_index, settings): with draw_from_recent set
// and both settings numbers, the pivots older than
// bar - bar_count_to_by_point - ledge_length_threshold - 1 dropped from the front, up to the
// first one that is not; appended to `dropped` unless it is None. Returns how many.
//
// The pivot list's part, a class with:
//   bool draw_from_recent(); Ref bar_count_to_by_point(); Ref ledge_length_threshold()
//                                                      the settings, read in this order
//   Py_ssize_t pivots()                                len(vip_by_points), read once
//   auto older_than(StaleCut& cut)                     a test: pivot k's bar_index_at_pivot < cut
//   Ref front(Py_ssize_t k); void drop_front(Py_ssize_t k)   vip_by_points[:k]; del of it
// The cut of drop_stale_pivots: where the bar and both settings are exact ints, their difference
// as a C integer (made an int object only for a test that needs one), else the object the
// interpreter's subtractions give.
struct StaleCut {
  bool exact = false;
  Py_ssize_t value = 0;
  tk::Ref made;
  PyObject* object() {
    if (!made) made = tk::integer(value);
    return made.get();
  }
};

template <class Pivots>
Py_ssize_t drop_stale_pivots(Pivots& p, PyObject* bar, PyObject* dropped) {
  if (!p.draw_from_recent()) return 0;
  const tk::Ref keep = p.bar_count_to_by_point();
  const tk::Ref length = p.ledge_length_threshold();
  if (!(is_number(keep.get()) && is_number(length.get()))) return 0;
  StaleCut cut;
  Py_ssize_t b = 0, k = 0, l = 0;
  cut.exact = tk::exact_ssize(bar, &b) && tk::exact_ssize(keep.get(), &k) && tk::exact_ssize(length.get(), &l) &&
              !tk::sub_overflows(b, k, &cut.value) && !tk::sub_overflows(cut.value, l, &cut.value) &&
              !tk::sub_overflows(cut.value, 1, &cut.value);  // exact ints: what the int subtractions give
  if (!cut.exact) {
    cut.made = tk::sub(bar, keep.get());
    cut.made = tk::sub(cut.made.get(), length.get());
    cut.made = tk::sub(cut.made.get(), tk::small_int(1));
  }
  const Py_ssize_t size = p.pivots();
  const auto older = p.older_than(cut);
  Py_ssize_t count = 0;
  while (count < size && older(count)) ++count;
  if (count) {
    if (dropped != Py_None) {
      const tk::Ref head = p.front(count);
      const tk::Ref done = tk::Ref::steal(PySequence_InPlaceConcat(dropped, head.get()));
    }
    p.drop_front(count);
  }
  return count;
}

// result.success, through the host where it has a way of its own.
template <class Host>
tk::Ref success_of(Host& host, PyObject* result) {
  if constexpr (requires { host.success_of(result); }) {
    return host.success_of(result);
  } else {
    return tk::getattr(result, loop_names().success);
  }
}

// Runs bars 0 .. size - 1 of `a` through `host`, in the order above. Returns (signals,
// dropped_count): signals a list of (bar_index, found, result, is_vvip, break_price) tuples of
// the signal bars, in bar order; dropped_count the pivots dropped.
template <class Host>
tk::Ref run_bar_sequence(Host& host, const RunArgs& a, const BarRecord& record) {
  const LoopNames& n = loop_names();
  const tk::Ref signals = tk::Ref::steal(PyList_New(0));
  Py_ssize_t dropped_count = 0;
  for (Py_ssize_t i = 0; i < a.size; ++i) {
    const tk::Ref bar = tk::integer(i);
    host.set_clock(i, bar.get());
    host.set_bar_indices(bar.get(), a.walk_forward ? bar.get() : a.last);
    if (a.walk_forward && a.drop) dropped_count += drop_stale_pivots(host, bar.get(), a.dropped);

    const Py_ssize_t pivots_before = record.active() ? host.pivot_count() : 0;
    const tk::Ref cap = host.cap();
    const tk::Ref found = host.call_update(cap.get(), i, bar);
    host.call_update_rebound(cap.get(), i);
    const tk::Ref result = host.call_check_rebound_v3(cap.get());
    const tk::Ref success = success_of(host, result.get());
    if (success.get() != Py_None && tk::truth(tk::getattr(success.get(), n.has_signal).get())) {
      const tk::Ref rebound = tk::getattr(success.get(), n.rebound);
      if (rebound.get() != Py_None) {
        const tk::Ref price = tk::getattr(rebound.get(), n.break_ledge_at_price);
        host.call_commit_latest_rebound(price.get());
        const tk::Ref vvip = tk::getattr(success.get(), n.is_vvip_signal);
        const tk::Ref row = tk::Ref::steal(PyTuple_Pack(5, bar.get(), found.get(), result.get(),
                                                        tk::truth(vvip.get()) ? Py_True : Py_False, price.get()));
        if (PyList_Append(signals.get(), row.get()) < 0) tk::throw_error();
      }
    }
    if (record.active()) host.record_bar(i, host.pivot_count() - pivots_before);
    if (progress_due(i, a.size)) host.pause(i);
    host.end_bar();
  }
  const tk::Ref count = tk::integer(dropped_count);
  return tk::Ref::steal(PyTuple_Pack(2, signals.get(), count.get()));
}

// The progress callback after bar i of `size`: progress(i + 1, size).
inline void call_progress(PyObject* progress, Py_ssize_t i, Py_ssize_t size) {
  const tk::Ref done = tk::integer(i + 1);
  const tk::Ref total = tk::integer(size);
  tk::call(progress, {done.get(), total.get()});
}

}  // namespace lumaret_host
