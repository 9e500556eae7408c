// The history scan's bars on C values, shared by the scan on C values and the sealed run: a bar's
// view as C doubles (CView), the views of one call (ScanBars), the scan over the bars before the
// first bar (scan_alike_bars), a line's scan fields (ScanFields) and what the scan knows of a line
// it has gone through (resumed_start, takes_over). Uses state.hpp and rebuild_lines.cpp.

namespace {

// The bar view of the bar y bars back, as C doubles.
struct CView {
  double ohlc_min, ohlc_max, bar_min, bar_max;
};

// make_view on C values: one bar's close, open, high and low.
CView make_cview(double cv, double ov, double hv, double lv, bool only_body) {
  // min/max keep the first operand (the close) unless a later one is strictly less (greater).
  double lo = cv, hi = cv;
  for (double x : {ov, hv, lv}) {
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  CView v;
  v.ohlc_min = lo;
  v.ohlc_max = hi;
  if (only_body) {
    v.bar_min = ov < cv ? ov : cv;
    v.bar_max = ov > cv ? ov : cv;
  } else {
    v.bar_min = lo;
    v.bar_max = hi;
  }
  return v;
}

// What all lines of one call share: the line list (an exact list), the indicator's bar index,
// the four price series and the time series, and the two settings, each read once.
struct ScanBars {
  Ref ledges, bar_object, close, open, high, low, time, settings, only_body_cross, threshold;
  Py_ssize_t bar = 0;
  series_read::Column c, o, h, l, t;
  bool only_body = false;
  double limit = 0;
  PyTypeObject* checked_type = nullptr;  // see load_line

  // The five series as SeenBars keeps them.
  SeenBars<5>::Columns columns() const { return {&c, &o, &h, &l, &t}; }

  bool load(PyObject* self) {
    checked_type = nullptr;
    views_.clear();
    FieldsSeen own, set;
    own.open(self);
    if (!own.read(self, names().ledges, &ledges) || !PyList_CheckExact(ledges.get())) return false;
    if (!own.read(self, names().bar_index, &bar_object) || !tk::exact_ssize(bar_object.get(), &bar)) return false;
    if (!own.read(self, names().close, &close) || !c.open(close.get())) return false;
    if (!own.read(self, names().open, &open) || !o.open(open.get())) return false;
    if (!own.read(self, names().high, &high) || !h.open(high.get())) return false;
    if (!own.read(self, names().low, &low) || !l.open(low.get())) return false;
    if (!own.read(self, names().time, &time) || !t.open(time.get())) return false;
    if (!own.read(self, names().settings, &settings)) return false;
    set.open(settings.get());
    if (!set.read(settings.get(), names().only_body_cross, &only_body_cross) ||
        !tk::plain_truth(only_body_cross.get(), &only_body)) {
      return false;
    }
    return set.read(settings.get(), names().ledge_extend_bar_cross_threshold, &threshold) &&
           tk::detail::as_exact_double(threshold.get(), &limit);
  }

  // For a sealed run: the same series, settings and line list at the bar the run's clock (the
  // clock of every series) now stands at.
  void at_bar(const Ref& bar_index, Py_ssize_t index) {
    bar_object = bar_index;
    bar = index;
    for (series_read::Column* col : {&c, &o, &h, &l, &t}) col->pos = index;
    views_.clear();
  }

  // The views of the bars 0 to y bars back (views()[k] for k bars back), worked out once for all
  // lines of the call; nullptr where one of those bars cannot be read on C values. Only for the
  // bars the series hold: y <= listed().
  const CView* views(Py_ssize_t y) {
    if (y < static_cast<Py_ssize_t>(views_.size())) return views_.data();
    return extend_views(y);
  }

  // The most bars back that any of the five series reads from its list (-1: none); further back
  // every read is the series' fill. False where the current bar is past the end of a list (that
  // read raises), so that the bars up to listed() are all in the lists.
  bool listed(Py_ssize_t* out) const {
    Py_ssize_t most = -1;
    for (const series_read::Column* col : {&c, &o, &h, &l, &t}) {
      if (col->pos >= PyList_GET_SIZE(col->values)) return false;
      if (col->pos > most) most = col->pos;
    }
    *out = most;
    return true;
  }

  // The view of a bar before the first bar of every series: of their fills, when they are exact
  // numbers.
  bool fill_view(CView* v) const {
    double cv, ov, hv, lv;
    if (!tk::detail::as_exact_double(c.fill, &cv) || !tk::detail::as_exact_double(o.fill, &ov) ||
        !tk::detail::as_exact_double(h.fill, &hv) || !tk::detail::as_exact_double(l.fill, &lv)) {
      return false;
    }
    *v = make_cview(cv, ov, hv, lv, only_body);
    return true;
  }

 private:
  const CView* extend_views(Py_ssize_t y);
  std::vector<CView> views_;  // views_[k]: k bars back, for k = 0, 1, ... as far as asked
};

// Works out the views (make_view, on C values) up to y bars back; nullptr where a bar's value is
// not an exact number or the series cannot give the bar. y is at most listed(), so that every
// view is of a bar some list holds, or of the fills.
const CView* ScanBars::extend_views(Py_ssize_t y) {
  Py_ssize_t k = static_cast<Py_ssize_t>(views_.size());
  // The four lists as they stand: nothing runs while the views are worked out.
  struct Values {
    PyObject** items;
    Py_ssize_t size, pos;
    PyObject* fill;
    // series[-back], as series_read::Column::at
    bool get(Py_ssize_t back, double* out) const {
      PyObject* v;
      if (pos < 0 || pos - back < 0) {
        v = fill;
      } else if (pos - back < size) {
        v = items[pos - back];
      } else {
        return false;
      }
      if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
      }
      return tk::detail::as_exact_double(v, out);
    }
  };
  auto values = [](const series_read::Column& col) {
    return Values{reinterpret_cast<PyListObject*>(col.values)->ob_item, PyList_GET_SIZE(col.values), col.pos, col.fill};
  };
  const Values vc = values(c), vo = values(o), vh = values(h), vl = values(l);
  views_.reserve(static_cast<size_t>(y) + 1);
  for (; k <= y; ++k) {
    double cv, ov, hv, lv;
    if (!vc.get(k, &cv) || !vo.get(k, &ov) || !vh.get(k, &hv) || !vl.get(k, &lv)) return nullptr;
    views_.push_back(make_cview(cv, ov, hv, lv, only_body));
  }
  return views_.data();
}

// The history scan over the bars y = hi down to lo that are all alike: bars before the first bar
// of every series, whose every read is the series' fill. For the accessors on C values, which
// also offer fill_view(), bar_index(), extend_end() and add_count(n). The rules
// of scan_history are followed, but worked out in a few steps however many bars there are: a
// line that does not cross them is left as it is; one that does is extended on the first (when
// its end time is earlier), opens its watch on the first bar after the extension and then counts
// one cross per bar.
template <class A>
void scan_alike_bars(A& a, Py_ssize_t hi, Py_ssize_t lo) {
  const CView v = a.fill_view();
  if (!a.range_cross(v)) return;  // no range cross: no branch acts
  const bool counted = a.counted_cross(v);
  Py_ssize_t y = hi;
  if (!a.extended()) {
    if (!a.extends_at(y)) return;  // the same time on every one: none extends the line
    a.set_extend_end(a.bar(y));
    a.set_extended();
    if (--y < lo) return;
  }
  if (!a.checked()) {
    // The first bar b = bar - y after extend_end opens the watch: y < bar - extend_end.
    const Py_ssize_t extend_end = a.extend_end();
    Py_ssize_t after;
    if (!tk::sub_overflows(a.bar_index(), extend_end, &after)) {
      if (after <= lo) return;
      if (after - 1 < y) y = after - 1;
    } else if (extend_end > 0) {
      return;  // bar - extend_end is below every y
    }
    if (counted) a.count_watch_cross();
    a.end_watch_at(a.bar(y));
    a.set_checked();
    if (--y < lo) return;
  }
  // Watched: each of the bars y .. lo counts its cross, then is accepted within the limit or
  // marks the line violated.
  if (!counted) {
    // The count stays as it is: every bar has the verdict of the last.
    lumaret_lines::watch_bar(a, false, a.bar(lo));
    return;
  }
  // The j-th bar (j = 1 .. bars) brings the count to count + j; the accepted ones come first.
  const Py_ssize_t bars = y - lo + 1;
  const auto accepted = static_cast<Py_ssize_t>(lumaret_lines::watch_bars_accepted(a.watch_count(), a.watch_limit(), bars));
  if (accepted > 0) a.end_watch_at(a.bar(y - accepted + 1));
  if (accepted < bars) a.violate();
  a.add_count(bars);
}

// What the history scan of a line reads of it and leaves as it is (its end, its price), and the
// fields of the extension and the watch, which it reads and writes. Two lines with the same of
// these go through the bars alike.
#define LUMARET_SCAN_KEPT(X) X(end_bar_index) X(end_time) X(ledge_value)
#define LUMARET_SCAN_STATE(X)                                                        \
  X(extended) X(extend_end_bar_index) X(historical_extend_bar_crosses_checked)       \
  X(bar_crosses_post_extend) X(post_extend_end_bar_index) X(violated)

struct ScanFields {
#define LUMARET_SCAN_MEMBER(name) decltype(LineValues::name) name{};
  LUMARET_SCAN_KEPT(LUMARET_SCAN_MEMBER)
  LUMARET_SCAN_STATE(LUMARET_SCAN_MEMBER)
#undef LUMARET_SCAN_MEMBER

  static ScanFields of(const LineValues& v) {
    ScanFields f;
#define LUMARET_SCAN_READ(name) f.name = v.name;
    LUMARET_SCAN_KEPT(LUMARET_SCAN_READ)
    LUMARET_SCAN_STATE(LUMARET_SCAN_READ)
#undef LUMARET_SCAN_READ
    return f;
  }
  // The fields the scan writes, into a line whose other fields are these already.
  void write_scan(LineValues& v) const {
#define LUMARET_SCAN_WRITE(name) v.name = name;
    LUMARET_SCAN_STATE(LUMARET_SCAN_WRITE)
#undef LUMARET_SCAN_WRITE
  }
  // Equal prices and times compare equal (a NaN never does): the scan's comparisons then agree.
  bool operator==(const ScanFields& o) const {
#define LUMARET_SCAN_SAME(name) &&name == o.name
    return true LUMARET_SCAN_KEPT(LUMARET_SCAN_SAME) LUMARET_SCAN_STATE(LUMARET_SCAN_SAME);
#undef LUMARET_SCAN_SAME
  }
};

// What the scan knows of a line it has gone through, written once for the sealed run and the
// C values across calls. A line's scan of the bars from its end up to bar `scanned` leaves it with
// fields that the same bars, gone through again, do not change (only a range cross acts, and
// none of those bars brings one that acts on them): a later scan of it starts after `scanned`.
inline Py_ssize_t resumed_start(Py_ssize_t start, Py_ssize_t bar, Py_ssize_t scanned) {
  return scanned >= 0 && bar - scanned - 1 < start ? bar - scanned - 1 : start;
}

// Whether a line made with the scan fields `origin`, which another line started from before the
// scan went through it up to bar `scanned` and left it with `now`, is on bar `bar` what the scan
// makes of it: a watched line's scan looks at the current bar only, so `now` is that only when
// neither was watched at the first scan and a watched `now` went through every bar up to the
// last.
inline bool takes_over(const ScanFields& origin, const ScanFields& now, Py_ssize_t scanned, Py_ssize_t bar) {
  return scanned >= 0 && scanned < bar && !origin.historical_extend_bar_crosses_checked &&
         (!now.historical_extend_bar_crosses_checked || scanned == bar - 1);
}

// `lo < value and hi > value` on C values: a cross of the line's price by a bar view's bounds.
inline bool c_crosses(double lo, double hi, double value) { return lo < value && hi > value; }

}  // namespace
