// The rules of the recovery checks (check_rebound, check_rebound_v3 and get_success_by_vvip),
// written once as templates over an accessor: the statements (recovery.cpp), and C values for
// the exact rebounds of the statements' call where nothing they read can run code and for a
// sealed run's whole call (recovery_values.cpp). Uses state.hpp.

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

}  // namespace
