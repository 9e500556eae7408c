// rebuild_ledge_from_most_recent_by_point, written once (rebuild_lines) over an accessor: the
// operation's (RebuildCalls: the statements, with the merge tests and the merges into the lines
// it makes on C values while they hold) and the sealed run's (SealedRebuild in sealed_steps.cpp).
// The C values: RebuildSettings, ListLine, PivotLine, c_merge_tests, CrossVerdicts, CrossRecall.
// Uses state.hpp, seen_bars.cpp and rebuild_lines.cpp.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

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

// The bar-cross verdicts a sealed run's rebuilds have worked out. Each rebuild tests again most
// of the pairs the one before tested; the verdict of a pair is the count of the bars between the
// two end bars whose body straddles the merged price, on top of the line's count, against the
// threshold, and while the bars cannot change it is the same for the same of these.
class CrossVerdicts {
 public:
  struct Key {
    uint64_t price, threshold;  // the merged price and the threshold, bit for bit
    Py_ssize_t from, to, count;  // the pivot line's end bar, the list line's, the list line's count
    bool operator==(const Key& o) const {
      return price == o.price && threshold == o.threshold && from == o.from && to == o.to && count == o.count;
    }
  };
  static Key key(const RebuildSettings& s, const LineValues& list_line, const LineValues& pivot_line) {
    return {std::bit_cast<uint64_t>(lumaret_lines::Values::merged_price(pivot_line, list_line, s.w)),
            std::bit_cast<uint64_t>(s.cross_value), pivot_line.end_bar_index, list_line.end_bar_index,
            list_line.bar_crosses};
  }
  const bool* find(const Key& k) const {
    const auto found = known_.find(k);
    return found == known_.end() ? nullptr : &found->second;
  }
  void keep(const Key& k, bool violated) {
    if (known_.size() >= kMost) known_.clear();  // a bound on what a long run keeps
    known_.emplace(k, violated);
  }
  template <class Stale>
  void drop_if(Stale stale) {
    std::erase_if(known_, [&](const auto& entry) { return stale(entry.first); });
  }
  void clear() { known_.clear(); }

 private:
  static constexpr size_t kMost = size_t{1} << 16;
  struct Hash {
    size_t operator()(const Key& k) const {
      uint64_t h = k.price * 0x9E3779B97F4A7C15ULL;
      for (uint64_t v : {k.threshold, static_cast<uint64_t>(k.from), static_cast<uint64_t>(k.to),
                         static_cast<uint64_t>(k.count)}) {
        h = (h ^ v) * 0x100000001B3ULL + (h >> 29);
      }
      return static_cast<size_t>(h);
    }
  };
  std::unordered_map<Key, bool, Hash> known_;
};

// The bar-cross verdicts of the rebuild called bar by bar (RebuildCalls), kept from one call to
// the next. Between two calls anything can run, so a verdict is keyed to nothing that could
// change unseen: its key holds the two end bars, the count, the merged price and the threshold
// as the call finds them on the lines and settings, and it holds only while the bodies it
// counted are the same: the open and close value objects at the list positions of those bars
// (SeenBars, compared at every call) and the numbering of the bars (bar_index less the
// position) are the ones it was worked out with. One per process, for whichever series the
// last call read.
class CrossRecall {
 public:
  static CrossRecall& get() {
    static CrossRecall* recall = new CrossRecall;  // outlives the interpreter's finalisation
    return *recall;
  }

  // At the start of a call on C values, before anything runs: the verdicts that still hold for
  // the series as RebuildSettings::load found them at the indicator's bar index `bar`, with the
  // bars kept from the one at `oldest` on (the oldest end bar of the call's pivots, where their
  // bar-cross tests begin); nullptr where the bars cannot be kept.
  CrossVerdicts* attach(const RebuildSettings& s, Py_ssize_t bar, Py_ssize_t oldest) {
    const series_read::Column &o = s.opens.col, &c = s.closes.col;
    const Py_ssize_t pos = c.pos;
    if (pos < 0 || o.pos != pos || PyList_GET_SIZE(o.values) <= pos || PyList_GET_SIZE(c.values) <= pos) {
      return forget();
    }
    if (bar - pos != offset_) {
      forget();
      offset_ = bar - pos;
    }
    const SeenBars<2>::Columns columns{&o, &c};
    Py_ssize_t changed;
    if (!seen_.sync(columns, pos, &changed)) return forget();
    const Py_ssize_t off = offset_;
    // A verdict read the bars from its pivot line's end bar to the one before the list line's.
    if (changed != PY_SSIZE_T_MAX) {
      known_.drop_if([&](const CrossVerdicts::Key& k) { return changed < 0 || k.to > changed + off; });
    }
    Py_ssize_t first = pos;
    if (!tk::sub_overflows(oldest, off, &first)) first = std::clamp<Py_ssize_t>(first, 0, pos);
    else first = oldest < 0 ? 0 : pos;
    if (first > seen_.base() + kSlack) {
      // The bars before every pivot of the call, let go of now and then.
      known_.drop_if([&](const CrossVerdicts::Key& k) { return k.from < first + off; });
      seen_.drop_before(first);
    }
    if (!seen_.reach(columns, first)) return forget();
    return &known_;
  }

 private:
  static constexpr Py_ssize_t kSlack = 256;
  CrossVerdicts* forget() {
    known_.clear();
    seen_.let_go();
    return nullptr;
  }
  CrossVerdicts known_;
  SeenBars<2> seen_;
  Py_ssize_t offset_ = 0;  // bar_index - list position of the bars the verdicts read
};

// The overlap test of c_merge_tests alone: false where the pair fails it (as most pairs do, and
// the other tests are then not made), else true and c_merge_tests decides.
TK_ALWAYS_INLINE bool may_overlap(const ListLine& e, const PivotLine& n) {
  lumaret_lines::Values plain;
  return lumaret_lines::within_bounds(plain, e.bounds, n.v);
}

// The three tests of one (list line, pivot line) pair: existing.overlap(new, multiplier *
// existing.close_avg_percent), new.is_ledge_bar_crosses_violated_if_merged(existing, ...,
// existing.bar_crosses) and new.is_ledge_length_passed_if_merged(existing, ...), the rules of
// line_values.hpp on C values; Unknown where a value is not one the C form covers. `known`: the
// verdicts of the bar-cross test a sealed run has worked out, or nullptr.
Verdict c_merge_tests(RebuildSettings& s, const ListLine& e, const PivotLine& n, CrossVerdicts* known = nullptr) {
  // int * int stays an int: left to the statements.
  if (e.int_threshold) return Verdict::Unknown;
  RebuildValues a(s);
  if (!lumaret_lines::within_bounds(a, e.bounds, n.v)) return Verdict::Skip;
  CrossVerdicts::Key key{};
  const bool* seen = nullptr;
  if (known) {
    key = CrossVerdicts::key(s, e.v, n.v);
    seen = known->find(key);
  }
  bool violated;
  if (seen) {
    violated = *seen;
  } else {
    violated = lumaret_lines::crosses_violated_if_merged(a, n.v, e.v, s.cross_value, s.w, e.v.bar_crosses);
    if (a.unknown) return Verdict::Unknown;
    if (known) known->keep(key, violated);
  }
  if (violated) return Verdict::Skip;
  if (!lumaret_lines::length_passed_if_merged(a, n.v, e.v, s.length_value)) return Verdict::Skip;
  return Verdict::Merge;
}

// ---- the rebuild, once, over an accessor ------------------------------------------------------
// rebuild_ledge_from_most_recent_by_point: the pending pivots taken into the processed ones (the
// lines cleared first when there are any), then the pivots' lines, newest pivot first, each folded
// into the first line of the list it passes the three tests with (all of them when the setting
// allow_reuse_by_point is true), or appended when it passes them with none. The accessor `a`:
//   take_pending()    the steps before the walk; the count of pivots
//   pivot(x)          the pivot x of the reversed list and its line, for the tests that follow
//   line_count()      len(self.ledges), read once for the pivot
//   next_line(y, n)   the first line from y on that may pass the tests (n: none)
//   merge_tests(y)    the three tests of the pivot's line against the list's line y
//   merge(y)          existing.merge(new, lw, sw, bw, backward=True)
//   allow_reuse()     the setting, at each merge
//   append()          the pivot's line appended to the list
//   finish()          what the accessor does once the walk is over
template <class A>
TK_ALWAYS_INLINE void rebuild_lines(A& a) {
  const Py_ssize_t size = a.take_pending();
  if (size < 1) return;
  for (Py_ssize_t x = 0; x < size; ++x) {
    a.pivot(x);
    bool is_new_ledge = true;
    const Py_ssize_t count = a.line_count();
    for (Py_ssize_t y = a.next_line(0, count); y < count; y = a.next_line(y + 1, count)) {
      if (!a.merge_tests(y)) continue;
      a.merge(y);
      is_new_ledge = false;
      if (!a.allow_reuse()) break;
    }
    if (is_new_ledge) a.append();
  }
  a.finish();
}

// The accessor of the operation: the statements through attribute lookup, and the tests and
// the merges on C values while RebuildSettings::load and each value read allow them (`fast_`);
// from the first thing that does not fit, the statements for the rest of the call. On C values
// the lines the walk appends are kept as C values (`later_`, after the list's own lines) and
// made into the package's lines, with what the merges into them left, when the walk is over or
// before the statements run: nobody can see them in between.
class RebuildCalls {
 public:
  explicit RebuildCalls(PyObject* self) : self_(self) {}

  Py_ssize_t take_pending() {
    if (tk::len(attr(self_, names().new_vip_by_points).get()) > 0) tk::call_method(self_, names().clear_all_ledge, {});
    {
      Ref processed = attr(self_, names().vip_by_points);
      Ref pending = attr(self_, names().new_vip_by_points);
      tk::call_method(processed.get(), names().extend, {pending.get()});
    }
    tk::call_method(attr(self_, names().new_vip_by_points).get(), names().clear, {});
    const Py_ssize_t size = tk::len(attr(self_, names().vip_by_points).get());
    reversed_ = Ref::steal(PySequence_List(attr(self_, names().vip_by_points).get()));
    if (PyList_Reverse(reversed_.get()) < 0) tk::throw_error();
    // The lines it makes are of the package's class, which keeps the package's methods.
    if (size >= 1) {
      fast_ = s_.load(self_) && s_.current_bar(&bar_) &&
              s_.line_type(reinterpret_cast<PyTypeObject*>(state().line_methods.line_class));
    }
    if (fast_) known_ = CrossRecall::get().attach(s_, bar_, oldest_pivot_bar());
    return size;
  }

  void pivot(Py_ssize_t x) {
    pivot_ = tk::getitem(reversed_.get(), x);  // our own list: nobody else can change it
    line_ = Ref();
    if (fast_) {
      n_.load(pivot_.get(), bar_);
      if (!n_.ok) give_up();
    }
    // On C values nothing observes when the line is made; the statements make it first.
    if (!fast_) made();
  }

  Py_ssize_t line_count() {
    // On C values the list attribute, plain, is the one read for the call (an exact list).
    if (!fast_) return tk::len(attr(self_, names().ledges).get());
    const Py_ssize_t count = PyList_GET_SIZE(s_.ledges.get());
    if (mirrors_.size() < static_cast<size_t>(count)) mirrors_.resize(static_cast<size_t>(count));
    return count + static_cast<Py_ssize_t>(later_.size());
  }

  static Py_ssize_t next_line(Py_ssize_t y, Py_ssize_t) { return y; }

  TK_ALWAYS_INLINE bool merge_tests(Py_ssize_t y) {
    later_at_ = -1;
    const ListLine* e = nullptr;
    if (fast_) {
      const Py_ssize_t listed = PyList_GET_SIZE(s_.ledges.get());
      if (y >= listed) {
        later_at_ = y - listed;
        e = &later_[static_cast<size_t>(later_at_)].m;
      } else {
        // The list's entry, borrowed while nothing runs.
        PyObject* entry = PyList_GET_ITEM(s_.ledges.get(), y);
        ListLine& mirror = mirrors_[static_cast<size_t>(y)];
        if (mirror.line.get() != entry) mirror.load(entry, s_);
        if (mirror.ok) e = &mirror;
      }
      if (e && !may_overlap(*e, n_)) return false;
    }
    return tests_past_overlap(y, e);
  }

  void merge(Py_ssize_t) {
    if (later_at_ >= 0) {
      Later& into = later_[static_cast<size_t>(later_at_)];
      if (into.m.merge_pivot(n_, s_)) into.first = n_.apex;
      return;
    }
    // A line of the list: its own merge, which may run the host's code.
    give_up();
    Ref lw = setting(self_, names().last_by_point_weight);
    Ref sw = setting(self_, names().second_last_by_point_weight);
    Ref bw = setting(self_, names().by_point_weight);
    tk::call_method(existing_.get(), names().merge, {made(), lw.get(), sw.get(), bw.get(), Py_True},
                    names().kw_backward);
    existing_ = Ref();
  }

  // On C values the setting, plain, is the one read for the call.
  bool allow_reuse() const {
    return fast_ ? s_.allow_reuse : tk::truth(setting(self_, names().allow_reuse_by_point).get());
  }

  void append() {
    if (!fast_) {
      list_append(attr(self_, names().ledges).get(), made());
      return;
    }
    Later& line = later_.emplace_back();
    line.own = line.first = n_.apex;
    line.m.made(nullptr, n_, s_);
  }

  void finish() { make_later(); }

  // When the walk raises: the lines it appended are in the list, as the statements leave them.
  void raised() {
    const tk::SavedError saved;
    try {
      make_later();
    } catch (const tk::PyError&) {
      // Out of memory making them: the error raised first is the one that propagates.
    }
  }

 private:
  // A line appended on C values: its values (those merges changed), its pivot and the pivot its
  // start is at.
  struct Later {
    ListLine m;
    const lumaret_records::ApexObject* own = nullptr;
    const lumaret_records::ApexObject* first = nullptr;
  };

  // The lines appended on C values made and put in the list, in their order.
  void make_later() {
    for (; made_later_ < later_.size(); ++made_later_) {
      const Later& l = later_[made_later_];
      Ref line = own_ledge_from_pivot(state().line_methods.line_class, l.own, l.first, l.m.v, s_.host_values,
                                      &s_.line_pattern);
      list_append(s_.ledges.get(), line.get());
    }
    later_.clear();
    made_later_ = 0;
  }

  // From here on the statements: the lines appended on C values are put in the list first.
  void give_up() {
    if (fast_) make_later();
    fast_ = false;
  }

  // The pivot's line, made at its first use by the statements.
  PyObject* made() {
    if (!line_) line_ = ledge_from_pivot(self_, pivot_.get());
    return line_.get();
  }

  // The earliest bar of the call's pivots (those it can walk on C values).
  Py_ssize_t oldest_pivot_bar() const {
    Py_ssize_t oldest = PY_SSIZE_T_MAX;
    for (Py_ssize_t x = 0; x < PyList_GET_SIZE(reversed_.get()); ++x) {
      if (const auto* p = lumaret_records::exact_apex(PyList_GET_ITEM(reversed_.get(), x))) {
        oldest = std::min<Py_ssize_t>(oldest, p->bar_index_at_pivot);
      }
    }
    return oldest;
  }

  // The tests of a pair that may overlap: on C values while they apply (`e`: the line's values,
  // none where they cannot be read so), else the statements.
  TK_NOINLINE bool tests_past_overlap(Py_ssize_t y, const ListLine* e) {
    Verdict verdict = Verdict::Unknown;
    if (fast_) {
      if (e) verdict = c_merge_tests(s_, *e, n_, known_);
      if (verdict == Verdict::Skip) return false;
      if (verdict == Verdict::Merge) {
        if (later_at_ < 0) existing_ = list_item(s_.ledges.get(), y);
        return true;
      }
      later_at_ = -1;
      give_up();  // the statements below may run the host's code
    }
    existing_ = tk::getitem(attr(self_, names().ledges).get(), y);
    if (!merge_tests_statements()) {
      existing_ = Ref();  // held for the pair only, as the statements hold it
      return false;
    }
    return true;
  }

  // The statements of the three tests: true when the line is to be merged into `existing_`.
  bool merge_tests_statements() {
    PyObject* existing = existing_.get();
    PyObject* line = made();
    {
      Ref multiplier = setting(self_, names().ledge_overlap_ca_percent_multiplier);
      Ref cap = attr(existing, names().close_avg_percent);
      Ref threshold = tk::mul(multiplier.get(), cap.get());
      if (!tk::truth(tk::call_method(existing, names().overlap, {line, threshold.get()}).get())) return false;
    }
    {
      Ref cross = setting(self_, names().bar_cross_threshold);
      Ref lw = setting(self_, names().last_by_point_weight);
      Ref sw = setting(self_, names().second_last_by_point_weight);
      Ref bw = setting(self_, names().by_point_weight);
      Ref count = attr(existing, names().bar_crosses);
      Ref violated = tk::call_method(line, names().is_ledge_bar_crosses_violated_if_merged,
                                     {existing, cross.get(), lw.get(), sw.get(), bw.get(), count.get()});
      if (tk::truth(violated.get())) return false;
    }
    Ref limit = setting(self_, names().ledge_length_threshold);
    Ref passed = tk::call_method(line, names().is_ledge_length_passed_if_merged, {existing, limit.get()});
    return tk::truth(passed.get());
  }

  PyObject* self_;
  bool fast_ = false;
  Py_ssize_t bar_ = 0;
  RebuildSettings s_;
  CrossVerdicts* known_ = nullptr;  // the bar-cross verdicts kept across calls (CrossRecall)
  std::vector<ListLine> mirrors_;  // by position in the list; reloaded when the line there changes
  std::vector<Later> later_;       // after the list's lines
  size_t made_later_ = 0;          // how many of them make_later has put in the list
  Py_ssize_t later_at_ = -1;       // the one the pivot's line is merged into, or -1
  Ref reversed_, pivot_, line_, existing_;
  PivotLine n_;
};

Ref op_rebuild_ledge_from_most_recent_by_point(PyObject* const* a) {
  RebuildCalls calls(a[0]);  // a[1], close_avg_percent, is accepted and not read
  try {
    rebuild_lines(calls);
  } catch (...) {
    calls.raised();
    throw;
  }
  return tk::none();
}

}  // namespace
