// What the recovery checks read and make where that runs no code: the price key of a rebound in
// `latest_rebounds`, and the result records (ReboundSuccess, ReboundFailure, ReboundResultV2)
// made in place when the classes are the package's. Uses state.hpp.

namespace {

// `self.round_to_mintick(price) in self.latest_rebounds`
bool has_committed(PyObject* self, PyObject* price) {
  Ref key = tk::call_method(self, names().round_to_mintick, {price});
  Ref latest = attr(self, names().latest_rebounds);
  return tk::contains(latest.get(), key.get());
}

// Whether looking a price key up in latest_rebounds runs nothing: every key is an exact float or
// int, which the float key compares with by the interpreter's own comparison (a key of another
// type may have an __eq__ of its own, which a lookup that meets its hash calls). The keys are
// looked at again only where the dictionary's mark (dict_mark) is not the one last found so.
bool latest_keys_plain(PyObject* latest) {
  static uint64_t plain_mark = 0;
  const uint64_t mark = dict_mark(latest);
  if (mark != 0 && mark == plain_mark) return true;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(latest, &pos, &key, &value)) {
    if (!PyFloat_CheckExact(key) && !PyLong_CheckExact(key)) return false;
  }
  plain_mark = mark;
  return true;
}

// What the recovery checks read of the indicator for the price key of a rebound when that read
// can neither raise nor run code: the rounding is the one the host declared (round(p / mintick) *
// mintick), mintick a plain non-zero float (`tick`), latest_rebounds a plain exact dict of plain
// keys (`latest`).
bool key_parts_free(PyObject* self, double* tick, Ref* latest) {
  PyObject* f = _PyType_Lookup(Py_TYPE(self), names().round_to_mintick);
  if (!f || f != host_interface::table().round_to_mintick) return false;
  tk::InstanceDict fields;
  if (!fields.open(self) || fields.get(names().round_to_mintick)) return false;
  Ref mintick;
  if (!tk::read_plain(self, names().mintick, &mintick) || !PyFloat_CheckExact(mintick.get())) return false;
  *tick = PyFloat_AS_DOUBLE(mintick.get());
  if (*tick == 0) return false;
  return tk::read_plain(self, names().latest_rebounds, latest) && PyDict_CheckExact(latest->get()) &&
         latest_keys_plain(latest->get());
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

}  // namespace
