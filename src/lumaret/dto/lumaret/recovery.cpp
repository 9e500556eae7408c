// The recovery checks as the statements run them (CheckStatements: attribute lookup at each use,
// the rebounds their first tests settle taken on C values), and the operations check_rebound,
// check_rebound_v3 and get_success_by_vvip. Uses recovery_rules.cpp and recovery_values.cpp.

namespace {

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
