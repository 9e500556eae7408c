// The recovery checks: check_rebound, check_rebound_v3 (the statements, with the common outcomes
// of one rebound on C values in RecoveryBars) and get_success_by_vvip. Uses state.hpp.

namespace {

// ---- recovery checks -------------------------------------------------------------------------
// How the bar of the last committed signal is read from `latest_rebounds`.
enum class Committed { Indexed, GetOrZero };  // `latest[key]`, `latest.get(key, 0)`

// The four validations of a judged rebound `cur`, computed in this order.
struct Validations {
  Ref recover_window, signal_window, search_range, extend_bar_cross;
  // pass_all_validation: the four joined by short-circuit and.
  bool all() const {
    return all_true({recover_window.get(), signal_window.get(), search_range.get(), extend_bar_cross.get()});
  }
};

Ref recover_window_test(PyObject* cur, PyObject* trap);

Validations validate(PyObject* self, PyObject* cur, PyObject* ledge_value, bool has_rebound, PyObject* trap,
                     PyObject* signal_window, PyObject* bar_count_threshold, Committed committed) {
  Validations v;
  v.recover_window = recover_window_test(cur, trap);
  if (has_rebound) {
    Ref bar = attr(self, names().bar_index);
    Ref latest = attr(self, names().latest_rebounds);
    Ref key = tk::call_method(self, names().round_to_mintick, {ledge_value});
    Ref last = committed == Committed::Indexed ? tk::getitem(latest.get(), key.get())
                                               : tk::call_method(latest.get(), names().get, {key.get(), const_int(0)});
    Ref since = tk::sub(bar.get(), last.get());
    v.signal_window = tk::compare(since.get(), Py_GT, signal_window);
  } else {
    v.signal_window = tk::boolean(true);
  }
  v.search_range = tk::compare(attr(cur, names().bar_count_close_above_ledge).get(), Py_GE, bar_count_threshold);
  Ref crossings = attr(cur, names().break_ledge_extend_bar_cross);
  Ref limit = setting(self, names().ledge_extend_bar_cross_threshold);
  v.extend_bar_cross = tk::compare(crossings.get(), Py_LE, limit.get());
  return v;
}
// `self.round_to_mintick(price) in self.latest_rebounds`
bool has_committed(PyObject* self, PyObject* price) {
  Ref key = tk::call_method(self, names().round_to_mintick, {price});
  Ref latest = attr(self, names().latest_rebounds);
  return tk::contains(latest.get(), key.get());
}

// `cur_window.recover_at_bar_index - cur_window.break_ledge_at_bar_index + 1 <= trap`
Ref recover_window_test(PyObject* cur, PyObject* trap) {
  Ref recover = attr(cur, names().recover_at_bar_index);
  Ref broke = attr(cur, names().break_ledge_at_bar_index);
  Ref span = tk::sub(recover.get(), broke.get());
  Ref bars = tk::add(span.get(), const_int(1));
  return tk::compare(bars.get(), Py_LE, trap);
}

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

    const Validations check = validate(self, cur, ledge_value.get(), has_rebound, trap, signal_window,
                                       bar_count_threshold, Committed::Indexed);
    if (check.all()) {
      has_signal = true;
      close_above_low_and_ledge = true;
      violate_extend_bar_cross = violate_recover_window = violate_signal_window = violate_search_range = false;
      rebound = tk::call_method(cur, names().copy, {});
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

// The first tests of check_rebound_v3 for one rebound on C values: whether the close is above
// the line's margin and above the two-bar low's margin, and whether the rebound has recovered.
// They apply when `self.close` and `self.low` are plain and native with exact values, the margin
// operands exact numbers and the rebound a native `Rebound` record (whose fields run no code);
// the series and margins are read once until `stale` is set (after anything that may run code).
struct RecoveryBars {
  PyObject *cap, *ledge_threshold, *low_threshold;
  bool sealed;  // called by a sealed run's loop: only the package's code runs until the call returns
  bool stale = true, ok = false;
  double close0 = 0, low0 = 0, low1 = 0, ledge_factor = 0, low_factor = 0;

  RecoveryBars(PyObject* c, PyObject* l, PyObject* lo, bool in_sealed_run)
      : cap(c), ledge_threshold(l), low_threshold(lo), sealed(in_sealed_run) {}

  // 1 + (close_avg_percent * 0.01) * threshold, as the floats compute it (margin_factor).
  bool factor(PyObject* threshold, double* out) const {
    double pct, t;
    if (!tk::detail::as_exact_double(cap, &pct) || !tk::detail::as_exact_double(threshold, &t)) return false;
    *out = 1 + (pct * 0.01) * t;
    return true;
  }

  bool load(PyObject* self) {
    Ref close, low;
    series_read::Column c, l;
    auto value = [](const series_read::Column& col, Py_ssize_t k, double* out) {
      PyObject* v = col.at(k);
      return v && tk::detail::as_exact_double(v, out);
    };
    return tk::read_plain(self, names().close, &close) && c.open(close.get()) &&
           tk::read_plain(self, names().low, &low) && l.open(low.get()) && value(c, 0, &close0) && value(l, 0, &low0) &&
           value(l, -1, &low1) && factor(ledge_threshold, &ledge_factor) && factor(low_threshold, &low_factor);
  }

  // Reads the bars, the margins and what key_is_free asks of the indicator again after `stale`;
  // in a sealed run (where only the package's code runs, which changes none of them) once.
  void refresh(PyObject* self) {
    if (!stale) return;
    stale = false;
    if (loaded_ && sealed) return;
    ok = load(self);
    key_ok = ok && key_parts_free(self);
    loaded_ = true;
  }

  bool tests(PyObject* self, PyObject* cur, bool* above_ledge, bool* above_low, bool* recovered) {
    refresh(self);
    if (!ok || !lumaret_records::exact_rebound(cur)) return false;
    Ref price = Ref::steal_or_null(PyObject_GetAttr(cur, names().break_ledge_at_price));
    Ref done = Ref::steal_or_null(PyObject_GetAttr(cur, names().recovered));
    double p;
    if (!price || !done || !PyBool_Check(done.get()) || !tk::detail::as_exact_double(price.get(), &p)) {
      PyErr_Clear();
      return false;
    }
    *above_ledge = close0 > p * ledge_factor;
    const double lower = low1 < low0 ? low1 : low0;  // self.low[-1] if self.low[-1] < self.low[0] else self.low[0]
    *above_low = close0 > lower * low_factor;
    *recovered = done.get() == Py_True;
    return true;
  }

  // The two common outcomes of one rebound on C values, for an exact `Rebound` whose committed-
  // signal lookup can neither raise nor run code (key_is_free; what it reads of the indicator is
  // read once until `stale`): already recovered, or the close not above the line's margin, which
  // stores -1 in recover_at_bar_index (the record's own field, written in place). True when one
  // of them settled the rebound; false, with nothing done, where the statements take it.
  bool settled(PyObject* self, PyObject* cur) {
    lumaret_records::ReboundObject* r = lumaret_records::exact_rebound(cur);
    if (!r) return false;
    refresh(self);
    if (!ok || !key_ok || !std::isfinite(r->break_ledge_at_price / tick)) return false;
    if (r->recovered) return true;
    if (close0 > r->break_ledge_at_price * ledge_factor) return false;
    r->recover_at_bar_index = -1;
    return true;
  }

  // self.round_to_mintick(price) in `price in self.latest_rebounds` can neither raise nor run
  // code: the method is the one the host declared, mintick a plain non-zero float with a
  // finite quotient, and latest_rebounds a plain exact dict.
  static bool key_is_free(PyObject* self, PyObject* price) {
    double t;
    return PyFloat_CheckExact(price) && key_parts_free(self, &t) && std::isfinite(PyFloat_AS_DOUBLE(price) / t);
  }

 private:
  bool key_ok = false, loaded_ = false;
  double tick = 0;

  bool key_parts_free(PyObject* self) { return key_parts_free(self, &tick); }

  // What key_is_free asks of the indicator: the method is the one the host declared, mintick
  // a plain non-zero float (`tick`), latest_rebounds a plain exact dict.
  static bool key_parts_free(PyObject* self, double* tick) {
    PyObject* f = _PyType_Lookup(Py_TYPE(self), names().round_to_mintick);
    if (!f || f != host_interface::table().round_to_mintick) return false;
    tk::InstanceDict fields;
    if (!fields.open(self) || fields.get(names().round_to_mintick)) return false;
    Ref mintick, latest;
    if (!tk::read_plain(self, names().mintick, &mintick) || !PyFloat_CheckExact(mintick.get())) return false;
    *tick = PyFloat_AS_DOUBLE(mintick.get());
    if (*tick == 0) return false;
    return tk::read_plain(self, names().latest_rebounds, &latest) && PyDict_CheckExact(latest.get());
  }
};

// check_rebound_v3; `sealed`: called by the loop of a sealed run (run_sealed), where nothing but
// the package's own code runs.
Ref check_rebound_v3(PyObject* const* a, bool sealed) {
  PyObject* self = a[0];
  PyObject* close_avg_percent = a[1];
  PyObject* close_above_ledge_threshold = a[2];
  PyObject* trap = a[3];
  PyObject* signal_window = a[4];
  PyObject* close_above_low_threshold = a[5];
  PyObject* close_above_recover_low_threshold = a[6];
  PyObject* bar_count_threshold = a[7];
  PyObject* vvip_min = a[8];

  Ref failures = Ref::steal(PyList_New(0));
  Ref successes = Ref::steal(PyList_New(0));

  RecoveryBars recovery(close_avg_percent, close_above_ledge_threshold, close_above_low_threshold, sealed);
  // `for cur_window in self.rebounds:` (the list iterator copes with a list changed meanwhile).
  Ref it = Ref::steal(PyObject_GetIter(attr(self, names().rebounds).get()));
  const bool list_iterator = Py_TYPE(it.get()) == &PyListIter_Type;  // stepping it runs no code
  for (;;) {
    Ref cur_window = Ref::steal_or_null(PyIter_Next(it.get()));
    if (!cur_window) {
      if (PyErr_Occurred()) tk::throw_error();
      break;
    }
    if (!list_iterator) recovery.stale = true;
    PyObject* cur = cur_window.get();
    if (recovery.settled(self, cur)) continue;
    Ref ledge_value = attr(cur, names().break_ledge_at_price);
    // Whether the line price has a committed signal: where the statements ask, or only when it is
    // needed where asking cannot raise or run code (RecoveryBars::key_is_free).
    std::optional<bool> has_rebound;
    if (!recovery.key_is_free(self, ledge_value.get())) {
      has_rebound = has_committed(self, ledge_value.get());
      recovery.stale = true;
    }
    Ref close_above_ledge, close_above_low;
    bool above_ledge, above_low, recovered;
    if (recovery.tests(self, cur, &above_ledge, &above_low, &recovered)) {
      if (recovered) continue;
      if (!above_ledge) {
        tk::setattr(cur, names().recover_at_bar_index, const_int(-1));  // a native record: runs no code
        continue;
      }
      close_above_ledge = tk::boolean(above_ledge);
      close_above_low = tk::boolean(above_low);
    } else {
      recovery.stale = true;
      if (!has_rebound) has_rebound = has_committed(self, ledge_value.get());
      {
        Ref close = series_read::item(attr(self, names().close).get(), Py_ssize_t{0});
        Ref price = attr(cur, names().break_ledge_at_price);
        Ref factor = margin_factor(close_avg_percent, close_above_ledge_threshold);
        Ref bound = tk::mul(price.get(), factor.get());
        close_above_ledge = series_read::compare(close.get(), Py_GT, bound.get());
      }
      {
        Ref close = series_read::item(attr(self, names().close).get(), Py_ssize_t{0});
        // `self.low[-1] if self.low[-1] < self.low[0] else self.low[0]`: the chosen element is read again.
        Ref lower;
        {
          Ref previous = series_read::item(attr(self, names().low).get(), Py_ssize_t{-1});
          Ref low = series_read::item(attr(self, names().low).get(), Py_ssize_t{0});
          const Py_ssize_t chosen = tk::test(previous.get(), Py_LT, low.get()) ? -1 : 0;
          lower = series_read::item(attr(self, names().low).get(), chosen);
        }
        Ref factor = margin_factor(close_avg_percent, close_above_low_threshold);
        Ref bound = tk::mul(lower.get(), factor.get());
        close_above_low = series_read::compare(close.get(), Py_GT, bound.get());
      }
      if (tk::truth(attr(cur, names().recovered).get())) continue;
      if (!tk::truth(close_above_ledge.get())) {
        tk::setattr(cur, names().recover_at_bar_index, const_int(-1));
        continue;
      }
    }
    if (!has_rebound) has_rebound = has_committed(self, ledge_value.get());
    recovery.stale = true;  // what follows may run the host's code
    if (tk::test(attr(cur, names().recover_at_bar_index).get(), Py_EQ, const_int(-1))) {
      tk::setattr(cur, names().recover_at_bar_index, attr(self, names().bar_index).get());
    }
    Ref offset;
    {
      Ref bar = attr(self, names().bar_index);
      Ref recover = attr(cur, names().recover_at_bar_index);
      offset = tk::sub(bar.get(), recover.get());
    }

    Ref close_above_recovery_bar;
    {
      Ref close = series_read::item(attr(self, names().close).get(), Py_ssize_t{0});
      Ref low_series = attr(self, names().low);
      Ref back = tk::neg(offset.get());
      Ref recovery_low = series_read::item(low_series.get(), back.get());
      Ref factor = margin_factor(close_avg_percent, close_above_recover_low_threshold);
      Ref bound = tk::mul(recovery_low.get(), factor.get());
      close_above_recovery_bar = series_read::compare(close.get(), Py_GT, bound.get());
    }

    Ref on_recovery_bar, after_recovery_bar;
    {
      Ref bar = attr(self, names().bar_index);
      Ref recover = attr(cur, names().recover_at_bar_index);
      on_recovery_bar = tk::compare(bar.get(), Py_EQ, recover.get());
    }
    {
      Ref bar = attr(self, names().bar_index);
      Ref recover = attr(cur, names().recover_at_bar_index);
      after_recovery_bar = tk::compare(bar.get(), Py_GT, recover.get());
    }
    Ref signal_on = tk::truth(on_recovery_bar.get()) ? close_above_low : on_recovery_bar;
    Ref signal_after = tk::truth(after_recovery_bar.get()) ? close_above_recovery_bar : after_recovery_bar;
    if (!tk::truth(signal_on.get()) && !tk::truth(signal_after.get())) continue;

    // A signal: judged once, whatever the validations say.
    tk::setattr(cur, names().recovered, Py_True);
    const Validations check = validate(self, cur, ledge_value.get(), *has_rebound, trap, signal_window,
                                       bar_count_threshold, Committed::GetOrZero);
    if (check.all()) {
      Ref success_class = global(names().ReboundSuccess);
      Ref is_vvip = tk::compare(attr(cur, names().vip_by_point_count).get(), Py_GE, vvip_min);
      Ref copy = tk::call_method(cur, names().copy, {});
      Ref success = tk::call(success_class.get(), {Py_True, is_vvip.get(), copy.get()}, names().kw_success);
      list_append(successes.get(), success.get());
    } else {
      Ref failure_class = global(names().ReboundFailure);
      auto negate = [](PyObject* o) { return tk::truth(o) ? Py_False : Py_True; };
      PyObject* v_extend = negate(check.extend_bar_cross.get());
      PyObject* v_recover = negate(check.recover_window.get());
      PyObject* v_signal = negate(check.signal_window.get());
      PyObject* v_search = negate(check.search_range.get());
      Ref copy = tk::call_method(cur, names().copy, {});
      Ref failure = tk::call(failure_class.get(), {Py_True, v_extend, v_recover, v_signal, v_search, copy.get()},
                             names().kw_failure);
      list_append(failures.get(), failure.get());
    }
  }

  if (PyList_GET_SIZE(successes.get()) > 0) {
    Ref success = tk::call_method(self, names().get_success_by_vvip, {successes.get()});
    Ref result_class = global(names().ReboundResultV2);
    return tk::call(result_class.get(), {success.get()}, names().kw_result_success);
  }
  if (PyList_GET_SIZE(failures.get()) > 0) {
    Ref last = tk::getitem(failures.get(), Py_ssize_t{-1});
    Ref result_class = global(names().ReboundResultV2);
    return tk::call(result_class.get(), {last.get()}, names().kw_result_failure);
  }
  Ref result_class = global(names().ReboundResultV2);
  return tk::call(result_class.get(), {});
}

Ref op_check_rebound_v3(PyObject* const* a) { return check_rebound_v3(a, false); }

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
