// The sealed driver's loop: __run_sealed__, the bar sequence of bar_loop.hpp with its steps on
// the operations and the sealed line steps, and its pauses. Uses sealed.cpp, sealed_steps.cpp,
// sealed_check.cpp and the operations of the other parts.

namespace {

// The bar's row of the run's record (bar_record.hpp): the lines as C values, and the `recorded`
// pivots of the bar.
void sealed_record_bar(const Sealed& r, const lumaret_host::BarRecord& record, Py_ssize_t bar, Py_ssize_t recorded) {
  double* row = record.row(bar);
  lumaret_host::BarLevels levels(record.close(bar));
  for (const VLine& line : r.live()) {
    levels.add(line.m.v.ledge_value, static_cast<Py_ssize_t>(line.m.v.by_point_values.size()));
  }
  levels.write(row);
  lumaret_host::BarRecord::pivots(row, r.vips.get(), r.new_vips.get(), recorded);
}

// The pivot intake of a sealed bar (take_pivots) on the values the statements read: the settings
// read once for the run (plain on the settings object, can_seal; the pauses make sure they are
// still those), the series in place at the bar. It takes a bar when the settings are numbers
// the tests compare as C doubles and the four pivot values are such numbers too; any other bar
// runs the statements. Nothing it reads can change within a bar: only the package's code runs.
class SealedIntake {
 public:
  using Value = PyObject*;  // borrowed from the values lists of the series the intake holds
  using Test = bool;

  // Reads what the intake reads of the indicator `self` (already found sealable): false when the
  // settings are not all numbers of the kind above.
  bool load(PyObject* self, PyObject* settings, PyObject* is_ma_trending, PyObject* pending) {
    pending_ = pending;
    for (auto [name, out] : {std::pair{names().debug_start_time, &start_time_}, {names().debug_end_time, &end_time_},
                             {names().debug_start_price, &start_price_}, {names().debug_end_price, &end_price_}}) {
      if (!tk::read_plain(settings, name, &out->object) || !tk::detail::as_exact_double(out->object.get(), &out->value)) {
        return false;
      }
    }
    if (!tk::read_plain(settings, names().debug, &debug_object_) || !tk::plain_truth(debug_object_.get(), &debug_)) {
      return false;
    }
    for (int k = 0; k < 4; ++k) {
      Kind& kind = kinds_[k];
      if (!tk::read_plain(settings, names().*kKinds[k].n, &kind.n) ||
          !tk::read_plain(settings, names().*kKinds[k].m, &kind.m) || !tk::exact_ssize(kind.m.get(), &kind.back) ||
          kind.back < 0 || !moderate(kind.back) || !kind.values.open(self, names().*kKinds[k].series)) {
        return false;
      }
    }
    return close_.open(self, names().close) && time_.open(self, names().time) &&
           trending_.open(Ref::incref(is_ma_trending));
  }
  // The same values as `o` loaded.
  bool same(const SealedIntake& o) const {
    auto same_column = [](const Series& a, const Series& b) {
      return a.values == b.values && a.fill == b.fill;
    };
    for (int k = 0; k < 4; ++k) {
      const Kind &a = kinds_[k], &b = o.kinds_[k];
      if (!same_number(a.n.get(), b.n.get()) || !same_number(a.m.get(), b.m.get()) ||
          !same_column(a.values, b.values)) {
        return false;
      }
    }
    return same_number(start_time_.object.get(), o.start_time_.object.get()) &&
           same_number(end_time_.object.get(), o.end_time_.object.get()) &&
           same_number(start_price_.object.get(), o.start_price_.object.get()) &&
           same_number(end_price_.object.get(), o.end_price_.object.get()) &&
           same_number(debug_object_.get(), o.debug_object_.get()) && pending_ == o.pending_ &&
           same_column(close_, o.close_) && same_column(time_, o.time_) && same_column(trending_, o.trending_);
  }

  // Bar i, with the last bar `last` (what last_bar_index holds) and the run's draw_from_recent and
  // bar_count_to_by_point: false when a pivot value is not an exact number a double holds.
  bool at_bar(Py_ssize_t i, Py_ssize_t last, bool draw_from_recent, Py_ssize_t keep) {
    bar_ = i;
    for (Series* c : {&close_, &time_, &trending_}) c->pos = i;
    for (int k = 0; k < 4; ++k) {
      Kind& kind = kinds_[k];
      kind.values.pos = i;
      PyObject* v = kind.values.at(0);
      if (!tk::detail::as_exact_double(v, &kind.price)) return false;
    }
    Py_ssize_t diff = 0;
    // A difference below the smallest index is below any bound.
    recent_ = !draw_from_recent || tk::sub_overflows(last, i, &diff) || diff < keep;
    return true;
  }
  void set_cap(PyObject* close_avg_percent) { cap_ = close_avg_percent; }

  bool within_time_range() const {
    double time = 0;
    tk::detail::as_exact_double(time_.at(0), &time);  // exact numbers (can_seal)
    return start_time_.value <= time && time <= end_time_.value;
  }
  bool recent() const { return recent_; }
  PyObject* pivot(int k) const { return kinds_[k].values.at(0); }
  bool no_pivot(PyObject* v) const { return PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }
  bool trending_at_pivot(int k) const {
    PyObject* flag = trending_.at(-kinds_[k].back);  // a plain value (can_seal): its truth runs nothing
    return flag && PyObject_IsTrue(flag) > 0;
  }
  bool within_price_range(int k, PyObject*) const {
    const double price = kinds_[k].price;
    return start_price_.value < price && price < end_price_.value;
  }
  bool debug() const { return debug_; }
  static bool truth(bool t) { return t; }
  void record(int k, PyObject* v) const {
    const Kind& kind = kinds_[k];
    const Ref bar_index_at_pivot = tk::integer(bar_ - kind.back);
    append_pivot(pending_, kKinds[k], kind.n.get(), kind.m.get(), v, close_.at(-kind.back), bar_index_at_pivot.get(),
                 time_.at(0), cap_);
  }

 private:
  struct Number {
    Ref object;
    double value = 0;
  };
  // A series read in place at the bar, held (and with it its fill) while the intake is loaded.
  struct Series : series_read::Column {
    Ref series;
    bool open(Ref s) {
      series = std::move(s);
      return Column::open(series.get());
    }
    bool open(PyObject* self, PyObject* name) {
      Ref s;
      return tk::read_plain(self, name, &s) && open(std::move(s));
    }
  };
  struct Kind {
    Ref n, m;
    Py_ssize_t back = 0;  // m
    Series values;
    double price = 0;  // the value at the bar
  };
  Number start_time_, end_time_, start_price_, end_price_;
  Ref debug_object_;
  bool debug_ = false;
  Kind kinds_[4];
  Series close_, time_, trending_;
  PyObject* pending_ = nullptr;  // the run's new_vip_by_points (Sealed::new_vips)
  PyObject* cap_ = nullptr;
  Py_ssize_t bar_ = 0;
  bool recent_ = true;
};

// The steps of a sealed bar (bar_loop.hpp): the operations called directly, the line steps on the
// lines' C values, the settings as can_seal read them. The containers are exact lists of the
// package's records, so no step runs anyone else's code.
class SealedBars {
 public:
  SealedBars(Sealed& r, const lumaret_host::RunArgs& a, const lumaret_host::BarRecord& record, Py_ssize_t last_bar)
      : r_(r), a_(a), record_(record), last_bar_(last_bar) {
    intake_sealed_ = intake_.load(r.self, a.settings, a.trending, r.new_vips.get());
    r.by_bar.reserve(static_cast<size_t>(a.size));
    open_fields();
    keep_ = tk::integer(r.keep);
  }

  // The clock is the host's native clock (can_seal): its pos is stored as its member setter does.
  void set_clock(Py_ssize_t i, PyObject*) { reinterpret_cast<host_interface::ClockObject*>(a_.clock)->pos = i; }
  // Two plain fields (can_seal), stored in the instance dictionary; the values they replace are
  // plain, so releasing them runs nothing.
  void set_bar_indices(PyObject* bar, PyObject* last) {
    fields_.set(names().bar_index, bar);
    fields_.set(names().last_bar_index, last);
  }
  Ref cap() { return series_read::item(a_.cap_series, Py_ssize_t{0}); }
  // update: the pivot intake, then the line steps within 2 * bar_count_to_by_point of the end.
  Ref call_update(PyObject* cap, Py_ssize_t i, const Ref& bar) {
    r_.by_bar.push_back(r_.bar_view(i));
    const Py_ssize_t last_bar = a_.walk_forward ? i : last_bar_;
    Ref found = sealed_intake(cap, i, last_bar);
    if (r_.draw_from_recent && last_bar - i < r_.keep * 2) {
      if (tk::truth(found.get())) sealed_rebuild(r_);
      sealed_sort_and_filter(r_, i, last_bar);
      r_.prices.at_bar(bar, i);
      sealed_scan_lines(r_.prices, r_.by_bar, r_.live());
    }
    return found;
  }
  // The pivot intake of bar i: on C values when the bar allows it, else the statements. (A
  // function of its own, whose cost the instruction benchmark reads.)
  TK_NOINLINE Ref sealed_intake(PyObject* cap, Py_ssize_t i, Py_ssize_t last_bar) {
    if (intake_sealed_ && intake_.at_bar(i, last_bar, r_.draw_from_recent, r_.keep)) {
      intake_.set_cap(cap);
      return tk::boolean(take_pivots(intake_));
    }
    PyObject* const intake[] = {r_.self, a_.trending, cap};
    return op_add_new_by_points_to_pending(intake);
  }
  void call_update_rebound(PyObject* cap, Py_ssize_t i) {
    bar_ = i;
    sealed_update_rebound(r_, cap, i);
  }
  // The bar's result where it holds a success; for any other bar one result without a signal,
  // made once for the run (the loop only looks into it).
  Ref call_check_rebound_v3(PyObject* cap) {
    if (!check_.read) check_.load(r_);
    Ref result = check_rebound_v3(r_, cap, bar_, check_);
    if (result) return result;
    if (!no_signal_) no_signal_ = tk::call(global(names().ReboundResultV2).get(), {});
    return no_signal_;
  }
  // result.success: the result without a signal is the run's own, which nobody else sees, and
  // holds None as it was made.
  Ref success_of(PyObject* result) {
    if (result == no_signal_.get()) return tk::none();
    return tk::getattr(result, names().success);
  }
  void call_commit_latest_rebound(PyObject* price) {
    PyObject* const commit[] = {r_.self, price};
    op_commit_latest_rebound(commit);
  }
  Py_ssize_t pivot_count() { return PyList_GET_SIZE(r_.vips.get()) + PyList_GET_SIZE(r_.new_vips.get()); }
  void record_bar(Py_ssize_t i, Py_ssize_t recorded) { sealed_record_bar(r_, record_, i, recorded); }
  void pause(Py_ssize_t i);
  void end_bar() {}

  // The pivot list of drop_stale_pivots: the package's records in an exact list, the two settings
  // exact numbers (can_seal).
  bool draw_from_recent() { return r_.draw_from_recent; }
  Ref bar_count_to_by_point() { return keep_; }  // the run's value (an exact int, can_seal)
  Ref ledge_length_threshold() { return r_.length; }
  Py_ssize_t pivots() { return PyList_GET_SIZE(r_.vips.get()); }
  auto older_than(lumaret_host::StaleCut& cut) {
    double limit = 0;
    const bool exact = !cut.exact && tk::detail::as_exact_double(cut.object(), &limit);
    return [vips = r_.vips.get(), &cut, exact, limit](Py_ssize_t k) {
      const int32_t at = lumaret_records::exact_apex(PyList_GET_ITEM(vips, k))->bar_index_at_pivot;
      if (cut.exact) return at < cut.value;
      return exact ? static_cast<double>(at) < limit : tk::test(tk::integer(at).get(), Py_LT, cut.object());
    };
  }
  Ref front(Py_ssize_t k) { return Ref::steal(PyList_GetSlice(r_.vips.get(), 0, k)); }
  void drop_front(Py_ssize_t k) {
    if (PyList_SetSlice(r_.vips.get(), 0, k, nullptr) < 0) tk::throw_error();
    r_.pivots_dropped += k;
  }

 private:
  Sealed& r_;
  const lumaret_host::RunArgs& a_;
  const lumaret_host::BarRecord& record_;
  const Py_ssize_t last_bar_;  // chart mode's last bar
  // The series' values lists as the run sealed them, kept at the first pause in which others may
  // run, before they do (until then only the package's code has run, which writes none of them).
  SealedLists lists_;
  bool lists_kept_ = false;
  Py_ssize_t bar_ = 0;  // the bar of update_rebound and check_rebound_v3
  SealedCheck check_;  // read at the first bar and after a pause in which others ran
  Ref no_signal_;
  SealedIntake intake_;
  bool intake_sealed_ = false;  // the intake on C values (else the statements, every bar)
  tk::InstanceDict fields_;     // the indicator's instance dictionary, opened again after a pause
  Ref keep_;                    // bar_count_to_by_point

  void open_fields() {
    if (!fields_.open(r_.self)) host_changed();
  }
};

// A pause: the progress callback, other threads and the signal handlers get their turn.
// Whatever they did, the run goes on only on a host that is still the one it sealed.
void SealedBars::pause(Py_ssize_t i) {
  const bool others = a_.progress != Py_None || others_may_run();
  const bool checked = others && i + 1 < a_.size;  // the run goes on after them: on its host as it was
  if (checked && !lists_kept_) {
    Sealed sealed;
    sealed.self = r_.self;
    if (!can_seal(sealed, a_.size, a_.clock, a_.settings, a_.trending, a_.cap_series, a_.vips, nullptr, &lists_)) {
      host_changed();
    }
    lists_kept_ = true;
  }
  if (a_.progress != Py_None) lumaret_host::call_progress(a_.progress, i, a_.size);
  if (others) {
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
  }
  if (PyErr_CheckSignals() < 0) tk::throw_error();
  if (others) check_.read = false;
  if (others) r_.rebuild_loaded = false;
  Sealed now;
  now.self = r_.self;
  auto intake_changed = [&] {
    SealedIntake intake;
    return intake_sealed_ &&
           (!intake.load(r_.self, a_.settings, a_.trending, r_.new_vips.get()) || !intake.same(intake_));
  };
  if (checked &&
      (!can_seal(now, a_.size, a_.clock, a_.settings, a_.trending, a_.cap_series, a_.vips, &lists_) ||
       !same_sealed(r_, now) || intake_changed())) {
    tk::raise(PyExc_RuntimeError,
              "the host of a sealed run was changed while it ran (by a progress callback, a signal handler "
              "or another thread); its lines and records are left as they stood after bar %zd",
              i);
  }
  if (checked) open_fields();
}

// __run_sealed__(indicator, clock, size, settings, is_ma_trending, close_avg_percent, vip_by_points,
//             last_bar_index=None, drop_stale_pivots=False, dropped=None, progress=None, per_bar=None)
Ref run_sealed(PyObject* const* args) {
  const lumaret_host::RunArgs a(args);
  Sealed r;
  r.self = a.indicator;
  Py_ssize_t last_bar = 0;
  if (!a.walk_forward && (!PyLong_CheckExact(a.last) || !tk::exact_ssize(a.last, &last_bar))) return tk::none();
  if (!can_seal(r, a.size, a.clock, a.settings, a.trending, a.cap_series, a.vips)) return tk::none();
  if (a.dropped != Py_None && !PyList_CheckExact(a.dropped)) return tk::none();
  const lumaret_host::BarRecord record(a.per_bar, a.size);
  r.last = a.walk_forward ? nullptr : a.last;

  // While the bars run, the cyclic collector stays off (as it was, after): a finalizer it ran
  // could be anyone's code, looking at a line list that is not made yet.
  Ref out;
  try {
    const CollectorOff collector_off;
    SealedBars bars(r, a, record, last_bar);
    out = lumaret_host::run_bar_sequence(bars, a, record);
  } catch (...) {
    // What the statements would have left in the list, with the error as it was.
    {
      const tk::SavedError saved;
      try {
        r.materialize();
      } catch (...) {  // its error is dropped: the run's is restored
      }
    }
    throw;
  }
  r.materialize();
  return out;
}

const tk::FunctionDef kRunSealed{
    "__run_sealed__",
    "__run_sealed__",
    tk::parameters(lumaret_host::kRunParams),
    "The reference host's run_bars for a host made of the package's own parts only, with the lines kept as "
    "C values until the run ends; None (nothing done) for any other host.",
    run_sealed};

#ifdef LUMARET_PROFILE
Ref bars_scanned(PyObject* const*) { return Ref::steal(PyLong_FromLongLong(state().bars_scanned)); }

const tk::FunctionDef kBarsScanned{"__bars_scanned__", "__bars_scanned__", {},
                                   "The bars the history scan of sealed runs has gone through so far in this process "
                                   "(profiling builds only).",
                                   bars_scanned};
#endif

}  // namespace
