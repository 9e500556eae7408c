// The recovery checks: check_rebound, check_rebound_v3 and get_success_by_vvip, their rules
// written once over an accessor (the statements; C values, for the exact rebounds of the
// statements' call where nothing they read can run code, and for a sealed run's whole call).
// Uses state.hpp.

namespace {

// ---- recovery checks -------------------------------------------------------------------------
// How the bar of the last committed signal is read from `latest_rebounds`.
enum class Committed { Indexed, GetOrZero };  // `latest[key]`, `latest.get(key, 0)`

[[noreturn]] void host_changed();                           // sealed.cpp
bool own_record_global(PyObject* name, PyTypeObject* own);  // sealed_check.cpp

// The three price margins of check_rebound_v3, by their multipliers.
enum class Margin { Ledge, Low, RecoverLow };

// The rules of the recovery checks, written once as templates over an accessor `A` that says how
// each value is read, compared and written: CheckStatements (attribute lookup at each use, the
// interpreter's comparisons and arithmetic) and CheckValues (an exact record's fields and the
// series as C doubles, where nothing but the package's code can run). An accessor has the types
// Rec (a rebound), Num (a value), Cond (a comparison's result, its truth taken by `truth`) and
// Asked (whether the line price has a committed signal, asked at step 2.2 or, where asking runs
// nothing, when it is needed).

// The four validations of a judged rebound `cur`, computed in this order.
template <class Cond>
struct Validations {
  Cond recover_window, signal_window, search_range, extend_bar_cross;
};

template <class A>
Validations<typename A::Cond> validate(A& a, typename A::Rec cur, const typename A::Num& ledge_value,
                                       bool has_rebound, Committed committed) {
  Validations<typename A::Cond> v;
  {
    // cur.recover_at_bar_index - cur.break_ledge_at_bar_index + 1 <= trap
    auto recover = a.recover_at(cur);
    auto broke = a.broke_at(cur);
    auto span = a.sub(recover, broke);
    auto bars = a.plus_one(span);
    v.recover_window = a.le(bars, a.trap());
  }
  if (has_rebound) {
    auto bar = a.bar();
    auto last = a.last_signal(ledge_value, committed);
    auto since = a.sub(bar, last);
    v.signal_window = a.gt(since, a.signal_window());
  } else {
    v.signal_window = a.yes();
  }
  v.search_range = a.ge(a.count_above(cur), a.count_threshold());
  auto crossings = a.crossings(cur);
  auto limit = a.crossings_limit();
  v.extend_bar_cross = a.le(crossings, limit);
  return v;
}

// pass_all_validation: the four joined by short-circuit and.
template <class A>
bool all_pass(A& a, const Validations<typename A::Cond>& v) {
  return a.truth(v.recover_window) && a.truth(v.signal_window) && a.truth(v.search_range) &&
         a.truth(v.extend_bar_cross);
}

// What the first tests of check_rebound_v3 leave for the judgment of a rebound.
template <class A>
struct FirstTests {
  typename A::Num ledge_value;
  typename A::Asked asked;
  typename A::Cond above_low;
};

// Steps 2.1 to 2.6 of check_rebound_v3 for `cur`: true where the rebound goes on to be judged.
template <class A>
bool first_tests(A& a, typename A::Rec cur, FirstTests<A>* t) {
  t->ledge_value = a.price(cur);
  t->asked = a.ask_committed(t->ledge_value);
  typename A::Cond above_ledge;
  {
    auto close = a.close0();
    auto price = a.price(cur);
    auto factor = a.factor(Margin::Ledge);
    auto bound = a.mul(price, factor);
    above_ledge = a.gt(close, bound);
  }
  {
    auto close = a.close0();
    // `self.low[-1] if self.low[-1] < self.low[0] else self.low[0]`: the chosen element is read again.
    auto previous = a.low(-1);
    auto low = a.low(0);
    const Py_ssize_t chosen = a.test_lt(previous, low) ? -1 : 0;
    auto lower = a.low(chosen);
    auto factor = a.factor(Margin::Low);
    auto bound = a.mul(lower, factor);
    t->above_low = a.gt(close, bound);
  }
  if (a.truth(a.recovered(cur))) return false;
  if (!a.truth(above_ledge)) {
    a.reset_recovery(cur);
    return false;
  }
  return true;
}

// Steps 2.7 to 2.15 of check_rebound_v3 for `cur`: the recovery bar, the signal, its judgment.
template <class A>
void judge(A& a, typename A::Rec cur, const FirstTests<A>& t) {
  if (a.is_unset(a.recover_at(cur))) a.set_recovery_bar(cur);
  typename A::Num offset;
  {
    auto bar = a.bar();
    auto recover = a.recover_at(cur);
    offset = a.sub(bar, recover);
  }
  typename A::Cond above_recovery_bar;
  {
    auto close = a.close0();
    auto low = a.low_back(offset);  // self.low[-offset]
    auto factor = a.factor(Margin::RecoverLow);
    auto bound = a.mul(low, factor);
    above_recovery_bar = a.gt(close, bound);
  }
  typename A::Cond on, after;
  {
    auto bar = a.bar();
    auto recover = a.recover_at(cur);
    on = a.eq(bar, recover);
  }
  {
    auto bar = a.bar();
    auto recover = a.recover_at(cur);
    after = a.gt(bar, recover);
  }
  const typename A::Cond signal_on = a.truth(on) ? t.above_low : on;
  const typename A::Cond signal_after = a.truth(after) ? above_recovery_bar : after;
  if (!a.truth(signal_on) && !a.truth(signal_after)) return;

  // A signal: judged once, whatever the validations say.
  a.set_recovered(cur);
  const bool has_rebound = a.answer(t.asked, t.ledge_value);
  const auto check = validate(a, cur, t.ledge_value, has_rebound, Committed::GetOrZero);
  if (all_pass(a, check)) {
    a.success(cur, [&] { return a.ge(a.vip_count(cur), a.vvip_min()); });
  } else {
    a.failure(cur, check);
  }
}

// What an accessor's own first tests made of a rebound (`pretest`): nothing (the template runs
// them), the rebound settled by them, the rebound to be judged with what they leave, or the
// rebound judged as well (by the accessor's own means: done_with follows, as after a judgment).
enum class Pretest { Untested, Settled, Judge, Judged };

// check_rebound_v3 over `a`: every rebound of the list, front to back, then the result.
template <class A>
Ref check_rebounds(A& a) {
  while (typename A::Rec cur = a.next()) {
    FirstTests<A> t;
    const Pretest pretest = a.pretest(cur, &t);
    if (pretest == Pretest::Settled) continue;
    if (pretest == Pretest::Judge || (pretest == Pretest::Untested && first_tests(a, cur, &t))) judge(a, cur, t);
    a.done_with(cur);
  }
  return a.result();
}

// `self.round_to_mintick(price) in self.latest_rebounds`
bool has_committed(PyObject* self, PyObject* price) {
  Ref key = tk::call_method(self, names().round_to_mintick, {price});
  Ref latest = attr(self, names().latest_rebounds);
  return tk::contains(latest.get(), key.get());
}

// What the recovery checks read of the indicator for the price key of a rebound when that read
// can neither raise nor run code: the rounding is the one the host declared (round(p / mintick) *
// mintick), mintick a plain non-zero float (`tick`), latest_rebounds a plain exact dict (`latest`).
bool key_parts_free(PyObject* self, double* tick, Ref* latest) {
  PyObject* f = _PyType_Lookup(Py_TYPE(self), names().round_to_mintick);
  if (!f || f != host_interface::table().round_to_mintick) return false;
  tk::InstanceDict fields;
  if (!fields.open(self) || fields.get(names().round_to_mintick)) return false;
  Ref mintick;
  if (!tk::read_plain(self, names().mintick, &mintick) || !PyFloat_CheckExact(mintick.get())) return false;
  *tick = PyFloat_AS_DOUBLE(mintick.get());
  if (*tick == 0) return false;
  return tk::read_plain(self, names().latest_rebounds, latest) && PyDict_CheckExact(latest->get());
}

// round(price / tick) * tick as the host's rounding makes it, for a finite quotient: the ties-to-
// even round of the float quotient, an int, times the float tick (the int converts exactly).
Ref price_key(double price, double tick) { return tk::real(std::nearbyint(price / tick) * tick); }

// Whether every value of latest_rebounds is an exact float or an exact int below 2**52 in
// magnitude, for which `bar_index - value` in doubles is the interpreter's result.
bool latest_values_numbers(PyObject* latest) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(latest, &pos, &key, &value)) {
    double d;
    if (!tk::detail::as_exact_double(value, &d) || (PyLong_CheckExact(value) && !(d < 0x1p52 && d > -0x1p52))) {
      return false;
    }
  }
  return true;
}

// cur.copy(): for the package's exact record, a new one of its type with its seven fields, which
// is what its copy() makes (by calling the type itself); else the method, looked up on `cur`.
Ref copy_of(PyObject* cur) {
  if (const auto* r = lumaret_records::exact_rebound(cur)) {
    return own_rebound(r->break_ledge_at_price, r->break_ledge_at_bar_index, r->recover_at_bar_index,
                       r->break_ledge_extend_bar_cross, r->bar_count_close_above_ledge, r->vip_by_point_count,
                       r->recovered != 0);
  }
  return tk::call_method(cur, names().copy, {});
}

// `cls` is the package's type in `slot` (a result class as the module's global holds it).
bool is_own(PyObject* cls, PyTypeObject* own_objects::Table::*slot) {
  return cls == reinterpret_cast<PyObject*>(own_objects::table().*slot);
}

// ReboundSuccess(has_signal=True, is_vvip_signal=vvip, rebound=cur.copy()), `success_class` the
// global as read before the vvip test; the package's record in place where the class is its type
// and `vvip` a bool (its truth runs nothing).
Ref make_success(PyObject* success_class, PyObject* cur, PyObject* vvip) {
  Ref copy = copy_of(cur);
  if (!is_own(success_class, &own_objects::Table::rebound_success) || (vvip != Py_True && vvip != Py_False)) {
    return tk::call(success_class, {Py_True, vvip, copy.get()}, names().kw_success);
  }
  Ref made;
  auto* s = own_record<lumaret_records::ReboundSuccessObject>(own_objects::table().rebound_success, &made);
  s->has_signal = 1;
  s->is_vvip_signal = vvip == Py_True;
  s->signal_debug_line = Ref::incref(Py_None).release();
  s->rebound = copy.release();
  return made;
}

// ReboundFailure(close_above_low_and_ledge=True, violate_...=not pass_..., rebound=cur.copy()),
// from the truth of each validation; `failure_class` the global as read before those were taken.
// The package's record in place where the class is its type.
Ref make_failure(PyObject* failure_class, PyObject* cur, const Validations<bool>& passed) {
  Ref copy = copy_of(cur);
  if (!is_own(failure_class, &own_objects::Table::rebound_failure)) {
    auto negate = [](bool pass) { return pass ? Py_False : Py_True; };
    return tk::call(failure_class,
                    {Py_True, negate(passed.extend_bar_cross), negate(passed.recover_window),
                     negate(passed.signal_window), negate(passed.search_range), copy.get()},
                    names().kw_failure);
  }
  Ref made;
  auto* f = own_record<lumaret_records::ReboundFailureObject>(own_objects::table().rebound_failure, &made);
  f->close_above_low_and_ledge = 1;
  f->violate_extend_bar_cross = !passed.extend_bar_cross;
  f->violate_recover_window = !passed.recover_window;
  f->violate_signal_window = !passed.signal_window;
  f->violate_search_range_close_above_bar_count = !passed.search_range;
  f->rebound = copy.release();
  return made;
}

// ReboundResultV2(success=...), ReboundResultV2(failure=...) or ReboundResultV2() (nullptr for a
// value not given), `result_class` the global as read then; the package's record in place where
// the class is its type and the value given the package's exact record of its kind (which its
// constructor takes as it is).
Ref make_result(PyObject* result_class, PyObject* failure, PyObject* success) {
  const own_objects::Table& own = own_objects::table();
  PyObject* given = failure ? failure : success;
  if (!is_own(result_class, &own_objects::Table::rebound_result_v2) ||
      (given && Py_TYPE(given) != (failure ? own.rebound_failure : own.rebound_success))) {
    if (failure) return tk::call(result_class, {failure}, names().kw_result_failure);
    if (success) return tk::call(result_class, {success}, names().kw_result_success);
    return tk::call(result_class, {});
  }
  Ref made;
  auto* r = own_record<lumaret_records::ReboundResultV2Object>(own.rebound_result_v2, &made);
  r->failure = Ref::incref(failure ? failure : Py_None).release();
  r->success = Ref::incref(success ? success : Py_None).release();
  return made;
}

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

// The statements' accessor: every value read through attribute lookup at each use, compared and
// worked with by the interpreter. The rebounds whose first tests settle them are taken on C values
// (CheckValues), the bars read once until anything that may run code (`stale`).
class CheckStatements {
 public:
  using Rec = PyObject*;
  using Num = Ref;
  using Cond = Ref;
  using Asked = bool;

  // margins: close_above_ledge_threshold, close_above_low_threshold,
  // close_above_recover_low_threshold (by Margin); cap: close_avg_percent.
  CheckStatements(PyObject* self, PyObject* cap, PyObject* const margins[3], PyObject* trap, PyObject* window,
                  PyObject* count_threshold, PyObject* vvip_min)
      : self_(self),
        cap_(cap),
        margins_{margins ? margins[0] : nullptr, margins ? margins[1] : nullptr, margins ? margins[2] : nullptr},
        trap_(trap),
        window_(window),
        count_threshold_(count_threshold),
        vvip_min_(vvip_min) {}

  // `for cur_window in self.rebounds:` (the list iterator copes with a list changed meanwhile).
  // Over an exact list, the iterator's own steps: the next position while it is below the list's
  // size at that moment, and done for good at the first that is not; stepping runs no code.
  Rec next() {
    if (!started_) {
      started_ = true;
      failures_ = Ref::steal(PyList_New(0));
      successes_ = Ref::steal(PyList_New(0));
      Ref rebounds = attr(self_, names().rebounds);
      if (PyList_CheckExact(rebounds.get())) {
        list_ = std::move(rebounds);
      } else {
        it_ = Ref::steal(PyObject_GetIter(rebounds.get()));
      }
    }
    if (list_) {
      if (at_ >= PyList_GET_SIZE(list_.get())) {
        list_ = Ref();
        return nullptr;
      }
      cur_ = Ref::incref(PyList_GET_ITEM(list_.get(), at_++));
      return cur_.get();
    }
    if (!it_) return nullptr;
    cur_ = Ref::steal_or_null(PyIter_Next(it_.get()));
    if (!cur_) {
      if (PyErr_Occurred()) tk::throw_error();
      return nullptr;
    }
    stale_ = true;  // another iterator's step may run code
    return cur_.get();
  }
  // The first tests on C values where they apply: the rebounds they settle, those judged on C
  // values as well (judge_free), and for the rest what the judgment takes from them (the price
  // key asked now, where asking runs nothing).
  Pretest pretest(Rec cur, FirstTests<CheckStatements>* t) {
    lumaret_records::ReboundObject* r = lumaret_records::exact_rebound(cur);
    if (!r) return Pretest::Untested;
    if (stale_) load_values();
    if (!values_ || !values_->key_free(r->break_ledge_at_price)) return Pretest::Untested;
    FirstTests<CheckValues> c;
    if (!first_tests(*values_, r, &c)) return Pretest::Settled;
    const bool committed = values_->answer(c.asked, c.ledge_value);
    if (full_ && values_->judge_free(r, committed)) {
      c.asked = committed ? CheckValues::Yes : CheckValues::No;
      // Its records are the package's, made by types nobody can change: only a collection their
      // making set off could run anyone's code, and with the collector held off none does, so
      // what was loaded still holds for the next rebound.
      const CollectorOff held;
      judge(*values_, r, c);
      quiet_ = true;
      return Pretest::Judged;
    }
    t->ledge_value = tk::real(c.ledge_value);
    t->asked = committed;
    t->above_low = tk::boolean(c.above_low);
    return Pretest::Judge;
  }
  // The statements (or a collection) may have run the host's code, unless the judgment was on C
  // values with the collector held off.
  void done_with(Rec) {
    stale_ = stale_ || !quiet_;
    quiet_ = false;
  }

  Ref price(Rec cur) const { return attr(cur, names().break_ledge_at_price); }
  bool ask_committed(const Ref& price) const { return has_committed(self_, price.get()); }
  static bool answer(bool asked, const Ref&) { return asked; }
  Ref close0() const { return series_read::item(attr(self_, names().close).get(), Py_ssize_t{0}); }
  Ref low(Py_ssize_t k) const { return series_read::item(attr(self_, names().low).get(), k); }
  Ref factor(Margin m) const { return margin_factor(cap_, margins_[static_cast<int>(m)]); }
  static Ref mul(const Ref& x, const Ref& y) { return tk::mul(x.get(), y.get()); }
  static Ref sub(const Ref& x, const Ref& y) { return tk::sub(x.get(), y.get()); }
  static Ref plus_one(const Ref& x) { return tk::add(x.get(), const_int(1)); }
  static Ref gt(const Ref& x, const Ref& y) { return series_read::compare(x.get(), Py_GT, y.get()); }
  static Ref ge(const Ref& x, const Ref& y) { return tk::compare(x.get(), Py_GE, y.get()); }
  static Ref le(const Ref& x, const Ref& y) { return tk::compare(x.get(), Py_LE, y.get()); }
  static Ref eq(const Ref& x, const Ref& y) { return tk::compare(x.get(), Py_EQ, y.get()); }
  static bool test_lt(const Ref& x, const Ref& y) { return tk::test(x.get(), Py_LT, y.get()); }
  static bool truth(const Ref& c) { return tk::truth(c.get()); }
  static Ref yes() { return tk::boolean(true); }

  static Ref recovered(Rec cur) { return attr(cur, names().recovered); }
  static void reset_recovery(Rec cur) { tk::setattr(cur, names().recover_at_bar_index, const_int(-1)); }
  static Ref recover_at(Rec cur) { return attr(cur, names().recover_at_bar_index); }
  static Ref broke_at(Rec cur) { return attr(cur, names().break_ledge_at_bar_index); }
  static Ref count_above(Rec cur) { return attr(cur, names().bar_count_close_above_ledge); }
  static Ref crossings(Rec cur) { return attr(cur, names().break_ledge_extend_bar_cross); }
  static Ref vip_count(Rec cur) { return attr(cur, names().vip_by_point_count); }
  static bool is_unset(const Ref& recover) { return tk::test(recover.get(), Py_EQ, const_int(-1)); }
  void set_recovery_bar(Rec cur) const {
    tk::setattr(cur, names().recover_at_bar_index, attr(self_, names().bar_index).get());
  }
  static void set_recovered(Rec cur) { tk::setattr(cur, names().recovered, Py_True); }
  Ref bar() const { return attr(self_, names().bar_index); }
  Ref low_back(const Ref& offset) const {
    Ref low_series = attr(self_, names().low);
    Ref back = tk::neg(offset.get());
    return series_read::item(low_series.get(), back.get());
  }
  Ref trap() const { return Ref::incref(trap_); }
  Ref signal_window() const { return Ref::incref(window_); }
  Ref count_threshold() const { return Ref::incref(count_threshold_); }
  Ref vvip_min() const { return Ref::incref(vvip_min_); }
  Ref crossings_limit() const { return setting(self_, names().ledge_extend_bar_cross_threshold); }
  // `latest[key]` or `latest.get(key, 0)`, the key `self.round_to_mintick(price)`
  Ref last_signal(const Ref& price, Committed committed) const {
    Ref latest = attr(self_, names().latest_rebounds);
    Ref key = tk::call_method(self_, names().round_to_mintick, {price.get()});
    return committed == Committed::Indexed ? tk::getitem(latest.get(), key.get())
                                           : tk::call_method(latest.get(), names().get, {key.get(), const_int(0)});
  }

  // successes.append(ReboundSuccess(has_signal=True, is_vvip_signal=..., rebound=cur.copy()))
  template <class Vvip>
  void success(Rec cur, Vvip is_vvip) {
    Ref success_class = global(names().ReboundSuccess);
    Ref vvip = is_vvip();
    list_append(successes_.get(), make_success(success_class.get(), cur, vvip.get()).get());
  }
  // failures.append(ReboundFailure(close_above_low_and_ledge=True, violate_...=not pass_..., rebound=cur.copy()))
  void failure(Rec cur, const Validations<Ref>& check) {
    Ref failure_class = global(names().ReboundFailure);
    // `not pass_...`, the truth of each taken in the record's order
    Validations<bool> passed;
    passed.extend_bar_cross = tk::truth(check.extend_bar_cross.get());
    passed.recover_window = tk::truth(check.recover_window.get());
    passed.signal_window = tk::truth(check.signal_window.get());
    passed.search_range = tk::truth(check.search_range.get());
    list_append(failures_.get(), make_failure(failure_class.get(), cur, passed).get());
  }

  Ref result() const {
    if (PyList_GET_SIZE(successes_.get()) > 0) {
      Ref success = tk::call_method(self_, names().get_success_by_vvip, {successes_.get()});
      return make_result(global(names().ReboundResultV2).get(), nullptr, success.get());
    }
    if (PyList_GET_SIZE(failures_.get()) > 0) {
      Ref last = tk::getitem(failures_.get(), Py_ssize_t{-1});
      return make_result(global(names().ReboundResultV2).get(), last.get(), nullptr);
    }
    return make_result(global(names().ReboundResultV2).get(), nullptr, nullptr);
  }

 private:
  PyObject* self_;
  PyObject* cap_;
  PyObject* const margins_[3];
  PyObject *trap_, *window_, *count_threshold_, *vvip_min_;
  Ref failures_, successes_, it_, list_, cur_;
  Py_ssize_t at_ = 0;  // the list's next position
  bool started_ = false, stale_ = true, full_ = false, quiet_ = false;
  std::optional<CheckValues> values_;
  Ref low_, limit_;  // what values_ reads when full_: self.low, the crossing limit

  // The bars and margins on C values (values_, or none), and whether a judgment can run on them as
  // well (full_: the bar index, the low series and the crossing limit plain, the operands exact).
  void load_values() {
    stale_ = false;
    full_ = false;
    values_.emplace(self_, nullptr);
    Ref close;
    series_read::Column c, l;
    if (!(tk::read_plain(self_, names().close, &close) && c.open(close.get()) &&
          tk::read_plain(self_, names().low, &low_) && l.open(low_.get()) && values_->load(c, l, cap_, margins_))) {
      values_.reset();
      return;
    }
    Ref bar, settings;
    Py_ssize_t b;
    CheckValues::Operands operands;
    full_ = tk::read_plain(self_, names().bar_index, &bar) && PyLong_CheckExact(bar.get()) &&
            tk::exact_ssize(bar.get(), &b) && tk::read_plain(self_, names().settings, &settings) &&
            tk::read_plain(settings.get(), names().ledge_extend_bar_cross_threshold, &limit_) &&
            operands.load(trap_, window_, count_threshold_, vvip_min_, limit_.get()) &&
            values_->full(b, low_.get(), operands);
    if (full_) values_->keep_all(successes_.get(), failures_.get());
  }
};

Ref op_check_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* close_avg_percent = a[1];
  PyObject* close_above_ledge_threshold = a[2];
  PyObject* trap = a[3];
  PyObject* signal_window = a[4];
  PyObject* close_above_low_threshold = a[5];
  PyObject* bar_count_threshold = a[6];

  const Py_ssize_t rebound_size = tk::len(attr(self, names().rebounds).get());
  bool has_signal = false, close_above_low_and_ledge = false, violate_extend_bar_cross = false,
       violate_recover_window = false, violate_signal_window = false, violate_search_range = false;
  Ref rebound = tk::none();

  for (Py_ssize_t x = 0; x < rebound_size; ++x) {
    Ref cur_window = tk::getitem(attr(self, names().rebounds).get(), x);
    PyObject* cur = cur_window.get();
    Ref ledge_value = attr(cur, names().break_ledge_at_price);
    const bool has_rebound = has_committed(self, ledge_value.get());

    Ref close_above_ledge;
    {
      Ref close = attr(self, names().close);
      Ref price = attr(cur, names().break_ledge_at_price);
      Ref factor = margin_factor(close_avg_percent, close_above_ledge_threshold);
      Ref bound = tk::mul(price.get(), factor.get());
      close_above_ledge = series_read::compare(close.get(), Py_GT, bound.get());
    }
    Ref close_above_low;
    {
      Ref close = attr(self, names().close);
      // `self.low[-1] if self.low[-1] < self.low else self.low`: the chosen operand is read again.
      Ref lower;
      {
        Ref previous = series_read::item(attr(self, names().low).get(), Py_ssize_t{-1});
        Ref low = attr(self, names().low);
        const bool previous_lower = series_read::test(previous.get(), Py_LT, low.get());
        lower =
            previous_lower ? series_read::item(attr(self, names().low).get(), Py_ssize_t{-1}) : attr(self, names().low);
      }
      Ref factor = margin_factor(close_avg_percent, close_above_low_threshold);
      Ref bound = tk::mul(lower.get(), factor.get());
      close_above_low = series_read::compare(close.get(), Py_GT, bound.get());
    }

    if (tk::test(attr(cur, names().recover_at_bar_index).get(), Py_NE, const_int(-1))) continue;
    if (!tk::truth(close_above_ledge.get()) || !tk::truth(close_above_low.get())) continue;

    tk::setattr(cur, names().recover_at_bar_index, attr(self, names().bar_index).get());

    CheckStatements statements(self, close_avg_percent, nullptr, trap, signal_window, bar_count_threshold, nullptr);
    const auto check = validate(statements, cur, ledge_value, has_rebound, Committed::Indexed);
    if (all_pass(statements, check)) {
      has_signal = true;
      close_above_low_and_ledge = true;
      violate_extend_bar_cross = violate_recover_window = violate_signal_window = violate_search_range = false;
      rebound = copy_of(cur);
      Ref bar = attr(self, names().bar_index);
      Ref latest = attr(self, names().latest_rebounds);
      Ref key = tk::call_method(self, names().round_to_mintick, {ledge_value.get()});
      tk::setitem(latest.get(), key.get(), bar.get());
      break;
    }
    close_above_low_and_ledge = true;
    violate_extend_bar_cross = !tk::truth(check.extend_bar_cross.get());
    violate_recover_window = !tk::truth(check.recover_window.get());
    violate_signal_window = !tk::truth(check.signal_window.get());
    violate_search_range = !tk::truth(check.search_range.get());
  }

  Ref result_class = global(names().ReboundResult);
  auto b = [](bool v) { return v ? Py_True : Py_False; };
  return tk::call(result_class.get(), {b(has_signal), b(close_above_low_and_ledge), b(violate_extend_bar_cross),
                                       b(violate_recover_window), b(violate_signal_window), b(violate_search_range),
                                       rebound.get()});
}

// check_rebound_v3 through the statements (the rebounds their first tests settle on C values).
Ref op_check_rebound_v3(PyObject* const* a) {
  PyObject* const margins[3] = {a[2], a[5], a[6]};
  CheckStatements statements(a[0], a[1], margins, a[3], a[4], a[7], a[8]);
  return check_rebounds(statements);
}

Ref op_get_success_by_vvip(PyObject* const* a) {
  PyObject* successes = a[1];
  const Py_ssize_t size = tk::len(successes);
  Ref result = tk::none();
  for (Py_ssize_t x = 0; x < size; ++x) {
    Ref success = tk::getitem(successes, x);
    if (x == 0) result = success;
    if (tk::truth(attr(success.get(), names().is_vvip_signal).get())) {
      result = success;
      break;
    }
  }
  return result;
}

}  // namespace
