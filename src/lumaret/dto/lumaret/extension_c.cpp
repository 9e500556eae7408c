// extend_ledge_to_first_cross_from_history: the history scan on C values (ScanBars, CLine, the
// accessor CValueScan, extend_from_history_c), the statements where it gives up, and the
// operation itself. The sealed scan uses its bar views (CView) and the scan over the bars before
// the first bar (scan_alike_bars). Uses state.hpp, rebuild_lines.cpp and extension.cpp.

namespace {

// ---- extension from history on C values ------------------------------------------------------
// When the indicator's attributes and settings are plain (capi_toolkit/plain.hpp), its series are
// of the series interface and every value involved is an exact number, nothing that
// extend_from_history does for a line can run code: each read would give the same object until
// the scan itself writes it, and no one can see a field between two of its writes. Then the scan
// runs on C values: the line's fields are read once, the bars in place, and only the final value
// of each field the statements change is written back (the bar index object itself where the
// statements store it). Anything else (another type, a value that is not an exact number, a bar
// the series cannot give) declines before the first write, and the statements run instead.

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

  bool load(PyObject* self) {
    checked_type = nullptr;
    views_.clear();
    if (!tk::read_plain(self, names().ledges, &ledges) || !PyList_CheckExact(ledges.get())) return false;
    if (!tk::read_plain(self, names().bar_index, &bar_object) || !tk::exact_ssize(bar_object.get(), &bar)) return false;
    if (!tk::read_plain(self, names().close, &close) || !c.open(close.get())) return false;
    if (!tk::read_plain(self, names().open, &open) || !o.open(open.get())) return false;
    if (!tk::read_plain(self, names().high, &high) || !h.open(high.get())) return false;
    if (!tk::read_plain(self, names().low, &low) || !l.open(low.get())) return false;
    if (!tk::read_plain(self, names().time, &time) || !t.open(time.get())) return false;
    if (!tk::read_plain(self, names().settings, &settings)) return false;
    if (!tk::read_plain(settings.get(), names().only_body_cross, &only_body_cross) ||
        !tk::plain_truth(only_body_cross.get(), &only_body)) {
      return false;
    }
    return tk::read_plain(settings.get(), names().ledge_extend_bar_cross_threshold, &threshold) &&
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

// `lo < value and hi > value` on C values: a cross of the line's price by a bar view's bounds.
inline bool c_crosses(double lo, double hi, double value) { return lo < value && hi > value; }

// One line's fields as the scan sees them (v). The four every scan reads are loaded first; the
// rest (what a cross reads or a write replaces) only when a cross asks for them, before any
// write.
struct CLine {
  LineValues v;  // end_bar_index, historical_extend_bar_crosses_checked, ledge_value, extended; then
                 // end_time, extend_end_bar_index, bar_crosses_post_extend
  bool end_time_exact = false, extend_end_exact = false;
  // What the scan changed: the bar (as y bars back) of the last write of each index field.
  Py_ssize_t extend_y = -1, post_y = -1;
  bool set_extended = false, set_checked = false, set_violated = false;
  Py_ssize_t count_before = 0;
  bool rest_loaded = false;
  tk::InstanceDict fields;

  // The fields read or replaced on a cross; false when one is not there or not plain.
  bool load_rest() {
    if (rest_loaded) return true;
    tk::Borrowed r;
    if (!(r = fields.get(names().end_time))) return false;
    end_time_exact = tk::detail::as_exact_double(r, &v.end_time);
    if (!(r = fields.get(names().extend_end_bar_index)) || !plain_value(r)) return false;
    extend_end_exact = tk::exact_ssize(r, &v.extend_end_bar_index);
    if (!(r = fields.get(names().bar_crosses_post_extend)) || !tk::exact_ssize(r, &v.bar_crosses_post_extend)) {
      return false;
    }
    // The counts stay far below 2**53, where an int and its double compare alike.
    if (!moderate(v.bar_crosses_post_extend)) return false;
    count_before = v.bar_crosses_post_extend;
    if (!(r = fields.get(names().post_extend_end_bar_index)) || !plain_value(r)) return false;
    rest_loaded = (r = fields.get(names().violated)) && plain_value(r);
    return rest_loaded;
  }
};

// `checked_type`: a line type already found to keep every field below plain in this call.
bool load_line(PyObject* ln, CLine* f, PyTypeObject** checked_type) {
  // Every field the scan reads or writes must be a plain instance field that is there now, so
  // that writing its final value once leaves the line's dictionary as the statements leave it;
  // and its value is then the dictionary's entry.
  if (Py_TYPE(ln) != *checked_type) {
    for (PyObject* name : {names().end_bar_index, names().historical_extend_bar_crosses_checked, names().ledge_value,
                           names().extended,
                           names().end_time, names().extend_end_bar_index, names().bar_crosses_post_extend,
                           names().post_extend_end_bar_index, names().violated}) {
      if (!tk::plain_field(ln, name)) return false;
    }
    *checked_type = Py_TYPE(ln);
  }
  if (!f->fields.open(ln)) return false;
  tk::Borrowed r;
  return (r = f->fields.get(names().end_bar_index)) && tk::exact_ssize(r, &f->v.end_bar_index) &&
         (r = f->fields.get(names().historical_extend_bar_crosses_checked)) &&
         tk::plain_truth(r, &f->v.historical_extend_bar_crosses_checked) &&
         (r = f->fields.get(names().ledge_value)) && tk::detail::as_exact_double(r, &f->v.ledge_value) &&
         (r = f->fields.get(names().extended)) && tk::plain_truth(r, &f->v.extended);
}

// Where the C-value accessor cannot work on a value: nothing is written yet, and the statements
// run instead.
struct ScanGivesUp {};

// The accessor of the history scan on C values: the line's fields as CLine loads them, the bars
// as ScanBars views them. What the scan writes stays in the CLine (each index field's bar as y
// bars back) until commit() writes the final values.
class CValueScan : public lumaret_lines::Values {
 public:
  using View = CView;
  using Bar = Py_ssize_t;  // y bars back
  static constexpr bool kFreeReads = true;

  CValueScan(ScanBars& s, CLine& f) : s_(s), f_(f), v_(f.v), bar_(s.bar) {}

  void begin() {
    if (tk::sub_overflows(bar_, v_.end_bar_index, &bar_count_to_loop_)) give_up();
  }
  const CView& current() const {
    const CView* now = s_.views(0);
    if (!now) give_up();
    return *now;
  }
  Py_ssize_t start() const {
    // While it is extended but not watched, the statements compare b > extend_end at every bar,
    // crossing or not (kFreeReads passes over the bars that do not cross): an exact int.
    if (v_.extended) extend_end();
    if (bar_count_to_loop_ == PY_SSIZE_T_MIN) give_up();
    const Py_ssize_t start = bar_count_to_loop_ - 1 < 0 ? 0 : bar_count_to_loop_ - 1;
    Py_ssize_t oldest;
    if (tk::sub_overflows(bar_, start, &oldest)) give_up();  // every b = bar - y fits
    return start;
  }
  Py_ssize_t alike(Py_ssize_t start) {
    Py_ssize_t listed;
    if (!s_.listed(&listed)) give_up();
    const Py_ssize_t in_lists = std::min(start, listed);
    if (start > in_lists) scan_alike_bars(*this, start, in_lists + 1);
    if (in_lists >= 0 && !(views_ = s_.views(in_lists))) give_up();
    return in_lists;
  }
  const CView& view(Py_ssize_t y) const { return views_[y]; }
  static Py_ssize_t bar(Py_ssize_t y) { return y; }

  bool extended() const { return v_.extended; }
  bool checked() const { return v_.historical_extend_bar_crosses_checked; }
  bool range_cross(const CView& v) const { return c_crosses(v.ohlc_min, v.ohlc_max, v_.ledge_value); }
  bool counted_cross(const CView& v) const { return c_crosses(v.bar_min, v.bar_max, v_.ledge_value); }
  bool extends_at(Py_ssize_t y) const {
    PyObject* pt = s_.t.at(-y);
    double when;
    if (!line().end_time_exact || !pt || !tk::detail::as_exact_double(pt, &when)) give_up();
    return v_.end_time < when;
  }
  bool after_extend_end(Py_ssize_t y) const { return bar_ - y > extend_end(); }
  // The writes: each field's value as the scan goes (an index field's bar as y bars back).
  void set_extend_end(Py_ssize_t y) {
    CLine& f = line();
    f.v.extend_end_bar_index = bar_ - y;
    f.extend_end_exact = true;
    f.extend_y = y;
  }
  void set_extended() { line().v.extended = f_.set_extended = true; }
  void set_checked() { line().v.historical_extend_bar_crosses_checked = f_.set_checked = true; }
  // lumaret_lines::watch_bar's
  void count_watch_cross() { ++line().v.bar_crosses_post_extend; }
  Py_ssize_t watch_count() const { return line().v.bar_crosses_post_extend; }
  double watch_limit() const { return s_.limit; }
  void end_watch_at(Py_ssize_t y) { line().post_y = y; }
  void violate() { line().set_violated = true; }

  // scan_alike_bars
  CView fill_view() const {
    CView v;
    if (!s_.fill_view(&v)) give_up();
    return v;
  }
  Py_ssize_t bar_index() const { return bar_; }
  Py_ssize_t extend_end() const {
    if (!line().extend_end_exact) give_up();
    return v_.extend_end_bar_index;
  }
  void add_count(Py_ssize_t n) {
    if (tk::add_overflows(line().v.bar_crosses_post_extend, n, &v_.bar_crosses_post_extend)) give_up();
  }

  // The final values, each written once, into the fields (plain, there, and holding plain
  // values: load_line, CLine::load_rest) as the assignments would store them.
  void commit() const {
    auto bar_at = [&](Py_ssize_t y) { return y == 0 ? s_.bar_object : tk::integer(bar_ - y); };
    if (f_.extend_y >= 0) f_.fields.set(names().extend_end_bar_index, bar_at(f_.extend_y).get());
    if (f_.set_extended) f_.fields.set(names().extended, Py_True);
    if (v_.bar_crosses_post_extend != f_.count_before) {
      f_.fields.set(names().bar_crosses_post_extend, tk::integer(v_.bar_crosses_post_extend).get());
    }
    if (f_.post_y >= 0) f_.fields.set(names().post_extend_end_bar_index, bar_at(f_.post_y).get());
    if (f_.set_checked) f_.fields.set(names().historical_extend_bar_crosses_checked, Py_True);
    if (f_.set_violated) f_.fields.set(names().violated, Py_True);
  }

 private:
  [[noreturn]] static void give_up() { throw ScanGivesUp{}; }
  // The line, with the fields a cross reads or a write replaces loaded (at the first use).
  CLine& line() const {
    if (!f_.load_rest()) give_up();
    return f_;
  }

  ScanBars& s_;
  CLine& f_;
  LineValues& v_;
  const Py_ssize_t bar_;
  Py_ssize_t bar_count_to_loop_ = 0;
  const CView* views_ = nullptr;
};

// extend_from_history on C values; false (nothing written) when it does not apply.
bool extend_from_history_c(ScanBars& s, PyObject* ln) {
  CLine f;
  if (!load_line(ln, &f, &s.checked_type)) return false;
  CValueScan c_values(s, f);
  try {
    scan_history(c_values);
  } catch (const ScanGivesUp&) {
    return false;
  }
  c_values.commit();
  return true;
}

Ref op_extend_ledge_to_first_cross_from_history(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  ScanBars bars;
  bool loaded = false;
  for (Py_ssize_t x = 0; x < n; ++x) {
    // On C values the list attribute, plain, is the one read for the call.
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, names().ledges).get(), x);
    if (!loaded) loaded = bars.load(self);
    if (loaded && extend_from_history_c(bars, line.get())) continue;
    // The statements may run the host's code, which may change anything read above.
    loaded = false;
    extend_from_history(self, line.get());
  }
  return tk::boolean(true);
}

}  // namespace
