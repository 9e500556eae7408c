// The indicator's construction and per-bar entry: __init__, update (the pivot intake, then the
// line steps near the end of the data) and add_new_by_points_to_pending with
// add_new_by_points_to_processed_array, the pivot intake from the four pivot series.
// Uses state.hpp.

namespace {

// ---- __init__ --------------------------------------------------------------------------------
Ref op_init(PyObject* const* a) {
  PyObject* self = a[0];
  tk::call_super(state().lumaret_class, self, names().dunder_init,
                 {a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18]});
  PyObject* const attributes[] = {names().settings,
                             names().ledges,
                             names().vip_by_points,
                             names().new_vip_by_points,
                             names().rebounds,
                             names().normal_high_by_point,
                             names().normal_low_by_point,
                             names().trending_high_by_point,
                             names().trending_low_by_point,
                             names().latest_rebounds};
  for (int i = 0; i < 10; ++i) tk::setattr(self, attributes[i], a[1 + i]);
  return tk::none();
}

// ---- pivot intake ----------------------------------------------------------------------------
struct PivotKind {
  PyObject* Names::*series;
  PyObject* Names::*n;
  PyObject* Names::*m;
  bool is_high;
  bool is_trending;
};

const PivotKind kKinds[4] = {
    {&Names::normal_high_by_point, &Names::high_by_point_n, &Names::high_by_point_m, true, false},
    {&Names::normal_low_by_point, &Names::low_by_point_n, &Names::low_by_point_m, false, false},
    {&Names::trending_high_by_point, &Names::high_by_point_n_on_trend, &Names::high_by_point_m_on_trend, true, true},
    {&Names::trending_low_by_point, &Names::low_by_point_n_on_trend, &Names::low_by_point_m_on_trend, false, true},
};

Ref op_add_new_by_points_to_pending(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* is_ma_trending = a[1];
  PyObject* close_avg_percent = a[2];

  // debug_start_time <= self.time <= debug_end_time
  Ref within_time_range;
  {
    Ref start = setting(self, names().debug_start_time);
    Ref time = attr(self, names().time);
    within_time_range = series_read::compare(start.get(), Py_LE, time.get());
    if (tk::truth(within_time_range.get())) {
      Ref end = setting(self, names().debug_end_time);
      within_time_range = series_read::compare(time.get(), Py_LE, end.get());
    }
  }

  Ref maybe_only_draw_from_recent;
  if (tk::truth(setting(self, names().draw_from_recent).get())) {
    Ref last = attr(self, names().last_bar_index);
    Ref bar = attr(self, names().bar_index);
    Ref diff = tk::sub(last.get(), bar.get());
    Ref bound = setting(self, names().bar_count_to_by_point);
    maybe_only_draw_from_recent = tk::compare(diff.get(), Py_LT, bound.get());
  } else {
    maybe_only_draw_from_recent = tk::boolean(true);
  }

  Ref values[4];
  for (int k = 0; k < 4; ++k) values[k] = series_read::item(attr(self, names().*kKinds[k].series).get(), Py_ssize_t{0});

  bool found = false;
  for (int k = 0; k < 4; ++k) {
    const PivotKind& kind = kKinds[k];
    PyObject* v = values[k].get();
    if (std::isnan(tk::to_double(v))) continue;

    {
      Ref m = setting(self, names().*kind.m);
      Ref back = tk::neg(m.get());
      Ref trend = series_read::item(is_ma_trending, back.get());
      const bool trending = tk::truth(trend.get());
      if (trending != kind.is_trending) continue;
    }

    Ref within_price_range;
    {
      Ref low = setting(self, names().debug_start_price);
      within_price_range = tk::compare(low.get(), Py_LT, v);
      if (tk::truth(within_price_range.get())) {
        Ref high = setting(self, names().debug_end_price);
        within_price_range = tk::compare(v, Py_LT, high.get());
      }
    }

    if (tk::truth(setting(self, names().debug).get())) {
      if (!tk::truth(within_time_range.get()) || !tk::truth(within_price_range.get())) continue;
    }
    if (!tk::truth(maybe_only_draw_from_recent.get())) continue;

    Ref pending = attr(self, names().new_vip_by_points);
    Ref n = setting(self, names().*kind.n);
    Ref m = setting(self, names().*kind.m);
    Ref close_at_pivot;
    {
      Ref close = attr(self, names().close);
      Ref m2 = setting(self, names().*kind.m);
      Ref back = tk::neg(m2.get());
      close_at_pivot = series_read::item(close.get(), back.get());
    }
    Ref bar_index_at_pivot;
    {
      Ref bar = attr(self, names().bar_index);
      Ref m3 = setting(self, names().*kind.m);
      bar_index_at_pivot = tk::sub(bar.get(), m3.get());
    }
    Ref bar_time_at_pivot = series_read::item(attr(self, names().time).get(), Py_ssize_t{0});
    Ref apex_class = global(names().Apex);
    Ref record = tk::call(apex_class.get(),
                          {n.get(), m.get(), v, close_at_pivot.get(), bar_index_at_pivot.get(),
                           bar_time_at_pivot.get(), kind.is_high ? Py_True : Py_False,
                           kind.is_trending ? Py_True : Py_False, Py_False, close_avg_percent},
                          names().kw_apex);
    list_append(pending.get(), record.get());
    found = true;
  }
  return tk::boolean(found);
}

Ref op_add_new_by_points_to_processed_array(PyObject* const* a) {
  PyObject* self = a[0];
  for (;;) {
    Ref pending = attr(self, names().new_vip_by_points);
    if (tk::len(pending.get()) <= 0) break;
    Ref processed = attr(self, names().vip_by_points);
    Ref item = tk::call_method(attr(self, names().new_vip_by_points).get(), names().pop, {});
    list_append(processed.get(), item.get());
  }
  return tk::none();
}

// ---- per-bar update --------------------------------------------------------------------------
Ref op_update(PyObject* const* a) {
  PyObject* self = a[0];
  Ref found = tk::call_method(self, names().add_new_by_points_to_pending, {a[1], a[2]});
  if (!tk::truth(setting(self, names().draw_from_recent).get())) return found;
  {
    Ref last = attr(self, names().last_bar_index);
    Ref bar = attr(self, names().bar_index);
    Ref diff = tk::sub(last.get(), bar.get());
    Ref bound = tk::mul(setting(self, names().bar_count_to_by_point).get(), const_int(2));
    if (!tk::test(diff.get(), Py_LT, bound.get())) return found;
  }
  if (tk::truth(found.get())) tk::call_method(self, names().rebuild_ledge_from_most_recent_by_point, {a[2]});
  tk::call_method(self, names().sort_and_filter_ledges, {});
  tk::call_method(self, names().extend_ledge_to_first_cross_from_history, {});
  return found;
}

}  // namespace
