// The recovery checks on C values: the bars of one call (RecoveryBars) and the accessor on an
// exact record's fields (CheckValues). Uses recovery_rules.cpp and recovery_records.cpp.

namespace {

// The bars of one call on C values: `self.close[0]`, `self.low[0]`, `self.low[-1]` and the three
// margin factors, 1 + (close_avg_percent * 0.01) * t as the floats compute it.
struct RecoveryBars {
  double close0 = 0, low0 = 0, low1 = 0;
  double factors[3] = {0, 0, 0};  // by Margin

  // From the series' columns and the exact numbers of the percentage and the multipliers.
  bool load(const series_read::Column& c, const series_read::Column& l, PyObject* cap, PyObject* const margins[3]) {
    auto value = [](const series_read::Column& col, Py_ssize_t k, double* out) {
      PyObject* v = col.at(k);
      return v && tk::detail::as_exact_double(v, out);
    };
    double pct;
    if (!value(c, 0, &close0) || !value(l, 0, &low0) || !value(l, -1, &low1) ||
        !tk::detail::as_exact_double(cap, &pct)) {
      return false;
    }
    for (int m = 0; m < 3; ++m) {
      double t;
      if (!tk::detail::as_exact_double(margins[m], &t)) return false;
      factors[m] = 1 + (pct * 0.01) * t;
    }
    return true;
  }
};

// The accessor on C values: an exact record's fields in place, the bars as RecoveryBars holds
// them, the price key worked out where asking for it runs nothing. Two uses:
//
// - the first tests of a rebound (first_tests alone) for the statements' accessor, which takes
//   the rebounds they settle (already judged, or the close not above the line's margin, which
//   stores -1 in place) and runs the statements for the rest: nothing else is written then;
// - a whole call in a sealed run (check_rebounds), where only the package's code runs and the
//   per-bar result is kept only when it holds a success: the failures and the successes that
//   get_success_by_vvip would not choose are not made. `full()` loads what that needs.
//
// The statements' accessor also has the rebounds its first tests send on judged here, where
// `full()` holds and nothing the judgment reads can run code (judge_free): then every result
// record is made as the statements make it, into their lists (keep_all).
class CheckValues {
 public:
  using Rec = lumaret_records::ReboundObject*;
  using Num = double;
  using Cond = bool;
  enum Asked : signed char { No, Yes, Unknown };  // Unknown: worked out when needed

  CheckValues(PyObject* self, PyObject* rebounds) : self_(self), rebounds_(rebounds) {}

  // The first tests' part: the bars and margins, and the price key's parts.
  bool load(const series_read::Column& c, const series_read::Column& l, PyObject* cap, PyObject* const margins[3]) {
    ok_ = bars_.load(c, l, cap, margins);
    key_ok_ = ok_ && key_parts_free(self_, &tick_, &latest_);
    return ok_;
  }
  // The same in a sealed run, with the price key's parts as the run holds them (SealedCheck).
  bool load(const series_read::Column& c, const series_read::Column& l, PyObject* cap, PyObject* const margins[3],
            double tick, const Ref& latest) {
    ok_ = bars_.load(c, l, cap, margins);
    tick_ = tick;
    latest_ = latest;
    key_ok_ = ok_ && tick != 0;
    return ok_;
  }
  bool key_free(double price) const { return key_ok_ && std::isfinite(price / tick_); }

  // The validations' operands as C values: trap_recover_window_threshold, signal_window,
  // bar_count_close_above_ledge_threshold, vvip_ledge_min_by_point_count and the setting
  // ledge_extend_bar_cross_threshold (`limit`), each an exact number.
  struct Operands {
    double trap = 0, window = 0, count_threshold = 0, vvip_min = 0, limit = 0;
    bool load(PyObject* t, PyObject* w, PyObject* c, PyObject* v, PyObject* l) {
      return tk::detail::as_exact_double(t, &trap) && tk::detail::as_exact_double(w, &window) &&
             tk::detail::as_exact_double(c, &count_threshold) && tk::detail::as_exact_double(v, &vvip_min) &&
             tk::detail::as_exact_double(l, &limit);
    }
  };

  // The rest of a whole call: the bar index, the low series for the recovery bar's low, the
  // validations' operands.
  bool full(Py_ssize_t bar, PyObject* low_series, const Operands& operands) {
    bar_ = bar;
    low_series_ = low_series;
    ops_ = operands;
    return ok_ && key_ok_ && bar >= 0 && bar <= INT32_MAX;
  }

  // The successes and failures made into these lists, as the statements append them.
  void keep_all(PyObject* successes, PyObject* failures) {
    successes_ = successes;
    failures_ = failures;
  }

  // Whether judge() of `r` after its first tests reads only what runs nothing (full() held): the
  // recovery bar's low in place as an exact number, the last committed signal of its price (read
  // when it has one, as the judgment reads it) an exact number that subtracts exactly, the result
  // records the package's.
  bool judge_free(Rec r, bool committed) const {
    const own_objects::Table& own = own_objects::table();
    if (!own_record_global(names().ReboundSuccess, own.rebound_success) ||
        !own_record_global(names().ReboundFailure, own.rebound_failure)) {
      return false;
    }
    const Py_ssize_t recover = r->recover_at_bar_index == -1 ? bar_ : r->recover_at_bar_index;
    series_read::Column l;
    PyObject* low = nullptr;
    double d;
    if (recover > bar_ || !l.open(low_series_) || !(low = l.at(recover - bar_)) ||
        !tk::detail::as_exact_double(low, &d)) {
      return false;
    }
    if (!committed) return true;
    Ref key = price_key(r->break_ledge_at_price, tick_);
    PyObject* last = PyDict_GetItemWithError(latest_.get(), key.get());  // plain keys: runs nothing
    if (!last) {
      if (PyErr_Occurred()) tk::throw_error();
      return true;
    }
    return tk::detail::as_exact_double(last, &d) && (!PyLong_CheckExact(last) || (d < 0x1p52 && d > -0x1p52));
  }

  Rec next() {
    if (at_ >= PyList_GET_SIZE(rebounds_)) return nullptr;
    Rec r = lumaret_records::exact_rebound(PyList_GET_ITEM(rebounds_, at_++));
    if (!r) host_changed();
    return r;
  }
  static Pretest pretest(Rec, FirstTests<CheckValues>*) { return Pretest::Untested; }
  void done_with(Rec) {}

  double price(Rec r) const { return r->break_ledge_at_price; }
  Asked ask_committed(double price) {
    if (key_free(price)) return Unknown;
    Ref p = tk::real(price);
    return has_committed(self_, p.get()) ? Yes : No;
  }
  bool answer(Asked asked, double price) const {
    if (asked != Unknown) return asked == Yes;
    Ref key = price_key(price, tick_);
    const int in = PyDict_Contains(latest_.get(), key.get());  // plain keys: runs nothing
    if (in < 0) tk::throw_error();
    return in == 1;
  }
  double close0() const { return bars_.close0; }
  double low(Py_ssize_t k) const { return k == 0 ? bars_.low0 : bars_.low1; }
  double factor(Margin m) const { return bars_.factors[static_cast<int>(m)]; }
  static double mul(double x, double y) { return x * y; }
  static double sub(double x, double y) { return x - y; }
  static double plus_one(double x) { return x + 1; }
  static bool gt(double x, double y) { return x > y; }
  static bool ge(double x, double y) { return x >= y; }
  static bool le(double x, double y) { return x <= y; }
  static bool eq(double x, double y) { return x == y; }
  static bool test_lt(double x, double y) { return x < y; }
  static bool truth(bool c) { return c; }
  static bool yes() { return true; }

  static bool recovered(Rec r) { return r->recovered != 0; }
  static void reset_recovery(Rec r) { r->recover_at_bar_index = -1; }
  static double recover_at(Rec r) { return r->recover_at_bar_index; }
  static double broke_at(Rec r) { return r->break_ledge_at_bar_index; }
  static double count_above(Rec r) { return r->bar_count_close_above_ledge; }
  static double crossings(Rec r) { return r->break_ledge_extend_bar_cross; }
  static double vip_count(Rec r) { return r->vip_by_point_count; }
  static bool is_unset(double recover) { return recover == -1; }
  void set_recovery_bar(Rec r) const { r->recover_at_bar_index = static_cast<int32_t>(bar_); }
  static void set_recovered(Rec r) { r->recovered = 1; }
  double bar() const { return static_cast<double>(bar_); }
  double low_back(double offset) const {
    // The recovery bar's low, through the series as the statements read it (mostly in place).
    Ref v = series_read::item(low_series_, static_cast<Py_ssize_t>(-offset));
    double d;
    if (!tk::detail::as_exact_double(v.get(), &d)) host_changed();
    return d;
  }
  double trap() const { return ops_.trap; }
  double signal_window() const { return ops_.window; }
  double count_threshold() const { return ops_.count_threshold; }
  double vvip_min() const { return ops_.vvip_min; }
  double crossings_limit() const { return ops_.limit; }
  // latest_rebounds.get(key, 0): the run's values are ints below 2**52 or floats (sealed_numbers).
  double last_signal(double price, Committed) const {
    Ref key = price_key(price, tick_);
    PyObject* v = PyDict_GetItemWithError(latest_.get(), key.get());
    if (!v && PyErr_Occurred()) tk::throw_error();
    double d = 0;
    if (v && !tk::detail::as_exact_double(v, &d)) host_changed();
    return d;
  }

  // get_success_by_vvip's choice as the records come: the first success, or the first vvip one;
  // only the ones it may choose are made.
  template <class Vvip>
  void success(Rec r, Vvip is_vvip) {
    if (successes_) {
      Ref success_class = global(names().ReboundSuccess);
      Ref made = make_success(success_class.get(), reinterpret_cast<PyObject*>(r), tk::boolean(is_vvip()).get());
      list_append(successes_, made.get());
      return;
    }
    if (vvip_) return;
    const bool vvip = is_vvip();
    if (first_ && !vvip) return;
    Ref success_class = global(names().ReboundSuccess);
    Ref made = make_success(success_class.get(), reinterpret_cast<PyObject*>(r), vvip ? Py_True : Py_False);
    if (!first_) first_ = made;
    if (vvip) vvip_ = std::move(made);
  }
  void failure(Rec r, const Validations<bool>& check) {
    if (!failures_) return;
    Ref failure_class = global(names().ReboundFailure);
    list_append(failures_, make_failure(failure_class.get(), reinterpret_cast<PyObject*>(r), check).get());
  }

  // ReboundResultV2(success=...) for a bar with a success; null for any other (its result holds
  // no signal, and the run keeps none).
  Ref result() const {
    if (!first_) return Ref();
    return make_result_with_success(vvip_ ? vvip_.get() : first_.get());
  }

  static Ref make_result_with_success(PyObject* success) {
    return make_result(global(names().ReboundResultV2).get(), nullptr, success);
  }

 private:
  PyObject* self_;
  PyObject* rebounds_;
  Py_ssize_t at_ = 0;
  RecoveryBars bars_;
  bool ok_ = false, key_ok_ = false;
  double tick_ = 0;
  Ref latest_;
  Py_ssize_t bar_ = 0;
  PyObject* low_series_ = nullptr;
  Operands ops_;
  Ref first_, vvip_;
  PyObject *successes_ = nullptr, *failures_ = nullptr;
};

}  // namespace
