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

// The pivot intake of one bar, written once over an accessor `x` that reads the values and makes
// the tests (the statements: IntakeStatements below; the sealed run's C values: SealedIntake in
// sealed_loop.cpp):
//
//   Test within_time_range()          debug_start_time <= time <= debug_end_time
//   Test recent()                     the recency test of draw_from_recent
//   Value pivot(k)                    the current value of kind k's pivot series
//   bool no_pivot(v)                  float(v) is NaN
//   bool trending_at_pivot(k)         is_ma_trending[-m] by truth, m the kind's setting
//   Test within_price_range(k, v)     debug_start_price < v < debug_end_price
//   bool debug()                      the setting by truth
//   bool truth(t)                     a test's result by truth
//   void record(k, v)                 the Apex of kind k appended to new_vip_by_points
//
// Returns whether a pivot was recorded.
template <class X>
TK_ALWAYS_INLINE bool take_pivots(X& x) {
  const typename X::Test within_time_range = x.within_time_range();
  const typename X::Test recent = x.recent();
  typename X::Value values[4];
  for (int k = 0; k < 4; ++k) values[k] = x.pivot(k);

  bool found = false;
  for (int k = 0; k < 4; ++k) {
    const typename X::Value& v = values[k];
    if (x.no_pivot(v)) continue;
    if (x.trending_at_pivot(k) != kKinds[k].is_trending) continue;
    const typename X::Test within_price_range = x.within_price_range(k, v);
    if (x.debug() && (!x.truth(within_time_range) || !x.truth(within_price_range))) continue;
    if (!x.truth(recent)) continue;
    x.record(k, v);
    found = true;
  }
  return found;
}

// The Apex of a pivot of `kind`, made by the module global with its ten fields as keywords, and
// appended to the pending list.
void append_pivot(PyObject* pending, const PivotKind& kind, PyObject* n, PyObject* m, PyObject* price,
                  PyObject* close_at_pivot, PyObject* bar_index_at_pivot, PyObject* bar_time_at_pivot,
                  PyObject* close_avg_percent) {
  Ref apex_class = global(names().Apex);
  Ref record = tk::call(apex_class.get(),
                        {n, m, price, close_at_pivot, bar_index_at_pivot, bar_time_at_pivot,
                         kind.is_high ? Py_True : Py_False, kind.is_trending ? Py_True : Py_False, Py_False,
                         close_avg_percent},
                        names().kw_apex);
  list_append(pending, record.get());
}

// The statements: every setting and attribute read through attribute lookup where it is used,
// the interpreter's comparisons and truth.
struct IntakeStatements {
  using Value = Ref;
  using Test = Ref;
  PyObject* self;
  PyObject* is_ma_trending;
  PyObject* close_avg_percent;

  // The chained comparison `low <op> v <op> high` with `low` read and the setting `high`: the
  // first result when it is false, else the second.
  TK_ALWAYS_INLINE Ref between(const Ref& low, int op, PyObject* v, PyObject* high) const {
    Ref within = series_read::compare(low.get(), op, v);
    if (tk::truth(within.get())) {
      Ref bound = setting(self, high);
      within = series_read::compare(v, op, bound.get());
    }
    return within;
  }
  TK_ALWAYS_INLINE Ref within_time_range() const {
    Ref start = setting(self, names().debug_start_time);
    Ref time = attr(self, names().time);
    return between(start, Py_LE, time.get(), names().debug_end_time);
  }
  TK_ALWAYS_INLINE Ref recent() const {
    if (!tk::truth(setting(self, names().draw_from_recent).get())) return tk::boolean(true);
    Ref last = attr(self, names().last_bar_index);
    Ref bar = attr(self, names().bar_index);
    Ref diff = tk::sub(last.get(), bar.get());
    Ref bound = setting(self, names().bar_count_to_by_point);
    return tk::compare(diff.get(), Py_LT, bound.get());
  }
  TK_ALWAYS_INLINE Ref pivot(int k) const { return series_read::item(attr(self, names().*kKinds[k].series).get(), Py_ssize_t{0}); }
  TK_ALWAYS_INLINE static bool no_pivot(const Ref& v) { return std::isnan(tk::to_double(v.get())); }
  TK_ALWAYS_INLINE bool trending_at_pivot(int k) const {
    Ref m = setting(self, names().*kKinds[k].m);
    Ref back = tk::neg(m.get());
    return tk::truth(series_read::item(is_ma_trending, back.get()).get());
  }
  TK_ALWAYS_INLINE Ref within_price_range(int, const Ref& v) const {
    return between(setting(self, names().debug_start_price), Py_LT, v.get(), names().debug_end_price);
  }
  TK_ALWAYS_INLINE bool debug() const { return tk::truth(setting(self, names().debug).get()); }
  TK_ALWAYS_INLINE static bool truth(const Ref& t) { return tk::truth(t.get()); }
  TK_ALWAYS_INLINE void record(int k, const Ref& v) const {
    const PivotKind& kind = kKinds[k];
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
    append_pivot(pending.get(), kind, n.get(), m.get(), v.get(), close_at_pivot.get(), bar_index_at_pivot.get(),
                 bar_time_at_pivot.get(), close_avg_percent);
  }
};

Ref op_add_new_by_points_to_pending(PyObject* const* a) {
  IntakeStatements x{a[0], a[1], a[2]};
  return tk::boolean(take_pivots(x));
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
Ref op_rebuild_ledge_from_most_recent_by_point(PyObject* const* a);
Ref op_sort_and_filter_ledges(PyObject* const* a);
Ref op_extend_ledge_to_first_cross_from_history(PyObject* const* a);

// The function self.name is, where attribute lookup finds the operation the package's class has
// under that name, `impl` (the type's generic attribute read, the type's entry the package's
// function of `impl`, the name absent from an instance dictionary whose keys are all exact str):
// borrowed from the type, found without running anything. Else nullptr.
PyObject* own_step(PyObject* self, PyObject* name, tk::FunctionImpl impl) {
  PyTypeObject* t = Py_TYPE(self);
  if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  PyObject* f = _PyType_Lookup(t, name);  // borrowed; sets no error
  tk::InstanceDict fields;
  return f && tk::native_impl(f) == impl && fields.open(self) && !fields.get(name) ? f : nullptr;
}

// self.name(*args), where `impl` is the operation the package's class has under that name and
// `args` fill every parameter after self. Where it is that very function (own_step), it is
// called directly: the bound method the lookup would make is seen by nobody and its arguments
// need no matching. Else the call as written.
Ref call_own(PyObject* self, PyObject* name, tk::FunctionImpl impl, std::initializer_list<PyObject*> args) {
  PyObject* argv[4] = {self};  // the operations called so take at most three arguments
  if (args.size() < 4) {
    if (PyObject* f = own_step(self, name, impl)) {
      const Ref held = Ref::incref(f);  // as the bound method would hold it for the call
      std::copy(args.begin(), args.end(), argv + 1);
      return impl(argv);
    }
  }
  return tk::call_method(self, name, args);
}

// The rebuild and then sort_and_filter_ledges, as update calls them, with the package's rebuild
// (rebuild.cpp); true where that did sort_and_filter_ledges' work too.
bool rebuild_then_sort_and_filter(PyObject* self);

Ref op_update(PyObject* const* a) {
  PyObject* self = a[0];
  Ref found = call_own(self, names().add_new_by_points_to_pending, op_add_new_by_points_to_pending, {a[1], a[2]});
  if (!tk::truth(setting(self, names().draw_from_recent).get())) return found;
  {
    Ref last = attr(self, names().last_bar_index);
    Ref bar = attr(self, names().bar_index);
    Ref diff = tk::sub(last.get(), bar.get());
    Ref bound = tk::mul(setting(self, names().bar_count_to_by_point).get(), const_int(2));
    if (!tk::test(diff.get(), Py_LT, bound.get())) return found;
  }
  bool filtered = false;
  if (tk::truth(found.get())) {
    if (PyObject* f = own_step(self, names().rebuild_ledge_from_most_recent_by_point,
                               op_rebuild_ledge_from_most_recent_by_point)) {
      const Ref held = Ref::incref(f);
      filtered = rebuild_then_sort_and_filter(self);  // close_avg_percent is not read
    } else {
      tk::call_method(self, names().rebuild_ledge_from_most_recent_by_point, {a[2]});
    }
  }
  if (!filtered) call_own(self, names().sort_and_filter_ledges, op_sort_and_filter_ledges, {});
  call_own(self, names().extend_ledge_to_first_cross_from_history, op_extend_ledge_to_first_cross_from_history, {});
  return found;
}

}  // namespace
