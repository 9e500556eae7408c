// The line list's upkeep: sorting by end bar, dropping expired lines from the front, clearing.
// Uses state.hpp.

#include <span>

namespace {

// ---- list maintenance ------------------------------------------------------------------------
Ref sort_key(PyObject* const* a) { return tk::getattr(a[0], names().end_bar_index); }

const tk::FunctionDef kSortKeyDef{
    "<lambda>", "Lumaret.sort_ledges_by_end_bar_index.<locals>.<lambda>", {"x"}, nullptr, sort_key,
    tk::DocForm::None, "lambda"};

// The order list.sort gives lines by their end bars (`end(line)`): ascending, ties in the list's
// order. `order` is left with each line's (end bar, position) in that order; false, with `order`
// untouched, where the lines are in that order already.
using EndOrder = std::vector<std::pair<Py_ssize_t, size_t>>;
template <class L, class End>
TK_ALWAYS_INLINE bool order_by_end(std::span<const L> lines, End end, EndOrder& order) {
  const auto by_end = [&end](const L& a, const L& b) { return end(a) < end(b); };
  if (std::is_sorted(lines.begin(), lines.end(), by_end)) return false;
  order.clear();
  for (size_t k = 0; k < lines.size(); ++k) order.emplace_back(end(lines[k]), k);
  std::sort(order.begin(), order.end());
  return true;
}

// The lines of `from` moved into `into`, in `order` (order_by_end).
template <class L>
TK_ALWAYS_INLINE void move_in_order(std::span<L> from, const EndOrder& order, std::vector<L>& into) {
  into.clear();
  for (const auto& entry : order) into.push_back(std::move(from[entry.second]));
}

// ledges.sort(key=lambda x: x.end_bar_index) on C values, when `ledges` is an exact list (its sort
// is list.sort) whose lines all keep end_bar_index as a plain field holding an exact int: the key
// function then runs nothing and is seen by nobody, and a stable sort by those ints puts the lines
// in the order list.sort does (a list already in that order is left as it is). False, with
// nothing changed, where that does not hold.
//
// What the last sort on C values read is kept in the order it left the lines: each line's
// dictionary (compared only, never used) with its mark (dict_mark) and the end bar read from it.
// A line whose dictionary is, at the same position, that one with that mark still holds that end
// bar, and its keys are still all exact str: any write gives the dictionary a new mark, and one
// made later at the same address has a later one.
bool c_sort_by_end_bar(PyObject* ledges) {
  if (!PyList_CheckExact(ledges)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(ledges);
  struct Keyed {
    Py_ssize_t end;
    PyObject* line;
    PyObject* dict;
    uint64_t mark;
  };
  // Nothing runs while they are used: one of each for the process.
  static std::vector<Keyed> keyed, last;
  keyed.resize(static_cast<size_t>(n));
  PyTypeObject* checked = nullptr;
  const tk::CollectorHeld held;  // over the lines' dictionaries
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto at = static_cast<size_t>(i);
    PyObject* line = PyList_GET_ITEM(ledges, i);
    if (Py_TYPE(line) != checked) {
      if (!tk::plain_field(line, names().end_bar_index)) return false;
      checked = Py_TYPE(line);
    }
    const Ref dict = tk::instance_dict(line, held);
    if (!dict) return false;
    Keyed k{0, line, dict.get(), dict_mark(dict.get())};
    if (k.mark && at < last.size() && last[at].dict == k.dict && last[at].mark == k.mark) {
      k.end = last[at].end;
    } else {
      PyObject* d = dict.get();
      PyObject* key = PyDict_CheckExact(d) && tk::str_keys_only(d) ? PyDict_GetItemWithError(d, names().end_bar_index)
                                                                    : nullptr;
      if (!key) {
        PyErr_Clear();
        return false;
      }
      if (!PyLong_CheckExact(key) || !tk::exact_ssize(key, &k.end)) return false;
    }
    keyed[at] = k;
  }
  static EndOrder order;
  if (order_by_end(std::span<const Keyed>(keyed), [](const Keyed& k) { return k.end; }, order)) {
    move_in_order(std::span<Keyed>(keyed), order, last);
    // The same lines, each still referenced once by the list.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(ledges, i, last[static_cast<size_t>(i)].line);
  } else {
    last.swap(keyed);
  }
  return true;
}

Ref op_sort_ledges_by_end_bar_index(PyObject* const* a) {
  PyObject* self = a[0];
  Ref ledges = attr(self, names().ledges);
  if (c_sort_by_end_bar(ledges.get())) return tk::none();
  Ref key = tk::make_function(kSortKeyDef, kModuleName);
  tk::call_method(ledges.get(), names().sort, {key.get()}, names().kw_key);
  return tk::none();
}

// The expiry from the front of a list, written once over an accessor `a`: while the front is too
// old (`front_is(Py_LT)`), pop it, up to the first one young enough (the test `>=`, asked as its
// own comparison) or the list's end; the length asked before the first test and after each pop,
// and before each pop too where the statements ask it there (AskLength::AroundEachPop).
//   remove_ledge_by_end_bar_index: ledges[0].end_bar_index + bar_count_to_by_point <op> bar_index,
//     around each pop; the accessors LineExpiry (the statements) and HeldLines (below: the sealed
//     run's lines, and a rebuild's before they are made, RebuildCalls in rebuild.cpp).
//   update_rebound: rebounds[0].break_ledge_at_bar_index + trap_recover_window_threshold * 3 <op>
//     bar_index, after each pop; the accessor ExpiryStatements (rebounds.cpp).
enum class AskLength { AfterEachPop, AroundEachPop };

template <AskLength kAsk, class A>
void expire_front(A& a) {
  if (!(a.size() > 0) || !a.front_is(Py_LT)) return;
  for (;;) {
    if constexpr (kAsk == AskLength::AroundEachPop) {
      if (!(a.size() > 0)) return;
    }
    a.pop_front();
    if (a.size() == 0 || a.front_is(Py_GE)) return;
  }
}

// The accessor of the line expiry (expire_front) over lines held as C values, in the list's
// order (`L` with its end bar in m.v: a sealed run's VLine, a rebuild's lines not yet made): the
// lines before `k` are the ones popped. The end bars and `keep` are far from the ends of the
// range, so that their sums are exact.
template <class L>
struct HeldLines {
  std::span<const L> lines;
  Py_ssize_t keep, bar;
  size_t k = 0;

  Py_ssize_t size() const { return static_cast<Py_ssize_t>(lines.size() - k); }
  void pop_front() { ++k; }
  bool front_is(int op) const { return tk::detail::cmp_values(lines[k].m.v.end_bar_index + keep, op, bar); }
};

// ledges[0].end_bar_index + bar_count_to_by_point <op> bar_index
bool front_expiry_test(PyObject* self, int op) {
  Ref front = tk::getitem(attr(self, names().ledges).get(), Py_ssize_t{0});
  Ref end = attr(front.get(), names().end_bar_index);
  Ref margin = setting(self, names().bar_count_to_by_point);
  Ref sum = tk::add(end.get(), margin.get());
  Ref bar = attr(self, names().bar_index);
  return tk::test(sum.get(), op, bar.get());
}

// The statements' accessor of the expiry. Where self.ledges (an exact list, whose len, [0] and
// pop are the list's own), self.settings, self.bar_index and the setting are read from the
// instance dictionaries (FieldsSeen), the bar index and the setting exact ints, what a test reads
// is read once, and again only after something may have run: within the expiry that is only the
// release of a popped line that nobody else holds (its finalizer, its fields' releases), after
// which the types and dictionaries tell whether any of them changed. A front line whose
// end_bar_index is a plain field holding an exact int is tested on C values. Else the statements.
class LineExpiry {
 public:
  explicit LineExpiry(PyObject* self) : self_(self) {}

  Py_ssize_t size() {
    if (PyObject* list = plain_list()) return PyList_GET_SIZE(list);
    return tk::len(attr(self_, names().ledges).get());
  }
  void pop_front() {
    PyObject* list = plain_list();
    if (list && PyList_GET_SIZE(list) > 0) {
      // list.pop(0): the line out of the list, then dropped.
      Ref line = Ref::incref(PyList_GET_ITEM(list, 0));
      if (PyList_SetSlice(list, 0, 1, nullptr) < 0) tk::throw_error();
      may_have_run_ = Py_REFCNT(line.get()) == 1;
      return;
    }
    tk::call_method(attr(self_, names().ledges).get(), names().pop, {const_int(0)});
    may_have_run_ = true;
  }
  bool front_is(int op) {
    PyObject* list = plain_list();
    Py_ssize_t end, sum;
    if (list && PyList_GET_SIZE(list) > 0 && front_end(PyList_GET_ITEM(list, 0), &end) &&
        !tk::add_overflows(end, margin_, &sum)) {
      return tk::detail::cmp_values(sum, op, bar_);
    }
    may_have_run_ = true;
    return front_expiry_test(self_, op);
  }

 private:
  // self.ledges read plain, or nullptr where the operands are not (or no longer) as above.
  PyObject* plain_list() {
    if (state_ == kLoaded && may_have_run_ &&
        !(self_fields_.same(self_) && settings_fields_.same(settings_.get()))) {
      state_ = kStale;
    }
    may_have_run_ = false;
    if (state_ != kLoaded && state_ != kNone) state_ = load() ? kLoaded : kNone;  // once more where stale
    return state_ == kLoaded ? list_.get() : nullptr;
  }
  bool load() {
    Ref bar;
    return self_fields_.open(self_, {names().ledges, names().settings, names().bar_index}) &&
           self_fields_.read(self_, names().ledges, &list_) && PyList_CheckExact(list_.get()) &&
           self_fields_.read(self_, names().bar_index, &bar) && tk::exact_ssize(bar.get(), &bar_) &&
           self_fields_.read(self_, names().settings, &settings_) &&
           settings_fields_.open(settings_.get(), {names().bar_count_to_by_point}) &&
           settings_fields_.read(settings_.get(), names().bar_count_to_by_point, &bar) && tk::exact_ssize(bar.get(), &margin_);
  }
  // The front line's end_bar_index when it is a plain field holding an exact int.
  static bool front_end(PyObject* line, Py_ssize_t* end) {
    tk::InstanceDict fields;
    tk::Borrowed r;
    return tk::plain_field(line, names().end_bar_index) && fields.open(line) &&
           (r = fields.get(names().end_bar_index)) && tk::exact_ssize(r, end);
  }

  PyObject* self_;
  FieldsSeen self_fields_, settings_fields_;
  Ref list_, settings_;
  Py_ssize_t bar_ = 0, margin_ = 0;
  enum { kUnread, kLoaded, kStale, kNone } state_ = kUnread;  // kNone: the statements
  bool may_have_run_ = false;
};

Ref op_remove_ledge_by_end_bar_index(PyObject* const* a) {
  LineExpiry expiry(a[0]);
  expire_front<AskLength::AroundEachPop>(expiry);
  return tk::none();
}

Ref op_sort_and_filter_ledges(PyObject* const* a) {
  PyObject* self = a[0];
  Ref bar = attr(self, names().bar_index);
  Ref last = attr(self, names().last_bar_index);
  if (tk::test(bar.get(), Py_EQ, last.get())) {
    call_own(self, names().sort_ledges_by_end_bar_index, op_sort_ledges_by_end_bar_index, {});
    call_own(self, names().remove_ledge_by_end_bar_index, op_remove_ledge_by_end_bar_index, {});
  }
  return tk::none();
}

Ref op_clear_all_ledge(PyObject* const* a) {
  tk::call_method(attr(a[0], names().ledges).get(), names().clear, {});
  return tk::none();
}

}  // namespace
