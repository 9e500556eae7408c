// The sealed driver's types: what a sealed run is (the comment below), the pauses' check for
// other code (others_may_run), a line as C values (VLine) and the run's state (Sealed).
// Uses state.hpp and the C-value parts (rebuild_values.cpp, merge_tests.cpp, scan_bars.cpp).

#include <span>

namespace {

// ---- sealed runs ------------------------------------------------------------------------------
// run_sealed is the reference host's bar loop (run_bars, same arguments and result) for a host in
// which nothing but the package's own code can run between two bars or inside one: the
// indicator's class keeps the package's operations, the settings and every attribute the
// operations read are plain, the series are of the series interface over exact numbers,
// the records and lines are the package's. Then nobody can look at the line list while the run
// goes on, and the lines live as C values (VLine) until the run ends, or until anything raises:
// then they are made, with the fields the statements would have left, into the indicator's list.
// Each bar takes the steps of run_bars; every operation but the line steps runs as it is (the
// same native functions, called directly), the line steps (rebuild, sort and expiry, history
// scan, the per-line tests of update_rebound) on the C values, as the C-value paths above work
// them out. A host that does not fit gets None back before anything is done, and run_bars runs.

// Whether code other than the package's can run at a pause of a sealed run: another thread of
// the interpreter exists, or a signal has a handler of the program's own (the interpreter's
// default handlers run no Python code).
bool others_may_run() {
  PyThreadState* me = PyThreadState_Get();
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)); t; t = PyThreadState_Next(t)) {
    if (t != me) return true;
  }
  for (int signum = 1; signum < NSIG; ++signum) {
    Ref handler = Ref::steal_or_null(PyObject_CallOneArg(state().getsignal, tk::small_int(signum)));
    if (!handler) {
      PyErr_Clear();  // a number the platform has no signal for
      continue;
    }
    PyObject* h = handler.get();
    if (h != Py_None && h != state().default_int_handler && !PyLong_CheckExact(h)) return true;  // SIG_DFL, SIG_IGN
  }
  return false;
}

// What can_seal made sure of no longer holds: a fault of this module, never of the host's.
[[noreturn]] void host_changed() { tk::raise(PyExc_RuntimeError, "a sealed run found its host changed"); }

// A line as C values (m.v): the fields of the 23 that its steps change or read, the rest the run's.
struct VLine {
  ListLine m;  // the values, and the bounds of the overlap test
  // The last bar the history scan has gone through with this line, or -1, and the line's scan
  // fields as they were before the first of those scans (`origin`): its scan fields now are what
  // the scan makes of a line of `origin` over the bars from its end up to `scanned`, bar by bar.
  // Bars up to `scanned` change nothing when the scan goes over them again.
  Py_ssize_t scanned = -1;
  ScanFields origin;
};

struct Sealed {
  PyObject* self = nullptr;
  PyObject* last = nullptr;  // chart mode's last_bar_index, nullptr walking forward
  Ref ledges, vips, new_vips, rebounds, line_class;
  Ref host_values[kHostValues];  // close, open, high, low, (bar_index), time, (last_bar_index), mintick
  // The run's lines, in the list's order, are lines[expired:] (live()). The expiry drops lines
  // from the front by moving `expired` on, so that the lines after them stay where they are; the
  // lines it dropped are left unread until the next sort or rebuild takes their storage, and the
  // rebuild's walk starts with none (SealedRebuild::take_pending).
  std::vector<VLine> lines;
  size_t expired = 0;
  std::span<VLine> live() { return {lines.data() + expired, lines.size() - expired}; }
  std::span<const VLine> live() const { return {lines.data() + expired, lines.size() - expired}; }
  // The lines the last rebuild cleared (sealed_rebuild), those from before[before_from] on.
  std::vector<VLine> before;
  size_t before_from = 0;
  // The sort's storage (sealed_sort_and_filter): the order worked out, the lines moved into it.
  EndOrder order;
  std::vector<VLine> sorting;
  CrossVerdicts crosses;      // the bar-cross verdicts the rebuilds have worked out
  // The rebuild's settings and the bodies it has read (loaded at the first rebuild and again
  // after a pause in which others ran), and the lists of prices of the lines it cleared, whose
  // storage the lines it makes take over (sealed_rebuild).
  RebuildSettings rebuild;
  bool rebuild_loaded = false;
  std::vector<std::vector<double>> spare_points;
  // A rebuild's walk over its pivots from an empty list (SealedRebuild): how many pivots it
  // walked and how many the drop of stale pivots had taken from the front of vips by then, and
  // the lines each merged into, the walk's pivots one after another (the entries of its x-th
  // from begins[x] to begins[x + 1]). The last rebuild's, and the storage of the next one's.
  struct RebuildWalk {
    bool valid = false;
    Py_ssize_t pivots = 0, dropped = 0;
    std::vector<Py_ssize_t> into;
    std::vector<size_t> begins;
  } last_walk, next_walk;
  // The pivots dropped from the front of vips so far (drop_stale_pivots). While the run's
  // rebuild settings stay loaded only the run changes vips: the rebuild appends the pending
  // pivots at its end, the drop takes stale ones from its front.
  Py_ssize_t pivots_dropped = 0;
  std::vector<CView> by_bar;  // the view of every bar so far (sealed_scan_lines)
  ScanBars prices;            // loaded at the start: the price lists and only_body_cross

  // The view of bar j from the price lists (exact numbers: can_seal).
  CView bar_view(Py_ssize_t j) const {
    auto at = [j](const series_read::Column& col) {
      double d = 0;
      tk::detail::as_exact_double(PyList_GET_ITEM(col.values, j), &d);
      return d;
    };
    return make_cview(at(prices.c), at(prices.o), at(prices.h), at(prices.l), prices.only_body);
  }
  // The settings the loop and the line steps read, plain and unchanged while the run lasts.
  bool draw_from_recent = false;
  Py_ssize_t keep = 0, search = 0;
  Ref trap, low_above, close_above, window, above_low, above_recover, count_threshold, vvip_count, length;

  // The lines made into the indicator's list (empty while the run lasts), in the list's order.
  void materialize() {
    std::vector<Ref> made;
    made.reserve(live().size());
    for (const VLine& v : live()) made.push_back(make_line(v));
    for (Ref& line : made) list_append(ledges.get(), line.get());
    lines.clear();
    expired = 0;
  }

 private:
  Ref make_line(const VLine& line) const {
    const LineValues& v = line.m.v;
    Ref bar = tk::integer(v.bar_index);
    Ref points = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.by_point_values.size())));
    for (size_t i = 0; i < v.by_point_values.size(); ++i) {
      PyList_SET_ITEM(points.get(), static_cast<Py_ssize_t>(i), tk::real(v.by_point_values[i]).release());
    }
    // The times are the pivots' ints.
    const Ref fields[kLineFields] = {
        host_values[0], host_values[1], host_values[2], host_values[3], bar, host_values[5],
        last ? Ref::incref(last) : bar, host_values[7], tk::integer(v.start_bar_index), tk::integer(v.end_bar_index),
        tk::integer(static_cast<long long>(v.start_time)), tk::integer(static_cast<long long>(v.end_time)),
        tk::real(v.ledge_value), tk::real(v.ledge_accum_value), points, tk::real(v.close_avg_percent),
        tk::integer(v.bar_crosses), tk::boolean(v.violated), tk::boolean(v.extended),
        tk::integer(v.extend_end_bar_index), tk::integer(v.bar_crosses_post_extend),
        tk::boolean(v.historical_extend_bar_crosses_checked), tk::integer(v.post_extend_end_bar_index)};
    PyObject* values[kLineFields];
    for (int i = 0; i < kLineFields; ++i) values[i] = fields[i].get();
    return assigned_line(reinterpret_cast<PyTypeObject*>(line_class.get()), values);
  }
};

}  // namespace
