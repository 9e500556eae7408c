// extend_ledge_to_first_cross_from_history: the history scan on C values with the memory of the
// last call (extend_from_history_c), the statements where it gives up, and the operation itself.
// Uses scan_values.cpp, scan_recall.cpp and extension.cpp.

namespace {

// extend_from_history on C values; false (nothing written) when it does not apply. With the
// memory of the last call (`recall`; set to nullptr where it can no longer keep what it needs), a
// line whose fields are the ones a scan left goes on from the bar after that scan, and a line
// with the fields another started from takes over what the scans made of that one. Runs nothing
// of anyone's: the caller holds the collector off over it (`held`).
bool extend_from_history_c(ScanBars& s, PyObject* ln, ScanRecall*& recall, const tk::CollectorHeld& held) {
  CLine f;
  ScanKey key;
  const ScanRecall::Entry* found = nullptr;
  const bool keyed = recall && load_keyed_line(ln, &f, &s.checked_type, &key, *recall, &found, held);
  if (!keyed && !load_line(ln, &f, &s.checked_type, held)) return false;
  const bool watched = key.f.historical_extend_bar_crosses_checked;
  ScanRecall::Entry next{key, key, s.bar, 0, !watched};
  Py_ssize_t scanned = -1;
  if (const ScanRecall::Entry* e = found) {
    if (e->now == key) {
      // The chain of scans goes on from where the last one left the line.
      next.origin = e->origin;
      next.writes = e->writes;
      if (!watched && e->scanned <= s.bar) scanned = e->scanned;
      next.from_origin = e->from_origin && (watched ? e->scanned == s.bar - 1 : e->scanned <= s.bar);
    } else if (e->from_origin && takes_over(e->origin.f, e->now.f, e->scanned, s.bar)) {
      // A line made again: what the scans made of the one with its fields, written as theirs.
      e->now.f.write_scan(f.v);
      f.writes = e->writes;
      scanned = e->scanned;
      next.origin = e->origin;
    }
  }
  CValueScan c_values(s, f, scanned);
  try {
    scan_history(c_values);
  } catch (const ScanGivesUp&) {
    return false;
  }
  c_values.commit();
  if (keyed) {
    next.now.f = ScanFields::of(f.v);
    next.writes |= f.writes;
    next.dict = f.fields.dict();
    next.mark = dict_mark(next.dict);
    if (!recall->made(next, s)) recall = nullptr;
  }
  return true;
}

Ref op_extend_ledge_to_first_cross_from_history(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  ScanBars bars;
  bool loaded = false;
  ScanRecall::Call call;
  ScanRecall* recall = nullptr;
  for (Py_ssize_t x = 0; x < n; ++x) {
    // On C values the list attribute, plain, is the one read for the call.
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, names().ledges).get(), x);
    if (!loaded) {
      loaded = bars.load(self);
      recall = loaded ? call.attach(bars) : nullptr;
    }
    if (loaded) {
      // The lines that go through on C values, one after another, with the collector held off
      // over them.
      const tk::CollectorHeld held;
      while (extend_from_history_c(bars, line.get(), recall, held)) {
        if (++x == n) break;
        line = list_item(bars.ledges.get(), x);
      }
      if (x == n) break;
    }
    // The statements may run the host's code, which may change anything read above.
    loaded = false;
    extend_from_history(self, line.get());
  }
  call.finish();
  return tk::boolean(true);
}

}  // namespace
