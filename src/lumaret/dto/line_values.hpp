// One price line's values, and the rules of the line class over them, each written once.
//
// A rule is a template over an accessor `a`, which says how a line's field is read or written,
// how two values compare and how the arithmetic is done:
//   - the line module's methods (ledge.cpp) pass an accessor over the line objects: each field
//     read through attribute lookup where the statements read it, the interpreter's comparisons
//     and arithmetic, results as objects;
//   - the indicator's C-value paths (the rebuild and the sealed run, lumaret.cpp) pass `Values`
//     (below) or one built on it: the fields of a `LineValues`, exact comparisons and the IEEE
//     operations that give what the interpreter gives for the exact numbers they were loaded from.
// Every read is a statement of its own, in the order the statements read, so that the order
// never depends on how a compiler orders the arguments of a call. Where the statements return
// a comparison's result, the rule asks the accessor for `compare` (an object on the first
// accessor); where they take its truth, for `test` (a bool on both).
#pragma once

#include <Python.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi_toolkit/ops.hpp"
#include "lumaret/dto/weighted.hpp"

namespace lumaret_lines {

// The fields of a line the rules read or write, with their types as C values: the line class's
// own fields and the bar index it was made on. Times are doubles (an int time is held when a
// double holds it exactly); the other seven of the eight values a line is given by the indicator
// (its series, time, last_bar_index, mintick) are the same for every line of a call, and kept by
// whoever holds the lines.
#define LUMARET_LINE_FIELDS(X)                                                          \
  X(Py_ssize_t, bar_index)                                                              \
  X(Py_ssize_t, start_bar_index) X(Py_ssize_t, end_bar_index)                           \
  X(double, start_time) X(double, end_time)                                             \
  X(double, ledge_value) X(double, ledge_accum_value)                                   \
  X(std::vector<double>, by_point_values) X(double, close_avg_percent)                  \
  X(Py_ssize_t, bar_crosses) X(bool, violated) X(bool, extended)                        \
  X(Py_ssize_t, extend_end_bar_index) X(Py_ssize_t, bar_crosses_post_extend)            \
  X(bool, historical_extend_bar_crosses_checked) X(Py_ssize_t, post_extend_end_bar_index)

enum class Field {
#define LUMARET_FIELD_NAME(type, name) name,
  LUMARET_LINE_FIELDS(LUMARET_FIELD_NAME)
#undef LUMARET_FIELD_NAME
};

// A line's values as C values.
struct LineValues {
#define LUMARET_FIELD_MEMBER(type, name) type name{};
  LUMARET_LINE_FIELDS(LUMARET_FIELD_MEMBER)
#undef LUMARET_FIELD_MEMBER

  // The line Ledge(...) makes for a pivot (one price, start and end at the pivot), into these
  // values; the rest as the initialiser's defaults. The list of prices keeps its storage.
  void set_pivot(Py_ssize_t bar, Py_ssize_t pivot_bar, double pivot_time, double price, double cap) {
    bar_index = bar;
    start_bar_index = end_bar_index = pivot_bar;
    start_time = end_time = pivot_time;
    ledge_value = ledge_accum_value = price;
    by_point_values.assign(1, price);
    close_avg_percent = cap;
    bar_crosses = extend_end_bar_index = bar_crosses_post_extend = post_extend_end_bar_index = 0;
    violated = extended = historical_extend_bar_crosses_checked = false;
  }
};

// The member of LineValues that holds the field F.
template <Field F>
struct MemberOf;
#define LUMARET_FIELD_MEMBER_OF(type, name)           \
  template <>                                         \
  struct MemberOf<Field::name> {                      \
    static constexpr type LineValues::*member = &LineValues::name; \
  };
LUMARET_LINE_FIELDS(LUMARET_FIELD_MEMBER_OF)
#undef LUMARET_FIELD_MEMBER_OF

// ---- the rules -------------------------------------------------------------------------------

// `a.field<F>(line)`, for the rules below.
template <Field F, class A, class L>
inline decltype(auto) get(A& a, const L& line) {
  return a.template field<F>(line);
}

// self.F != target.F, self's read first.
template <Field F, class A, class L>
inline bool differs(A& a, const L& self, const L& target) {
  auto mine = get<F>(a, self);
  auto theirs = get<F>(a, target);
  return a.test(mine, Py_NE, theirs);
}

// Ledge.not_equal: true only when all six fields differ; the first equal pair ends the test.
template <class A, class L>
inline bool not_equal(A& a, const L& self, const L& target) {
  return differs<Field::start_bar_index>(a, self, target) && differs<Field::end_bar_index>(a, self, target) &&
         differs<Field::start_time>(a, self, target) && differs<Field::end_time>(a, self, target) &&
         differs<Field::ledge_value>(a, self, target) && differs<Field::ledge_accum_value>(a, self, target);
}

// The bounds of Ledge.overlap for a threshold: self.ledge_value * (1 + threshold / 100) and
// self.ledge_value * (1 - threshold / 100), in that order, the price read for each.
template <class V>
struct Bounds {
  V higher_bound_y, lower_bound_y;
};

template <class A, class L, class T>
inline auto overlap_bounds(A& a, const L& self, const T& threshold) {
  auto price = get<Field::ledge_value>(a, self);
  auto fraction = a.div(threshold, 100);
  auto up = a.add(1, fraction);
  auto higher_bound_y = a.mul(price, up);
  auto price_again = get<Field::ledge_value>(a, self);
  auto fraction_again = a.div(threshold, 100);
  auto down = a.sub(1, fraction_again);
  auto lower_bound_y = a.mul(price_again, down);
  return Bounds<decltype(higher_bound_y)>{std::move(higher_bound_y), std::move(lower_bound_y)};
}

// lower_bound_y <= target.ledge_value <= higher_bound_y (a chained comparison: the target's
// price read once, the first false result returned as it is).
template <class A, class L, class V>
inline auto within_bounds(A& a, const Bounds<V>& bounds, const L& target) {
  auto target_value = get<Field::ledge_value>(a, target);
  auto first = a.compare(bounds.lower_bound_y, Py_LE, target_value);
  if (!a.truth(first)) return first;
  return a.compare(target_value, Py_LE, bounds.higher_bound_y);
}

// Ledge.overlap(target, threshold)
template <class A, class L, class T>
inline auto overlap(A& a, const L& self, const L& target, const T& threshold) {
  const auto bounds = overlap_bounds(a, self, threshold);
  return within_bounds(a, bounds, target);
}

// Ledge.is_ledge_length_passed_if_merged: end_ledge.end_bar_index - self.start_bar_index <=
// length_limit.
template <class A, class L, class T>
inline auto length_passed_if_merged(A& a, const L& self, const L& end_ledge, const T& length_limit) {
  auto end = get<Field::end_bar_index>(a, end_ledge);
  auto start = get<Field::start_bar_index>(a, self);
  auto span = a.sub(end, start);
  return a.compare(span, Py_LE, length_limit);
}

// Ledge.is_ledge_bar_crosses_violated_if_merged: over the bars from self's end bar on
// (end_ledge.end_bar_index - self.end_bar_index of them, the series indices -(offset - x) with
// offset = self.bar_index - self.end_bar_index), count the bars whose body straddles the merged
// line's price (self's prices followed by end_ledge's, weighted), on top of
// current_cross_count; violated when the count is past bar_cross_threshold.
// The accessor reads the bars (`open_at`, `close_at` with the key `bar_key` gives) and counts;
// `loop_count` is range()'s length and where a C accessor gives up when a bar cannot be read.
// An accessor whose reads cannot be observed (A::kStopsEarly) ends the scan once the count,
// which only grows, is past the threshold.
template <class A, class L, class T, class W, class C>
inline bool crosses_violated_if_merged(A& a, const L& self, const L& end_ledge, const T& bar_cross_threshold,
                                const W& weights, const C& current_cross_count) {
  auto other_end = get<Field::end_bar_index>(a, end_ledge);
  auto own_end = get<Field::end_bar_index>(a, self);
  auto bar_count_to_loop = a.sub(other_end, own_end);
  auto bar_index = get<Field::bar_index>(a, self);
  auto own_end_again = get<Field::end_bar_index>(a, self);
  auto offset = a.sub(bar_index, own_end_again);
  auto merged = a.merged_price(self, end_ledge, weights);
  auto latest = a.cross_count(current_cross_count);
  const Py_ssize_t bars = a.loop_count(bar_count_to_loop, offset);
  if constexpr (A::kStopsEarly) {
    if (a.test(latest, Py_GT, bar_cross_threshold)) return true;
  }
  for (Py_ssize_t x = 0; x < bars; ++x) {
    auto key = a.bar_key(offset, x);
    {
      auto open_value = a.open_at(self, key);
      auto close_value = a.close_at(self, key);
      const auto& body_low = a.test(open_value, Py_LT, close_value) ? open_value : close_value;
      if (!a.test(body_low, Py_LT, merged)) continue;
    }
    auto open_value = a.open_at(self, key);
    auto close_value = a.close_at(self, key);
    const auto& body_high = a.test(open_value, Py_GT, close_value) ? open_value : close_value;
    if (!a.test(body_high, Py_GT, merged)) continue;
    a.add_cross(latest);
    if constexpr (A::kStopsEarly) {
      if (a.test(latest, Py_GT, bar_cross_threshold)) return true;
    }
  }
  auto total = a.total(latest);
  return a.test(total, Py_GT, bar_cross_threshold);
}

// self.ledge_accum_value = self.ledge_accum_value + target.ledge_value
template <class A, class L>
inline void accumulate(A& a, L& self, const L& target) {
  auto accum = get<Field::ledge_accum_value>(a, self);
  auto value = get<Field::ledge_value>(a, target);
  auto sum = a.add(accum, value);
  a.template set<Field::ledge_accum_value>(self, sum);
}

// self.F = target.F
template <Field F, class A, class L>
inline void take(A& a, L& self, const L& target) {
  auto value = get<F>(a, target);
  a.template set<F>(self, value);
}

// Ledge.merge(target, weights..., backward): when self.not_equal(target), forward (the
// target's prices after self's, in self's own list; the end moves to the target's and the
// extension starts over) or backward (a new list, the target's prices first; the start moves
// to the target's). Returns True either way.
template <class A, class L, class W, class B>
inline void merge(A& a, L& self, const L& target, const W& weights, const B& backward) {
  auto is_not_equal = a.call_not_equal(self, target);
  const bool forward = !a.truth(backward);
  if (!a.truth(is_not_equal)) return;
  if (forward) {
    a.extend_points(self, target);
  } else {
    a.prepend_points(self, target);
  }
  accumulate(a, self, target);
  a.update_value(self, weights);
  if (forward) {
    take<Field::end_bar_index>(a, self, target);
    take<Field::end_time>(a, self, target);
    a.template set<Field::extended>(self, false);
    a.template set<Field::historical_extend_bar_crosses_checked>(self, false);
    a.template set<Field::bar_crosses_post_extend>(self, 0);
    a.template set<Field::post_extend_end_bar_index>(self, 0);
    a.template set<Field::extend_end_bar_index>(self, 0);
  } else {
    take<Field::start_bar_index>(a, self, target);
    take<Field::start_time>(a, self, target);
    a.template set<Field::extended>(self, false);
  }
}

// One bar of a line's watch (after the bar that opened it): a counted cross adds one to
// bar_crosses_post_extend; the bar is then accepted while the count is within the threshold,
// count <= ledge_extend_bar_cross_threshold, and becomes the watch's end
// (post_extend_end_bar_index, `bar`), else the line is violated.
template <class A, class B>
inline void watch_bar(A& a, bool counted, const B& bar) {
  if (counted) a.count_watch_cross();
  auto count = a.watch_count();
  auto limit = a.watch_limit();
  if (a.test(count, Py_LE, limit)) {
    a.end_watch_at(bar);
  } else {
    a.violate();
  }
}

// ---- C values --------------------------------------------------------------------------------

// `x <op> y` for an int and a float, exactly, as the interpreter compares them, for ints of
// any size.
inline bool int_float_test(long long x, int op, double y) {
  // A double holds x exactly: compared as two doubles.
  if (x <= (1LL << 53) && x >= -(1LL << 53)) return tk::detail::cmp_values(static_cast<double>(x), op, y);
  if (std::isnan(y)) return op == Py_NE;
  // Against floor(y): x < y iff x < ceil(y), x <= y iff x <= floor(y), and so on.
  if (y >= 0x1p63) return op == Py_LT || op == Py_LE || op == Py_NE;
  if (y < -0x1p63) return op == Py_GT || op == Py_GE || op == Py_NE;
  const double f = std::floor(y);
  const long long k = static_cast<long long>(f);  // exact: |f| <= 2**63, and f < 2**63
  const bool whole = f == y;
  switch (op) {
    case Py_LT: return whole ? x < k : x <= k;
    case Py_LE: return x <= k;
    case Py_GT: return x > k;
    case Py_GE: return whole ? x >= k : x > k;
    case Py_EQ: return whole && x == k;
    default: return !(whole && x == k);
  }
}

// How many of `bars` further watched bars, each with a counted cross, are accepted by
// watch_bar's threshold for a line whose count is `count` before them: the largest j <= bars
// with count + j <= limit (0 when there is none).
inline long long watch_bars_accepted(long long count, double limit, long long bars) {
  if (std::isnan(limit)) return 0;
  if (limit >= 0x1p63) return bars;
  const long long top = static_cast<long long>(std::floor(limit < -0x1p63 ? -0x1p63 : limit));
  if (count > 0 && top < LLONG_MIN + count) return 0;
  if (count < 0 && top > LLONG_MAX + count) return bars;
  const long long room = top - count;
  return room < 0 ? 0 : room < bars ? room : bars;
}

// The accessor of the rules on C values: the fields of `LineValues`, bar indices and counts as
// ints, prices, times and thresholds as doubles. Its comparisons are exact; its arithmetic is
// the IEEE operation the interpreter performs on the exact numbers the values were loaded from
// (the loaders see to that: prices exact floats or ints a double holds, bar indices and counts
// far below 2**52 so that no difference overflows). Writes go into the values; a user that
// keeps objects (the indicator's rebuild) writes the fields it changed back itself.
struct Values {
  static constexpr bool kStopsEarly = true;

  // The field F of a line (const or not, as the line is).
  template <Field F, class L>
  static decltype(auto) field(L& l) {
    static_assert(std::is_same_v<std::remove_const_t<L>, LineValues>);
    return (l.*MemberOf<F>::member);
  }
  template <Field F, class V>
  static void set(LineValues& l, const V& value) {
    auto& target = field<F>(l);
    target = static_cast<std::decay_t<decltype(target)>>(value);
  }

  static bool test(double x, int op, double y) { return tk::detail::cmp_values(x, op, y); }
  static bool test(Py_ssize_t x, int op, double y) { return int_float_test(x, op, y); }
  static bool test(Py_ssize_t x, int op, Py_ssize_t y) { return tk::detail::cmp_values(x, op, y); }
  static bool compare(double x, int op, double y) { return test(x, op, y); }
  static bool compare(Py_ssize_t x, int op, double y) { return test(x, op, y); }
  static bool truth(bool b) { return b; }

  static Py_ssize_t sub(Py_ssize_t x, Py_ssize_t y) { return x - y; }
  static double add(double x, double y) { return x + y; }
  static double sub(double x, double y) { return x - y; }
  static double mul(double x, double y) { return x * y; }
  static double div(double x, double y) { return x / y; }

  // The merged line's price: self's prices, then end_ledge's, weighted.
  static double merged_price(const LineValues& self, const LineValues& end_ledge, const double* w) {
    const auto& a = self.by_point_values;
    const auto& b = end_ledge.by_point_values;
    return weighted_price(a.data(), static_cast<std::ptrdiff_t>(a.size()), b.data(),
                          static_cast<std::ptrdiff_t>(b.size()), w);
  }

  // The bar-cross count of crosses_violated_if_merged.
  static Py_ssize_t cross_count(Py_ssize_t current) { return current; }
  static void add_cross(Py_ssize_t& count) { ++count; }
  static Py_ssize_t total(Py_ssize_t count) { return count; }

  bool call_not_equal(const LineValues& self, const LineValues& target) {
    return lumaret_lines::not_equal(*this, self, target);
  }
  static void extend_points(LineValues& self, const LineValues& target) {
    self.by_point_values.insert(self.by_point_values.end(), target.by_point_values.begin(),
                                target.by_point_values.end());
  }
  static void prepend_points(LineValues& self, const LineValues& target) {
    self.by_point_values.insert(self.by_point_values.begin(), target.by_point_values.begin(),
                                target.by_point_values.end());
  }
  // self.update_ledge_value(weights...): the weighted price of its prices.
  static void update_value(LineValues& self, const double* w) {
    self.ledge_value =
        weighted_price(self.by_point_values.data(), static_cast<std::ptrdiff_t>(self.by_point_values.size()), w);
  }
};

// watch_bar's accessor on a line's values, `limit` the threshold; the end written as a bar index.
struct WatchValues : Values {
  LineValues& line;
  double limit;
  WatchValues(LineValues& values, double threshold) : line(values), limit(threshold) {}
  void count_watch_cross() { ++line.bar_crosses_post_extend; }
  Py_ssize_t watch_count() const { return line.bar_crosses_post_extend; }
  double watch_limit() const { return limit; }
  void end_watch_at(Py_ssize_t bar) { line.post_extend_end_bar_index = bar; }
  void violate() { line.violated = true; }
};

}  // namespace lumaret_lines
