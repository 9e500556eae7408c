// The three merge tests of a (list line, pivot line) pair on C values (c_merge_tests, with its
// overlap pre-test may_overlap), and the bar-cross verdicts they keep: across a sealed run's
// rebuilds (CrossVerdicts) and across the calls of the rebuild bar by bar (CrossRecall).
// Uses rebuild_values.cpp and seen_bars.cpp.

#include <bit>
#include <cstdint>
#include <unordered_map>

namespace {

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

// The first of the three tests, existing.overlap(new, multiplier * existing.close_avg_percent),
// on the bounds the line keeps: false where the pair fails it (as most pairs do, and the other
// tests are then not made), else true and c_merge_tests decides.
TK_ALWAYS_INLINE bool may_overlap(const ListLine& e, const PivotLine& n) {
  lumaret_lines::Values plain;
  return lumaret_lines::within_bounds(plain, e.bounds, n.v);
}

// The other two tests of a (list line, pivot line) pair that passed may_overlap:
// new.is_ledge_bar_crosses_violated_if_merged(existing, ..., existing.bar_crosses) and
// new.is_ledge_length_passed_if_merged(existing, ...), the rules of line_values.hpp on C values;
// Unknown where a value is not one the C form covers (an int threshold, whose overlap test
// may_overlap passes whatever the price). `known`: the verdicts of the bar-cross test a sealed
// run has worked out, or nullptr.
Verdict c_merge_tests(RebuildSettings& s, const ListLine& e, const PivotLine& n, CrossVerdicts* known = nullptr) {
  // int * int stays an int: left to the statements.
  if (e.int_threshold) return Verdict::Unknown;
  RebuildValues a(s);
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

}  // namespace
