// The sealed driver's loop: __run_sealed__, the reference host's bar loop run over the
// operations and the sealed line steps, with its pauses. Uses sealed.cpp, sealed_steps.cpp,
// sealed_check.cpp and the operations of the other parts.

namespace {

// __run_sealed__(indicator, clock, size, settings, is_ma_trending, close_avg_percent, vip_by_points,
//             last_bar_index=None, drop_stale_pivots=False, dropped=None, progress=None, per_bar=None)
Ref run_sealed(PyObject* const* args) {
  Sealed r;
  r.self = args[0];
  PyObject* const clock = args[1];
  const Py_ssize_t size = tk::index_of(args[2]);
  PyObject* const s = args[3];
  PyObject* const trending = args[4];
  PyObject* const cap_series = args[5];
  PyObject* const last = args[7];
  const bool walk_forward = last == Py_None;
  const bool drop = tk::truth(args[8]);
  PyObject* const dropped = args[9];
  Py_ssize_t last_value = 0;
  if (!walk_forward && (!PyLong_CheckExact(last) || !tk::exact_ssize(last, &last_value))) return tk::none();
  PyObject* const progress = args[10];
  SealedLists lists;
  if (!can_seal(r, size, clock, s, trending, cap_series, args[6], nullptr, &lists)) return tk::none();
  if (dropped != Py_None && !PyList_CheckExact(dropped)) return tk::none();
  const lumaret_host::BarRecord record(args[11], size);
  Ref total = tk::integer(size);
  r.last = walk_forward ? nullptr : last;
  PyObject* self = r.self;

  Ref signals = Ref::steal(PyList_New(0));
  Py_ssize_t dropped_count = 0;
  // While the bars run, the cyclic collector stays off (as it was, after): a finalizer it ran
  // could be anyone's code, looking at a line list that is not made yet.
  struct CollectorOff {
    Ref gc;
    bool was_enabled = false;
    explicit CollectorOff(Ref module) : gc(std::move(module)) {
#if PY_VERSION_HEX >= 0x030A0000
      was_enabled = PyGC_Disable();  // the collector itself: no Python code runs
#else
      was_enabled = tk::truth(tk::call_method(gc.get(), names().isenabled, {}).get());
      if (was_enabled) tk::call_method(gc.get(), names().disable, {});
#endif
    }
    ~CollectorOff() {
      if (!was_enabled) return;
#if PY_VERSION_HEX >= 0x030A0000
      PyGC_Enable();
#else
      // gc.enable() does not fail; an error of the call itself is dropped, the run's kept.
      const tk::SavedError saved;
      Ref::steal_or_null(PyObject_CallMethod(gc.get(), "enable", nullptr));
#endif
    }
  };
  try {
    const CollectorOff collector_off(Ref::incref(state().gc_module));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Ref bar = tk::integer(i);
      tk::setattr(clock, names().pos, bar.get());
      tk::setattr(self, names().bar_index, bar.get());
      tk::setattr(self, names().last_bar_index, walk_forward ? bar.get() : last);
      const Py_ssize_t last_bar = walk_forward ? i : last_value;
      if (walk_forward && drop) dropped_count += sealed_drop_stale(r, bar.get(), s, dropped);
      r.by_bar.push_back(r.bar_view(i));
      const Py_ssize_t pivots_before = PyList_GET_SIZE(r.vips.get()) + PyList_GET_SIZE(r.new_vips.get());

      Ref cap = series_read::item(cap_series, Py_ssize_t{0});
      // update: the pivot intake, then the line steps within 2 * bar_count_to_by_point of the end.
      PyObject* const intake[] = {self, trending, cap.get()};
      Ref found = op_add_new_by_points_to_pending(intake);
      if (r.draw_from_recent && last_bar - i < r.keep * 2) {
        if (tk::truth(found.get())) sealed_rebuild(r);
        sealed_sort_and_filter(r, i, last_bar);
        r.prices.at_bar(bar, i);
        for (VLine& line : r.lines) sealed_scan_line(r.prices, r.by_bar, line);
      }
      sealed_update_rebound(r, cap.get(), i);
      PyObject* const check[] = {self, cap.get(), r.close_above.get(), r.trap.get(), r.window.get(),
                                 r.above_low.get(), r.above_recover.get(), r.count_threshold.get(),
                                 r.vvip_count.get()};
      Ref result = check_rebound_v3(check, true);
      Ref success = attr(result.get(), names().success);
      if (success.get() != Py_None && tk::truth(attr(success.get(), names().has_signal).get())) {
        Ref rebound = attr(success.get(), names().rebound);
        if (rebound.get() != Py_None) {
          Ref price = attr(rebound.get(), names().break_ledge_at_price);
          PyObject* const commit[] = {self, price.get()};
          op_commit_latest_rebound(commit);
          Ref vvip = attr(success.get(), names().is_vvip_signal);
          Ref row = Ref::steal(PyTuple_Pack(5, bar.get(), found.get(), result.get(),
                                            tk::truth(vvip.get()) ? Py_True : Py_False, price.get()));
          list_append(signals.get(), row.get());
        }
      }
      if (record.active()) sealed_record_bar(r, record, i, pivots_before);
      if (lumaret_host::progress_due(i, size)) {
        // A pause: the progress callback, other threads and the signal handlers get their turn.
        // Whatever they did, the run goes on only on a host that is still the one it sealed.
        const bool others = progress != Py_None || others_may_run();
        if (progress != Py_None) {
          Ref done = tk::integer(i + 1);
          tk::call(progress, {done.get(), total.get()});
        }
        if (others) {
          Py_BEGIN_ALLOW_THREADS
          Py_END_ALLOW_THREADS
        }
        if (PyErr_CheckSignals() < 0) tk::throw_error();
        Sealed now;
        now.self = self;
        if (others && i + 1 < size &&
            (!can_seal(now, size, clock, s, trending, cap_series, args[6], &lists) || !same_sealed(r, now))) {
          tk::raise(PyExc_RuntimeError,
                    "the host of a sealed run was changed while it ran (by a progress callback, a signal handler "
                    "or another thread); its lines and records are left as they stood after bar %zd",
                    i);
        }
      }
    }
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
  Ref count = tk::integer(dropped_count);
  return Ref::steal(PyTuple_Pack(2, signals.get(), count.get()));
}

const tk::FunctionDef kRunSealed{
    "__run_sealed__",
    "__run_sealed__",
    {"indicator", "clock", "size", "settings", "is_ma_trending", "close_avg_percent", "vip_by_points",
     "last_bar_index", "drop_stale_pivots", "dropped", "progress", "per_bar"},
    7,
    "__run_sealed__(indicator, clock, size, settings, is_ma_trending, close_avg_percent, vip_by_points, "
    "last_bar_index=None, drop_stale_pivots=False, dropped=None, progress=None, per_bar=None)\n\n"
    "The reference host's run_bars for a host made of the package's own parts only, with the lines kept as "
    "C values until the run ends; None (nothing done) for any other host.",
    run_sealed};

#ifdef LUMARET_PROFILE
Ref bars_scanned(PyObject* const*) { return Ref::steal(PyLong_FromLongLong(state().bars_scanned)); }

const tk::FunctionDef kBarsScanned{"__bars_scanned__", "__bars_scanned__", {}, 0,
                                   "__bars_scanned__()\n\nThe bars the history scan of sealed runs has gone through so "
                                   "far in this process (profiling builds only).",
                                   bars_scanned};
#endif

}  // namespace
