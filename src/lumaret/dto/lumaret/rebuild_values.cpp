// The rebuild's C values: the bar bodies it reads (BodyValues), the call's settings and bars
// (RebuildSettings), a line of the list and a pivot's new line as the merge tests read them
// (ListLine, PivotLine), and the line rules of line_values.hpp on them (RebuildValues). Used by
// the merge tests (merge_tests.cpp), the rebuild (rebuild.cpp) and the sealed run.
// Uses state.hpp and rebuild_lines.cpp.

#include <algorithm>
#include <vector>

namespace {


// A series' values as doubles at the positions of its values list read so far (from `lo` to
// `hi`, the fill before the first), each read once while the values cannot change. They are
// held in `v` from `at` on, with room before them for earlier ones.
struct BodyValues {
  series_read::Column col;
  std::vector<double> v;
  size_t at = 0;
  Py_ssize_t lo = 0, hi = 0;

  void clear() { v.clear(), at = 0, lo = hi = 0; }
  // The values from `back` down to `back - count + 1` bars back (0 <= back - count + 1).
  bool read(Py_ssize_t back, Py_ssize_t count) {
    const Py_ssize_t from = col.pos - back, to = from + count;
    if (lo == hi) lo = hi = from;
    if (from < lo) {
      const size_t more = static_cast<size_t>(lo - from);
      if (at < more) {
        // Room for as many again as are held, at the least.
        const size_t room = std::max(more, v.size() - at);
        v.insert(v.begin(), room + more - at, 0.0);
        at = room + more;
      }
      for (Py_ssize_t j = lo - 1; j >= from; --j) {
        if (!value(j, &v[at - 1])) return false;
        --at, --lo;
      }
    }
    for (; hi < to; ++hi) {
      v.push_back(0.0);
      if (!value(hi, &v.back())) return v.pop_back(), false;
    }
    return true;
  }
  double back(Py_ssize_t k) const { return v[at + static_cast<size_t>(col.pos - k - lo)]; }

 private:
  bool value(Py_ssize_t j, double* out) const {
    PyObject* x = col.at(j - col.pos);
    return x && tk::detail::as_exact_double(x, out);
  }
};

// ---- line rebuild on C values ------------------------------------------------------------------
// The three tests a pivot's line must pass before it is folded into a line of the list (overlap,
// bar crosses if merged, length if merged) and the merge itself are the lines' own methods. When
// they are the package's (as found through attribute lookup on the lines, where the statements
// call them), the module global `Ledge` is the package's class on a base whose __init__ the host
// declared (host_interface.hpp), the settings and the lines' fields are plain exact numbers and
// the series of the series interface, none of this runs code that could see the difference: the
// tests work on C values, read once for the call, and a pivot's line that is appended is kept as
// C values, merged into as such, and made at the end of the walk (or before the statements run),
// since nothing could observe it in between; one that is folded into a line is never made. A
// merge into a line that was in the list before the call is the line's own. Anything that does
// not fit runs the statements for the rest of the call.
struct RebuildSettings {
  Ref ledges;  // the indicator's line list (plain, an exact list)
  Ref settings, multiplier, cross_limit, weights[3], length_limit;
  bool allow_reuse = false;
  double multiplier_value = 0, cross_value = 0, length_value = 0, w[3] = {0, 0, 0};
  // The indicator's open and close series (every line made here gets these same objects), and
  // their values at the positions the bar-cross tests asked for (BodyValues).
  Ref open, close;
  BodyValues opens, closes;
  Ref host_values[kHostValues];  // what every line made in the call is given (own_ledge_from_pivot)
  Ref line_pattern;               // the dictionary the call's lines are copied from (own_ledge_from_pivot)

  // A line of this type keeps every field the tests and the merge use as a plain instance field,
  // and finds the package's overlap, merge, not_equal and update_ledge_value on its type (whether
  // an instance shadows overlap, ListLine::load sees). Worked out once per type and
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

  // The bodies of the bars from `back` down to `back - count + 1` bars back; false where one is
  // not an exact number or the series cannot give it.
  bool bodies(Py_ssize_t back, Py_ssize_t count) { return opens.read(back, count) && closes.read(back, count); }

  // The indicator's bar_index as load (or at_bar) read it, where the tests can use it.
  bool current_bar(Py_ssize_t* out) const { return tk::exact_ssize(host_values[4].get(), out) && moderate(*out); }

  // A sealed run's rebuild, on the settings and the bodies the run has loaded (nothing else
  // changes them): the series' positions and the indicator's bar_index now.
  bool at_bar(PyObject* self) {
    return tk::read_plain(self, names().bar_index, &host_values[4]) && opens.col.open(open.get()) &&
           closes.col.open(close.get());
  }

  bool load(PyObject* self) {
    if (!state().line_methods.find()) return false;
    // The lookups in the two modules' namespaces, here and in a sealed run, run nothing where
    // their keys are all str (a key of another type may have an __eq__ of its own).
    if (!tk::str_keys_only(state().globals) || !tk::str_keys_only(state().line_methods.module_dict)) return false;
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
    if (!tk::read_plain(self, names().open, &open) || !opens.col.open(open.get()) ||
        !tk::read_plain(self, names().close, &close) || !closes.col.open(close.get())) {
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
  // ledge_value, close_avg_percent, end_bar_index, bar_crosses and by_point_values as loaded; the
  // rest of the six not_equal compares are set for a line made here (made).
  LineValues v;
  lumaret_lines::Bounds<double> bounds{0, 0};

  void load(PyObject* ln, RebuildSettings& s) {
    line = Ref::incref(ln);
    ok = false;
    tk::InstanceDict fields;
    if (!s.line_type(Py_TYPE(ln)) || !fields.open(ln) || fields.get(names().overlap)) return;
    tk::Borrowed c;
    ok = (c = fields.get(names().ledge_value)) && tk::detail::as_exact_double(c, &v.ledge_value) &&
         (c = fields.get(names().close_avg_percent)) && tk::detail::as_exact_double(c, &v.close_avg_percent) &&
         (int_threshold = PyLong_CheckExact(c) && PyLong_CheckExact(s.multiplier.get()), true) &&
         (c = fields.get(names().end_bar_index)) && tk::exact_ssize(c, &v.end_bar_index) && moderate(v.end_bar_index) &&
         (c = fields.get(names().bar_crosses)) && tk::exact_ssize(c, &v.bar_crosses) && moderate(v.bar_crosses) &&
         (c = fields.get(names().by_point_values)) && exact_prices(c, &v.by_point_values);
    if (ok) set_bounds(s);
  }

  // A line own_ledge_from_pivot has just made for the pivot `n` (none: a sealed run's, VLine):
  // its values are the pivot's.
  void made(PyObject* ln, const PivotLine& n, RebuildSettings& s);

  // existing.merge(new, lw, sw, bw, backward=True) of the pivot's line into these values (the
  // rule of line_values.hpp), the bounds again after; false when not_equal left them as they were.
  bool merge_pivot(const PivotLine& n, RebuildSettings& s);

  // Ledge.overlap's bounds for threshold = multiplier * close_avg_percent, as the interpreter
  // computes them; again after a merge changes the price. With an int threshold every price
  // but NaN (which no bound admits) is within them, and the statements decide (c_merge_tests).
  void set_bounds(const RebuildSettings& s) {
    if (int_threshold) {
      bounds = {HUGE_VAL, -HUGE_VAL};
      return;
    }
    lumaret_lines::Values a;
    bounds = lumaret_lines::overlap_bounds(a, v, s.multiplier_value * v.close_avg_percent);
  }
};

// The pivot's new line as the two merge tests and a merge read it: what the module global `Ledge`
// would be given for it (its price, bar and time, the indicator's bar index; its open and close
// are the call's, RebuildSettings), read in place from the exact `Apex` (constructions_are_own).
// The line itself is made only where it is needed: appended, or handed to the statements.
struct PivotLine {
  const lumaret_records::ApexObject* apex = nullptr;
  bool ok = false;
  LineValues v;

  // The pivot, with `current` as the indicator's bar_index.
  void load(PyObject* pivot, Py_ssize_t current) {
    apex = lumaret_records::exact_apex(pivot);
    ok = apex != nullptr;
    if (!ok) return;
    v.set_pivot(current, apex->bar_index_at_pivot, apex->bar_time_at_pivot, apex->price, apex->close_avg_percent);
  }
};

void ListLine::made(PyObject* ln, const PivotLine& n, RebuildSettings& s) {
  line = ln ? Ref::incref(ln) : Ref();
  ok = !ln || s.line_type(Py_TYPE(ln));
  int_threshold = false;  // the pivot's close_avg_percent is a float
  const lumaret_records::ApexObject* p = n.apex;
  v.set_pivot(n.v.bar_index, p->bar_index_at_pivot, p->bar_time_at_pivot, p->price, p->close_avg_percent);
  set_bounds(s);
}

// The rules of line_values.hpp on the C values of a rebuild: the bodies of the bars the bar-cross
// test reads come from RebuildSettings; where one cannot be read there, `unknown` is set and the
// statements decide. `merged` notes that a merge changed the line.
struct RebuildValues : lumaret_lines::Values {
  RebuildSettings& s;
  bool unknown = false;
  bool merged = false;

  explicit RebuildValues(RebuildSettings& settings) : s(settings) {}

  // range(bar_count_to_loop) over the bars `offset` down to `offset - bar_count_to_loop + 1`
  // back; one after the current bar is left to the series' own subscription.
  Py_ssize_t loop_count(Py_ssize_t bar_count_to_loop, Py_ssize_t offset) {
    if (bar_count_to_loop > 0 && (offset - (bar_count_to_loop - 1) < 0 || !s.bodies(offset, bar_count_to_loop))) {
      unknown = true;
      return 0;
    }
    return bar_count_to_loop;
  }
  static Py_ssize_t bar_key(Py_ssize_t offset, Py_ssize_t x) { return offset - x; }  // bars back
  double open_at(const LineValues&, Py_ssize_t back) const { return s.opens.back(back); }
  double close_at(const LineValues&, Py_ssize_t back) const { return s.closes.back(back); }

  void prepend_points(LineValues& self, const LineValues& target) {
    merged = true;
    Values::prepend_points(self, target);
  }
};

bool ListLine::merge_pivot(const PivotLine& n, RebuildSettings& s) {
  RebuildValues a(s);
  lumaret_lines::merge(a, v, n.v, s.w, true);
  if (a.merged) set_bounds(s);
  return a.merged;
}

enum class Verdict { Skip, Merge, Unknown };

}  // namespace
