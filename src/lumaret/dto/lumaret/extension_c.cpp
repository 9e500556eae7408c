// extend_ledge_to_first_cross_from_history: the history scan on C values (ScanBars, CLine,
// extend_from_history_c), the statements where it declines, and the operation itself. The sealed
// scan uses its bar views (CView). Uses state.hpp, rebuild_lines.cpp and extension.cpp.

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

  // The view and the time of a bar before the first bar of every series: their fills, when
  // they are exact numbers.
  bool fill_view(CView* v, double* when, bool* when_known) const {
    double cv, ov, hv, lv;
    if (!tk::detail::as_exact_double(c.fill, &cv) || !tk::detail::as_exact_double(o.fill, &ov) ||
        !tk::detail::as_exact_double(h.fill, &hv) || !tk::detail::as_exact_double(l.fill, &lv)) {
      return false;
    }
    *v = make_cview(cv, ov, hv, lv, only_body);
    *when_known = tk::detail::as_exact_double(t.fill, when);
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

// The fields of a line the history scan changes, as the scan goes (y: bars back, as written).
struct ScanPhase {
  bool extended = false, checked = false, violated = false;
  Py_ssize_t extend_end = 0, count = 0;
  Py_ssize_t extend_y = -1, post_y = -1;  // the bar of the last write of each index field
};

// The history scan over the bars y = hi down to lo that are all alike: bars before the first bar
// of the series, whose every read is the series' fill (the view `v`, the time `when`). The rules
// of the scan are followed, but worked out in a few steps however many bars there are: a line
// that does not cross them is left as it is; one that does is extended on the first (when its
// end time is earlier), opens its watch on the first bar after the extension and then counts one
// cross per bar. False (nothing decided) where a value it needs is not an exact number.
bool scan_alike_bars(ScanPhase& p, const CView& v, double value, Py_ssize_t bar, Py_ssize_t hi, Py_ssize_t lo,
                     double limit, std::optional<double> end_time, std::optional<double> when,
                     bool extend_end_known) {
  if (!(v.ohlc_min < value && v.ohlc_max > value)) return true;  // no range cross: no branch acts
  const bool counted = v.bar_min < value && v.bar_max > value;
  Py_ssize_t y = hi;
  if (!p.extended) {
    if (!end_time || !when) return false;
    if (!(*end_time < *when)) return true;  // the same time on every one: none extends the line
    p.extend_end = bar - y;
    p.extend_y = y;
    p.extended = true;
    extend_end_known = true;
    if (--y < lo) return true;
  }
  if (!p.checked) {
    if (!extend_end_known) return false;
    // The first bar b = bar - y after extend_end opens the watch: y < bar - extend_end.
    Py_ssize_t after;
    if (!tk::sub_overflows(bar, p.extend_end, &after)) {
      if (after <= lo) return true;
      if (after - 1 < y) y = after - 1;
    } else if (p.extend_end > 0) {
      return true;  // bar - extend_end is below every y
    }
    if (counted) ++p.count;
    p.post_y = y;
    p.checked = true;
    if (--y < lo) return true;
  }
  // Watched: each of the bars y .. lo is a bar of lumaret_lines::watch_bar. Uncounted, every one
  // gets the verdict of the first (the count stays): the last accepted is lo, or the line is
  // violated.
  const Py_ssize_t bars = y - lo + 1;
  if (!counted) {
    struct Alike : lumaret_lines::Values {
      ScanPhase& phase;
      double threshold;
      void count_watch_cross() {}
      Py_ssize_t watch_count() const { return phase.count; }
      double watch_limit() const { return threshold; }
      void end_watch_at(Py_ssize_t at) { phase.post_y = at; }
      void violate() { phase.violated = true; }
    } a{{}, p, limit};
    lumaret_lines::watch_bar(a, false, lo);
    return true;
  }
  // The j-th bar (j = 1 .. bars) brings the count to count + j; the accepted ones come first.
  const Py_ssize_t accepted = static_cast<Py_ssize_t>(lumaret_lines::watch_bars_accepted(p.count, limit, bars));
  if (accepted > 0) p.post_y = y - accepted + 1;
  if (accepted < bars) p.violated = true;
  return !tk::add_overflows(p.count, bars, &p.count);
}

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
    PyObject* r;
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
  PyObject* r;
  return (r = f->fields.get(names().end_bar_index)) && tk::exact_ssize(r, &f->v.end_bar_index) &&
         (r = f->fields.get(names().historical_extend_bar_crosses_checked)) &&
         tk::plain_truth(r, &f->v.historical_extend_bar_crosses_checked) &&
         (r = f->fields.get(names().ledge_value)) && tk::detail::as_exact_double(r, &f->v.ledge_value) &&
         (r = f->fields.get(names().extended)) && tk::plain_truth(r, &f->v.extended);
}

// One bar of the watch (lumaret_lines::watch_bar), y bars back: the end noted as y, the
// violation as a write to make.
void c_watch_bar(const ScanBars& s, CLine* f, const CView& v, Py_ssize_t y) {
  struct Watch : lumaret_lines::WatchValues {
    CLine& scanned;
    Watch(CLine& scanned_line, double threshold) : WatchValues(scanned_line.v, threshold), scanned(scanned_line) {}
    void end_watch_at(Py_ssize_t back) { scanned.post_y = back; }
    void violate() { scanned.set_violated = true; }
  } a(*f, s.limit);
  lumaret_lines::watch_bar(a, v.bar_min < f->v.ledge_value && v.bar_max > f->v.ledge_value, y);
}

// The scan over the bars y = hi .. lo before the first bar of every series (scan_alike_bars).
bool alike_bars_c(const ScanBars& s, CLine* f, Py_ssize_t hi, Py_ssize_t lo) {
  CView v;
  double when;
  bool when_known;
  if (!s.fill_view(&v, &when, &when_known)) return false;
  if (!(v.ohlc_min < f->v.ledge_value && v.ohlc_max > f->v.ledge_value)) return true;
  if (!f->load_rest()) return false;
  ScanPhase p;
  p.extended = f->v.extended;
  p.checked = f->v.historical_extend_bar_crosses_checked;
  p.violated = f->set_violated;
  p.extend_end = f->v.extend_end_bar_index;
  p.count = f->v.bar_crosses_post_extend;
  p.extend_y = f->extend_y;
  p.post_y = f->post_y;
  if (!scan_alike_bars(p, v, f->v.ledge_value, s.bar, hi, lo, s.limit,
                       f->end_time_exact ? std::optional<double>(f->v.end_time) : std::nullopt,
                       when_known ? std::optional<double>(when) : std::nullopt, f->extend_end_exact)) {
    return false;
  }
  if (p.extended && !f->v.extended) f->set_extended = f->extend_end_exact = true;
  if (p.checked && !f->v.historical_extend_bar_crosses_checked) f->set_checked = true;
  f->v.extended = p.extended;
  f->v.historical_extend_bar_crosses_checked = p.checked;
  f->set_violated = p.violated;
  f->v.extend_end_bar_index = p.extend_end;
  f->v.bar_crosses_post_extend = p.count;
  f->extend_y = p.extend_y;
  f->post_y = p.post_y;
  return true;
}

// extend_from_history on C values; false (nothing written) when it does not apply.
bool extend_from_history_c(ScanBars& s, PyObject* ln) {
  CLine f;
  if (!load_line(ln, &f, &s.checked_type)) return false;
  Py_ssize_t bar_count_to_loop;
  if (tk::sub_overflows(s.bar, f.v.end_bar_index, &bar_count_to_loop)) return false;
  if (f.v.historical_extend_bar_crosses_checked) {
    const CView* now = s.views(0);
    if (!now) return false;
    if (now->ohlc_min < f.v.ledge_value && now->ohlc_max > f.v.ledge_value) {
      if (!f.load_rest()) return false;
      c_watch_bar(s, &f, *now, 0);
    }
  } else {
    if (f.v.extended && !f.load_rest()) return false;
    if (bar_count_to_loop == PY_SSIZE_T_MIN) return false;
    const Py_ssize_t start = bar_count_to_loop - 1 < 0 ? 0 : bar_count_to_loop - 1;
    Py_ssize_t oldest, listed;
    if (tk::sub_overflows(s.bar, start, &oldest)) return false;  // every b = bar - y fits
    if (!s.listed(&listed)) return false;
    const Py_ssize_t in_lists = std::min(start, listed);
    if (start > in_lists && !alike_bars_c(s, &f, start, in_lists + 1)) return false;
    const CView* views = in_lists >= 0 ? s.views(in_lists) : nullptr;
    if (in_lists >= 0 && !views) return false;
    for (Py_ssize_t y = in_lists; y >= 0; --y) {
      const CView& v = views[y];
      const bool range_cross = v.ohlc_min < f.v.ledge_value && v.ohlc_max > f.v.ledge_value;
      const Py_ssize_t b = s.bar - y;
      if (!f.v.extended) {
        if (range_cross) {
          if (!f.load_rest()) return false;
          PyObject* pt = s.t.at(-y);
          double when;
          if (!f.end_time_exact || !pt || !tk::detail::as_exact_double(pt, &when)) return false;
          if (f.v.end_time < when) {
            f.v.extend_end_bar_index = b;
            f.extend_end_exact = true;
            f.extend_y = y;
            f.v.extended = f.set_extended = true;
          }
        }
        continue;
      }
      if (!f.v.historical_extend_bar_crosses_checked) {
        if (!f.extend_end_exact) return false;
        if (b > f.v.extend_end_bar_index) {
          if (range_cross) {
            if (v.bar_min < f.v.ledge_value && v.bar_max > f.v.ledge_value) ++f.v.bar_crosses_post_extend;
            f.post_y = y;
            f.v.historical_extend_bar_crosses_checked = f.set_checked = true;
          }
          continue;
        }
      } else if (range_cross) {
        c_watch_bar(s, &f, v, y);
      }
    }
  }
  // The final values, each written once, into the fields (plain, there, and holding plain values:
  // load_line, CLine::load_rest) as the assignments would store them.
  auto bar_at = [&](Py_ssize_t y) { return y == 0 ? s.bar_object : tk::integer(s.bar - y); };
  if (f.extend_y >= 0) f.fields.set(names().extend_end_bar_index, bar_at(f.extend_y).get());
  if (f.set_extended) f.fields.set(names().extended, Py_True);
  if (f.v.bar_crosses_post_extend != f.count_before) {
    f.fields.set(names().bar_crosses_post_extend, tk::integer(f.v.bar_crosses_post_extend).get());
  }
  if (f.post_y >= 0) f.fields.set(names().post_extend_end_bar_index, bar_at(f.post_y).get());
  if (f.set_checked) f.fields.set(names().historical_extend_bar_crosses_checked, Py_True);
  if (f.set_violated) f.fields.set(names().violated, Py_True);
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
