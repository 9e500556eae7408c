// What stays the same of the bars between two calls: the very value objects of the series read
// in place (SeenBars), for the parts that keep what they worked out of the bars across calls (the
// rebuild's bar-cross verdicts, the history scan's memory). Uses state.hpp.

#include <array>
#include <cstring>

namespace {

// The value objects of a few series (kColumns of them, read in place: series_read::Column) at
// the list positions from `base` up to the current bar, as they were last read, and their fills;
// each held, so that no other object can take its place. Only exact numbers are kept: releasing
// one runs nothing. What is worked out of bars between two calls is keyed to these: anything
// that depends on a position at or after the first one whose object is not the one kept is stale.
template <int kColumns>
class SeenBars {
 public:
  using Columns = std::array<const series_read::Column*, kColumns>;

  // Makes these the values of the lists now, from `base` on up to position `pos` (the lists
  // hold it); returns the first position whose value was not the one kept
  // (-1: a fill), or PY_SSIZE_T_MAX when none differs; false when a value is not an exact number
  // (everything is then let go).
  bool sync(const Columns& cols, Py_ssize_t pos, Py_ssize_t* changed) {
    *changed = PY_SSIZE_T_MAX;
    if (top_ > pos + 1) {
      for (std::vector<Ref>& kept : kept_) kept.resize(static_cast<size_t>(pos + 1 - std::min(base_, pos + 1)));
      if (base_ > pos + 1) base_ = pos + 1;
      top_ = pos + 1;
      *changed = pos + 1;
    }
    for (int c = 0; c < kColumns; ++c) {
      const series_read::Column& col = *cols[c];
      if (col.fill != fills_[c].get()) {
        if (!exact(col.fill)) return let_go();
        fills_[c] = Ref::incref(col.fill);
        *changed = -1;
      }
      PyObject** items = reinterpret_cast<PyListObject*>(col.values)->ob_item;
      std::vector<Ref>& kept = kept_[c];
      // A Ref is its pointer: the kept values compare with the list's as bytes first.
      static_assert(sizeof(Ref) == sizeof(PyObject*));
      const bool same = top_ == base_ ||
                        std::memcmp(kept.data(), items + base_, static_cast<size_t>(top_ - base_) * sizeof(PyObject*)) == 0;
      for (Py_ssize_t j = same ? top_ : base_; j < top_; ++j) {
        Ref& k = kept[static_cast<size_t>(j - base_)];
        if (k.get() == items[j]) continue;
        if (!exact(items[j])) return let_go();
        k = Ref::incref(items[j]);
        if (j < *changed) *changed = j;
      }
      for (Py_ssize_t j = top_; j <= pos; ++j) {
        if (!exact(items[j])) return let_go();
        kept.push_back(Ref::incref(items[j]));
      }
    }
    top_ = pos + 1;
    return true;
  }
  // Keeps the values from position `from` on as well (the lists as they are now: within a call,
  // after sync).
  bool reach(const Columns& cols, Py_ssize_t from) {
    if (from >= base_) return true;
    for (int c = 0; c < kColumns; ++c) {
      PyObject** items = reinterpret_cast<PyListObject*>(cols[c]->values)->ob_item;
      std::vector<Ref> more;
      more.reserve(static_cast<size_t>(top_ - from));
      for (Py_ssize_t j = from; j < base_; ++j) {
        if (!exact(items[j])) return let_go();
        more.push_back(Ref::incref(items[j]));
      }
      for (Ref& k : kept_[c]) more.push_back(std::move(k));
      kept_[c].swap(more);
    }
    base_ = from;
    return true;
  }
  // The first position kept.
  Py_ssize_t base() const { return base_; }
  // Lets go of the values before position `from`.
  void drop_before(Py_ssize_t from) {
    if (from <= base_) return;
    if (from > top_) from = top_;
    for (std::vector<Ref>& kept : kept_) kept.erase(kept.begin(), kept.begin() + (from - base_));
    base_ = from;
  }
  bool let_go() {
    for (std::vector<Ref>& kept : kept_) std::vector<Ref>().swap(kept);
    for (Ref& fill : fills_) fill = Ref();
    base_ = top_ = 0;
    return false;
  }

 private:
  static bool exact(PyObject* o) { return PyFloat_CheckExact(o) || PyLong_CheckExact(o); }
  std::vector<Ref> kept_[kColumns];  // kept_[c][j - base_]: position j, for base_ <= j < top_
  Ref fills_[kColumns];
  Py_ssize_t base_ = 0, top_ = 0;
};

}  // namespace
