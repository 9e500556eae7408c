// Rebound tracking: update_rebound (which lines open a rebound, which rebounds expire), on C values
// over the recent bars (RecentBars) where it can and as the statements otherwise, and
// commit_latest_rebound. Uses state.hpp.

namespace {

// ---- rebound tracking ------------------------------------------------------------------------
// rebounds[0].break_ledge_at_bar_index + trap_recover_window_threshold * 3 <op> bar_index
bool rebound_age_test(PyObject* self, PyObject* trap, int op) {
  Ref front = tk::getitem(attr(self, names().rebounds).get(), Py_ssize_t{0});
  Ref broke = attr(front.get(), names().break_ledge_at_bar_index);
  Ref age = tk::mul(trap, const_int(3));
  Ref sum = tk::add(broke.get(), age.get());
  Ref bar = attr(self, names().bar_index);
  return tk::test(sum.get(), op, bar.get());
}

// The per-line tests of update_rebound on C values: the count of the search range and whether a
// rebound opens, when `self.close` and `self.low` are plain and native and the line price, the
// bars compared and the two margin operands are exact numbers (nothing runs between the reads,
// so one read of each series attribute stands for all). False, with nothing decided, where that
// does not hold.
// What the lines of one update_rebound call share on C values: the line list (an exact list),
// `self.close` and `self.low`, plain (the series native), each read once while nothing else runs.
struct RecentBars {
  Ref ledges, close, low;
  series_read::Column c, l;

  bool load(PyObject* self) {
    range_ = -1;
    return tk::read_plain(self, names().ledges, &ledges) && PyList_CheckExact(ledges.get()) &&
           tk::read_plain(self, names().close, &close) && c.open(close.get()) &&
           tk::read_plain(self, names().low, &low) && l.open(low.get());
  }

  // How many of the closes 1 to `range` bars back are at or above `v`; false where one of them
  // is not an exact number or the series cannot give it. The closes the list holds are read
  // once for the lines of the call; further back every close is the series' fill, so those
  // bars count all together (a range beyond the bars there are costs no more than those bars).
  bool count_at_or_above(Py_ssize_t range, double v, Py_ssize_t* count) {
    if (range != range_) load_closes(range);
    if (!closes_ok_) return false;
    Py_ssize_t n = 0;
    for (size_t k = closes_.size(); k-- > 0;) {
      if (closes_[k] >= v) ++n;
    }
    const Py_ssize_t before = range - static_cast<Py_ssize_t>(closes_.size());
    if (before > 0 && fill_ >= v) n = before > PY_SSIZE_T_MAX - n ? PY_SSIZE_T_MAX : n + before;
    *count = n;  // saturated: any count past the int range converts with the same error
    return true;
  }

 private:
  void load_closes(Py_ssize_t range) {
    range_ = range;
    closes_.clear();
    // y bars back is in the list for y <= pos (Column::at), and then below its end when the
    // previous bar is.
    const Py_ssize_t listed = range < c.pos ? range : c.pos;
    closes_ok_ = listed <= 0 || c.at(-1);
    if (closes_ok_ && listed > 0) closes_.resize(static_cast<size_t>(listed));
    for (Py_ssize_t y = 1; y <= listed && closes_ok_; ++y) {
      closes_ok_ = tk::detail::as_exact_double(c.at(-y), &closes_[static_cast<size_t>(y - 1)]);
    }
    if (closes_ok_ && range > listed) closes_ok_ = tk::detail::as_exact_double(c.fill, &fill_);
  }

  Py_ssize_t range_ = -1;
  bool closes_ok_ = false;
  double fill_ = 0;
  std::vector<double> closes_;  // closes_[y - 1]: y bars back, for the bars the list holds
};

bool c_rebound_tests(RecentBars& bars, double v, Py_ssize_t range, PyObject* close_avg_percent,
                     PyObject* low_above_ledge_threshold, Py_ssize_t* count, bool* opens) {
  const series_read::Column &c = bars.c, &l = bars.l;
  auto at = [](const series_read::Column& col, Py_ssize_t k, double* out) {
    PyObject* p = col.at(k);
    return p && tk::detail::as_exact_double(p, out);
  };
  Py_ssize_t n = 0;
  if (range > 0 && !bars.count_at_or_above(range, v, &n)) return false;
  double previous, now, now_low;
  if (!at(c, -1, &previous)) return false;
  if (previous < v) {
    *count = n;
    *opens = false;
    return true;
  }
  if (!at(c, 0, &now) || !at(l, 0, &now_low)) return false;
  const bool close_below_ledge = now < v;
  const bool break_but_close_above = now > v && now_low < v;
  bool low_above_current_ledge = now_low > v;
  if (low_above_current_ledge) {
    // v * (1 + (close_avg_percent * 0.01) * low_above_ledge_threshold), as the floats compute it
    double pct, thr;
    if (!tk::detail::as_exact_double(close_avg_percent, &pct) ||
        !tk::detail::as_exact_double(low_above_ledge_threshold, &thr)) {
      return false;
    }
    low_above_current_ledge = v * (1 + (pct * 0.01) * thr) >= now_low;
  }
  *count = n;
  *opens = close_below_ledge || break_but_close_above || low_above_current_ledge;
  return true;
}

bool c_rebound_tests(RecentBars& bars, PyObject* value, Py_ssize_t range, PyObject* close_avg_percent,
                     PyObject* low_above_ledge_threshold, Py_ssize_t* count, bool* opens) {
  double v;
  return tk::detail::as_exact_double(value, &v) &&
         c_rebound_tests(bars, v, range, close_avg_percent, low_above_ledge_threshold, count, opens);
}

// range(search_range, 0, -1), the bars whose closes update_rebound counts: the start as
// __index__ gives it, saturated to the C range. A start below 1 counts nothing; one past
// PY_SSIZE_T_MAX keeps its int for the keys the statements read.
struct SearchRange {
  Py_ssize_t start = 0;
  Ref beyond;

  explicit SearchRange(PyObject* search_range) {
    if (tk::exact_ssize(search_range, &start)) return;
    Ref i = Ref::steal(PyNumber_Index(search_range));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) tk::throw_error();
    start = overflow < 0 ? 0 : overflow > 0 ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(v);
    if (overflow > 0) beyond = std::move(i);
  }
};

// The statements of the per-line tests of update_rebound: counts the closes of the search range
// at or above the line, and tells whether a rebound opens.
bool rebound_opens(PyObject* self, PyObject* v, const SearchRange& range, PyObject* close_avg_percent,
                   PyObject* low_above_ledge_threshold, Py_ssize_t* count) {
  if (range.beyond) {
    // y from the start down to PY_SSIZE_T_MAX + 1, as ints.
    Ref last = tk::integer(PY_SSIZE_T_MAX);
    for (Ref y = range.beyond; tk::test(y.get(), Py_GT, last.get()); y = tk::sub(y.get(), const_int(1))) {
      Ref key = tk::neg(y.get());
      Ref c = series_read::item(attr(self, names().close).get(), key.get());
      if (tk::test(c.get(), Py_GE, v) && *count < PY_SSIZE_T_MAX) ++*count;
    }
  }
  for (Py_ssize_t y = range.start; y > 0; --y) {
    Ref c = series_read::item(attr(self, names().close).get(), -y);
    if (tk::test(c.get(), Py_GE, v)) ++*count;
  }
  {
    Ref previous = series_read::item(attr(self, names().close).get(), Py_ssize_t{-1});
    if (tk::test(previous.get(), Py_LT, v)) return false;
  }
  Ref close_below_ledge = series_read::compare(attr(self, names().close).get(), Py_LT, v);
  Ref break_but_close_above = series_read::compare(attr(self, names().close).get(), Py_GT, v);
  if (tk::truth(break_but_close_above.get())) {
    break_but_close_above = series_read::compare(attr(self, names().low).get(), Py_LT, v);
  }
  Ref low_above_current_ledge = series_read::compare(attr(self, names().low).get(), Py_GT, v);
  if (tk::truth(low_above_current_ledge.get())) {
    Ref pct = tk::mul(close_avg_percent, names().hundredth);
    Ref scaled = tk::mul(pct.get(), low_above_ledge_threshold);
    Ref factor = tk::add(const_int(1), scaled.get());
    Ref bound = tk::mul(v, factor.get());
    low_above_current_ledge = series_read::compare(bound.get(), Py_GE, attr(self, names().low).get());
  }
  return tk::truth(close_below_ledge.get()) || tk::truth(break_but_close_above.get()) ||
         tk::truth(low_above_current_ledge.get());
}

// rebounds.append(Rebound(break_ledge_at_price=v, break_ledge_at_bar_index=self.bar_index,
// recover_at_bar_index=None, break_ledge_extend_bar_cross=crosses_post,
// bar_count_close_above_ledge=count, vip_by_point_count=pivots)), `rebounds` already read.
void open_rebound(PyObject* self, PyObject* rebounds, PyObject* v, PyObject* crosses_post, Py_ssize_t count,
                  Py_ssize_t pivots) {
  Ref rebound_class = global(names().Rebound);
  Ref bar = attr(self, names().bar_index);
  Ref count_obj = Ref::steal(PyLong_FromSsize_t(count));
  Ref pivot_count = Ref::steal(PyLong_FromSsize_t(pivots));
  Ref record = tk::call(rebound_class.get(),
                        {v, bar.get(), Py_None, crosses_post, count_obj.get(), pivot_count.get()}, names().kw_rebound);
  list_append(rebounds, record.get());
}

// The expiry of update_rebound: from the front, up to the first rebound young enough.
void expire_rebounds(PyObject* self, PyObject* trap) {
  if (!(tk::len(attr(self, names().rebounds).get()) > 0 && rebound_age_test(self, trap, Py_LT))) return;
  for (;;) {
    tk::call_method(attr(self, names().rebounds).get(), names().pop, {const_int(0)});
    if (tk::len(attr(self, names().rebounds).get()) == 0) break;
    if (rebound_age_test(self, trap, Py_GE)) break;
  }
}

Ref op_update_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* trap = a[1];
  PyObject* search_range = a[2];
  PyObject* low_above_ledge_threshold = a[3];
  PyObject* close_avg_percent = a[4];

  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  RecentBars bars;
  bool loaded = false;
  for (Py_ssize_t x = 0; x < n; ++x) {
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, names().ledges).get(), x);
    if (!tk::plain_attr(line.get(), names().ledge_value)) loaded = false;  // the read below may run code
    Ref v = attr(line.get(), names().ledge_value);

    // Closes of the `search_range` bars before this one at or above the line.
    const SearchRange range(search_range);
    Py_ssize_t count = 0;
    bool opens;
    if (!PyLong_CheckExact(search_range)) loaded = false;  // its __index__ ran
    if (!loaded) loaded = bars.load(self);
    if (loaded &&
        c_rebound_tests(bars, v.get(), range.start, close_avg_percent, low_above_ledge_threshold, &count, &opens)) {
      if (!opens) continue;
    } else if (!rebound_opens(self, v.get(), range, close_avg_percent, low_above_ledge_threshold, &count)) {
      loaded = false;  // the statements may run the host's code
      continue;
    }
    loaded = false;  // opening the rebound may run the host's code

    Ref rebounds = attr(self, names().rebounds);
    Ref crosses_post = attr(line.get(), names().bar_crosses_post_extend);
    const Py_ssize_t pivots = tk::len(attr(line.get(), names().by_point_values).get());
    open_rebound(self, rebounds.get(), v.get(), crosses_post.get(), count, pivots);
  }
  expire_rebounds(self, trap);
  return tk::none();
}

Ref op_commit_latest_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  Ref rounded = tk::call_method(self, names().round_to_mintick, {a[1]});
  Ref bar = attr(self, names().bar_index);
  Ref latest = attr(self, names().latest_rebounds);
  tk::setitem(latest.get(), rounded.get(), bar.get());
  return tk::none();
}

}  // namespace
