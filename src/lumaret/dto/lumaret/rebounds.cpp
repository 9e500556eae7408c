// Rebound tracking: update_rebound (which lines open a rebound, which rebounds expire), its
// per-line tests written once (rebound_opens) over the statements and over C values of the recent
// bars (RecentBars), and commit_latest_rebound. Uses state.hpp, and the expiry from the front of
// line_list.cpp (expire_front).

namespace {

// ---- rebound tracking ------------------------------------------------------------------------
// The age test of the expiry on C values, for an exact record: `age` trap * 3 and `bar` the bar
// index as doubles that hold them, and the sum exactly (|age| below 2**52).
bool front_is_c(const lumaret_records::ReboundObject* front, double age, int op, double bar) {
  return tk::detail::cmp_doubles(front->break_ledge_at_bar_index + age, op, bar);
}

// trap_recover_window_threshold * 3 as a double that the test adds exactly: an exact float (the
// floats' product), or an exact int below 2**50 in magnitude (its product is exact).
bool expiry_age(PyObject* trap, double* age) {
  double t;
  if (!tk::detail::as_exact_double(trap, &t) || (PyLong_CheckExact(trap) && !(t < 0x1p50 && t > -0x1p50))) {
    return false;
  }
  *age = t * 3;
  return true;
}

// The statements' accessor of the expiry (expire_front, the length asked after each pop): the
// list and the bar read through attribute lookup at each use. Where the list is an exact list
// read plain and the bar index an exact int read plain, and the numbers exact, they are read once
// (`plain_`): popping the package's records from the front of such a list and testing their age
// on C values runs nothing, so each read would give the same until a front record is not one of
// those, which the statements take from there on.
class ExpiryStatements {
 public:
  ExpiryStatements(PyObject* self, PyObject* trap) : self_(self), trap_(trap) {
    Ref bar;
    plain_ = tk::read_plain(self, names().rebounds, &list_) && PyList_CheckExact(list_.get()) &&
             tk::read_plain(self, names().bar_index, &bar) && PyLong_CheckExact(bar.get()) &&
             tk::detail::as_exact_double(bar.get(), &bar_) && expiry_age(trap, &age_);
  }
  // The same where the list and the bar index are known (a sealed run's: an exact list, the bar).
  ExpiryStatements(PyObject* self, PyObject* trap, const Ref& rebounds, Py_ssize_t bar)
      : self_(self), trap_(trap), list_(rebounds), bar_(static_cast<double>(bar)) {
    plain_ = PyList_CheckExact(rebounds.get()) && expiry_age(trap, &age_);
  }

  Py_ssize_t size() const { return plain_ ? PyList_GET_SIZE(list_.get()) : tk::len(rebounds().get()); }
  void pop_front() const {
    if (plain_) {
      // pop(0), the record it returns released: a record of numbers only (front_is found it so).
      if (PyList_SetSlice(list_.get(), 0, 1, nullptr) < 0) tk::throw_error();
      return;
    }
    tk::call_method(rebounds().get(), names().pop, {const_int(0)});
  }
  // rebounds[0].break_ledge_at_bar_index + trap_recover_window_threshold * 3 <op> bar_index
  bool front_is(int op) {
    if (plain_) {
      if (auto* front = lumaret_records::exact_rebound(PyList_GET_ITEM(list_.get(), 0))) {
        return front_is_c(front, age_, op, bar_);
      }
      plain_ = false;  // the statements below may run code
    }
    Ref front = tk::getitem(rebounds().get(), Py_ssize_t{0});
    Ref broke = attr(front.get(), names().break_ledge_at_bar_index);
    Ref age = tk::mul(trap_, const_int(3));
    Ref sum = tk::add(broke.get(), age.get());
    Ref bar = attr(self_, names().bar_index);
    return tk::test(sum.get(), op, bar.get());
  }

 private:
  PyObject *self_, *trap_;
  Ref list_;  // self.rebounds, read once while plain_
  double bar_ = 0, age_ = 0;
  bool plain_ = false;

  Ref rebounds() const { return attr(self_, names().rebounds); }
};

// The per-line tests of update_rebound (steps 2.2 to 2.6), written once over an accessor `A`:
// counts into *count the closes of the search range at or above the line price `v` and tells
// whether a rebound opens on the line. The accessors: ReboundStatements (attribute lookup at each
// use, the interpreter's comparisons and arithmetic) and RecentValues (C doubles loaded once for
// the lines of a call, RecentBars). An accessor has the types Num (a value) and Cond (a
// comparison's result, its truth taken by `truth`). An accessor whose count reads nothing that
// can change or fail (kCountWhenOpens) counts only for a line that opens a rebound, the one the
// count is kept for.
template <class A>
TK_ALWAYS_INLINE bool rebound_opens(A& a, const typename A::Num& v, Py_ssize_t* count) {
  if constexpr (!A::kCountWhenOpens) a.count_at_or_above(v, count);
  {
    auto previous = a.previous_close();
    if (a.test_lt(previous, v)) return false;
  }
  auto close_below_ledge = a.lt(a.close(), v);
  auto break_but_close_above = a.gt(a.close(), v);
  if (a.truth(break_but_close_above)) break_but_close_above = a.lt(a.low(), v);
  auto low_above_current_ledge = a.gt(a.low(), v);
  if (a.truth(low_above_current_ledge)) {
    // v * (1 + (close_avg_percent * 0.01) * low_above_ledge_threshold)
    auto factor = a.factor();
    auto bound = a.mul(v, factor);
    low_above_current_ledge = a.ge(bound, a.low());
  }
  const bool opens =
      a.truth(close_below_ledge) || a.truth(break_but_close_above) || a.truth(low_above_current_ledge);
  if constexpr (A::kCountWhenOpens) {
    if (opens) a.count_at_or_above(v, count);
  }
  return opens;
}

// What the lines of one update_rebound call share on C values: the line list (an exact list),
// `self.close` and `self.low` (native series), each read once while nothing else runs, with the
// current close and low, the previous close and the margin factor as exact numbers.
struct RecentBars {
  Ref ledges, close, low;
  series_read::Column c, l;
  double previous = 0, now = 0, now_low = 0, factor = 0;

  // From the indicator: the list, and the two series plain.
  bool load(PyObject* self, PyObject* close_avg_percent, PyObject* low_above_ledge_threshold) {
    return tk::read_plain(self, names().ledges, &ledges) && PyList_CheckExact(ledges.get()) &&
           tk::read_plain(self, names().close, &close) && tk::read_plain(self, names().low, &low) &&
           open(close_avg_percent, low_above_ledge_threshold);
  }

  // `close` and `low` set: their columns, the bars' values and the factor.
  bool open(PyObject* close_avg_percent, PyObject* low_above_ledge_threshold) {
    range_ = -1;
    auto at = [](const series_read::Column& col, Py_ssize_t k, double* out) {
      PyObject* p = col.at(k);
      return p && tk::detail::as_exact_double(p, out);
    };
    double pct, thr;
    if (!c.open(close.get()) || !l.open(low.get()) || !at(c, -1, &previous) || !at(c, 0, &now) ||
        !at(l, 0, &now_low) || !tk::detail::as_exact_double(close_avg_percent, &pct) ||
        !tk::detail::as_exact_double(low_above_ledge_threshold, &thr)) {
      return false;
    }
    factor = 1 + (pct * 0.01) * thr;  // as the floats compute it
    return true;
  }

  // Whether the closes 1 to `range` bars back can be counted on C values (checked once for the
  // lines of the call while the range stays the same).
  bool ready(Py_ssize_t range) {
    if (range <= 0) return true;
    if (range != range_) check_closes(range);
    return closes_ok_;
  }

  // How many of the closes 1 to `range` bars back are at or above `v` (ready(range)), read in
  // place: nothing has run since they were checked. Further back than the list holds every close
  // is the series' fill, so those bars count all together (a range beyond the bars there are
  // costs no more than those bars).
  Py_ssize_t count_at_or_above(Py_ssize_t range, double v) const {
    if (range <= 0) return 0;
    Py_ssize_t n = 0;
    for (Py_ssize_t y = 1; y <= listed_; ++y) {
      double close = 0;
      tk::detail::as_exact_double(c.at(-y), &close);  // an exact number (check_closes)
      n += close >= v;                                // a NaN is at or above nothing, nor below
    }
    const Py_ssize_t before = range - listed_;
    if (before > 0 && fill_ >= v) n = before > PY_SSIZE_T_MAX - n ? PY_SSIZE_T_MAX : n + before;
    return n;  // saturated: any count past the int range converts with the same error
  }

 private:
  void check_closes(Py_ssize_t range) {
    range_ = range;
    // y bars back is in the list for y <= pos (Column::at), and then below its end when the
    // previous bar is.
    const Py_ssize_t listed = range < c.pos ? range : c.pos;
    listed_ = listed > 0 ? listed : 0;
    closes_ok_ = listed <= 0 || c.at(-1);
    double close;
    for (Py_ssize_t y = 1; y <= listed && closes_ok_; ++y) closes_ok_ = tk::detail::as_exact_double(c.at(-y), &close);
    if (closes_ok_ && range > listed) closes_ok_ = tk::detail::as_exact_double(c.fill, &fill_);
  }

  Py_ssize_t range_ = -1;
  bool closes_ok_ = false;
  double fill_ = 0;
  Py_ssize_t listed_ = 0;  // the bars back the list holds, counted one by one
};

// The accessor on C values: RecentBars, ready for `range`.
class RecentValues {
 public:
  using Num = double;
  using Cond = bool;
  static constexpr bool kCountWhenOpens = true;

  RecentValues(const RecentBars& bars, Py_ssize_t range) : b_(bars), range_(range) {}

  void count_at_or_above(double v, Py_ssize_t* count) const { *count = b_.count_at_or_above(range_, v); }
  double previous_close() const { return b_.previous; }
  double close() const { return b_.now; }
  double low() const { return b_.now_low; }
  double factor() const { return b_.factor; }
  static double mul(double x, double y) { return x * y; }
  static bool lt(double x, double y) { return x < y; }
  static bool gt(double x, double y) { return x > y; }
  static bool ge(double x, double y) { return x >= y; }
  static bool test_lt(double x, double y) { return x < y; }
  static bool truth(bool c) { return c; }

 private:
  const RecentBars& b_;
  const Py_ssize_t range_;
};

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

// The statements' accessor: the series read through attribute lookup at each use.
class ReboundStatements {
 public:
  using Num = Ref;
  using Cond = Ref;
  static constexpr bool kCountWhenOpens = false;

  ReboundStatements(PyObject* self, const SearchRange& range, PyObject* close_avg_percent,
                    PyObject* low_above_ledge_threshold)
      : self_(self), range_(range), cap_(close_avg_percent), threshold_(low_above_ledge_threshold) {}

  // for y in range(search_range, 0, -1): if self.close[-y] >= v: count += 1
  void count_at_or_above(const Ref& v, Py_ssize_t* count) const {
    if (range_.beyond) {
      // y from the start down to PY_SSIZE_T_MAX + 1, as ints.
      Ref last = tk::integer(PY_SSIZE_T_MAX);
      for (Ref y = range_.beyond; tk::test(y.get(), Py_GT, last.get()); y = tk::sub(y.get(), const_int(1))) {
        Ref key = tk::neg(y.get());
        Ref c = series_read::item(attr(self_, names().close).get(), key.get());
        if (tk::test(c.get(), Py_GE, v.get()) && *count < PY_SSIZE_T_MAX) ++*count;
      }
    }
    for (Py_ssize_t y = range_.start; y > 0; --y) {
      Ref c = series_read::item(attr(self_, names().close).get(), -y);
      if (tk::test(c.get(), Py_GE, v.get())) ++*count;
    }
  }
  Ref previous_close() const { return series_read::item(attr(self_, names().close).get(), Py_ssize_t{-1}); }
  Ref close() const { return attr(self_, names().close); }
  Ref low() const { return attr(self_, names().low); }
  Ref factor() const { return margin_factor(cap_, threshold_); }
  static Ref mul(const Ref& x, const Ref& y) { return tk::mul(x.get(), y.get()); }
  static Ref lt(const Ref& x, const Ref& y) { return series_read::compare(x.get(), Py_LT, y.get()); }
  static Ref gt(const Ref& x, const Ref& y) { return series_read::compare(x.get(), Py_GT, y.get()); }
  static Ref ge(const Ref& x, const Ref& y) { return series_read::compare(x.get(), Py_GE, y.get()); }
  static bool test_lt(const Ref& x, const Ref& y) { return tk::test(x.get(), Py_LT, y.get()); }
  static bool truth(const Ref& c) { return tk::truth(c.get()); }

 private:
  PyObject* self_;
  const SearchRange& range_;
  PyObject *cap_, *threshold_;
};

// A record of the package's exact type `t`, every field zero as its allocation leaves it (the
// caller sets each at once): what the type's constructor makes of values it stores as they are.
// The types are the package's own, whose slots nobody can change, so making one runs nothing
// but the collector, which allocating any object may set off.
template <class Layout>
Layout* own_record(PyTypeObject* t, Ref* made) {
  *made = Ref::steal(t->tp_alloc(t, 0));
  return reinterpret_cast<Layout*>(made->get());
}

// The package's Rebound of these fields (`recover_at_bar_index` -1 for None).
Ref own_rebound(double price, int32_t at, int32_t recover, int32_t crosses, int32_t count, int32_t pivots,
                bool recovered) {
  Ref made;
  auto* r = own_record<lumaret_records::ReboundObject>(own_objects::table().rebound, &made);
  r->break_ledge_at_price = price;
  r->break_ledge_at_bar_index = at;
  r->recover_at_bar_index = recover;
  r->break_ledge_extend_bar_cross = crosses;
  r->bar_count_close_above_ledge = count;
  r->vip_by_point_count = pivots;
  r->recovered = recovered;
  return made;
}

// rebounds.append(Rebound(...)) for the package's Rebound, made in place with the fields its
// constructor stores for these values (recover_at_bar_index=None stores -1, recovered starts
// false), where each fits its int32 field: the constructor converts such values as they are and
// runs nothing. False, with nothing done, where one does not fit (the constructor raises then).
bool append_own_rebound(PyObject* rebounds, double price, Py_ssize_t at, Py_ssize_t crosses, Py_ssize_t count,
                        Py_ssize_t pivots) {
  for (Py_ssize_t v : {at, crosses, count, pivots}) {
    if (v < INT32_MIN || v > INT32_MAX) return false;
  }
  auto i32 = [](Py_ssize_t v) { return static_cast<int32_t>(v); };
  list_append(rebounds, own_rebound(price, i32(at), -1, i32(crosses), i32(count), i32(pivots), false).get());
  return true;
}

// rebounds.append(Rebound(break_ledge_at_price=v, break_ledge_at_bar_index=self.bar_index,
// recover_at_bar_index=None, break_ledge_extend_bar_cross=crosses_post,
// bar_count_close_above_ledge=count, vip_by_point_count=pivots)), `rebounds` already read: in
// place where the class is the package's, the price an exact float and the ints exact. True
// where that ran nothing: made in place into an exact list, self.bar_index plain.
bool open_rebound(PyObject* self, PyObject* rebounds, PyObject* v, PyObject* crosses_post, Py_ssize_t count,
                  Py_ssize_t pivots) {
  Ref rebound_class = global(names().Rebound);
  Ref bar;
  const bool plain_bar = tk::read_plain(self, names().bar_index, &bar);
  if (!plain_bar) bar = attr(self, names().bar_index);
  const own_objects::Table& own = own_objects::table();
  Py_ssize_t at, crosses;
  if (own.rebound && rebound_class.get() == reinterpret_cast<PyObject*>(own.rebound) && PyFloat_CheckExact(v) &&
      tk::exact_ssize(bar.get(), &at) && tk::exact_ssize(crosses_post, &crosses) &&
      append_own_rebound(rebounds, PyFloat_AS_DOUBLE(v), at, crosses, count, pivots)) {
    return plain_bar && PyList_CheckExact(rebounds);
  }
  Ref count_obj = Ref::steal(PyLong_FromSsize_t(count));
  Ref pivot_count = Ref::steal(PyLong_FromSsize_t(pivots));
  Ref record = tk::call(rebound_class.get(), {v, bar.get(), Py_None, crosses_post, count_obj.get(), pivot_count.get()},
                        names().kw_rebound);
  list_append(rebounds, record.get());
  return false;
}

// The prices of the lines update_rebound went through, kept across calls by list position: a
// line's dictionary (its address and dict_mark, state.hpp) and the exact number its
// `ledge_value` held. The interpreter gives a dictionary a new version at each change and no two
// dictionaries the same, so while a line's dictionary is that one with that version, the field
// is that number, whoever called and whatever ran in between; the position is only where to look
// first. One set for the process (the module is one).
class LinePrices {
 public:
  // A call's reads: the lines' type found plain for the price at most once while nothing ran.
  explicit LinePrices() : kept_(memory()) {}
  void forget_type() { checked_ = nullptr; }

  // line.ledge_value as an exact number, where it is a plain field of the line's dictionary:
  // from what was kept while the dictionary is unchanged, else from the dictionary (and kept).
  bool read(PyObject* line, Py_ssize_t x, double* value) {
    PyTypeObject* t = Py_TYPE(line);
    if (t != checked_) {
      if (t->tp_dictoffset == 0 || !tk::plain_field(line, names().ledge_value)) return false;
      checked_ = t;
    }
    const Ref dict = tk::instance_dict(line);
    PyObject* d = dict.get();
    if (!d || !PyDict_CheckExact(d)) return false;
    const uint64_t mark = dict_mark(d);
    const auto k = static_cast<size_t>(x);
    if (mark && k < kept_.size() && kept_[k].dict == d && kept_[k].mark == mark) {
      *value = kept_[k].value;
      return true;
    }
    PyObject* v = tk::str_keys_only(d) ? PyDict_GetItemWithError(d, names().ledge_value) : nullptr;
    if (!v) {
      PyErr_Clear();
      return false;
    }
    if (!tk::detail::as_exact_double(v, value)) return false;
    if (k >= kept_.size()) kept_.resize(k + 1);
    kept_[k] = Entry{d, dict_mark(d), *value};
    return true;
  }

 private:
  struct Entry {
    PyObject* dict;  // compared only, never used
    uint64_t mark;
    double value;
  };
  static std::vector<Entry>& memory() {
    static auto* kept = new std::vector<Entry>;
    return *kept;
  }
  std::vector<Entry>& kept_;
  PyTypeObject* checked_ = nullptr;
};

Ref op_update_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* trap = a[1];
  PyObject* search_range = a[2];
  PyObject* low_above_ledge_threshold = a[3];
  PyObject* close_avg_percent = a[4];

  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  // range(search_range, 0, -1) is made for every line; of an exact int alike, with nothing run.
  std::optional<SearchRange> exact_range;
  if (PyLong_CheckExact(search_range)) exact_range.emplace(search_range);
  RecentBars bars;
  bool loaded = false;
  // line.<name>, read plain where that runs nothing; else through attribute lookup, which may
  // run code (`loaded` no longer holds).
  auto field = [&](PyObject* line, PyObject* name) {
    Ref v;
    if (tk::read_plain(line, name, &v)) return v;
    loaded = false;
    return attr(line, name);
  };
  LinePrices prices;
  for (Py_ssize_t x = 0; x < n; ++x) {
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, names().ledges).get(), x);
    if (!loaded) prices.forget_type();  // code may have run: the type is looked at again
    // The price as a number where the read runs nothing; its object is read again where it is
    // needed, and is the same while nothing ran (an exact search range runs nothing).
    Ref v;
    double value = 0;  // read only where `exact`
    bool exact = exact_range && prices.read(line.get(), x, &value);
    if (!exact) {
      v = field(line.get(), names().ledge_value);
      exact = tk::detail::as_exact_double(v.get(), &value);
    }

    // Closes of the `search_range` bars before this one at or above the line.
    std::optional<SearchRange> line_range;
    if (!exact_range) {
      line_range.emplace(search_range);
      loaded = false;  // its __index__ ran
    }
    const SearchRange& range = exact_range ? *exact_range : *line_range;
    Py_ssize_t count = 0;
    if (!loaded) loaded = bars.load(self, close_avg_percent, low_above_ledge_threshold);
    if (loaded && exact && bars.ready(range.start)) {
      RecentValues values(bars, range.start);
      if (!rebound_opens(values, value, &count)) continue;
    } else {
      if (!v) v = field(line.get(), names().ledge_value);
      ReboundStatements statements(self, range, close_avg_percent, low_above_ledge_threshold);
      const bool opens = rebound_opens(statements, v, &count);
      loaded = false;  // the statements may have run the host's code, whether the line opens or not
      if (!opens) continue;
    }
    // Opening the rebound may run the host's code, unless every read is plain and the record made
    // in place.
    if (!v) v = field(line.get(), names().ledge_value);
    Ref rebounds = field(self, names().rebounds);
    Ref crosses_post = field(line.get(), names().bar_crosses_post_extend);
    Ref pivot_list = field(line.get(), names().by_point_values);
    const bool plain = loaded && PyList_CheckExact(pivot_list.get());
    const Py_ssize_t pivots = tk::len(pivot_list.get());
    const bool ran_nothing = open_rebound(self, rebounds.get(), v.get(), crosses_post.get(), count, pivots);
    loaded = plain && ran_nothing;
  }
  ExpiryStatements expiry(self, trap);
  expire_front<AskLength::AfterEachPop>(expiry);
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
