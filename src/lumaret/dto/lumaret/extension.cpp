// The extension of the lines to their first cross, as the statements do it: the bar views,
// the watch of one bar (watch_bar), extend_ledge_to_first_cross (the current bar) and
// extend_from_history (one line over the bars since its end). Uses state.hpp.

namespace {

// ---- bar views of the extension scans ---------------------------------------------------------
// The six quantities one bar yields from its close, open, high and low (in that argument order):
//   ohlc_min = min(close, open, high, low); ohlc_max = max(close, open, high, low)
//   body_min = min(close, open);            body_max = max(close, open)
//   bar_min / bar_max = the body's when the setting only_body_cross is true, else the range's.
// Each of the four expressions reads its operands afresh, as the statements do.
struct BarView {
  Ref ohlc_min, ohlc_max, bar_min, bar_max;
};

// `read(series_name)` yields one operand: the series object itself for the current bar, or its
// element `y` bars back.
template <class Read>
BarView make_view(PyObject* self, Read read) {
  BarView v;
  {
    Ref c = read(names().close), o = read(names().open), h = read(names().high), l = read(names().low);
    v.ohlc_min = series_read::min_of({c.get(), o.get(), h.get(), l.get()});
  }
  {
    Ref c = read(names().close), o = read(names().open), h = read(names().high), l = read(names().low);
    v.ohlc_max = series_read::max_of({c.get(), o.get(), h.get(), l.get()});
  }
  Ref body_min, body_max;
  {
    Ref c = read(names().close), o = read(names().open);
    body_min = series_read::min_of({c.get(), o.get()});
  }
  {
    Ref c = read(names().close), o = read(names().open);
    body_max = series_read::max_of({c.get(), o.get()});
  }
  v.bar_min = tk::truth(setting(self, names().only_body_cross).get()) ? body_min : v.ohlc_min;
  v.bar_max = tk::truth(setting(self, names().only_body_cross).get()) ? body_max : v.ohlc_max;
  return v;
}

// The current bar: the series objects themselves stand for their current values.
BarView current_view(PyObject* self) {
  return make_view(self, [self](PyObject* name) { return attr(self, name); });
}

// The bar `y` bars back: `self.close[-y]`, `self.open[-y]`, `self.high[-y]`, `self.low[-y]`.
BarView past_view(PyObject* self, Py_ssize_t y) {
  return make_view(self, [self, y](PyObject* name) { return series_read::item(attr(self, name).get(), -y); });
}

// `lo < line.ledge_value and hi > line.ledge_value`: the price read for each comparison.
bool crosses(PyObject* line, PyObject* lo, PyObject* hi) {
  Ref v = attr(line, names().ledge_value);
  if (!series_read::test(lo, Py_LT, v.get())) return false;
  v = attr(line, names().ledge_value);
  return series_read::test(hi, Py_GT, v.get());
}

// `lo < line.ledge_value < hi`: a chained comparison reads the price once.
bool chain_crosses(PyObject* line, PyObject* lo, PyObject* hi) {
  Ref v = attr(line, names().ledge_value);
  if (!series_read::test(lo, Py_LT, v.get())) return false;
  return series_read::test(v.get(), Py_LT, hi);
}

// lumaret_lines::watch_bar's accessor through attribute lookup: the line's count and the
// setting read at the moment the statements read them.
struct WatchObjects {
  PyObject* self;
  PyObject* line;
  void count_watch_cross() const { increment(line, names().bar_crosses_post_extend); }
  Ref watch_count() const { return attr(line, names().bar_crosses_post_extend); }
  Ref watch_limit() const { return setting(self, names().ledge_extend_bar_cross_threshold); }
  static bool test(const Ref& x, int op, const Ref& y) { return tk::test(x.get(), op, y.get()); }
  void end_watch_at(PyObject* bar) const { tk::setattr(line, names().post_extend_end_bar_index, bar); }
  void violate() const { tk::setattr(line, names().violated, Py_True); }
};

// One bar in the watch (lumaret_lines::watch_bar), `bar` its bar index.
void watch_bar(PyObject* self, PyObject* line, const BarView& v, bool chained, PyObject* bar) {
  const bool counted = chained ? chain_crosses(line, v.bar_min.get(), v.bar_max.get())
                               : crosses(line, v.bar_min.get(), v.bar_max.get());
  WatchObjects a{self, line};
  lumaret_lines::watch_bar(a, counted, bar);
}

// ---- extension to first cross (current bar) --------------------------------------------------
Ref op_extend_ledge_to_first_cross(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  if (n < 1) return tk::none();
  for (Py_ssize_t x = 0; x < n; ++x) {
    Ref line = tk::getitem(attr(self, names().ledges).get(), x);
    PyObject* ln = line.get();
    BarView v = current_view(self);

    bool opening = tk::truth(attr(ln, names().extended).get()) &&
                   !tk::truth(attr(ln, names().historical_extend_bar_crosses_checked).get());
    if (opening) {
      Ref bar = attr(self, names().bar_index);
      Ref end = attr(ln, names().extend_end_bar_index);
      opening = tk::test(bar.get(), Py_GT, end.get());
    }
    if (opening) {
      if (chain_crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        if (chain_crosses(ln, v.bar_min.get(), v.bar_max.get())) increment(ln, names().bar_crosses_post_extend);
        tk::setattr(ln, names().historical_extend_bar_crosses_checked, Py_True);
        tk::setattr(ln, names().post_extend_end_bar_index, attr(self, names().bar_index).get());
      }
    } else if (tk::truth(attr(ln, names().historical_extend_bar_crosses_checked).get())) {
      if (chain_crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        watch_bar(self, ln, v, true, attr(self, names().bar_index).get());
      }
    } else if (chain_crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
      Ref time = attr(self, names().time);
      Ref end_time = attr(ln, names().end_time);
      if (tk::test(time.get(), Py_NE, end_time.get())) {
        tk::setattr(ln, names().extended, Py_True);
        tk::setattr(ln, names().extend_end_bar_index, attr(self, names().bar_index).get());
      }
    }
  }
  return tk::none();
}

// ---- extension from history ------------------------------------------------------------------
void extend_from_history(PyObject* self, PyObject* ln) {
  Ref bar_index = attr(self, names().bar_index);
  Ref end_bar = attr(ln, names().end_bar_index);
  Ref bar_count_to_loop = tk::sub(bar_index.get(), end_bar.get());
  BarView now = current_view(self);

  if (tk::truth(attr(ln, names().historical_extend_bar_crosses_checked).get())) {
    // Watched: the current bar only.
    if (crosses(ln, now.ohlc_min.get(), now.ohlc_max.get())) watch_bar(self, ln, now, false, bar_index.get());
    return;
  }

  Ref start = tk::sub(bar_count_to_loop.get(), const_int(1));
  if (tk::test(const_int(0), Py_GT, start.get())) start = Ref::incref(const_int(0));
  const Py_ssize_t first = tk::index_of(start.get());

  // b = self.bar_index - y, made only where a bar index is compared or written.
  auto bar_of = [&](Py_ssize_t y) -> Ref {
    if (y == 0) return bar_index;
    Py_ssize_t bar_value;
    if (tk::exact_ssize(bar_index.get(), &bar_value) && bar_value > PY_SSIZE_T_MIN + y) {
      return Ref::steal(PyLong_FromSsize_t(bar_value - y));
    }
    Ref offset = Ref::steal(PyLong_FromSsize_t(y));
    return tk::sub(bar_index.get(), offset.get());
  };

  for (Py_ssize_t y = first; y >= 0; --y) {
    BarView v = past_view(self, y);
    if (!tk::truth(attr(ln, names().extended).get())) {
      // Unextended: the first crossing bar after the line's last pivot extends it.
      if (crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        Ref end_time = attr(ln, names().end_time);
        Ref time = series_read::item(attr(self, names().time).get(), -y);
        if (tk::test(end_time.get(), Py_LT, time.get())) {
          tk::setattr(ln, names().extend_end_bar_index, bar_of(y).get());
          tk::setattr(ln, names().extended, Py_True);
        }
      }
      continue;
    }
    Ref b;
    bool opening = tk::truth(attr(ln, names().extended).get()) &&
                   !tk::truth(attr(ln, names().historical_extend_bar_crosses_checked).get());
    if (opening) {
      b = bar_of(y);
      Ref end = attr(ln, names().extend_end_bar_index);
      opening = tk::test(b.get(), Py_GT, end.get());
    }
    if (opening) {
      // Extended: a later crossing bar opens the watch.
      if (crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        if (crosses(ln, v.bar_min.get(), v.bar_max.get())) increment(ln, names().bar_crosses_post_extend);
        tk::setattr(ln, names().post_extend_end_bar_index, b.get());
        tk::setattr(ln, names().historical_extend_bar_crosses_checked, Py_True);
      }
    } else if (tk::truth(attr(ln, names().historical_extend_bar_crosses_checked).get())) {
      if (crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        if (!b) b = bar_of(y);
        watch_bar(self, ln, v, false, b.get());
      }
    }
  }
}

}  // namespace
