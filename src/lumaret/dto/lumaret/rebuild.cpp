// rebuild_ledge_from_most_recent_by_point, written once (rebuild_lines) over an accessor: the
// operation's (RebuildCalls: the statements, with the merge tests and the merges into the lines
// it makes on C values while they hold) and the sealed run's (SealedRebuild in sealed_steps.cpp).
// Uses rebuild_values.cpp, merge_tests.cpp and rebuild_lines.cpp.

#include <algorithm>

namespace {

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
// before the statements run: nobody can see them in between. Called by update (`then_sort`),
// what the walk leaves as C values is sorted and filtered so too, and only the lines that stay
// are made (sort_and_filter).
class RebuildCalls {
 public:
  explicit RebuildCalls(PyObject* self, bool then_sort = false) : self_(self), then_sort_(then_sort) {}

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
    if (fast_) {
      known_ = CrossRecall::get().attach(s_, bar_, oldest_pivot_bar());
      MadeLines::get().start();
      later_.reserve(static_cast<size_t>(size));
    }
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
      later_[static_cast<size_t>(later_at_)].m.merge_pivot(n_, s_);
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
    later_.emplace_back().m.made(nullptr, n_, s_);
  }

  // Called by update, the lines all kept as C values stay so for sort_and_filter.
  void finish() {
    if (!(then_sort_ && fast_ && PyList_GET_SIZE(s_.ledges.get()) == 0)) make_later();
  }

  // sort_and_filter_ledges, as update calls it right after the walk, where the walk left every
  // line of the list as C values: the three operations it runs are the package's (own_step),
  // self.bar_index, self.last_bar_index, self.ledges, self.settings and its bar_count_to_by_point
  // plain, exact ints where they are numbers. Then nothing has run since the walk and nothing
  // runs until the lines are made: they are sorted by end bar and the expired ones dropped from
  // the front on C values, and only the rest are made, in the list's order; each line dropped is
  // one nobody could have seen. True where that did the operation's work; else the lines are
  // made, as the walk left them, for the operation to run as written.
  bool sort_and_filter() {
    if (later_.empty() || made_later_ > 0) return false;
    PyObject* self = self_;
    const Names& n = names();
    Ref bar, last, ledges, settings, keep;
    Py_ssize_t b = 0, l = 0, k = 0;
    const bool plain =
        own_step(self, n.sort_and_filter_ledges, op_sort_and_filter_ledges) &&
        own_step(self, n.sort_ledges_by_end_bar_index, op_sort_ledges_by_end_bar_index) &&
        own_step(self, n.remove_ledge_by_end_bar_index, op_remove_ledge_by_end_bar_index) &&
        tk::read_plain(self, n.bar_index, &bar) && tk::exact_ssize(bar.get(), &b) && moderate(b) &&
        tk::read_plain(self, n.last_bar_index, &last) && tk::exact_ssize(last.get(), &l) &&
        tk::read_plain(self, n.ledges, &ledges) && ledges.get() == s_.ledges.get() &&
        tk::read_plain(self, n.settings, &settings) && tk::read_plain(settings.get(), n.bar_count_to_by_point, &keep) &&
        tk::exact_ssize(keep.get(), &k) && moderate(k);
    if (!plain) {
      make_later();
      return false;
    }
    if (b == l) {
      EndOrder order;
      if (order_by_end(std::span<const Later>(later_), [](const Later& x) { return x.m.v.end_bar_index; }, order)) {
        std::vector<Later> sorted;
        sorted.reserve(later_.size());
        move_in_order(std::span<Later>(later_), order, sorted);
        later_.swap(sorted);
      }
      HeldLines<Later> expiry{later_, k, b};
      expire_front<AskLength::AroundEachPop>(expiry);
      made_later_ = expiry.k;  // popped: never made
    }
    make_later();
    return true;
  }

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
  // A line appended on C values: its values, those merges changed included.
  struct Later {
    ListLine m;
  };

  // The lines appended on C values made and put in the list, in their order. The cyclic collector
  // is held off meanwhile: its callbacks and finalizers are anyone's code, which could change what
  // the call found of the module global `Ledge` and its class, with lines still to make.
  void make_later() {
    if (later_.empty()) return;
    {
      const CollectorOff collector_off;
      for (; made_later_ < later_.size(); ++made_later_) {
        const Later& l = later_[made_later_];
        Ref line = own_ledge_from_pivot(state().line_methods.line_class, l.m.v, s_.host_values, &s_.line_pattern);
        list_append(s_.ledges.get(), line.get());
      }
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
  const bool then_sort_;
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

bool rebuild_then_sort_and_filter(PyObject* self) {
  RebuildCalls calls(self, true);
  try {
    rebuild_lines(calls);
  } catch (...) {
    calls.raised();
    throw;
  }
  return calls.sort_and_filter();
}

}  // namespace
