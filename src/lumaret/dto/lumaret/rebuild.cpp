// rebuild_ledge_from_most_recent_by_point: the statements, and the merge tests and the merge on C
// values (RebuildSettings, ListLine, PivotLine, c_merge_tests, c_merge_into), which the sealed
// rebuild uses too. Uses state.hpp and rebuild_lines.cpp.

namespace {

// ---- line rebuild on C values ------------------------------------------------------------------
// The three tests a pivot's line must pass before it is folded into a line of the list (overlap,
// bar crosses if merged, length if merged) and the merge itself are the lines' own methods. When
// they are the package's (as found through attribute lookup on the lines, where the statements
// call them), the module global `Ledge` is the package's class on a base whose __init__ the host
// declared (host_interface.hpp), the settings and the lines' fields are plain exact numbers and
// the series of the series interface, none of this runs code that could see the difference: the
// tests and the merge then work on C values, read once for the call (a line's again after a merge
// into it), and a pivot's line is made only when it is appended, since nothing could observe one
// made and dropped. Anything that does not fit runs the statements for the rest of the call.
struct RebuildSettings {
  Ref ledges;  // the indicator's line list (plain, an exact list)
  Ref settings, multiplier, cross_limit, weights[3], length_limit;
  bool allow_reuse = false;
  double multiplier_value = 0, cross_value = 0, length_value = 0, w[3] = {0, 0, 0};
  // The indicator's open and close series (every line made here gets these same objects), and
  // their values k bars back as far as the tests asked (opens[k], closes[k]).
  Ref open, close;
  series_read::Column o, c;
  std::vector<double> opens, closes;
  Ref host_values[kHostValues];  // what every line made in the call is given (own_ledge_from_pivot)
  Ref line_pattern;               // the dictionary the call's lines are copied from (own_ledge_from_pivot)

  // A line of this type keeps every field the tests and the merge use as a plain instance field,
  // and finds the package's overlap, merge, not_equal and update_ledge_value on its type (whether
  // an instance shadows them, ListLine::load and c_merge_into see). Worked out once per type and
  // call.
  bool line_type(PyTypeObject* t) {
    if (t == checked_type_) return true;
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
    for (PyObject* name : {names().ledge_value, names().close_avg_percent, names().end_bar_index, names().bar_crosses,
                           names().by_point_values, names().start_bar_index, names().start_time, names().end_time,
                           names().ledge_accum_value, names().extended}) {
      if (_PyType_Lookup(t, name)) return false;
    }
    if (_PyType_Lookup(t, names().overlap) != state().line_methods.overlap ||
        _PyType_Lookup(t, names().merge) != state().line_methods.merge ||
        _PyType_Lookup(t, names().not_equal) != state().line_methods.not_equal ||
        _PyType_Lookup(t, names().update_ledge_value) != state().line_methods.update_value) {
      return false;
    }
    checked_type_ = t;
    return true;
  }

  // Reads the bodies up to `back` bars back; false where one is not an exact number or the
  // series cannot give it.
  bool bodies(Py_ssize_t back) {
    while (static_cast<Py_ssize_t>(opens.size()) <= back) {
      const Py_ssize_t k = static_cast<Py_ssize_t>(opens.size());
      PyObject* po = o.at(-k);
      PyObject* pc = c.at(-k);
      double ov, cv;
      if (!po || !pc || !tk::detail::as_exact_double(po, &ov) || !tk::detail::as_exact_double(pc, &cv)) return false;
      opens.push_back(ov);
      closes.push_back(cv);
    }
    return true;
  }

  bool load(PyObject* self) {
    if (!state().line_methods.find()) return false;
    if (PyDict_GetItemString(state().line_methods.module_dict, "calculate_weighted_ledge_value") !=
        state().line_methods.weighted) {
      return false;
    }
    if (!tk::read_plain(self, names().settings, &settings) || !constructions_are_own(self)) return false;
    if (!tk::read_plain(self, names().ledges, &ledges) || !PyList_CheckExact(ledges.get())) return false;
    Ref reuse;
    if (!tk::read_plain(settings.get(), names().allow_reuse_by_point, &reuse) ||
        !tk::plain_truth(reuse.get(), &allow_reuse)) {
      return false;
    }
    auto number = [&](PyObject* name, Ref* obj, double* out) {
      return tk::read_plain(settings.get(), name, obj) && tk::detail::as_exact_double(obj->get(), out);
    };
    if (!tk::read_plain(self, names().open, &open) || !o.open(open.get()) ||
        !tk::read_plain(self, names().close, &close) || !c.open(close.get())) {
      return false;
    }
    opens.clear();
    closes.clear();
    // Plain (constructions_are_own): read once for the call; a missing one is left to the statements.
    for (int i = 0; i < kHostValues; ++i) {
      if (!tk::read_plain(self, host_value_names()[i], &host_values[i])) return false;
    }
    return number(names().ledge_overlap_ca_percent_multiplier, &multiplier, &multiplier_value) &&
           number(names().bar_cross_threshold, &cross_limit, &cross_value) &&
           number(names().last_by_point_weight, &weights[0], &w[0]) &&
           number(names().second_last_by_point_weight, &weights[1], &w[1]) &&
           number(names().by_point_weight, &weights[2], &w[2]) &&
           number(names().ledge_length_threshold, &length_limit, &length_value);
  }

 private:
  PyTypeObject* checked_type_ = nullptr;
};

struct PivotLine;

// A line of the list as the tests read it (the receiver of `overlap`, the `end_ledge` of the two
// merge tests), with the bounds of its overlap test worked out once.
struct ListLine {
  Ref line;  // the line this mirrors; nullptr when not loaded
  bool ok = false;
  bool int_threshold = false;  // multiplier * close_avg_percent is an int product: left to the statements
  double value = 0, lower_bound_y = 0, higher_bound_y = 0;
  Py_ssize_t end_bar = 0, bar_crosses = 0;
  std::vector<double> points;

  void load(PyObject* ln, RebuildSettings& s) {
    line = Ref::incref(ln);
    ok = false;
    tk::InstanceDict fields;
    if (!s.line_type(Py_TYPE(ln)) || !fields.open(ln) || fields.get(names().overlap)) return;
    PyObject* v;
    double cap;
    ok = (v = fields.get(names().ledge_value)) && tk::detail::as_exact_double(v, &value) &&
         (v = fields.get(names().close_avg_percent)) && tk::detail::as_exact_double(v, &cap) &&
         (int_threshold = PyLong_CheckExact(v) && PyLong_CheckExact(s.multiplier.get()), true) &&
         (v = fields.get(names().end_bar_index)) && tk::exact_ssize(v, &end_bar) && moderate(end_bar) &&
         (v = fields.get(names().bar_crosses)) && tk::exact_ssize(v, &bar_crosses) && moderate(bar_crosses) &&
         (v = fields.get(names().by_point_values)) && exact_prices(v, &points);
    if (ok) bounds(s, cap);
  }

  // A line own_ledge_from_pivot has just made for the pivot `n`: its fields are the pivot's.
  void made(PyObject* ln, const PivotLine& n, RebuildSettings& s);

  // This line after a merge of a pivot's line of `price` into it: by_point_values becomes that
  // price followed by the line's own, ledge_value their weighted price (the rest is unchanged).
  // Returns the new ledge_value.
  double merge(double price, const RebuildSettings& s);

  double cap() const { return cap_; }  // close_avg_percent, as a double

 private:
  // Ledge.overlap's bounds for threshold = multiplier * cap, as the interpreter computes them.
  double cap_ = 0;  // close_avg_percent

  void bounds(const RebuildSettings& s, double cap) {
    cap_ = cap;
    const double threshold = s.multiplier_value * cap;
    higher_bound_y = value * (1 + threshold / 100);
    lower_bound_y = value * (1 - threshold / 100);
  }
};

// The pivot's new line as the two merge tests and a merge read it: what the module global `Ledge`
// would be given for it (its price, bar and time, the indicator's bar index; its open and close
// are the call's, RebuildSettings), read in place from the exact `Apex` (constructions_are_own).
// The line itself is made only where it is needed: appended, or handed to the statements.
struct PivotLine {
  const lumaret_records::ApexObject* apex = nullptr;
  bool ok = false;
  double value = 0;
  Py_ssize_t start_bar = 0, end_bar = 0, bar = 0;
  std::vector<double> points;

  // The pivot, with the indicator's bar_index read now.
  void load(PyObject* self, PyObject* pivot) {
    Ref bar_index;
    Py_ssize_t current = 0;
    ok = tk::read_plain(self, names().bar_index, &bar_index) && tk::exact_ssize(bar_index.get(), &current) &&
         moderate(current);
    if (ok) load(pivot, current);
  }
  // The pivot, with `current` as the indicator's bar_index.
  void load(PyObject* pivot, Py_ssize_t current) {
    apex = lumaret_records::exact_apex(pivot);
    ok = apex != nullptr;
    if (!ok) return;
    value = apex->price;
    start_bar = end_bar = apex->bar_index_at_pivot;
    bar = current;
    points.assign(1, value);
  }
  // What the pivot's properties give: a new object at each read.
  Ref price() const { return tk::real(apex->price); }
  Ref bar_at_pivot() const { return Ref::steal(PyLong_FromLong(apex->bar_index_at_pivot)); }
  Ref time_at_pivot() const { return Ref::steal(PyLong_FromLong(apex->bar_time_at_pivot)); }
};

void ListLine::made(PyObject* ln, const PivotLine& n, RebuildSettings& s) {
  line = ln ? Ref::incref(ln) : Ref();  // no line: a sealed run's (VLine)
  ok = !ln || s.line_type(Py_TYPE(ln));
  int_threshold = false;  // the pivot's close_avg_percent is a float
  value = n.value;
  end_bar = n.end_bar;
  bar_crosses = 0;
  points.assign(1, n.value);
  bounds(s, n.apex->close_avg_percent);
}

double ListLine::merge(double price, const RebuildSettings& s) {
  points.insert(points.begin(), price);
  value = lumaret_lines::weighted_price(points.data(), static_cast<std::ptrdiff_t>(points.size()), s.w);
  bounds(s, cap_);
  return value;
}

enum class Verdict { Skip, Merge, Unknown };

// The three tests of one (list line, pivot line) pair, as Ledge.overlap,
// Ledge.is_ledge_bar_crosses_violated_if_merged and Ledge.is_ledge_length_passed_if_merged
// compute them; Unknown where a value is not one the C form covers.
Verdict c_merge_tests(RebuildSettings& s, const ListLine& e, const PivotLine& n) {
  // existing.overlap(new, multiplier * existing.close_avg_percent); int * int stays an int.
  if (e.int_threshold) return Verdict::Unknown;
  if (!(e.lower_bound_y <= n.value && n.value <= e.higher_bound_y)) return Verdict::Skip;

  // new.is_ledge_bar_crosses_violated_if_merged(existing, ...): bodies straddling the merged price.
  const Py_ssize_t bar_count_to_loop = e.end_bar - n.end_bar;  // both moderate: no overflow
  const Py_ssize_t offset = n.bar - n.end_bar;
  // The merged line's prices: the pivot's, then the line's own.
  const double merged =
      lumaret_lines::weighted_price(n.points.data(), static_cast<std::ptrdiff_t>(n.points.size()), e.points.data(),
                                    static_cast<std::ptrdiff_t>(e.points.size()), s.w);
  Py_ssize_t latest = e.bar_crosses;
  if (bar_count_to_loop > 0) {
    // Bars `offset` down to `offset - bar_count_to_loop + 1` back; one after the current bar is
    // left to the series' own subscription.
    if (offset - (bar_count_to_loop - 1) < 0 || !s.bodies(offset)) return Verdict::Unknown;
  }
  // The count only grows: once past the limit, the verdict is made.
  if (static_cast<double>(latest) > s.cross_value) return Verdict::Skip;
  for (Py_ssize_t x = 0; x < bar_count_to_loop; ++x) {
    const Py_ssize_t back = offset - x;
    const double ov = s.opens[static_cast<size_t>(back)];
    const double cv = s.closes[static_cast<size_t>(back)];
    const double body_low = ov < cv ? ov : cv;
    if (!(body_low < merged)) continue;
    const double body_high = ov > cv ? ov : cv;
    if (body_high > merged && static_cast<double>(++latest) > s.cross_value) return Verdict::Skip;
  }

  // new.is_ledge_length_passed_if_merged(existing, ledge_length_threshold)
  const Py_ssize_t span = e.end_bar - n.start_bar;
  if (!(static_cast<double>(span) <= s.length_value)) return Verdict::Skip;
  return Verdict::Merge;
}

// existing.merge(new, lw, sw, bw, backward=True) on C values, for the pivot's line that was not
// made: false (nothing written) unless the merge would run only the package's code on exact
// numbers. The statements: when not_equal finds all six fields different, by_point_values becomes
// the new line's prices followed by the line's own, ledge_accum_value grows by the new price,
// update_ledge_value sets the weighted price, the start moves to the pivot, `extended` is False.
bool c_merge_into(PyObject* existing, const PivotLine& n, RebuildSettings& s, ListLine* mirror) {
  tk::InstanceDict fields;
  if (!s.line_type(Py_TYPE(existing)) || !fields.open(existing) || fields.get(names().merge) ||
      fields.get(names().not_equal) || fields.get(names().update_ledge_value)) {
    return false;
  }
  PyObject* const compared[] = {names().start_bar_index, names().end_bar_index, names().start_time,
                                names().end_time,        names().ledge_value,   names().ledge_accum_value};
  auto exact_number = [](PyObject* o) { return o && (PyFloat_CheckExact(o) || PyLong_CheckExact(o)); };
  Ref mine[6];
  // The new line's six fields, as Ledge(...) would have been given them.
  const Ref their_fields[6] = {n.bar_at_pivot(), n.bar_at_pivot(), n.time_at_pivot(),
                               n.time_at_pivot(), n.price(),        n.price()};
  PyObject* const theirs[6] = {their_fields[0].get(), their_fields[1].get(), their_fields[2].get(),
                               their_fields[3].get(), their_fields[4].get(), their_fields[5].get()};
  for (int i = 0; i < 6; ++i) {
    PyObject* v = fields.get(compared[i]);
    if (!exact_number(v) || !exact_number(theirs[i])) return false;
    mine[i] = Ref::incref(v);
  }
  Ref own_points = Ref::incref(fields.get(names().by_point_values));
  PyObject* extended = fields.get(names().extended);
  std::vector<double> values;
  if (!own_points || !extended || !plain_value(extended) || !exact_prices(own_points.get(), &values)) return false;

  for (int i = 0; i < 6; ++i) {
    if (!tk::test(mine[i].get(), Py_NE, theirs[i])) return true;  // not_equal is false: nothing merged
  }
  const Py_ssize_t own_count = PyList_GET_SIZE(own_points.get());
  Ref joined = Ref::steal(PyList_New(own_count + 1));
  // The new line's by_point_values holds its own float of the price.
  PyList_SET_ITEM(joined.get(), 0, n.price().release());
  for (Py_ssize_t i = 0; i < own_count; ++i) {
    PyList_SET_ITEM(joined.get(), i + 1, Py_NewRef(PyList_GET_ITEM(own_points.get(), i)));
  }
  // The mirror holds the same prices as by_point_values (exact_prices above checked them).
  mirror->points = std::move(values);
  Ref accum = tk::add(mine[5].get(), theirs[5]);
  Ref price = tk::real(mirror->merge(n.value, s));
  // Plain fields that are all there (line_type, above): each assignment replaces the entry of
  // the instance dictionary, which keeps its order of keys.
  PyObject* const written[6] = {names().by_point_values, names().ledge_accum_value, names().ledge_value,
                              names().start_bar_index, names().start_time,        names().extended};
  PyObject* const stored[6] = {joined.get(), accum.get(), price.get(), theirs[0], theirs[2], Py_False};
  for (int i = 0; i < 6; ++i) fields.set(written[i], stored[i]);
  return true;
}

// The statements of the three tests: true when the line is to be merged into `existing`.
bool merge_tests(PyObject* self, PyObject* existing, PyObject* line) {
  {
    Ref multiplier = setting(self, names().ledge_overlap_ca_percent_multiplier);
    Ref cap = attr(existing, names().close_avg_percent);
    Ref threshold = tk::mul(multiplier.get(), cap.get());
    if (!tk::truth(tk::call_method(existing, names().overlap, {line, threshold.get()}).get())) return false;
  }
  {
    Ref cross = setting(self, names().bar_cross_threshold);
    Ref lw = setting(self, names().last_by_point_weight);
    Ref sw = setting(self, names().second_last_by_point_weight);
    Ref bw = setting(self, names().by_point_weight);
    Ref count = attr(existing, names().bar_crosses);
    Ref violated = tk::call_method(line, names().is_ledge_bar_crosses_violated_if_merged,
                                   {existing, cross.get(), lw.get(), sw.get(), bw.get(), count.get()});
    if (tk::truth(violated.get())) return false;
  }
  Ref limit = setting(self, names().ledge_length_threshold);
  Ref passed = tk::call_method(line, names().is_ledge_length_passed_if_merged, {existing, limit.get()});
  return tk::truth(passed.get());
}

Ref op_rebuild_ledge_from_most_recent_by_point(PyObject* const* a) {
  PyObject* self = a[0];  // a[1], close_avg_percent, is accepted and not read
  if (tk::len(attr(self, names().new_vip_by_points).get()) > 0) tk::call_method(self, names().clear_all_ledge, {});
  {
    Ref processed = attr(self, names().vip_by_points);
    Ref pending = attr(self, names().new_vip_by_points);
    tk::call_method(processed.get(), names().extend, {pending.get()});
  }
  tk::call_method(attr(self, names().new_vip_by_points).get(), names().clear, {});

  const Py_ssize_t size = tk::len(attr(self, names().vip_by_points).get());
  Ref reversed = Ref::steal(PySequence_List(attr(self, names().vip_by_points).get()));
  if (PyList_Reverse(reversed.get()) < 0) tk::throw_error();
  if (size < 1) return tk::none();

  RebuildSettings fast_settings;
  bool fast = fast_settings.load(self);
  std::vector<ListLine> list_lines;  // by position in the list; reloaded when the line there changes
  for (Py_ssize_t x = 0; x < size; ++x) {
    Ref pivot = tk::getitem(reversed.get(), x);  // our own list: nobody else can change it
    PivotLine pivot_line;
    if (fast) {
      pivot_line.load(self, pivot.get());
      fast = pivot_line.ok;
    }
    // On C values nothing observes when the line is made; the statements make it first.
    Ref line;
    auto made = [&]() -> PyObject* {
      if (line) return line.get();
      line = fast ? own_ledge_from_pivot(state().line_methods.line_class, pivot_line.apex, fast_settings.host_values,
                                         &fast_settings.line_pattern)
                  : ledge_from_pivot(self, pivot.get());
      return line.get();
    };
    if (!fast) made();
    bool is_new_ledge = true;
    // On C values the list attribute, plain, is the one read for the call (an exact list).
    const Py_ssize_t ledge_size =
        fast ? PyList_GET_SIZE(fast_settings.ledges.get()) : tk::len(attr(self, names().ledges).get());
    if (fast && list_lines.size() < static_cast<size_t>(ledge_size)) list_lines.resize(static_cast<size_t>(ledge_size));
    for (Py_ssize_t y = 0; y < ledge_size; ++y) {
      Verdict verdict = Verdict::Unknown;
      ListLine* mirror = nullptr;
      if (fast) {
        // The list's entry, borrowed while nothing runs: most lines fail a test on C values.
        PyObject* entry = PyList_GET_ITEM(fast_settings.ledges.get(), y);
        mirror = &list_lines[static_cast<size_t>(y)];
        if (mirror->line.get() != entry) mirror->load(entry, fast_settings);
        verdict = mirror->ok ? c_merge_tests(fast_settings, *mirror, pivot_line) : Verdict::Unknown;
        fast = verdict != Verdict::Unknown;  // the statements below may run the host's code
        if (verdict == Verdict::Skip) continue;
      }
      Ref existing = fast ? list_item(fast_settings.ledges.get(), y) : tk::getitem(attr(self, names().ledges).get(), y);
      if (verdict == Verdict::Unknown)
        verdict = merge_tests(self, existing.get(), made()) ? Verdict::Merge : Verdict::Skip;
      if (verdict == Verdict::Skip) continue;
      if (!fast || !c_merge_into(existing.get(), pivot_line, fast_settings, mirror)) {
        fast = false;  // the line's own merge may run the host's code
        Ref lw = setting(self, names().last_by_point_weight);
        Ref sw = setting(self, names().second_last_by_point_weight);
        Ref bw = setting(self, names().by_point_weight);
        tk::call_method(existing.get(), names().merge, {made(), lw.get(), sw.get(), bw.get(), Py_True},
                        names().kw_backward);
      }
      is_new_ledge = false;
      // On C values the setting, plain, is the one read for the call.
      if (!(fast ? fast_settings.allow_reuse : tk::truth(setting(self, names().allow_reuse_by_point).get()))) break;
    }
    if (!is_new_ledge) continue;
    if (fast) {
      // Appended at the end of the list, which only this call has changed since it was read.
      PyObject* ledges = fast_settings.ledges.get();
      const size_t at = static_cast<size_t>(PyList_GET_SIZE(ledges));
      list_append(ledges, made());
      if (list_lines.size() <= at) list_lines.resize(at + 1);
      list_lines[at].made(line.get(), pivot_line, fast_settings);
    } else {
      list_append(attr(self, names().ledges).get(), made());
    }
  }
  return tk::none();
}

}  // namespace
