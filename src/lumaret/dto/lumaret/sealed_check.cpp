// Whether a host can be sealed (can_seal), and whether it is still the host it sealed after a
// pause (same_sealed). Uses sealed.cpp and the operations of the other parts (can_seal finds them kept).

namespace {

// ---- whether a host can be sealed

// The list holds exact numbers only, or plain values (plain_value).
bool plain_values(PyObject* list, bool numbers_only) {
  if (!PyList_CheckExact(list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* v = PyList_GET_ITEM(list, i);
    double d;
    if (numbers_only ? !tk::detail::as_exact_double(v, &d) : !plain_value(v)) return false;
  }
  return true;
}

// The values lists of a sealed run's series as can_seal found them: each list (kept alive, so
// that the same address is the same list) and a copy of its items (kept alive, so that the same
// item pointers are the same values). A list whose items are the copy's has not changed.
struct SealedLists {
  std::vector<std::pair<Ref, Ref>> lists;

  void keep(PyObject* values) {
    lists.emplace_back(Ref::incref(values), Ref::steal(PyList_GetSlice(values, 0, PY_SSIZE_T_MAX)));
  }
  bool unchanged(PyObject* values) const {
    for (const auto& [list, copy] : lists) {
      if (list.get() != values) continue;
      const Py_ssize_t n = PyList_GET_SIZE(copy.get());
      return PyList_GET_SIZE(values) == n &&
             std::memcmp(reinterpret_cast<PyListObject*>(values)->ob_item,
                         reinterpret_cast<PyListObject*>(copy.get())->ob_item, sizeof(PyObject*) * n) == 0;
    }
    return false;
  }
};

// A series of the series interface going by the run's `clock`, with a value for each of the
// run's `size` bars, over a list of plain values (exact numbers when `numbers_only`), and its
// fill likewise. With `was`, the list must also be one kept there, unchanged (and so still of
// such values); without, it is kept in `now` when given.
bool sealed_series(PyObject* series, PyObject* clock, Py_ssize_t size, bool numbers_only,
                   const SealedLists* was, SealedLists* now) {
  series_read::Column c;
  double d;
  if (!(c.open(series) && reinterpret_cast<host_interface::SeriesObject*>(series)->clock == clock &&
        PyList_GET_SIZE(c.values) >= size &&
        (numbers_only ? tk::detail::as_exact_double(c.fill, &d) : plain_value(c.fill)))) {
    return false;
  }
  if (was) return was->unchanged(c.values);
  if (!plain_values(c.values, numbers_only)) return false;
  if (now) now->keep(c.values);
  return true;
}

// A module global that is the package's record type `own` (registered by its module).
bool own_record_global(PyObject* name, PyTypeObject* own) {
  PyObject* found = PyDict_GetItemWithError(state().globals, name);
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return own && found == reinterpret_cast<PyObject*>(own);
}

// `was`: checking again a host sealed before, whose values lists must be as they were then;
// `now`: where the lists are kept when sealing.
bool can_seal(Sealed& r, Py_ssize_t size, PyObject* clock, PyObject* settings, PyObject* trending,
              PyObject* cap_series, PyObject* vips, const SealedLists* was = nullptr,
              SealedLists* now = nullptr) {
  PyObject* self = r.self;
  PyTypeObject* t = Py_TYPE(self);
  // The module globals the run looks up (own_record_global, the records it makes) hold str keys
  // only, so that no lookup runs anything (RebuildSettings::load asks it again, with the line
  // module's).
  if (!tk::str_keys_only(state().globals)) return false;
  // The operations the loop and the operations call, the package's, not shadowed by the instance.
  static const std::pair<const char*, tk::FunctionImpl> ops[] = {
      {"update", op_update},
      {"add_new_by_points_to_pending", op_add_new_by_points_to_pending},
      {"rebuild_ledge_from_most_recent_by_point", op_rebuild_ledge_from_most_recent_by_point},
      {"sort_and_filter_ledges", op_sort_and_filter_ledges},
      {"sort_ledges_by_end_bar_index", op_sort_ledges_by_end_bar_index},
      {"remove_ledge_by_end_bar_index", op_remove_ledge_by_end_bar_index},
      {"clear_all_ledge", op_clear_all_ledge},
      {"extend_ledge_to_first_cross_from_history", op_extend_ledge_to_first_cross_from_history},
      {"update_rebound", op_update_rebound},
      {"check_rebound_v3", op_check_rebound_v3},
      {"commit_latest_rebound", op_commit_latest_rebound},
      {"get_success_by_vvip", op_get_success_by_vvip}};
  tk::InstanceDict fields;
  if (!fields.open(self)) return false;
  for (const auto& [op, impl] : ops) {
    Ref name = Ref::steal(PyUnicode_InternFromString(op));
    PyObject* f = _PyType_Lookup(t, name.get());
    if (!f || tk::native_impl(f) != impl || fields.get(name.get())) return false;
  }
  PyObject* rounding = _PyType_Lookup(t, names().round_to_mintick);
  if (!rounding || rounding != host_interface::table().round_to_mintick || fields.get(names().round_to_mintick)) {
    return false;
  }
  // The indicator's attributes: plain, and assigned (bar_index, last_bar_index) without code.
  for (PyObject* name : {names().settings, names().ledges, names().vip_by_points, names().new_vip_by_points,
                         names().rebounds, names().normal_high_by_point, names().normal_low_by_point,
                         names().trending_high_by_point, names().trending_low_by_point, names().latest_rebounds,
                         names().close, names().open, names().high, names().low, names().time, names().mintick}) {
    if (!tk::plain_attr(self, name)) return false;
  }
  if (!tk::plain_field(self, names().bar_index) || !tk::plain_field(self, names().last_bar_index)) return false;
  for (PyObject* name : {names().bar_index, names().last_bar_index}) {
    const tk::Borrowed v = fields.get(name);  // replaced at the first bar: releasing it must run nothing
    if (v && !plain_value(v)) return false;
  }
  Ref own_settings, latest;
  Ref& rebounds = r.rebounds;
  if (!tk::read_plain(self, names().settings, &own_settings) || own_settings.get() != settings) return false;
  if (!tk::read_plain(self, names().ledges, &r.ledges) || !PyList_CheckExact(r.ledges.get()) ||
      PyList_GET_SIZE(r.ledges.get()) != 0) {
    return false;
  }
  if (!tk::read_plain(self, names().vip_by_points, &r.vips) || r.vips.get() != vips || !PyList_CheckExact(vips) ||
      !tk::read_plain(self, names().new_vip_by_points, &r.new_vips) || !PyList_CheckExact(r.new_vips.get())) {
    return false;
  }
  for (PyObject* list : {vips, r.new_vips.get()}) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (!lumaret_records::exact_apex(PyList_GET_ITEM(list, i))) return false;
    }
  }
  if (!tk::read_plain(self, names().rebounds, &rebounds) || !PyList_CheckExact(rebounds.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rebounds.get()); ++i) {
    if (!lumaret_records::exact_rebound(PyList_GET_ITEM(rebounds.get(), i))) return false;
  }
  if (!tk::read_plain(self, names().latest_rebounds, &latest) || !PyDict_CheckExact(latest.get())) return false;
  {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(latest.get(), &pos, &key, &value)) {
      if (!plain_value(key) || !plain_value(value)) return false;
    }
  }
  // The series: native on the run's clock (so that clock is the native Clock), over exact numbers
  // (prices, times, the percentage) or plain values.
  for (PyObject* name :
       {names().close, names().open, names().high, names().low, names().time, names().normal_high_by_point,
        names().normal_low_by_point, names().trending_high_by_point, names().trending_low_by_point}) {
    const bool numbers = name == names().close || name == names().open || name == names().high || name == names().low ||
                         name == names().time;
    Ref series;
    if (!tk::read_plain(self, name, &series) || !sealed_series(series.get(), clock, size, numbers, was, now)) {
      return false;
    }
  }
  if (!sealed_series(trending, clock, size, false, was, now) ||
      !sealed_series(cap_series, clock, size, true, was, now)) {
    return false;
  }
  // The records and lines the operations make.
  const own_objects::Table& own = own_objects::table();
  if (!own_record_global(names().Apex, own.apex) || !own_record_global(names().Rebound, own.rebound) ||
      !own_record_global(names().ReboundSuccess, own.rebound_success) ||
      !own_record_global(names().ReboundFailure, own.rebound_failure) ||
      !own_record_global(names().ReboundResultV2, own.rebound_result_v2)) {
    return false;
  }
  {
    RebuildSettings s;
    if (!s.load(self) || !r.prices.load(self)) return false;
    r.line_class = Ref::incref(state().line_methods.line_class);
    for (int i = 0; i < kHostValues; ++i) r.host_values[i] = s.host_values[i];
  }
  // The settings: every one the operations read is plain (no property of a settings class runs).
  PyTypeObject* st = Py_TYPE(settings);
  if (st->tp_getattro != PyObject_GenericGetAttr) return false;
#define LUMARET_SETTING(n) names().n,
  for (PyObject* name : {LUMARET_SETTING_NAMES(LUMARET_SETTING)}) {
    if (!tk::plain_attr(settings, name)) return false;
  }
#undef LUMARET_SETTING
  Ref flag, keep, search;
  auto number = [&](const char* name, Ref* out) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    double d;
    return tk::plain_attr(settings, key.get()) && tk::read_plain(settings, key.get(), out) &&
           tk::detail::as_exact_double(out->get(), &d);
  };
  if (!tk::read_plain(settings, names().draw_from_recent, &flag) || !tk::plain_truth(flag.get(), &r.draw_from_recent)) {
    return false;
  }
  if (!tk::read_plain(settings, names().bar_count_to_by_point, &keep) || !tk::exact_ssize(keep.get(), &r.keep) ||
      !moderate(r.keep)) {
    return false;
  }
  PyObject* const search_name = names().search_range;
  if (!tk::plain_attr(settings, search_name) || !tk::read_plain(settings, search_name, &search) ||
      !PyLong_CheckExact(search.get())) {
    return false;
  }
  r.search = SearchRange(search.get()).start;
  double age;
  if (!number("trap_recover_window_threshold", &r.trap) || !expiry_age(r.trap.get(), &age)) {
    return false;  // an int trap stays where trap * 3 and the sums are exact in doubles
  }
  return number("low_above_ledge_threshold", &r.low_above) &&
         number("close_above_ledge_threshold", &r.close_above) && number("signal_window", &r.window) &&
         number("close_above_low_threshold", &r.above_low) &&
         number("close_above_recover_low_threshold", &r.above_recover) &&
         number("bar_count_close_above_ledge_threshold", &r.count_threshold) &&
         number("vvip_ledge_min_by_point_count", &r.vvip_count) && number("ledge_length_threshold", &r.length);
}

// Two plain numbers alike: the same object, or exact numbers of one type and the same value (a
// float by its bits, so that a NaN is itself).
bool same_number(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return PyLong_CheckExact(a) && PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// What a sealed run took from its host once (can_seal) is what the host holds now.
bool same_sealed(const Sealed& a, const Sealed& b) {
  const ScanBars &p = a.prices, &q = b.prices;
  for (auto [x, y] : {std::pair{&a.ledges, &b.ledges}, {&a.vips, &b.vips}, {&a.new_vips, &b.new_vips},
                      {&a.rebounds, &b.rebounds}, {&a.line_class, &b.line_class}, {&p.close, &q.close},
                      {&p.open, &q.open}, {&p.high, &q.high}, {&p.low, &q.low}, {&p.time, &q.time},
                      {&p.settings, &q.settings}}) {
    if (x->get() != y->get()) return false;
  }
  for (int i = 0; i < kHostValues; ++i) {
    const PyObject* name = host_value_names()[i];
    if (name != names().bar_index && name != names().last_bar_index &&
        a.host_values[i].get() != b.host_values[i].get()) {
      return false;  // (the run itself sets the two bar indices)
    }
  }
  for (auto [x, y] : {std::pair{&a.trap, &b.trap}, {&a.low_above, &b.low_above}, {&a.close_above, &b.close_above},
                      {&a.window, &b.window}, {&a.above_low, &b.above_low}, {&a.above_recover, &b.above_recover},
                      {&a.count_threshold, &b.count_threshold}, {&a.vvip_count, &b.vvip_count},
                      {&a.length, &b.length}, {&p.threshold, &q.threshold}}) {
    if (!same_number(x->get(), y->get())) return false;
  }
  return a.draw_from_recent == b.draw_from_recent && a.keep == b.keep && a.search == b.search &&
         p.only_body == q.only_body;
}

}  // namespace
