// The extension of the lines to their first cross: the bar views, the history scan of one line
// written once over an accessor (scan_history, with lumaret_lines::watch_bar for the watch of a
// bar), the statements' accessor (ScanStatements), extend_ledge_to_first_cross (the current bar)
// and extend_from_history (one line over the bars since its end, as the statements). Uses
// state.hpp.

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

// ---- the history scan, once, over an accessor -------------------------------------------------
// The rules of extend_ledge_to_first_cross_from_history for one line (scan_history; the watch
// of a bar is lumaret_lines::watch_bar) are written once, over an accessor `a` that reads and
// writes the line and the bars:
// ScanStatements (the statements: attribute lookup at each use, the interpreter's comparisons
// and arithmetic, in the statements' order), CValueScan (the line's fields loaded once, the bars
// in place, the writes kept back to the end; it gives up, nothing written, where a value is not
// one it can work on) and SealedScan (the C values a sealed run keeps across bars).
// An accessor offers, for y bars back and b = self.bar_index - y:
//   View, view(y), current(); Bar, bar(y)    a bar's view; b as the accessor writes it
//   begin(), start()                         bar_count_to_loop; its first y, at least 0
//   alike(y)                                 the bars from y back that lie before the first bar
//                                            of every series, at once where it can
//                                            (scan_alike_bars); the y to go on from bar by bar
//   extended(), checked(), range_cross(v), counted_cross(v), extends_at(y) (end_time < time[-y]),
//   after_extend_end(b), set_extend_end(b), set_extended(), set_checked(), and what
//   lumaret_lines::watch_bar asks for: count_watch_cross() (+= 1), watch_count(), watch_limit(),
//   test(), end_watch_at(b) (post_extend_end_bar_index = b), violate()

// One bar in the watch (lumaret_lines::watch_bar), `b` its bar: made before the counted cross is
// looked at, as the statements make it.
template <class A>
TK_ALWAYS_INLINE void watch(A& a, const typename A::View& v, typename A::Bar b) {
  lumaret_lines::watch_bar(a, a.counted_cross(v), b);
}

// Inlined into each accessor's caller, where the accessor is a local whose fields the compiler
// keeps in registers.
template <class A>
TK_ALWAYS_INLINE void scan_history(A& a) {
  a.begin();
  if (a.checked()) {
    // Watched: the current bar only.
    const typename A::View& now = a.current();
    if (a.range_cross(now)) watch(a, now, a.bar(0));
    return;
  }
  for (Py_ssize_t y = a.alike(a.start()); y >= 0; --y) {
    const typename A::View& v = a.view(y);
    // Each step below acts only on a range cross: where reading runs nothing (kFreeReads), a bar
    // without one is passed over before the line's phase is looked at.
    if constexpr (A::kFreeReads) {
      if (!a.range_cross(v)) continue;
    }
    if (!a.extended()) {
      // Unextended: the first crossing bar after the line's last pivot extends it.
      if (a.range_cross(v) && a.extends_at(y)) {
        a.set_extend_end(a.bar(y));
        a.set_extended();
      }
    } else if (a.extended() && !a.checked() && a.after_extend_end(a.bar(y))) {
      // Extended: a later crossing bar opens the watch, with no threshold test on it.
      if (a.range_cross(v)) {
        if (a.counted_cross(v)) a.count_watch_cross();
        a.end_watch_at(a.bar(y));
        a.set_checked();
      }
    } else if (a.checked()) {
      if (a.range_cross(v)) watch(a, v, a.bar(y));
    }
  }
}

// The statements' accessor. `current_bar`: the form of extend_ledge_to_first_cross, whose
// crosses are chained comparisons and which reads self.bar_index afresh at each use.
class ScanStatements {
 public:
  using View = BarView;
  using Bar = PyObject*;  // kept alive by the accessor until it makes the next bar
  static constexpr bool kFreeReads = false;

  ScanStatements(PyObject* self, PyObject* line, bool current_bar = false)
      : self_(self), ln_(line), current_bar_(current_bar) {}

  void begin() {
    bar_index_ = attr(self_, names().bar_index);
    Ref end_bar = attr(ln_, names().end_bar_index);
    bar_count_to_loop_ = tk::sub(bar_index_.get(), end_bar.get());
    now_ = current_view(self_);
  }
  const BarView& current() const { return now_; }
  Py_ssize_t start() const {
    Ref start = tk::sub(bar_count_to_loop_.get(), const_int(1));
    if (tk::test(const_int(0), Py_GT, start.get())) start = Ref::incref(const_int(0));
    return tk::index_of(start.get());
  }
  static Py_ssize_t alike(Py_ssize_t y) { return y; }  // every bar by itself
  BarView view(Py_ssize_t y) const { return past_view(self_, y); }

  // b = self.bar_index - y, made where the statements first use it and kept for the bar.
  PyObject* bar(Py_ssize_t y) {
    if (current_bar_) {
      b_ = attr(self_, names().bar_index);
    } else if (y == 0) {
      return bar_index_.get();
    } else if (y != b_y_) {
      Py_ssize_t bar_value;
      if (tk::exact_ssize(bar_index_.get(), &bar_value) && bar_value > PY_SSIZE_T_MIN + y) {
        b_ = Ref::steal(PyLong_FromSsize_t(bar_value - y));
      } else {
        Ref offset = Ref::steal(PyLong_FromSsize_t(y));
        b_ = tk::sub(bar_index_.get(), offset.get());
      }
      b_y_ = y;
    }
    return b_.get();
  }

  bool extended() const { return tk::truth(attr(ln_, names().extended).get()); }
  bool checked() const { return tk::truth(attr(ln_, names().historical_extend_bar_crosses_checked).get()); }
  bool range_cross(const BarView& v) const { return cross(v.ohlc_min.get(), v.ohlc_max.get()); }
  bool counted_cross(const BarView& v) const { return cross(v.bar_min.get(), v.bar_max.get()); }
  bool extends_at(Py_ssize_t y) const {
    Ref end_time = attr(ln_, names().end_time);
    Ref time = series_read::item(attr(self_, names().time).get(), -y);
    return tk::test(end_time.get(), Py_LT, time.get());
  }
  bool after_extend_end(PyObject* b) const {
    Ref end = attr(ln_, names().extend_end_bar_index);
    return tk::test(b, Py_GT, end.get());
  }
  void set_extend_end(PyObject* b) const { tk::setattr(ln_, names().extend_end_bar_index, b); }
  void set_extended() const { tk::setattr(ln_, names().extended, Py_True); }
  void set_checked() const { tk::setattr(ln_, names().historical_extend_bar_crosses_checked, Py_True); }
  // lumaret_lines::watch_bar's: the line's count and the setting read at the moment the
  // statements read them.
  void count_watch_cross() const { increment(ln_, names().bar_crosses_post_extend); }
  Ref watch_count() const { return attr(ln_, names().bar_crosses_post_extend); }
  Ref watch_limit() const { return setting(self_, names().ledge_extend_bar_cross_threshold); }
  static bool test(const Ref& x, int op, const Ref& y) { return tk::test(x.get(), op, y.get()); }
  void end_watch_at(PyObject* b) const { tk::setattr(ln_, names().post_extend_end_bar_index, b); }
  void violate() const { tk::setattr(ln_, names().violated, Py_True); }

 private:
  bool cross(PyObject* lo, PyObject* hi) const {
    return current_bar_ ? chain_crosses(ln_, lo, hi) : crosses(ln_, lo, hi);
  }

  PyObject* self_;
  PyObject* ln_;
  bool current_bar_;
  Ref bar_index_, bar_count_to_loop_;
  BarView now_;
  Ref b_;
  Py_ssize_t b_y_ = -1;
};

// ---- extension to first cross (current bar) --------------------------------------------------
// The history scan's rules on the current bar alone, with the differences of this form: chained
// crosses, self.bar_index read at each use, the writes of a step in the other order, and the
// extension also taken by an extended line not yet past its extension bar.
Ref op_extend_ledge_to_first_cross(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  if (n < 1) return tk::none();
  for (Py_ssize_t x = 0; x < n; ++x) {
    Ref line = tk::getitem(attr(self, names().ledges).get(), x);
    ScanStatements s(self, line.get(), true);
    const BarView v = current_view(self);
    if (s.extended() && !s.checked() && s.after_extend_end(s.bar(0))) {
      if (s.range_cross(v)) {
        if (s.counted_cross(v)) s.count_watch_cross();
        s.set_checked();
        s.end_watch_at(s.bar(0));
      }
    } else if (s.checked()) {
      if (s.range_cross(v)) watch(s, v, s.bar(0));
    } else if (s.range_cross(v)) {
      Ref time = attr(self, names().time);
      Ref end_time = attr(line.get(), names().end_time);
      if (tk::test(time.get(), Py_NE, end_time.get())) {
        s.set_extended();
        s.set_extend_end(s.bar(0));
      }
    }
  }
  return tk::none();
}

// ---- extension from history ------------------------------------------------------------------
void extend_from_history(PyObject* self, PyObject* ln) {
  ScanStatements statements(self, ln);
  scan_history(statements);
}

}  // namespace
