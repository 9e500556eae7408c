// lumaret.dto.lumaret: the indicator class `Lumaret`.
//
// `Lumaret` is an ordinary class derived from the host's `BaseIndicator`, made at import through
// the base's metaclass; its sixteen operations are native functions that bind as methods. All
// state lives in the host's objects: the settings object, the four lists, the `latest_rebounds`
// dict and the series. Every algorithm below is written as the equivalent Python statements:
// attributes are read where the statements read them (settings afresh at every use, module
// globals at the moment of use, other operations through `self`), comparisons and arithmetic are
// the interpreter's, and the host's containers are changed only through their own methods.
// Series are read and compared through series_read.hpp: a host's series of the indicator's series
// interface (host_interface.hpp) in place, any other through the interpreter, with the same
// results either way.
//
// Nothing here keeps a borrowed pointer across a call into Python: every element taken from a
// container is owned first, and containers are re-read where the statements re-read them, so a
// host that changes the lists under our feet gets an ordinary exception at worst.
#include "capi_toolkit/error_state.hpp"
#include "capi_toolkit/function.hpp"
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/ops.hpp"
#include "capi_toolkit/plain.hpp"
#include "lumaret/dto/bar_record.hpp"
#include "lumaret/dto/record_layouts.hpp"
#include "lumaret/dto/series_read.hpp"
#include "lumaret/dto/weighted.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using tk::Ref;

constexpr const char* kModuleName = "lumaret.dto.lumaret";

// ---- interned names, made once at module exec -------------------------------------------------
#define LUMARET_NAMES(X)                                                   \
  /* indicator attributes */                                               \
  X(settings) X(ledges) X(vip_by_points) X(new_vip_by_points) X(rebounds)  \
  X(normal_high_by_point) X(normal_low_by_point) X(trending_high_by_point) \
  X(trending_low_by_point) X(latest_rebounds) X(close) X(open) X(high)     \
  X(low) X(bar_index) X(time) X(last_bar_index) X(mintick)                 \
  LUMARET_SETTING_NAMES(X)                                                 \
  /* pivot and line attributes */                                          \
  X(bar_index_at_pivot) X(bar_time_at_pivot) X(price) X(close_avg_percent) \
  X(end_bar_index) X(end_time) X(ledge_value) X(by_point_values)           \
  X(bar_crosses) X(violated) X(extended) X(extend_end_bar_index)           \
  X(bar_crosses_post_extend) X(historical_extend_bar_crosses_checked)      \
  X(post_extend_end_bar_index) X(start_bar_index) X(start_time)          \
  X(ledge_accum_value)                                                     \
  /* rebound and result attributes */                                      \
  X(break_ledge_at_price) X(break_ledge_at_bar_index) X(recover_at_bar_index) \
  X(break_ledge_extend_bar_cross) X(bar_count_close_above_ledge)           \
  X(vip_by_point_count) X(recovered) X(is_vvip_signal) X(success)          \
  X(has_signal) X(rebound)                                                 \
  LUMARET_METHOD_AND_GLOBAL_NAMES(X)

// The settings the operations read.
#define LUMARET_SETTING_NAMES(X)                                           \
  X(allow_reuse_by_point) X(bar_count_to_by_point) X(bar_cross_threshold)  \
  X(by_point_weight) X(last_by_point_weight) X(second_last_by_point_weight) \
  X(debug) X(debug_start_time) X(debug_end_time) X(debug_start_price)      \
  X(debug_end_price) X(draw_from_recent) X(high_by_point_n)                \
  X(low_by_point_n) X(high_by_point_n_on_trend) X(low_by_point_n_on_trend) \
  X(high_by_point_m) X(low_by_point_m) X(high_by_point_m_on_trend)         \
  X(low_by_point_m_on_trend) X(ledge_extend_bar_cross_threshold)           \
  X(ledge_length_threshold) X(ledge_overlap_ca_percent_multiplier)         \
  X(only_body_cross)

#define LUMARET_METHOD_AND_GLOBAL_NAMES(X)                                 \
  /* methods */                                                            \
  X(append) X(extend) X(pop) X(clear) X(sort) X(get) X(copy)               \
  X(overlap) X(is_ledge_bar_crosses_violated_if_merged)                    \
  X(is_ledge_length_passed_if_merged) X(merge) X(round_to_mintick)         \
  X(not_equal) X(update_ledge_value)                                       \
  X(add_new_by_points_to_pending) X(rebuild_ledge_from_most_recent_by_point) \
  X(sort_and_filter_ledges) X(extend_ledge_to_first_cross_from_history)    \
  X(sort_ledges_by_end_bar_index) X(remove_ledge_by_end_bar_index)         \
  X(clear_all_ledge) X(get_success_by_vvip)                                \
  /* module globals */                                                     \
  X(Ledge) X(Apex) X(Rebound) X(ReboundResult) X(ReboundFailure)           \
  X(ReboundSuccess) X(ReboundResultV2)

struct Names {
#define TK_DECLARE_NAME(n) PyObject* n = nullptr;
  LUMARET_NAMES(TK_DECLARE_NAME)
#undef TK_DECLARE_NAME
  PyObject* dunder_init = nullptr;

  // Keyword-name tuples of the calls made with keyword arguments.
  PyObject* kw_apex = nullptr;
  PyObject* kw_ledge = nullptr;
  PyObject* kw_backward = nullptr;
  PyObject* kw_key = nullptr;
  PyObject* kw_rebound = nullptr;
  PyObject* kw_success = nullptr;
  PyObject* kw_failure = nullptr;
  PyObject* kw_result_success = nullptr;
  PyObject* kw_result_failure = nullptr;

  // Constants: the float 0.01 of the margin factors (the small ints come from tk::small_int).
  PyObject* hundredth = nullptr;
};

Names N;
PyObject* g_globals = nullptr;  // the module's dict (the module lives for the process)
PyObject* g_class = nullptr;    // `Lumaret`, the class `super()` in __init__ refers to

void make_names() {
  if (N.settings) return;  // a failed first import leaves them made; they are process-wide
#define TK_MAKE_NAME(n) N.n = tk::intern(#n);
  LUMARET_NAMES(TK_MAKE_NAME)
#undef TK_MAKE_NAME
  N.dunder_init = tk::intern("__init__");
  N.kw_apex = tk::kwnames({"n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
                           "is_high", "is_trending", "used", "close_avg_percent"});
  N.kw_ledge = tk::kwnames({"start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
                            "ledge_accum_value", "by_point_values", "close_avg_percent", "close", "open", "high",
                            "low", "bar_index", "time", "last_bar_index", "mintick"});
  N.kw_backward = tk::kwnames({"backward"});
  N.kw_key = tk::kwnames({"key"});
  N.kw_rebound = tk::kwnames({"break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                              "break_ledge_extend_bar_cross", "bar_count_close_above_ledge", "vip_by_point_count"});
  N.kw_success = tk::kwnames({"has_signal", "is_vvip_signal", "rebound"});
  N.kw_failure = tk::kwnames({"close_above_low_and_ledge", "violate_extend_bar_cross", "violate_recover_window",
                              "violate_signal_window", "violate_search_range_close_above_bar_count", "rebound"});
  N.kw_result_success = tk::kwnames({"success"});
  N.kw_result_failure = tk::kwnames({"failure"});
  N.hundredth = tk::real(0.01).release();
}

// ---- small helpers ---------------------------------------------------------------------------
PyObject* const_int(Py_ssize_t v) { return tk::small_int(v); }  // borrowed, cached

Ref attr(PyObject* o, PyObject* name) { return tk::getattr(o, name); }

// `self.settings.<name>`: the settings object and the setting, both read at this moment.
Ref setting(PyObject* self, PyObject* name) {
  Ref s = tk::getattr(self, N.settings);
  return tk::getattr(s.get(), name);
}

Ref global(PyObject* name) { return tk::global(g_globals, name); }

// `o.<name> += 1`
void increment(PyObject* o, PyObject* name) {
  Ref v = tk::getattr(o, name);
  Ref r = tk::iadd(v.get(), const_int(1));
  tk::setattr(o, name, r.get());
}

// The list methods, with the exact-list path where it is the method itself.
void list_append(PyObject* list, PyObject* item) {
  if (PyList_CheckExact(list)) {
    if (PyList_Append(list, item) < 0) tk::throw_error();
    return;
  }
  tk::call_method(list, N.append, {item});
}

// list[i] (0 <= i) of an exact list read in place, else through the subscription.
Ref list_item(PyObject* list, Py_ssize_t i) {
  if (PyList_CheckExact(list) && i < PyList_GET_SIZE(list)) return Ref::incref(PyList_GET_ITEM(list, i));
  return tk::getitem(list, i);
}

// `x and y` for objects already evaluated: the first false one, else the last.
bool all_true(std::initializer_list<PyObject*> items) {
  for (PyObject* o : items) {
    if (!tk::truth(o)) return false;
  }
  return true;
}

// 1 + (close_avg_percent * 0.01) * t: the margin factor of the rebound checks.
Ref margin_factor(PyObject* close_avg_percent, PyObject* t) {
  Ref pct = tk::mul(close_avg_percent, N.hundredth);
  Ref scaled = tk::mul(pct.get(), t);
  return tk::add(const_int(1), scaled.get());
}

// ---- bar views of the extension scans ---------------------------------------------------------
// The six quantities one bar yields from its close, open, high and low (in that argument order):
//   ohlc_min = min(close, open, high, low); ohlc_max = max(close, open, high, low)
//   body_min = min(close, open);            body_max = max(close, open)
//   bar_min / bar_max = the body's when the setting only_body_cross is true, else the range's.
// Each of the four expressions reads its operands afresh, as the statements do.
struct BarView {
  Ref ohlc_min, ohlc_max, bar_min, bar_max;
};

// `read(series_name)` yields one operand: the series object itself for the current bar, or its
// element `y` bars back.
template <class Read>
BarView make_view(PyObject* self, Read read) {
  BarView v;
  {
    Ref c = read(N.close), o = read(N.open), h = read(N.high), l = read(N.low);
    v.ohlc_min = series_read::min_of({c.get(), o.get(), h.get(), l.get()});
  }
  {
    Ref c = read(N.close), o = read(N.open), h = read(N.high), l = read(N.low);
    v.ohlc_max = series_read::max_of({c.get(), o.get(), h.get(), l.get()});
  }
  Ref body_min, body_max;
  {
    Ref c = read(N.close), o = read(N.open);
    body_min = series_read::min_of({c.get(), o.get()});
  }
  {
    Ref c = read(N.close), o = read(N.open);
    body_max = series_read::max_of({c.get(), o.get()});
  }
  v.bar_min = tk::truth(setting(self, N.only_body_cross).get()) ? body_min : v.ohlc_min;
  v.bar_max = tk::truth(setting(self, N.only_body_cross).get()) ? body_max : v.ohlc_max;
  return v;
}

// The current bar: the series objects themselves stand for their current values.
BarView current_view(PyObject* self) {
  return make_view(self, [self](PyObject* name) { return attr(self, name); });
}

// The bar `y` bars back: `self.close[-y]`, `self.open[-y]`, `self.high[-y]`, `self.low[-y]`.
BarView past_view(PyObject* self, Py_ssize_t y) {
  return make_view(self, [self, y](PyObject* name) { return series_read::item(attr(self, name).get(), -y); });
}

// `lo < line.ledge_value and hi > line.ledge_value`: the price read for each comparison.
bool crosses(PyObject* line, PyObject* lo, PyObject* hi) {
  Ref v = attr(line, N.ledge_value);
  if (!series_read::test(lo, Py_LT, v.get())) return false;
  v = attr(line, N.ledge_value);
  return series_read::test(hi, Py_GT, v.get());
}

// `lo < line.ledge_value < hi`: a chained comparison reads the price once.
bool chain_crosses(PyObject* line, PyObject* lo, PyObject* hi) {
  Ref v = attr(line, N.ledge_value);
  if (!series_read::test(lo, Py_LT, v.get())) return false;
  return series_read::test(v.get(), Py_LT, hi);
}

// One bar in the watch: count a counted cross, then accept it within the threshold (moving the
// watch's end to `bar`) or mark the line violated.
void watch_bar(PyObject* self, PyObject* line, const BarView& v, bool chained, PyObject* bar) {
  const bool counted = chained ? chain_crosses(line, v.bar_min.get(), v.bar_max.get())
                               : crosses(line, v.bar_min.get(), v.bar_max.get());
  if (counted) increment(line, N.bar_crosses_post_extend);
  Ref count = attr(line, N.bar_crosses_post_extend);
  Ref limit = setting(self, N.ledge_extend_bar_cross_threshold);
  if (tk::test(count.get(), Py_LE, limit.get())) {
    tk::setattr(line, N.post_extend_end_bar_index, bar);
  } else {
    tk::setattr(line, N.violated, Py_True);
  }
}

// ---- __init__ --------------------------------------------------------------------------------
Ref op_init(PyObject* const* a) {
  PyObject* self = a[0];
  tk::call_super(g_class, self, N.dunder_init, {a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18]});
  PyObject* const names[] = {N.settings,
                             N.ledges,
                             N.vip_by_points,
                             N.new_vip_by_points,
                             N.rebounds,
                             N.normal_high_by_point,
                             N.normal_low_by_point,
                             N.trending_high_by_point,
                             N.trending_low_by_point,
                             N.latest_rebounds};
  for (int i = 0; i < 10; ++i) tk::setattr(self, names[i], a[1 + i]);
  return tk::none();
}

// ---- pivot intake ----------------------------------------------------------------------------
struct PivotKind {
  PyObject* Names::*series;
  PyObject* Names::*n;
  PyObject* Names::*m;
  bool is_high;
  bool is_trending;
};

const PivotKind kKinds[4] = {
    {&Names::normal_high_by_point, &Names::high_by_point_n, &Names::high_by_point_m, true, false},
    {&Names::normal_low_by_point, &Names::low_by_point_n, &Names::low_by_point_m, false, false},
    {&Names::trending_high_by_point, &Names::high_by_point_n_on_trend, &Names::high_by_point_m_on_trend, true, true},
    {&Names::trending_low_by_point, &Names::low_by_point_n_on_trend, &Names::low_by_point_m_on_trend, false, true},
};

Ref op_add_new_by_points_to_pending(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* is_ma_trending = a[1];
  PyObject* close_avg_percent = a[2];

  // debug_start_time <= self.time <= debug_end_time
  Ref within_time_range;
  {
    Ref start = setting(self, N.debug_start_time);
    Ref time = attr(self, N.time);
    within_time_range = series_read::compare(start.get(), Py_LE, time.get());
    if (tk::truth(within_time_range.get())) {
      Ref end = setting(self, N.debug_end_time);
      within_time_range = series_read::compare(time.get(), Py_LE, end.get());
    }
  }

  Ref maybe_only_draw_from_recent;
  if (tk::truth(setting(self, N.draw_from_recent).get())) {
    Ref last = attr(self, N.last_bar_index);
    Ref bar = attr(self, N.bar_index);
    Ref diff = tk::sub(last.get(), bar.get());
    Ref bound = setting(self, N.bar_count_to_by_point);
    maybe_only_draw_from_recent = tk::compare(diff.get(), Py_LT, bound.get());
  } else {
    maybe_only_draw_from_recent = tk::boolean(true);
  }

  Ref values[4];
  for (int k = 0; k < 4; ++k) values[k] = series_read::item(attr(self, N.*kKinds[k].series).get(), Py_ssize_t{0});

  bool found = false;
  for (int k = 0; k < 4; ++k) {
    const PivotKind& kind = kKinds[k];
    PyObject* v = values[k].get();
    if (std::isnan(tk::to_double(v))) continue;

    {
      Ref m = setting(self, N.*kind.m);
      Ref back = tk::neg(m.get());
      Ref trend = series_read::item(is_ma_trending, back.get());
      const bool trending = tk::truth(trend.get());
      if (trending != kind.is_trending) continue;
    }

    Ref within_price_range;
    {
      Ref low = setting(self, N.debug_start_price);
      within_price_range = tk::compare(low.get(), Py_LT, v);
      if (tk::truth(within_price_range.get())) {
        Ref high = setting(self, N.debug_end_price);
        within_price_range = tk::compare(v, Py_LT, high.get());
      }
    }

    if (tk::truth(setting(self, N.debug).get())) {
      if (!tk::truth(within_time_range.get()) || !tk::truth(within_price_range.get())) continue;
    }
    if (!tk::truth(maybe_only_draw_from_recent.get())) continue;

    Ref pending = attr(self, N.new_vip_by_points);
    Ref n = setting(self, N.*kind.n);
    Ref m = setting(self, N.*kind.m);
    Ref close_at_pivot;
    {
      Ref close = attr(self, N.close);
      Ref m2 = setting(self, N.*kind.m);
      Ref back = tk::neg(m2.get());
      close_at_pivot = series_read::item(close.get(), back.get());
    }
    Ref bar_index_at_pivot;
    {
      Ref bar = attr(self, N.bar_index);
      Ref m3 = setting(self, N.*kind.m);
      bar_index_at_pivot = tk::sub(bar.get(), m3.get());
    }
    Ref bar_time_at_pivot = series_read::item(attr(self, N.time).get(), Py_ssize_t{0});
    Ref apex_class = global(N.Apex);
    Ref record = tk::call(apex_class.get(),
                          {n.get(), m.get(), v, close_at_pivot.get(), bar_index_at_pivot.get(),
                           bar_time_at_pivot.get(), kind.is_high ? Py_True : Py_False,
                           kind.is_trending ? Py_True : Py_False, Py_False, close_avg_percent},
                          N.kw_apex);
    list_append(pending.get(), record.get());
    found = true;
  }
  return tk::boolean(found);
}

Ref op_add_new_by_points_to_processed_array(PyObject* const* a) {
  PyObject* self = a[0];
  for (;;) {
    Ref pending = attr(self, N.new_vip_by_points);
    if (tk::len(pending.get()) <= 0) break;
    Ref processed = attr(self, N.vip_by_points);
    Ref item = tk::call_method(attr(self, N.new_vip_by_points).get(), N.pop, {});
    list_append(processed.get(), item.get());
  }
  return tk::none();
}

// ---- list maintenance ------------------------------------------------------------------------
Ref sort_key(PyObject* const* a) { return tk::getattr(a[0], N.end_bar_index); }

const tk::FunctionDef kSortKeyDef{
    "<lambda>", "Lumaret.sort_ledges_by_end_bar_index.<locals>.<lambda>", {"x"}, 1, nullptr, sort_key, nullptr,
    "lambda"};

// ledges.sort(key=lambda x: x.end_bar_index) on C values, when `ledges` is an exact list (its sort
// is list.sort) whose lines all keep end_bar_index as a plain field holding an exact int: the key
// function then runs nothing and is seen by nobody, and a stable sort by those ints puts the lines
// in the order list.sort does. False, with nothing changed, where that does not hold.
bool c_sort_by_end_bar(PyObject* ledges) {
  if (!PyList_CheckExact(ledges)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(ledges);
  std::vector<std::pair<Py_ssize_t, PyObject*>> keyed(static_cast<size_t>(n));
  PyTypeObject* checked = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* line = PyList_GET_ITEM(ledges, i);
    if (Py_TYPE(line) != checked) {
      if (!tk::plain_field(line, N.end_bar_index)) return false;
      checked = Py_TYPE(line);
    }
    tk::InstanceDict fields;
    PyObject* key;
    Py_ssize_t value;
    if (!fields.open(line) || !(key = fields.get(N.end_bar_index)) || !PyLong_CheckExact(key) ||
        !tk::exact_ssize(key, &value)) {
      return false;
    }
    keyed[static_cast<size_t>(i)] = {value, line};
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // The same lines, each still referenced once by the list.
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(ledges, i, keyed[static_cast<size_t>(i)].second);
  return true;
}

Ref op_sort_ledges_by_end_bar_index(PyObject* const* a) {
  PyObject* self = a[0];
  Ref ledges = attr(self, N.ledges);
  if (c_sort_by_end_bar(ledges.get())) return tk::none();
  Ref key = tk::make_function(kSortKeyDef, kModuleName);
  tk::call_method(ledges.get(), N.sort, {key.get()}, N.kw_key);
  return tk::none();
}

// ledges[0].end_bar_index + bar_count_to_by_point <op> bar_index
bool front_expiry_test(PyObject* self, int op) {
  Ref front = tk::getitem(attr(self, N.ledges).get(), Py_ssize_t{0});
  Ref end = attr(front.get(), N.end_bar_index);
  Ref margin = setting(self, N.bar_count_to_by_point);
  Ref sum = tk::add(end.get(), margin.get());
  Ref bar = attr(self, N.bar_index);
  return tk::test(sum.get(), op, bar.get());
}

Ref op_remove_ledge_by_end_bar_index(PyObject* const* a) {
  PyObject* self = a[0];
  if (!(tk::len(attr(self, N.ledges).get()) > 0)) return tk::none();
  if (!front_expiry_test(self, Py_LT)) return tk::none();
  for (;;) {
    if (!(tk::len(attr(self, N.ledges).get()) > 0)) break;
    tk::call_method(attr(self, N.ledges).get(), N.pop, {const_int(0)});
    if (tk::len(attr(self, N.ledges).get()) == 0) break;
    if (front_expiry_test(self, Py_GE)) break;
  }
  return tk::none();
}

Ref op_sort_and_filter_ledges(PyObject* const* a) {
  PyObject* self = a[0];
  Ref bar = attr(self, N.bar_index);
  Ref last = attr(self, N.last_bar_index);
  if (tk::test(bar.get(), Py_EQ, last.get())) {
    tk::call_method(self, N.sort_ledges_by_end_bar_index, {});
    tk::call_method(self, N.remove_ledge_by_end_bar_index, {});
  }
  return tk::none();
}

Ref op_clear_all_ledge(PyObject* const* a) {
  tk::call_method(attr(a[0], N.ledges).get(), N.clear, {});
  return tk::none();
}

// ---- line rebuild ----------------------------------------------------------------------------
// The indicator's eight attributes a new line is given, in the order they are read.
constexpr int kHostValues = 8;
PyObject* const* host_value_names() {
  static PyObject* const names[kHostValues] = {N.close, N.open, N.high, N.low, N.bar_index, N.time,
                                               N.last_bar_index, N.mintick};
  return names;
}

// A one-pivot line, made by the module global `Ledge` with sixteen keyword arguments.
Ref ledge_from_pivot(PyObject* self, PyObject* p) {
  Ref ledge_class = global(N.Ledge);
  Ref start_bar = attr(p, N.bar_index_at_pivot);
  Ref end_bar = attr(p, N.bar_index_at_pivot);
  Ref start_time = attr(p, N.bar_time_at_pivot);
  Ref end_time = attr(p, N.bar_time_at_pivot);
  Ref value = attr(p, N.price);
  Ref accum = attr(p, N.price);
  Ref values;
  {
    Ref price = attr(p, N.price);
    values = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(values.get(), 0, price.release());
  }
  Ref cap = attr(p, N.close_avg_percent);
  Ref host[kHostValues];
  for (int i = 0; i < kHostValues; ++i) host[i] = attr(self, host_value_names()[i]);
  return tk::construct(ledge_class.get(),
                       {start_bar.get(), end_bar.get(), start_time.get(), end_time.get(), value.get(), accum.get(),
                        values.get(), cap.get(), host[0].get(), host[1].get(), host[2].get(), host[3].get(),
                        host[4].get(), host[5].get(), host[6].get(), host[7].get()},
                       N.kw_ledge);
}

// The 23 fields of a line, in the order its initialisers assign them: BaseIndicator.__init__'s
// eight, then Ledge.__init__'s fifteen.
constexpr int kLineFields = 23;
PyObject* const* line_field_names() {
  static PyObject* const names[kLineFields] = {
      N.close, N.open, N.high, N.low, N.bar_index, N.time, N.last_bar_index, N.mintick, N.start_bar_index,
      N.end_bar_index, N.start_time, N.end_time, N.ledge_value, N.ledge_accum_value, N.by_point_values,
      N.close_avg_percent, N.bar_crosses, N.violated, N.extended, N.extend_end_bar_index,
      N.bar_crosses_post_extend, N.historical_extend_bar_crosses_checked, N.post_extend_end_bar_index};
  return names;
}

// A line of the package's class `t` (constructions_are_own) with these field values: what
// type.__call__ does for it, object.__new__ and then each generic attribute assignment in order.
// object.__new__(t) for such a class (its __new__ ignores the arguments).
Ref new_line(PyTypeObject* t) {
  static PyObject* const empty = PyTuple_New(0);  // kept for the process
  if (!empty) tk::throw_error();
  return Ref::steal(t->tp_new(t, empty, nullptr));
}

Ref assigned_line(PyTypeObject* t, PyObject* const* values) {
  Ref obj = new_line(t);
  for (int i = 0; i < kLineFields; ++i) {
    if (PyObject_GenericSetAttr(obj.get(), line_field_names()[i], values[i]) < 0) tk::throw_error();
  }
  return obj;
}

// Ledge(...) as ledge_from_pivot makes it, when constructions_are_own holds for `cls` and the
// pivot is an exact `Apex`: type.__call__'s steps as they run (object.__new__, then the eight
// assignments of BaseIndicator.__init__ and the fifteen of Ledge.__init__, in that order, each the
// generic attribute assignment), with the pivot's fields read in place. No code of anyone's runs.
// The lines of one call differ only in the eight fields that come from their pivots: `pattern`
// (the call's own, empty at first) keeps a copy of the first line's dictionary, and every later
// line gets a copy of it with those eight entries replaced, in the same order of keys.
Ref own_ledge_from_pivot(PyObject* cls, const lumaret_records::ApexObject* p, const Ref* host_values, Ref* pattern) {
  auto* t = reinterpret_cast<PyTypeObject*>(cls);
  // The pivot's properties, read as the call's keyword arguments read them: a new object each.
  Ref start_bar = Ref::steal(PyLong_FromLong(p->bar_index_at_pivot));
  Ref end_bar = Ref::steal(PyLong_FromLong(p->bar_index_at_pivot));
  Ref start_time = Ref::steal(PyLong_FromLong(p->bar_time_at_pivot));
  Ref end_time = Ref::steal(PyLong_FromLong(p->bar_time_at_pivot));
  Ref value = tk::real(p->price);
  Ref accum = tk::real(p->price);
  Ref values = Ref::steal(PyList_New(1));
  PyList_SET_ITEM(values.get(), 0, tk::real(p->price).release());
  Ref cap = tk::real(p->close_avg_percent);
  // The eight fields from the pivot: the 9th to the 16th of line_field_names().
  PyObject* const own[8] = {start_bar.get(), end_bar.get(), start_time.get(), end_time.get(),
                            value.get(), accum.get(), values.get(), cap.get()};
  if (*pattern) {
    Ref obj = new_line(t);
    Ref fields = Ref::steal(PyDict_Copy(pattern->get()));
    for (int i = 0; i < 8; ++i) {
      if (PyDict_SetItem(fields.get(), line_field_names()[kHostValues + i], own[i]) < 0) tk::throw_error();
    }
    // Through the class's __dict__ slot, as `obj.__dict__ = fields` does: on an object whose
    // values the interpreter keeps inline, the generic setter leaves attribute reads on those.
    static PyObject* const dict_name = tk::intern("__dict__");
    tk::setattr(obj.get(), dict_name, fields.get());
    return obj;
  }
  PyObject* const zero = tk::small_int(0);  // Ledge.__init__'s defaults
  PyObject* const fields[kLineFields] = {
      host_values[0].get(), host_values[1].get(), host_values[2].get(), host_values[3].get(), host_values[4].get(),
      host_values[5].get(), host_values[6].get(), host_values[7].get(), own[0], own[1], own[2], own[3], own[4],
      own[5], own[6], own[7], zero, Py_False, Py_False, zero, zero, Py_False, zero};
  Ref obj = assigned_line(t, fields);
  Ref made = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
  if (PyDict_CheckExact(made.get())) *pattern = Ref::steal(PyDict_Copy(made.get()));
  return obj;
}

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

// The package's line methods, as its line module made them (registered in own_objects.hpp when
// that module is imported; never imported from here). Borrowed from the table, which keeps them
// for the process.
struct LineMethods {
  PyObject* overlap = nullptr;
  PyObject* crosses = nullptr;
  PyObject* length = nullptr;
  PyObject* merge = nullptr;
  PyObject* not_equal = nullptr;
  PyObject* update_value = nullptr;
  PyObject* weighted = nullptr;
  PyObject* line_class = nullptr;
  PyObject* module_dict = nullptr;

  bool find() {
    if (module_dict) return true;
    const own_objects::Table& own = own_objects::table();
    if (!own.line_class) return false;
    overlap = own.overlap;
    crosses = own.crosses;
    length = own.length;
    merge = own.merge;
    not_equal = own.not_equal;
    update_value = own.update_value;
    weighted = own.weighted;
    line_class = own.line_class;
    module_dict = own.line_module_dict;
    return true;
  }
};

LineMethods g_line_methods;

// A value whose replacement frees nothing that could run code.
bool plain_value(PyObject* o) {
  return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o);
}

bool exact_prices(PyObject* list, std::vector<double>* out) {
  if (!PyList_CheckExact(list)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!tk::detail::as_exact_double(PyList_GET_ITEM(list, i), &(*out)[static_cast<size_t>(i)])) return false;
  }
  return true;
}

constexpr Py_ssize_t kExactIntLimit = Py_ssize_t{1} << 52;  // ints here compare as doubles
bool moderate(Py_ssize_t v) { return v <= kExactIntLimit && v >= -kExactIntLimit; }

// Making the pivots' lines runs only the package's code: the module global `Ledge` is the
// package's class made by `type`, with the package's __init__ and the base __init__ the host
// declared, and no data descriptor on the way; the pivots are exact `Apex` records; the
// indicator's attributes read for the lines are plain. (RebuildSettings::load checks the rest the walk does
// between two tests: the line list an exact list, allow_reuse_by_point plain.)
bool constructions_are_own(PyObject* self) {
  Ref cls;
  {
    PyObject* found = PyDict_GetItemWithError(g_globals, N.Ledge);
    if (!found) {
      PyErr_Clear();
      return false;
    }
    cls = Ref::incref(found);
  }
  if (cls.get() != g_line_methods.line_class || Py_TYPE(cls.get()) != &PyType_Type) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
  if (t->tp_new != PyBaseObject_Type.tp_new) return false;  // no __new__ of a host's
  static PyObject* init_name = tk::intern("__init__");
  PyObject* init = _PyType_Lookup(t, init_name);
  if (!init || init != own_objects::table().line_init) return false;
  // A line made here answers the two merge tests with the package's methods (its initialisers
  // set no attribute of those names).
  if (_PyType_Lookup(t, N.is_ledge_bar_crosses_violated_if_merged) != g_line_methods.crosses ||
      _PyType_Lookup(t, N.is_ledge_length_passed_if_merged) != g_line_methods.length) {
    return false;
  }
  PyObject* mro = t->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  // The __init__ that Ledge.__init__'s super() finds.
  PyObject* base_init = tk::super_lookup(t, cls.get(), init_name);
  if (!base_init || base_init != host_interface::table().base_init) return false;
  // No class on the way defines a data descriptor (a property, say) that the initialisers'
  // attribute writes would run; only the classes' own __dict__ and __weakref__ slots.
  static PyObject* dict_name = tk::intern("__dict__");
  static PyObject* weakref_name = tk::intern("__weakref__");
  if (t->tp_setattro != PyObject_GenericSetAttr) return false;
  for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(mro); ++i) {  // the last class is object
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (!dict) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (Py_TYPE(value)->tp_descr_set && key != dict_name && key != weakref_name) return false;
    }
  }
  for (PyObject* name : {N.close, N.open, N.high, N.low, N.bar_index, N.time, N.last_bar_index, N.mintick,
                         N.vip_by_points}) {
    if (!tk::plain_attr(self, name)) return false;
  }
  Ref pivots;
  if (!tk::read_plain(self, N.vip_by_points, &pivots) || !PyList_CheckExact(pivots.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pivots.get()); ++i) {
    if (!lumaret_records::exact_apex(PyList_GET_ITEM(pivots.get(), i))) return false;
  }
  return true;
}

// The settings of the tests and the line list, read once for the call.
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
    for (PyObject* name : {N.ledge_value, N.close_avg_percent, N.end_bar_index, N.bar_crosses, N.by_point_values,
                           N.start_bar_index, N.start_time, N.end_time, N.ledge_accum_value, N.extended}) {
      if (_PyType_Lookup(t, name)) return false;
    }
    if (_PyType_Lookup(t, N.overlap) != g_line_methods.overlap || _PyType_Lookup(t, N.merge) != g_line_methods.merge ||
        _PyType_Lookup(t, N.not_equal) != g_line_methods.not_equal ||
        _PyType_Lookup(t, N.update_ledge_value) != g_line_methods.update_value) {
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
    if (!g_line_methods.find()) return false;
    if (PyDict_GetItemString(g_line_methods.module_dict, "calculate_weighted_ledge_value") != g_line_methods.weighted) {
      return false;
    }
    if (!tk::read_plain(self, N.settings, &settings) || !constructions_are_own(self)) return false;
    if (!tk::read_plain(self, N.ledges, &ledges) || !PyList_CheckExact(ledges.get())) return false;
    Ref reuse;
    if (!tk::read_plain(settings.get(), N.allow_reuse_by_point, &reuse) || !tk::plain_truth(reuse.get(), &allow_reuse)) {
      return false;
    }
    auto number = [&](PyObject* name, Ref* obj, double* out) {
      return tk::read_plain(settings.get(), name, obj) && tk::detail::as_exact_double(obj->get(), out);
    };
    if (!tk::read_plain(self, N.open, &open) || !o.open(open.get()) || !tk::read_plain(self, N.close, &close) ||
        !c.open(close.get())) {
      return false;
    }
    opens.clear();
    closes.clear();
    // Plain (constructions_are_own): read once for the call; a missing one is left to the statements.
    for (int i = 0; i < kHostValues; ++i) {
      if (!tk::read_plain(self, host_value_names()[i], &host_values[i])) return false;
    }
    return number(N.ledge_overlap_ca_percent_multiplier, &multiplier, &multiplier_value) &&
           number(N.bar_cross_threshold, &cross_limit, &cross_value) &&
           number(N.last_by_point_weight, &weights[0], &w[0]) &&
           number(N.second_last_by_point_weight, &weights[1], &w[1]) &&
           number(N.by_point_weight, &weights[2], &w[2]) &&
           number(N.ledge_length_threshold, &length_limit, &length_value);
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
    if (!s.line_type(Py_TYPE(ln)) || !fields.open(ln) || fields.get(N.overlap)) return;
    PyObject* v;
    double cap;
    ok = (v = fields.get(N.ledge_value)) && tk::detail::as_exact_double(v, &value) &&
         (v = fields.get(N.close_avg_percent)) && tk::detail::as_exact_double(v, &cap) &&
         (int_threshold = PyLong_CheckExact(v) && PyLong_CheckExact(s.multiplier.get()), true) &&
         (v = fields.get(N.end_bar_index)) && tk::exact_ssize(v, &end_bar) && moderate(end_bar) &&
         (v = fields.get(N.bar_crosses)) && tk::exact_ssize(v, &bar_crosses) && moderate(bar_crosses) &&
         (v = fields.get(N.by_point_values)) && exact_prices(v, &points);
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
    ok = tk::read_plain(self, N.bar_index, &bar_index) && tk::exact_ssize(bar_index.get(), &current) &&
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
  const double merged = lumaret_lines::weighted_price(n.points.data(), static_cast<std::ptrdiff_t>(n.points.size()),
                                                      e.points.data(), static_cast<std::ptrdiff_t>(e.points.size()), s.w);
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
  if (!s.line_type(Py_TYPE(existing)) || !fields.open(existing) || fields.get(N.merge) || fields.get(N.not_equal) ||
      fields.get(N.update_ledge_value)) {
    return false;
  }
  PyObject* const compared[] = {N.start_bar_index, N.end_bar_index, N.start_time,
                                N.end_time,        N.ledge_value,   N.ledge_accum_value};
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
  Ref own_points = Ref::incref(fields.get(N.by_point_values));
  PyObject* extended = fields.get(N.extended);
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
  PyObject* const names[6] = {N.by_point_values, N.ledge_accum_value, N.ledge_value,
                              N.start_bar_index, N.start_time,        N.extended};
  PyObject* const stored[6] = {joined.get(), accum.get(), price.get(), theirs[0], theirs[2], Py_False};
  for (int i = 0; i < 6; ++i) fields.set(names[i], stored[i]);
  return true;
}

// The statements of the three tests: true when the line is to be merged into `existing`.
bool merge_tests(PyObject* self, PyObject* existing, PyObject* line) {
  {
    Ref multiplier = setting(self, N.ledge_overlap_ca_percent_multiplier);
    Ref cap = attr(existing, N.close_avg_percent);
    Ref threshold = tk::mul(multiplier.get(), cap.get());
    if (!tk::truth(tk::call_method(existing, N.overlap, {line, threshold.get()}).get())) return false;
  }
  {
    Ref cross = setting(self, N.bar_cross_threshold);
    Ref lw = setting(self, N.last_by_point_weight);
    Ref sw = setting(self, N.second_last_by_point_weight);
    Ref bw = setting(self, N.by_point_weight);
    Ref count = attr(existing, N.bar_crosses);
    Ref violated = tk::call_method(line, N.is_ledge_bar_crosses_violated_if_merged,
                                   {existing, cross.get(), lw.get(), sw.get(), bw.get(), count.get()});
    if (tk::truth(violated.get())) return false;
  }
  Ref limit = setting(self, N.ledge_length_threshold);
  Ref passed = tk::call_method(line, N.is_ledge_length_passed_if_merged, {existing, limit.get()});
  return tk::truth(passed.get());
}

Ref op_rebuild_ledge_from_most_recent_by_point(PyObject* const* a) {
  PyObject* self = a[0];  // a[1], close_avg_percent, is accepted and not read
  if (tk::len(attr(self, N.new_vip_by_points).get()) > 0) tk::call_method(self, N.clear_all_ledge, {});
  {
    Ref processed = attr(self, N.vip_by_points);
    Ref pending = attr(self, N.new_vip_by_points);
    tk::call_method(processed.get(), N.extend, {pending.get()});
  }
  tk::call_method(attr(self, N.new_vip_by_points).get(), N.clear, {});

  const Py_ssize_t size = tk::len(attr(self, N.vip_by_points).get());
  Ref reversed = Ref::steal(PySequence_List(attr(self, N.vip_by_points).get()));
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
      line = fast ? own_ledge_from_pivot(g_line_methods.line_class, pivot_line.apex, fast_settings.host_values,
                                         &fast_settings.line_pattern)
                  : ledge_from_pivot(self, pivot.get());
      return line.get();
    };
    if (!fast) made();
    bool is_new_ledge = true;
    // On C values the list attribute, plain, is the one read for the call (an exact list).
    const Py_ssize_t ledge_size = fast ? PyList_GET_SIZE(fast_settings.ledges.get()) : tk::len(attr(self, N.ledges).get());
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
      Ref existing = fast ? list_item(fast_settings.ledges.get(), y) : tk::getitem(attr(self, N.ledges).get(), y);
      if (verdict == Verdict::Unknown) verdict = merge_tests(self, existing.get(), made()) ? Verdict::Merge : Verdict::Skip;
      if (verdict == Verdict::Skip) continue;
      if (!fast || !c_merge_into(existing.get(), pivot_line, fast_settings, mirror)) {
        fast = false;  // the line's own merge may run the host's code
        Ref lw = setting(self, N.last_by_point_weight);
        Ref sw = setting(self, N.second_last_by_point_weight);
        Ref bw = setting(self, N.by_point_weight);
        tk::call_method(existing.get(), N.merge, {made(), lw.get(), sw.get(), bw.get(), Py_True}, N.kw_backward);
      }
      is_new_ledge = false;
      // On C values the setting, plain, is the one read for the call.
      if (!(fast ? fast_settings.allow_reuse : tk::truth(setting(self, N.allow_reuse_by_point).get()))) break;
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
      list_append(attr(self, N.ledges).get(), made());
    }
  }
  return tk::none();
}

// ---- extension to first cross (current bar) --------------------------------------------------
Ref op_extend_ledge_to_first_cross(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, N.ledges).get());
  if (n < 1) return tk::none();
  for (Py_ssize_t x = 0; x < n; ++x) {
    Ref line = tk::getitem(attr(self, N.ledges).get(), x);
    PyObject* ln = line.get();
    BarView v = current_view(self);

    bool opening = tk::truth(attr(ln, N.extended).get()) &&
                   !tk::truth(attr(ln, N.historical_extend_bar_crosses_checked).get());
    if (opening) {
      Ref bar = attr(self, N.bar_index);
      Ref end = attr(ln, N.extend_end_bar_index);
      opening = tk::test(bar.get(), Py_GT, end.get());
    }
    if (opening) {
      if (chain_crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        if (chain_crosses(ln, v.bar_min.get(), v.bar_max.get())) increment(ln, N.bar_crosses_post_extend);
        tk::setattr(ln, N.historical_extend_bar_crosses_checked, Py_True);
        tk::setattr(ln, N.post_extend_end_bar_index, attr(self, N.bar_index).get());
      }
    } else if (tk::truth(attr(ln, N.historical_extend_bar_crosses_checked).get())) {
      if (chain_crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        watch_bar(self, ln, v, true, attr(self, N.bar_index).get());
      }
    } else if (chain_crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
      Ref time = attr(self, N.time);
      Ref end_time = attr(ln, N.end_time);
      if (tk::test(time.get(), Py_NE, end_time.get())) {
        tk::setattr(ln, N.extended, Py_True);
        tk::setattr(ln, N.extend_end_bar_index, attr(self, N.bar_index).get());
      }
    }
  }
  return tk::none();
}

// ---- extension from history ------------------------------------------------------------------
void extend_from_history(PyObject* self, PyObject* ln) {
  Ref bar_index = attr(self, N.bar_index);
  Ref end_bar = attr(ln, N.end_bar_index);
  Ref bar_count_to_loop = tk::sub(bar_index.get(), end_bar.get());
  BarView now = current_view(self);

  if (tk::truth(attr(ln, N.historical_extend_bar_crosses_checked).get())) {
    // Watched: the current bar only.
    if (crosses(ln, now.ohlc_min.get(), now.ohlc_max.get())) watch_bar(self, ln, now, false, bar_index.get());
    return;
  }

  Ref start = tk::sub(bar_count_to_loop.get(), const_int(1));
  if (tk::test(const_int(0), Py_GT, start.get())) start = Ref::incref(const_int(0));
  const Py_ssize_t first = tk::index_of(start.get());

  // b = self.bar_index - y, made only where a bar index is compared or written.
  auto bar_of = [&](Py_ssize_t y) -> Ref {
    if (y == 0) return bar_index;
    Py_ssize_t bar_value;
    if (tk::exact_ssize(bar_index.get(), &bar_value) && bar_value > PY_SSIZE_T_MIN + y) {
      return Ref::steal(PyLong_FromSsize_t(bar_value - y));
    }
    Ref offset = Ref::steal(PyLong_FromSsize_t(y));
    return tk::sub(bar_index.get(), offset.get());
  };

  for (Py_ssize_t y = first; y >= 0; --y) {
    BarView v = past_view(self, y);
    if (!tk::truth(attr(ln, N.extended).get())) {
      // Unextended: the first crossing bar after the line's last pivot extends it.
      if (crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        Ref end_time = attr(ln, N.end_time);
        Ref time = series_read::item(attr(self, N.time).get(), -y);
        if (tk::test(end_time.get(), Py_LT, time.get())) {
          tk::setattr(ln, N.extend_end_bar_index, bar_of(y).get());
          tk::setattr(ln, N.extended, Py_True);
        }
      }
      continue;
    }
    Ref b;
    bool opening = tk::truth(attr(ln, N.extended).get()) &&
                   !tk::truth(attr(ln, N.historical_extend_bar_crosses_checked).get());
    if (opening) {
      b = bar_of(y);
      Ref end = attr(ln, N.extend_end_bar_index);
      opening = tk::test(b.get(), Py_GT, end.get());
    }
    if (opening) {
      // Extended: a later crossing bar opens the watch.
      if (crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        if (crosses(ln, v.bar_min.get(), v.bar_max.get())) increment(ln, N.bar_crosses_post_extend);
        tk::setattr(ln, N.post_extend_end_bar_index, b.get());
        tk::setattr(ln, N.historical_extend_bar_crosses_checked, Py_True);
      }
    } else if (tk::truth(attr(ln, N.historical_extend_bar_crosses_checked).get())) {
      if (crosses(ln, v.ohlc_min.get(), v.ohlc_max.get())) {
        if (!b) b = bar_of(y);
        watch_bar(self, ln, v, false, b.get());
      }
    }
  }
}

// ---- extension from history on C values ------------------------------------------------------
// When the indicator's attributes and settings are plain (capi_toolkit/plain.hpp), its series are
// of the series interface and every value involved is an exact number, nothing that
// extend_from_history does for a line can run code: each read would give the same object until
// the scan itself writes it, and no one can see a field between two of its writes. Then the scan
// runs on C values: the line's fields are read once, the bars in place, and only the final value
// of each field the statements change is written back (the bar index object itself where the
// statements store it). Anything else (another type, a value that is not an exact number, a bar
// the series cannot give) declines before the first write, and the statements run instead.

// The bar view of the bar y bars back, as C doubles.
struct CView {
  double ohlc_min, ohlc_max, bar_min, bar_max;
};

// make_view on C values: one bar's close, open, high and low.
CView make_cview(double cv, double ov, double hv, double lv, bool only_body) {
  // min/max keep the first operand (the close) unless a later one is strictly less (greater).
  double lo = cv, hi = cv;
  for (double x : {ov, hv, lv}) {
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  CView v;
  v.ohlc_min = lo;
  v.ohlc_max = hi;
  if (only_body) {
    v.bar_min = ov < cv ? ov : cv;
    v.bar_max = ov > cv ? ov : cv;
  } else {
    v.bar_min = lo;
    v.bar_max = hi;
  }
  return v;
}

// What all lines of one call share: the line list (an exact list), the indicator's bar index,
// the four price series and the time series, and the two settings, each read once.
struct ScanBars {
  Ref ledges, bar_object, close, open, high, low, time, settings, only_body_cross, threshold;
  Py_ssize_t bar = 0;
  series_read::Column c, o, h, l, t;
  bool only_body = false;
  double limit = 0;
  PyTypeObject* checked_type = nullptr;  // see load_line

  bool load(PyObject* self) {
    checked_type = nullptr;
    views_.clear();
    if (!tk::read_plain(self, N.ledges, &ledges) || !PyList_CheckExact(ledges.get())) return false;
    if (!tk::read_plain(self, N.bar_index, &bar_object) || !tk::exact_ssize(bar_object.get(), &bar)) return false;
    if (!tk::read_plain(self, N.close, &close) || !c.open(close.get())) return false;
    if (!tk::read_plain(self, N.open, &open) || !o.open(open.get())) return false;
    if (!tk::read_plain(self, N.high, &high) || !h.open(high.get())) return false;
    if (!tk::read_plain(self, N.low, &low) || !l.open(low.get())) return false;
    if (!tk::read_plain(self, N.time, &time) || !t.open(time.get())) return false;
    if (!tk::read_plain(self, N.settings, &settings)) return false;
    if (!tk::read_plain(settings.get(), N.only_body_cross, &only_body_cross) ||
        !tk::plain_truth(only_body_cross.get(), &only_body)) {
      return false;
    }
    return tk::read_plain(settings.get(), N.ledge_extend_bar_cross_threshold, &threshold) &&
           tk::detail::as_exact_double(threshold.get(), &limit);
  }

  // For a sealed run: the same series, settings and line list at the bar the run's clock (the
  // clock of every series) now stands at.
  void at_bar(const Ref& bar_index, Py_ssize_t index) {
    bar_object = bar_index;
    bar = index;
    for (series_read::Column* col : {&c, &o, &h, &l, &t}) col->pos = index;
    views_.clear();
  }

  // The views of the bars 0 to y bars back (views()[k] for k bars back), worked out once for all
  // lines of the call; nullptr where one of those bars cannot be read on C values. Only for the
  // bars the series hold: y <= listed().
  const CView* views(Py_ssize_t y) {
    if (y < static_cast<Py_ssize_t>(views_.size())) return views_.data();
    return extend_views(y);
  }

  // The most bars back that any of the five series reads from its list (-1: none); further back
  // every read is the series' fill. False where the current bar is past the end of a list (that
  // read raises), so that the bars up to listed() are all in the lists.
  bool listed(Py_ssize_t* out) const {
    Py_ssize_t most = -1;
    for (const series_read::Column* col : {&c, &o, &h, &l, &t}) {
      if (col->pos >= PyList_GET_SIZE(col->values)) return false;
      if (col->pos > most) most = col->pos;
    }
    *out = most;
    return true;
  }

  // The view and the time of a bar before the first bar of every series: their fills, when
  // they are exact numbers.
  bool fill_view(CView* v, double* when, bool* when_known) const {
    double cv, ov, hv, lv;
    if (!tk::detail::as_exact_double(c.fill, &cv) || !tk::detail::as_exact_double(o.fill, &ov) ||
        !tk::detail::as_exact_double(h.fill, &hv) || !tk::detail::as_exact_double(l.fill, &lv)) {
      return false;
    }
    *v = make_cview(cv, ov, hv, lv, only_body);
    *when_known = tk::detail::as_exact_double(t.fill, when);
    return true;
  }

 private:
  const CView* extend_views(Py_ssize_t y);
  std::vector<CView> views_;  // views_[k]: k bars back, for k = 0, 1, ... as far as asked
};

// Works out the views (make_view, on C values) up to y bars back; nullptr where a bar's value is
// not an exact number or the series cannot give the bar. y is at most listed(), so that every
// view is of a bar some list holds, or of the fills.
const CView* ScanBars::extend_views(Py_ssize_t y) {
  Py_ssize_t k = static_cast<Py_ssize_t>(views_.size());
  // The four lists as they stand: nothing runs while the views are worked out.
  struct Values {
    PyObject** items;
    Py_ssize_t size, pos;
    PyObject* fill;
    // series[-back], as series_read::Column::at
    bool get(Py_ssize_t back, double* out) const {
      PyObject* v;
      if (pos < 0 || pos - back < 0) {
        v = fill;
      } else if (pos - back < size) {
        v = items[pos - back];
      } else {
        return false;
      }
      if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
      }
      return tk::detail::as_exact_double(v, out);
    }
  };
  auto values = [](const series_read::Column& col) {
    return Values{reinterpret_cast<PyListObject*>(col.values)->ob_item, PyList_GET_SIZE(col.values), col.pos, col.fill};
  };
  const Values vc = values(c), vo = values(o), vh = values(h), vl = values(l);
  views_.reserve(static_cast<size_t>(y) + 1);
  for (; k <= y; ++k) {
    double cv, ov, hv, lv;
    if (!vc.get(k, &cv) || !vo.get(k, &ov) || !vh.get(k, &hv) || !vl.get(k, &lv)) return nullptr;
    views_.push_back(make_cview(cv, ov, hv, lv, only_body));
  }
  return views_.data();
}

// `count <= limit` for an int count and a float limit, exactly (as the interpreter compares an
// int with a float), for counts of any size.
bool count_within(Py_ssize_t count, double limit) {
  if (std::isnan(limit)) return false;
  if (limit >= 0x1p63) return true;
  if (limit < -0x1p63) return false;
  return count <= static_cast<Py_ssize_t>(std::floor(limit));  // exact: |floor(limit)| <= 2**63
}

// The fields of a line the history scan changes, as the scan goes (y: bars back, as written).
struct ScanPhase {
  bool extended = false, checked = false, violated = false;
  Py_ssize_t extend_end = 0, count = 0;
  Py_ssize_t extend_y = -1, post_y = -1;  // the bar of the last write of each index field
};

// The history scan over the bars y = hi down to lo that are all alike: bars before the first bar
// of the series, whose every read is the series' fill (the view `v`, the time `when`). The rules
// of the scan are followed, but worked out in a few steps however many bars there are: a line
// that does not cross them is left as it is; one that does is extended on the first (when its
// end time is earlier), opens its watch on the first bar after the extension and then counts one
// cross per bar. False (nothing decided) where a value it needs is not an exact number.
bool scan_alike_bars(ScanPhase& p, const CView& v, double value, Py_ssize_t bar, Py_ssize_t hi, Py_ssize_t lo,
                     double limit, std::optional<double> end_time, std::optional<double> when,
                     bool extend_end_known) {
  if (!(v.ohlc_min < value && v.ohlc_max > value)) return true;  // no range cross: no branch acts
  const bool counted = v.bar_min < value && v.bar_max > value;
  Py_ssize_t y = hi;
  if (!p.extended) {
    if (!end_time || !when) return false;
    if (!(*end_time < *when)) return true;  // the same time on every one: none extends the line
    p.extend_end = bar - y;
    p.extend_y = y;
    p.extended = true;
    extend_end_known = true;
    if (--y < lo) return true;
  }
  if (!p.checked) {
    if (!extend_end_known) return false;
    // The first bar b = bar - y after extend_end opens the watch: y < bar - extend_end.
    Py_ssize_t after;
    if (!tk::sub_overflows(bar, p.extend_end, &after)) {
      if (after <= lo) return true;
      if (after - 1 < y) y = after - 1;
    } else if (p.extend_end > 0) {
      return true;  // bar - extend_end is below every y
    }
    if (counted) ++p.count;
    p.post_y = y;
    p.checked = true;
    if (--y < lo) return true;
  }
  // Watched: each of the bars y .. lo counts its cross, then is accepted within the limit or
  // marks the line violated.
  const Py_ssize_t bars = y - lo + 1;
  if (!counted) {
    if (count_within(p.count, limit)) {
      p.post_y = lo;
    } else {
      p.violated = true;
    }
    return true;
  }
  // The j-th bar (j = 1 .. bars) brings the count to count + j; the accepted ones come first.
  Py_ssize_t accepted = 0;
  if (!std::isnan(limit)) {
    Py_ssize_t room;
    if (limit >= 0x1p63 || tk::sub_overflows(static_cast<Py_ssize_t>(std::floor(std::max(limit, -0x1p63))),
                                             p.count, &room)) {
      room = limit >= 0 ? bars : 0;
    }
    accepted = room < 0 ? 0 : std::min(room, bars);
  }
  if (accepted > 0) p.post_y = y - accepted + 1;
  if (accepted < bars) p.violated = true;
  return !tk::add_overflows(p.count, bars, &p.count);
}

// One line's fields as the scan sees them. The four every scan reads are loaded first; the rest
// (what a cross reads or a write replaces) only when a cross asks for them, before any write.
struct CLine {
  Py_ssize_t end_bar = 0, extend_end = 0, count = 0;
  double value = 0, end_time = 0;
  bool extended = false, checked = false, end_time_exact = false, extend_end_exact = false;
  // What the scan changed: the bar (as y bars back) of the last write of each index field.
  Py_ssize_t extend_y = -1, post_y = -1;
  bool set_extended = false, set_checked = false, set_violated = false;
  Py_ssize_t count_before = 0;
  bool rest_loaded = false;
  tk::InstanceDict fields;

  // The fields read or replaced on a cross; false when one is not there or not plain.
  bool load_rest() {
    if (rest_loaded) return true;
    PyObject* r;
    if (!(r = fields.get(N.end_time))) return false;
    end_time_exact = tk::detail::as_exact_double(r, &end_time);
    if (!(r = fields.get(N.extend_end_bar_index)) || !plain_value(r)) return false;
    extend_end_exact = tk::exact_ssize(r, &extend_end);
    if (!(r = fields.get(N.bar_crosses_post_extend)) || !tk::exact_ssize(r, &count)) return false;
    // The counts stay far below 2**53, where an int and its double compare alike.
    if (count > (Py_ssize_t{1} << 52) || count < -(Py_ssize_t{1} << 52)) return false;
    count_before = count;
    if (!(r = fields.get(N.post_extend_end_bar_index)) || !plain_value(r)) return false;
    rest_loaded = (r = fields.get(N.violated)) && plain_value(r);
    return rest_loaded;
  }
};

// `checked_type`: a line type already found to keep every field below plain in this call.
bool load_line(PyObject* ln, CLine* f, PyTypeObject** checked_type) {
  // Every field the scan reads or writes must be a plain instance field that is there now, so
  // that writing its final value once leaves the line's dictionary as the statements leave it;
  // and its value is then the dictionary's entry.
  if (Py_TYPE(ln) != *checked_type) {
    for (PyObject* name : {N.end_bar_index, N.historical_extend_bar_crosses_checked, N.ledge_value, N.extended,
                           N.end_time, N.extend_end_bar_index, N.bar_crosses_post_extend,
                           N.post_extend_end_bar_index, N.violated}) {
      if (!tk::plain_field(ln, name)) return false;
    }
    *checked_type = Py_TYPE(ln);
  }
  if (!f->fields.open(ln)) return false;
  PyObject* r;
  return (r = f->fields.get(N.end_bar_index)) && tk::exact_ssize(r, &f->end_bar) &&
         (r = f->fields.get(N.historical_extend_bar_crosses_checked)) && tk::plain_truth(r, &f->checked) &&
         (r = f->fields.get(N.ledge_value)) && tk::detail::as_exact_double(r, &f->value) &&
         (r = f->fields.get(N.extended)) && tk::plain_truth(r, &f->extended);
}

// One bar of the watch: count a counted cross, then accept it within the threshold or mark the
// line violated (watch_bar).
void c_watch_bar(const ScanBars& s, CLine* f, const CView& v, Py_ssize_t y) {
  if (v.bar_min < f->value && v.bar_max > f->value) ++f->count;
  if (count_within(f->count, s.limit)) {
    f->post_y = y;
  } else {
    f->set_violated = true;
  }
}

// The scan over the bars y = hi .. lo before the first bar of every series (scan_alike_bars).
bool alike_bars_c(const ScanBars& s, CLine* f, Py_ssize_t hi, Py_ssize_t lo) {
  CView v;
  double when;
  bool when_known;
  if (!s.fill_view(&v, &when, &when_known)) return false;
  if (!(v.ohlc_min < f->value && v.ohlc_max > f->value)) return true;
  if (!f->load_rest()) return false;
  ScanPhase p;
  p.extended = f->extended;
  p.checked = f->checked;
  p.violated = f->set_violated;
  p.extend_end = f->extend_end;
  p.count = f->count;
  p.extend_y = f->extend_y;
  p.post_y = f->post_y;
  if (!scan_alike_bars(p, v, f->value, s.bar, hi, lo, s.limit,
                       f->end_time_exact ? std::optional<double>(f->end_time) : std::nullopt,
                       when_known ? std::optional<double>(when) : std::nullopt, f->extend_end_exact)) {
    return false;
  }
  if (p.extended && !f->extended) f->set_extended = f->extend_end_exact = true;
  if (p.checked && !f->checked) f->set_checked = true;
  f->extended = p.extended;
  f->checked = p.checked;
  f->set_violated = p.violated;
  f->extend_end = p.extend_end;
  f->count = p.count;
  f->extend_y = p.extend_y;
  f->post_y = p.post_y;
  return true;
}

// extend_from_history on C values; false (nothing written) when it does not apply.
bool extend_from_history_c(ScanBars& s, PyObject* ln) {
  CLine f;
  if (!load_line(ln, &f, &s.checked_type)) return false;
  Py_ssize_t bar_count_to_loop;
  if (tk::sub_overflows(s.bar, f.end_bar, &bar_count_to_loop)) return false;
  if (f.checked) {
    const CView* now = s.views(0);
    if (!now) return false;
    if (now->ohlc_min < f.value && now->ohlc_max > f.value) {
      if (!f.load_rest()) return false;
      c_watch_bar(s, &f, *now, 0);
    }
  } else {
    if (f.extended && !f.load_rest()) return false;
    if (bar_count_to_loop == PY_SSIZE_T_MIN) return false;
    const Py_ssize_t start = bar_count_to_loop - 1 < 0 ? 0 : bar_count_to_loop - 1;
    Py_ssize_t oldest, listed;
    if (tk::sub_overflows(s.bar, start, &oldest)) return false;  // every b = bar - y fits
    if (!s.listed(&listed)) return false;
    const Py_ssize_t in_lists = std::min(start, listed);
    if (start > in_lists && !alike_bars_c(s, &f, start, in_lists + 1)) return false;
    const CView* views = in_lists >= 0 ? s.views(in_lists) : nullptr;
    if (in_lists >= 0 && !views) return false;
    for (Py_ssize_t y = in_lists; y >= 0; --y) {
      const CView& v = views[y];
      const bool range_cross = v.ohlc_min < f.value && v.ohlc_max > f.value;
      const Py_ssize_t b = s.bar - y;
      if (!f.extended) {
        if (range_cross) {
          if (!f.load_rest()) return false;
          PyObject* pt = s.t.at(-y);
          double when;
          if (!f.end_time_exact || !pt || !tk::detail::as_exact_double(pt, &when)) return false;
          if (f.end_time < when) {
            f.extend_end = b;
            f.extend_end_exact = true;
            f.extend_y = y;
            f.extended = f.set_extended = true;
          }
        }
        continue;
      }
      if (!f.checked) {
        if (!f.extend_end_exact) return false;
        if (b > f.extend_end) {
          if (range_cross) {
            if (v.bar_min < f.value && v.bar_max > f.value) ++f.count;
            f.post_y = y;
            f.checked = f.set_checked = true;
          }
          continue;
        }
      } else if (range_cross) {
        c_watch_bar(s, &f, v, y);
      }
    }
  }
  // The final values, each written once, into the fields (plain, there, and holding plain values:
  // load_line, CLine::load_rest) as the assignments would store them.
  auto bar_at = [&](Py_ssize_t y) { return y == 0 ? s.bar_object : tk::integer(s.bar - y); };
  if (f.extend_y >= 0) f.fields.set(N.extend_end_bar_index, bar_at(f.extend_y).get());
  if (f.set_extended) f.fields.set(N.extended, Py_True);
  if (f.count != f.count_before) f.fields.set(N.bar_crosses_post_extend, tk::integer(f.count).get());
  if (f.post_y >= 0) f.fields.set(N.post_extend_end_bar_index, bar_at(f.post_y).get());
  if (f.set_checked) f.fields.set(N.historical_extend_bar_crosses_checked, Py_True);
  if (f.set_violated) f.fields.set(N.violated, Py_True);
  return true;
}

Ref op_extend_ledge_to_first_cross_from_history(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, N.ledges).get());
  ScanBars bars;
  bool loaded = false;
  for (Py_ssize_t x = 0; x < n; ++x) {
    // On C values the list attribute, plain, is the one read for the call.
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, N.ledges).get(), x);
    if (!loaded) loaded = bars.load(self);
    if (loaded && extend_from_history_c(bars, line.get())) continue;
    // The statements may run the host's code, which may change anything read above.
    loaded = false;
    extend_from_history(self, line.get());
  }
  return tk::boolean(true);
}

// ---- per-bar update --------------------------------------------------------------------------
Ref op_update(PyObject* const* a) {
  PyObject* self = a[0];
  Ref found = tk::call_method(self, N.add_new_by_points_to_pending, {a[1], a[2]});
  if (!tk::truth(setting(self, N.draw_from_recent).get())) return found;
  {
    Ref last = attr(self, N.last_bar_index);
    Ref bar = attr(self, N.bar_index);
    Ref diff = tk::sub(last.get(), bar.get());
    Ref bound = tk::mul(setting(self, N.bar_count_to_by_point).get(), const_int(2));
    if (!tk::test(diff.get(), Py_LT, bound.get())) return found;
  }
  if (tk::truth(found.get())) tk::call_method(self, N.rebuild_ledge_from_most_recent_by_point, {a[2]});
  tk::call_method(self, N.sort_and_filter_ledges, {});
  tk::call_method(self, N.extend_ledge_to_first_cross_from_history, {});
  return found;
}

// ---- rebound tracking ------------------------------------------------------------------------
// rebounds[0].break_ledge_at_bar_index + trap_recover_window_threshold * 3 <op> bar_index
bool rebound_age_test(PyObject* self, PyObject* trap, int op) {
  Ref front = tk::getitem(attr(self, N.rebounds).get(), Py_ssize_t{0});
  Ref broke = attr(front.get(), N.break_ledge_at_bar_index);
  Ref age = tk::mul(trap, const_int(3));
  Ref sum = tk::add(broke.get(), age.get());
  Ref bar = attr(self, N.bar_index);
  return tk::test(sum.get(), op, bar.get());
}

// The per-line tests of update_rebound on C values: the count of the search range and whether a
// rebound opens, when `self.close` and `self.low` are plain and native and the line price, the
// bars compared and the two margin operands are exact numbers (nothing runs between the reads,
// so one read of each series attribute stands for all). False, with nothing decided, where that
// does not hold.
// What the lines of one update_rebound call share on C values: the line list (an exact list),
// `self.close` and `self.low`, plain (the series native), each read once while nothing else runs.
struct RecentBars {
  Ref ledges, close, low;
  series_read::Column c, l;

  bool load(PyObject* self) {
    range_ = -1;
    return tk::read_plain(self, N.ledges, &ledges) && PyList_CheckExact(ledges.get()) &&
           tk::read_plain(self, N.close, &close) && c.open(close.get()) &&
           tk::read_plain(self, N.low, &low) && l.open(low.get());
  }

  // How many of the closes 1 to `range` bars back are at or above `v`; false where one of them
  // is not an exact number or the series cannot give it. The closes the list holds are read
  // once for the lines of the call; further back every close is the series' fill, so those
  // bars count all together (a range beyond the bars there are costs no more than those bars).
  bool count_at_or_above(Py_ssize_t range, double v, Py_ssize_t* count) {
    if (range != range_) load_closes(range);
    if (!closes_ok_) return false;
    Py_ssize_t n = 0;
    for (size_t k = closes_.size(); k-- > 0;) {
      if (closes_[k] >= v) ++n;
    }
    const Py_ssize_t before = range - static_cast<Py_ssize_t>(closes_.size());
    if (before > 0 && fill_ >= v) n = before > PY_SSIZE_T_MAX - n ? PY_SSIZE_T_MAX : n + before;
    *count = n;  // saturated: any count past the int range converts with the same error
    return true;
  }

 private:
  void load_closes(Py_ssize_t range) {
    range_ = range;
    closes_.clear();
    // y bars back is in the list for y <= pos (Column::at), and then below its end when the
    // previous bar is.
    const Py_ssize_t listed = range < c.pos ? range : c.pos;
    closes_ok_ = listed <= 0 || c.at(-1);
    if (closes_ok_ && listed > 0) closes_.resize(static_cast<size_t>(listed));
    for (Py_ssize_t y = 1; y <= listed && closes_ok_; ++y) {
      closes_ok_ = tk::detail::as_exact_double(c.at(-y), &closes_[static_cast<size_t>(y - 1)]);
    }
    if (closes_ok_ && range > listed) closes_ok_ = tk::detail::as_exact_double(c.fill, &fill_);
  }

  Py_ssize_t range_ = -1;
  bool closes_ok_ = false;
  double fill_ = 0;
  std::vector<double> closes_;  // closes_[y - 1]: y bars back, for the bars the list holds
};

bool c_rebound_tests(RecentBars& bars, double v, Py_ssize_t range, PyObject* close_avg_percent,
                     PyObject* low_above_ledge_threshold, Py_ssize_t* count, bool* opens) {
  const series_read::Column &c = bars.c, &l = bars.l;
  auto at = [](const series_read::Column& col, Py_ssize_t k, double* out) {
    PyObject* p = col.at(k);
    return p && tk::detail::as_exact_double(p, out);
  };
  Py_ssize_t n = 0;
  if (range > 0 && !bars.count_at_or_above(range, v, &n)) return false;
  double previous, now, now_low;
  if (!at(c, -1, &previous)) return false;
  if (previous < v) {
    *count = n;
    *opens = false;
    return true;
  }
  if (!at(c, 0, &now) || !at(l, 0, &now_low)) return false;
  const bool close_below_ledge = now < v;
  const bool break_but_close_above = now > v && now_low < v;
  bool low_above_current_ledge = now_low > v;
  if (low_above_current_ledge) {
    // v * (1 + (close_avg_percent * 0.01) * low_above_ledge_threshold), as the floats compute it
    double pct, thr;
    if (!tk::detail::as_exact_double(close_avg_percent, &pct) ||
        !tk::detail::as_exact_double(low_above_ledge_threshold, &thr)) {
      return false;
    }
    low_above_current_ledge = v * (1 + (pct * 0.01) * thr) >= now_low;
  }
  *count = n;
  *opens = close_below_ledge || break_but_close_above || low_above_current_ledge;
  return true;
}

bool c_rebound_tests(RecentBars& bars, PyObject* value, Py_ssize_t range, PyObject* close_avg_percent,
                     PyObject* low_above_ledge_threshold, Py_ssize_t* count, bool* opens) {
  double v;
  return tk::detail::as_exact_double(value, &v) &&
         c_rebound_tests(bars, v, range, close_avg_percent, low_above_ledge_threshold, count, opens);
}

// range(search_range, 0, -1), the bars whose closes update_rebound counts: the start as
// __index__ gives it, saturated to the C range. A start below 1 counts nothing; one past
// PY_SSIZE_T_MAX keeps its int for the keys the statements read.
struct SearchRange {
  Py_ssize_t start = 0;
  Ref beyond;

  explicit SearchRange(PyObject* search_range) {
    if (tk::exact_ssize(search_range, &start)) return;
    Ref i = Ref::steal(PyNumber_Index(search_range));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) tk::throw_error();
    start = overflow < 0 ? 0 : overflow > 0 ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(v);
    if (overflow > 0) beyond = std::move(i);
  }
};

// The statements of the per-line tests of update_rebound: counts the closes of the search range
// at or above the line, and tells whether a rebound opens.
bool rebound_opens(PyObject* self, PyObject* v, const SearchRange& range, PyObject* close_avg_percent,
                   PyObject* low_above_ledge_threshold, Py_ssize_t* count) {
  if (range.beyond) {
    // y from the start down to PY_SSIZE_T_MAX + 1, as ints.
    Ref last = tk::integer(PY_SSIZE_T_MAX);
    for (Ref y = range.beyond; tk::test(y.get(), Py_GT, last.get()); y = tk::sub(y.get(), const_int(1))) {
      Ref key = tk::neg(y.get());
      Ref c = series_read::item(attr(self, N.close).get(), key.get());
      if (tk::test(c.get(), Py_GE, v) && *count < PY_SSIZE_T_MAX) ++*count;
    }
  }
  for (Py_ssize_t y = range.start; y > 0; --y) {
    Ref c = series_read::item(attr(self, N.close).get(), -y);
    if (tk::test(c.get(), Py_GE, v)) ++*count;
  }
  {
    Ref previous = series_read::item(attr(self, N.close).get(), Py_ssize_t{-1});
    if (tk::test(previous.get(), Py_LT, v)) return false;
  }
  Ref close_below_ledge = series_read::compare(attr(self, N.close).get(), Py_LT, v);
  Ref break_but_close_above = series_read::compare(attr(self, N.close).get(), Py_GT, v);
  if (tk::truth(break_but_close_above.get())) {
    break_but_close_above = series_read::compare(attr(self, N.low).get(), Py_LT, v);
  }
  Ref low_above_current_ledge = series_read::compare(attr(self, N.low).get(), Py_GT, v);
  if (tk::truth(low_above_current_ledge.get())) {
    Ref pct = tk::mul(close_avg_percent, N.hundredth);
    Ref scaled = tk::mul(pct.get(), low_above_ledge_threshold);
    Ref factor = tk::add(const_int(1), scaled.get());
    Ref bound = tk::mul(v, factor.get());
    low_above_current_ledge = series_read::compare(bound.get(), Py_GE, attr(self, N.low).get());
  }
  return tk::truth(close_below_ledge.get()) || tk::truth(break_but_close_above.get()) ||
         tk::truth(low_above_current_ledge.get());
}

// rebounds.append(Rebound(break_ledge_at_price=v, break_ledge_at_bar_index=self.bar_index,
// recover_at_bar_index=None, break_ledge_extend_bar_cross=crosses_post,
// bar_count_close_above_ledge=count, vip_by_point_count=pivots)), `rebounds` already read.
void open_rebound(PyObject* self, PyObject* rebounds, PyObject* v, PyObject* crosses_post, Py_ssize_t count,
                  Py_ssize_t pivots) {
  Ref rebound_class = global(N.Rebound);
  Ref bar = attr(self, N.bar_index);
  Ref count_obj = Ref::steal(PyLong_FromSsize_t(count));
  Ref pivot_count = Ref::steal(PyLong_FromSsize_t(pivots));
  Ref record = tk::call(rebound_class.get(),
                        {v, bar.get(), Py_None, crosses_post, count_obj.get(), pivot_count.get()}, N.kw_rebound);
  list_append(rebounds, record.get());
}

// The expiry of update_rebound: from the front, up to the first rebound young enough.
void expire_rebounds(PyObject* self, PyObject* trap) {
  if (!(tk::len(attr(self, N.rebounds).get()) > 0 && rebound_age_test(self, trap, Py_LT))) return;
  for (;;) {
    tk::call_method(attr(self, N.rebounds).get(), N.pop, {const_int(0)});
    if (tk::len(attr(self, N.rebounds).get()) == 0) break;
    if (rebound_age_test(self, trap, Py_GE)) break;
  }
}

Ref op_update_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* trap = a[1];
  PyObject* search_range = a[2];
  PyObject* low_above_ledge_threshold = a[3];
  PyObject* close_avg_percent = a[4];

  const Py_ssize_t n = tk::len(attr(self, N.ledges).get());
  RecentBars bars;
  bool loaded = false;
  for (Py_ssize_t x = 0; x < n; ++x) {
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, N.ledges).get(), x);
    if (!tk::plain_attr(line.get(), N.ledge_value)) loaded = false;  // the read below may run code
    Ref v = attr(line.get(), N.ledge_value);

    // Closes of the `search_range` bars before this one at or above the line.
    const SearchRange range(search_range);
    Py_ssize_t count = 0;
    bool opens;
    if (!PyLong_CheckExact(search_range)) loaded = false;  // its __index__ ran
    if (!loaded) loaded = bars.load(self);
    if (loaded && c_rebound_tests(bars, v.get(), range.start, close_avg_percent, low_above_ledge_threshold, &count, &opens)) {
      if (!opens) continue;
    } else if (!rebound_opens(self, v.get(), range, close_avg_percent, low_above_ledge_threshold, &count)) {
      loaded = false;  // the statements may run the host's code
      continue;
    }
    loaded = false;  // opening the rebound may run the host's code

    Ref rebounds = attr(self, N.rebounds);
    Ref crosses_post = attr(line.get(), N.bar_crosses_post_extend);
    const Py_ssize_t pivots = tk::len(attr(line.get(), N.by_point_values).get());
    open_rebound(self, rebounds.get(), v.get(), crosses_post.get(), count, pivots);
  }
  expire_rebounds(self, trap);
  return tk::none();
}

Ref op_commit_latest_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  Ref rounded = tk::call_method(self, N.round_to_mintick, {a[1]});
  Ref bar = attr(self, N.bar_index);
  Ref latest = attr(self, N.latest_rebounds);
  tk::setitem(latest.get(), rounded.get(), bar.get());
  return tk::none();
}

// True while run_sealed runs its bars between two pauses: nothing but the package's own code can run then.
bool g_sealed_run = false;
PyObject* g_gc_module = nullptr;  // `gc`, imported at module exec and kept for the process
PyObject* g_getsignal = nullptr;  // `_signal.getsignal`, likewise
PyObject* g_default_int_handler = nullptr;  // `_signal.default_int_handler`

// ---- recovery checks -------------------------------------------------------------------------
// How the bar of the last committed signal is read from `latest_rebounds`.
enum class Committed { Indexed, GetOrZero };  // `latest[key]`, `latest.get(key, 0)`

// The four validations of a judged rebound `cur`, computed in this order.
struct Validations {
  Ref recover_window, signal_window, search_range, extend_bar_cross;
  // pass_all_validation: the four joined by short-circuit and.
  bool all() const {
    return all_true({recover_window.get(), signal_window.get(), search_range.get(), extend_bar_cross.get()});
  }
};

Ref recover_window_test(PyObject* cur, PyObject* trap);

Validations validate(PyObject* self, PyObject* cur, PyObject* ledge_value, bool has_rebound, PyObject* trap,
                     PyObject* signal_window, PyObject* bar_count_threshold, Committed committed) {
  Validations v;
  v.recover_window = recover_window_test(cur, trap);
  if (has_rebound) {
    Ref bar = attr(self, N.bar_index);
    Ref latest = attr(self, N.latest_rebounds);
    Ref key = tk::call_method(self, N.round_to_mintick, {ledge_value});
    Ref last = committed == Committed::Indexed ? tk::getitem(latest.get(), key.get())
                                               : tk::call_method(latest.get(), N.get, {key.get(), const_int(0)});
    Ref since = tk::sub(bar.get(), last.get());
    v.signal_window = tk::compare(since.get(), Py_GT, signal_window);
  } else {
    v.signal_window = tk::boolean(true);
  }
  v.search_range = tk::compare(attr(cur, N.bar_count_close_above_ledge).get(), Py_GE, bar_count_threshold);
  Ref crossings = attr(cur, N.break_ledge_extend_bar_cross);
  Ref limit = setting(self, N.ledge_extend_bar_cross_threshold);
  v.extend_bar_cross = tk::compare(crossings.get(), Py_LE, limit.get());
  return v;
}
// `self.round_to_mintick(price) in self.latest_rebounds`
bool has_committed(PyObject* self, PyObject* price) {
  Ref key = tk::call_method(self, N.round_to_mintick, {price});
  Ref latest = attr(self, N.latest_rebounds);
  return tk::contains(latest.get(), key.get());
}

// `cur_window.recover_at_bar_index - cur_window.break_ledge_at_bar_index + 1 <= trap`
Ref recover_window_test(PyObject* cur, PyObject* trap) {
  Ref recover = attr(cur, N.recover_at_bar_index);
  Ref broke = attr(cur, N.break_ledge_at_bar_index);
  Ref span = tk::sub(recover.get(), broke.get());
  Ref bars = tk::add(span.get(), const_int(1));
  return tk::compare(bars.get(), Py_LE, trap);
}

Ref op_check_rebound(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* close_avg_percent = a[1];
  PyObject* close_above_ledge_threshold = a[2];
  PyObject* trap = a[3];
  PyObject* signal_window = a[4];
  PyObject* close_above_low_threshold = a[5];
  PyObject* bar_count_threshold = a[6];

  const Py_ssize_t rebound_size = tk::len(attr(self, N.rebounds).get());
  bool has_signal = false, close_above_low_and_ledge = false, violate_extend_bar_cross = false,
       violate_recover_window = false, violate_signal_window = false, violate_search_range = false;
  Ref rebound = tk::none();

  for (Py_ssize_t x = 0; x < rebound_size; ++x) {
    Ref cur_window = tk::getitem(attr(self, N.rebounds).get(), x);
    PyObject* cur = cur_window.get();
    Ref ledge_value = attr(cur, N.break_ledge_at_price);
    const bool has_rebound = has_committed(self, ledge_value.get());

    Ref close_above_ledge;
    {
      Ref close = attr(self, N.close);
      Ref price = attr(cur, N.break_ledge_at_price);
      Ref factor = margin_factor(close_avg_percent, close_above_ledge_threshold);
      Ref bound = tk::mul(price.get(), factor.get());
      close_above_ledge = series_read::compare(close.get(), Py_GT, bound.get());
    }
    Ref close_above_low;
    {
      Ref close = attr(self, N.close);
      // `self.low[-1] if self.low[-1] < self.low else self.low`: the chosen operand is read again.
      Ref lower;
      {
        Ref previous = series_read::item(attr(self, N.low).get(), Py_ssize_t{-1});
        Ref low = attr(self, N.low);
        const bool previous_lower = series_read::test(previous.get(), Py_LT, low.get());
        lower = previous_lower ? series_read::item(attr(self, N.low).get(), Py_ssize_t{-1}) : attr(self, N.low);
      }
      Ref factor = margin_factor(close_avg_percent, close_above_low_threshold);
      Ref bound = tk::mul(lower.get(), factor.get());
      close_above_low = series_read::compare(close.get(), Py_GT, bound.get());
    }

    if (tk::test(attr(cur, N.recover_at_bar_index).get(), Py_NE, const_int(-1))) continue;
    if (!tk::truth(close_above_ledge.get()) || !tk::truth(close_above_low.get())) continue;

    tk::setattr(cur, N.recover_at_bar_index, attr(self, N.bar_index).get());

    const Validations check = validate(self, cur, ledge_value.get(), has_rebound, trap, signal_window,
                                       bar_count_threshold, Committed::Indexed);
    if (check.all()) {
      has_signal = true;
      close_above_low_and_ledge = true;
      violate_extend_bar_cross = violate_recover_window = violate_signal_window = violate_search_range = false;
      rebound = tk::call_method(cur, N.copy, {});
      Ref bar = attr(self, N.bar_index);
      Ref latest = attr(self, N.latest_rebounds);
      Ref key = tk::call_method(self, N.round_to_mintick, {ledge_value.get()});
      tk::setitem(latest.get(), key.get(), bar.get());
      break;
    }
    close_above_low_and_ledge = true;
    violate_extend_bar_cross = !tk::truth(check.extend_bar_cross.get());
    violate_recover_window = !tk::truth(check.recover_window.get());
    violate_signal_window = !tk::truth(check.signal_window.get());
    violate_search_range = !tk::truth(check.search_range.get());
  }

  Ref result_class = global(N.ReboundResult);
  auto b = [](bool v) { return v ? Py_True : Py_False; };
  return tk::call(result_class.get(), {b(has_signal), b(close_above_low_and_ledge), b(violate_extend_bar_cross),
                                       b(violate_recover_window), b(violate_signal_window), b(violate_search_range),
                                       rebound.get()});
}

// The first tests of check_rebound_v3 for one rebound on C values: whether the close is above
// the line's margin and above the two-bar low's margin, and whether the rebound has recovered.
// They apply when `self.close` and `self.low` are plain and native with exact values, the margin
// operands exact numbers and the rebound a native `Rebound` record (whose fields run no code);
// the series and margins are read once until `stale` is set (after anything that may run code).
struct RecoveryBars {
  PyObject *cap, *ledge_threshold, *low_threshold;
  bool stale = true, ok = false;
  double close0 = 0, low0 = 0, low1 = 0, ledge_factor = 0, low_factor = 0;

  RecoveryBars(PyObject* c, PyObject* l, PyObject* lo) : cap(c), ledge_threshold(l), low_threshold(lo) {}

  // 1 + (close_avg_percent * 0.01) * threshold, as the floats compute it (margin_factor).
  bool factor(PyObject* threshold, double* out) const {
    double pct, t;
    if (!tk::detail::as_exact_double(cap, &pct) || !tk::detail::as_exact_double(threshold, &t)) return false;
    *out = 1 + (pct * 0.01) * t;
    return true;
  }

  bool load(PyObject* self) {
    Ref close, low;
    series_read::Column c, l;
    auto value = [](const series_read::Column& col, Py_ssize_t k, double* out) {
      PyObject* v = col.at(k);
      return v && tk::detail::as_exact_double(v, out);
    };
    return tk::read_plain(self, N.close, &close) && c.open(close.get()) && tk::read_plain(self, N.low, &low) &&
           l.open(low.get()) && value(c, 0, &close0) && value(l, 0, &low0) && value(l, -1, &low1) &&
           factor(ledge_threshold, &ledge_factor) && factor(low_threshold, &low_factor);
  }

  // Reads the bars, the margins and what key_is_free asks of the indicator again after `stale`;
  // in a sealed run (where only the package's code runs, which changes none of them) once.
  void refresh(PyObject* self) {
    if (!stale) return;
    stale = false;
    if (loaded_ && g_sealed_run) return;
    ok = load(self);
    key_ok = ok && key_parts_free(self);
    loaded_ = true;
  }

  bool tests(PyObject* self, PyObject* cur, bool* above_ledge, bool* above_low, bool* recovered) {
    refresh(self);
    if (!ok || !lumaret_records::exact_rebound(cur)) return false;
    Ref price = Ref::steal_or_null(PyObject_GetAttr(cur, N.break_ledge_at_price));
    Ref done = Ref::steal_or_null(PyObject_GetAttr(cur, N.recovered));
    double p;
    if (!price || !done || !PyBool_Check(done.get()) || !tk::detail::as_exact_double(price.get(), &p)) {
      PyErr_Clear();
      return false;
    }
    *above_ledge = close0 > p * ledge_factor;
    const double lower = low1 < low0 ? low1 : low0;  // self.low[-1] if self.low[-1] < self.low[0] else self.low[0]
    *above_low = close0 > lower * low_factor;
    *recovered = done.get() == Py_True;
    return true;
  }

  // The two common outcomes of one rebound on C values, for an exact `Rebound` whose committed-
  // signal lookup can neither raise nor run code (key_is_free; what it reads of the indicator is
  // read once until `stale`): already recovered, or the close not above the line's margin, which
  // stores -1 in recover_at_bar_index (the record's own field, written in place). True when one
  // of them settled the rebound; false, with nothing done, where the statements take it.
  bool settled(PyObject* self, PyObject* cur) {
    lumaret_records::ReboundObject* r = lumaret_records::exact_rebound(cur);
    if (!r) return false;
    refresh(self);
    if (!ok || !key_ok || !std::isfinite(r->break_ledge_at_price / tick)) return false;
    if (r->recovered) return true;
    if (close0 > r->break_ledge_at_price * ledge_factor) return false;
    r->recover_at_bar_index = -1;
    return true;
  }

  // self.round_to_mintick(price) in `price in self.latest_rebounds` can neither raise nor run
  // code: the method is the one the host declared, mintick a plain non-zero float with a
  // finite quotient, and latest_rebounds a plain exact dict.
  static bool key_is_free(PyObject* self, PyObject* price) {
    double t;
    return PyFloat_CheckExact(price) && key_parts_free(self, &t) && std::isfinite(PyFloat_AS_DOUBLE(price) / t);
  }

 private:
  bool key_ok = false, loaded_ = false;
  double tick = 0;

  bool key_parts_free(PyObject* self) { return key_parts_free(self, &tick); }

  // What key_is_free asks of the indicator: the method is the one the host declared, mintick
  // a plain non-zero float (`tick`), latest_rebounds a plain exact dict.
  static bool key_parts_free(PyObject* self, double* tick) {
    PyObject* f = _PyType_Lookup(Py_TYPE(self), N.round_to_mintick);
    if (!f || f != host_interface::table().round_to_mintick) return false;
    tk::InstanceDict fields;
    if (!fields.open(self) || fields.get(N.round_to_mintick)) return false;
    Ref mintick, latest;
    if (!tk::read_plain(self, N.mintick, &mintick) || !PyFloat_CheckExact(mintick.get())) return false;
    *tick = PyFloat_AS_DOUBLE(mintick.get());
    if (*tick == 0) return false;
    return tk::read_plain(self, N.latest_rebounds, &latest) && PyDict_CheckExact(latest.get());
  }
};

Ref op_check_rebound_v3(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* close_avg_percent = a[1];
  PyObject* close_above_ledge_threshold = a[2];
  PyObject* trap = a[3];
  PyObject* signal_window = a[4];
  PyObject* close_above_low_threshold = a[5];
  PyObject* close_above_recover_low_threshold = a[6];
  PyObject* bar_count_threshold = a[7];
  PyObject* vvip_min = a[8];

  Ref failures = Ref::steal(PyList_New(0));
  Ref successes = Ref::steal(PyList_New(0));

  RecoveryBars recovery(close_avg_percent, close_above_ledge_threshold, close_above_low_threshold);
  // `for cur_window in self.rebounds:` (the list iterator copes with a list changed meanwhile).
  Ref it = Ref::steal(PyObject_GetIter(attr(self, N.rebounds).get()));
  const bool list_iterator = Py_TYPE(it.get()) == &PyListIter_Type;  // stepping it runs no code
  for (;;) {
    Ref cur_window = Ref::steal_or_null(PyIter_Next(it.get()));
    if (!cur_window) {
      if (PyErr_Occurred()) tk::throw_error();
      break;
    }
    if (!list_iterator) recovery.stale = true;
    PyObject* cur = cur_window.get();
    if (recovery.settled(self, cur)) continue;
    Ref ledge_value = attr(cur, N.break_ledge_at_price);
    // Whether the line price has a committed signal: where the statements ask, or only when it is
    // needed where asking cannot raise or run code (RecoveryBars::key_is_free).
    std::optional<bool> has_rebound;
    if (!recovery.key_is_free(self, ledge_value.get())) {
      has_rebound = has_committed(self, ledge_value.get());
      recovery.stale = true;
    }
    Ref close_above_ledge, close_above_low;
    bool above_ledge, above_low, recovered;
    if (recovery.tests(self, cur, &above_ledge, &above_low, &recovered)) {
      if (recovered) continue;
      if (!above_ledge) {
        tk::setattr(cur, N.recover_at_bar_index, const_int(-1));  // a native record: runs no code
        continue;
      }
      close_above_ledge = tk::boolean(above_ledge);
      close_above_low = tk::boolean(above_low);
    } else {
      recovery.stale = true;
      if (!has_rebound) has_rebound = has_committed(self, ledge_value.get());
      {
        Ref close = series_read::item(attr(self, N.close).get(), Py_ssize_t{0});
        Ref price = attr(cur, N.break_ledge_at_price);
        Ref factor = margin_factor(close_avg_percent, close_above_ledge_threshold);
        Ref bound = tk::mul(price.get(), factor.get());
        close_above_ledge = series_read::compare(close.get(), Py_GT, bound.get());
      }
      {
        Ref close = series_read::item(attr(self, N.close).get(), Py_ssize_t{0});
        // `self.low[-1] if self.low[-1] < self.low[0] else self.low[0]`: the chosen element is read again.
        Ref lower;
        {
          Ref previous = series_read::item(attr(self, N.low).get(), Py_ssize_t{-1});
          Ref low = series_read::item(attr(self, N.low).get(), Py_ssize_t{0});
          const Py_ssize_t chosen = tk::test(previous.get(), Py_LT, low.get()) ? -1 : 0;
          lower = series_read::item(attr(self, N.low).get(), chosen);
        }
        Ref factor = margin_factor(close_avg_percent, close_above_low_threshold);
        Ref bound = tk::mul(lower.get(), factor.get());
        close_above_low = series_read::compare(close.get(), Py_GT, bound.get());
      }
      if (tk::truth(attr(cur, N.recovered).get())) continue;
      if (!tk::truth(close_above_ledge.get())) {
        tk::setattr(cur, N.recover_at_bar_index, const_int(-1));
        continue;
      }
    }
    if (!has_rebound) has_rebound = has_committed(self, ledge_value.get());
    recovery.stale = true;  // what follows may run the host's code
    if (tk::test(attr(cur, N.recover_at_bar_index).get(), Py_EQ, const_int(-1))) {
      tk::setattr(cur, N.recover_at_bar_index, attr(self, N.bar_index).get());
    }
    Ref offset;
    {
      Ref bar = attr(self, N.bar_index);
      Ref recover = attr(cur, N.recover_at_bar_index);
      offset = tk::sub(bar.get(), recover.get());
    }

    Ref close_above_recovery_bar;
    {
      Ref close = series_read::item(attr(self, N.close).get(), Py_ssize_t{0});
      Ref low_series = attr(self, N.low);
      Ref back = tk::neg(offset.get());
      Ref recovery_low = series_read::item(low_series.get(), back.get());
      Ref factor = margin_factor(close_avg_percent, close_above_recover_low_threshold);
      Ref bound = tk::mul(recovery_low.get(), factor.get());
      close_above_recovery_bar = series_read::compare(close.get(), Py_GT, bound.get());
    }

    Ref on_recovery_bar, after_recovery_bar;
    {
      Ref bar = attr(self, N.bar_index);
      Ref recover = attr(cur, N.recover_at_bar_index);
      on_recovery_bar = tk::compare(bar.get(), Py_EQ, recover.get());
    }
    {
      Ref bar = attr(self, N.bar_index);
      Ref recover = attr(cur, N.recover_at_bar_index);
      after_recovery_bar = tk::compare(bar.get(), Py_GT, recover.get());
    }
    Ref signal_on = tk::truth(on_recovery_bar.get()) ? close_above_low : on_recovery_bar;
    Ref signal_after = tk::truth(after_recovery_bar.get()) ? close_above_recovery_bar : after_recovery_bar;
    if (!tk::truth(signal_on.get()) && !tk::truth(signal_after.get())) continue;

    // A signal: judged once, whatever the validations say.
    tk::setattr(cur, N.recovered, Py_True);
    const Validations check = validate(self, cur, ledge_value.get(), *has_rebound, trap, signal_window,
                                       bar_count_threshold, Committed::GetOrZero);
    if (check.all()) {
      Ref success_class = global(N.ReboundSuccess);
      Ref is_vvip = tk::compare(attr(cur, N.vip_by_point_count).get(), Py_GE, vvip_min);
      Ref copy = tk::call_method(cur, N.copy, {});
      Ref success = tk::call(success_class.get(), {Py_True, is_vvip.get(), copy.get()}, N.kw_success);
      list_append(successes.get(), success.get());
    } else {
      Ref failure_class = global(N.ReboundFailure);
      auto negate = [](PyObject* o) { return tk::truth(o) ? Py_False : Py_True; };
      PyObject* v_extend = negate(check.extend_bar_cross.get());
      PyObject* v_recover = negate(check.recover_window.get());
      PyObject* v_signal = negate(check.signal_window.get());
      PyObject* v_search = negate(check.search_range.get());
      Ref copy = tk::call_method(cur, N.copy, {});
      Ref failure = tk::call(failure_class.get(), {Py_True, v_extend, v_recover, v_signal, v_search, copy.get()},
                             N.kw_failure);
      list_append(failures.get(), failure.get());
    }
  }

  if (PyList_GET_SIZE(successes.get()) > 0) {
    Ref success = tk::call_method(self, N.get_success_by_vvip, {successes.get()});
    Ref result_class = global(N.ReboundResultV2);
    return tk::call(result_class.get(), {success.get()}, N.kw_result_success);
  }
  if (PyList_GET_SIZE(failures.get()) > 0) {
    Ref last = tk::getitem(failures.get(), Py_ssize_t{-1});
    Ref result_class = global(N.ReboundResultV2);
    return tk::call(result_class.get(), {last.get()}, N.kw_result_failure);
  }
  Ref result_class = global(N.ReboundResultV2);
  return tk::call(result_class.get(), {});
}

Ref op_get_success_by_vvip(PyObject* const* a) {
  PyObject* successes = a[1];
  const Py_ssize_t size = tk::len(successes);
  Ref result = tk::none();
  for (Py_ssize_t x = 0; x < size; ++x) {
    Ref success = tk::getitem(successes, x);
    if (x == 0) result = success;
    if (tk::truth(attr(success.get(), N.is_vvip_signal).get())) {
      result = success;
      break;
    }
  }
  return result;
}

// ---- sealed runs ------------------------------------------------------------------------------
// run_sealed is the reference host's bar loop (run_bars, same arguments and result) for a host in
// which nothing but the package's own code can run between two bars or inside one: the
// indicator's class keeps the package's operations, the settings and every attribute the
// operations read are plain, the series are of the series interface over exact numbers,
// the records and lines are the package's. Then nobody can look at the line list while the run
// goes on, and the lines live as C values (VLine) until the run ends, or until anything raises:
// then they are made, with the fields the statements would have left, into the indicator's list.
// Each bar takes the steps of run_bars; every operation but the line steps runs as it is (the
// same native functions, called directly), the line steps (rebuild, sort and expiry, history
// scan, the per-line tests of update_rebound) on the C values, as the C-value paths above work
// them out. A host that does not fit gets None back before anything is done, and run_bars runs.

// Whether code other than the package's can run at a pause of a sealed run: another thread of
// the interpreter exists, or a signal has a handler of the program's own (the interpreter's
// default handlers run no Python code).
bool others_may_run() {
  PyThreadState* me = PyThreadState_Get();
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)); t; t = PyThreadState_Next(t)) {
    if (t != me) return true;
  }
  for (int signum = 1; signum < NSIG; ++signum) {
    Ref handler = Ref::steal_or_null(PyObject_CallOneArg(g_getsignal, tk::small_int(signum)));
    if (!handler) {
      PyErr_Clear();  // a number the platform has no signal for
      continue;
    }
    PyObject* h = handler.get();
    if (h != Py_None && h != g_default_int_handler && !PyLong_CheckExact(h)) return true;  // SIG_DFL, SIG_IGN
  }
  return false;
}

// What can_seal made sure of no longer holds: a fault of this module, never of the host's.
[[noreturn]] void host_changed() { tk::raise(PyExc_RuntimeError, "a sealed run found its host changed"); }

// A line as C values: the fields of the 23 that its steps change or read, the rest the run's.
struct VLine {
  ListLine m;  // ledge_value, end_bar_index, bar_crosses, by_point_values, close_avg_percent
  double accum = 0;
  Py_ssize_t start_bar = 0, made_bar = 0;
  long long start_time = 0, end_time = 0;
  bool violated = false, extended = false, checked = false;
  Py_ssize_t extend_end = 0, crosses_post = 0, post_end = 0;
  // The last bar the history scan has gone through with this line as it is, or -1: the bars up
  // to it changed nothing then and, unchanged, change nothing when the scan goes over them again.
  Py_ssize_t scanned = -1;
};

struct Sealed {
  PyObject* self = nullptr;
  PyObject* last = nullptr;  // chart mode's last_bar_index, nullptr walking forward
  Ref ledges, vips, new_vips, rebounds, line_class;
  Ref host_values[kHostValues];  // close, open, high, low, (bar_index), time, (last_bar_index), mintick
  std::vector<VLine> lines;
  std::vector<CView> by_bar;  // the view of every bar so far (sealed_scan_line)
  ScanBars prices;            // loaded at the start: the price lists and only_body_cross

  // The view of bar j from the price lists (exact numbers: can_seal).
  CView bar_view(Py_ssize_t j) const {
    auto at = [j](const series_read::Column& col) {
      double d = 0;
      tk::detail::as_exact_double(PyList_GET_ITEM(col.values, j), &d);
      return d;
    };
    return make_cview(at(prices.c), at(prices.o), at(prices.h), at(prices.l), prices.only_body);
  }
  // The settings the loop and the line steps read, plain and unchanged while the run lasts.
  bool draw_from_recent = false;
  Py_ssize_t keep = 0, search = 0;
  Ref trap, low_above, close_above, window, above_low, above_recover, count_threshold, vvip_count, length;

  // The lines made into the indicator's list (empty while the run lasts), in the list's order.
  void materialize() {
    std::vector<Ref> made;
    made.reserve(lines.size());
    for (const VLine& v : lines) made.push_back(make_line(v));
    for (Ref& line : made) list_append(ledges.get(), line.get());
    lines.clear();
  }

 private:
  Ref make_line(const VLine& v) const {
    Ref bar = tk::integer(v.made_bar);
    Ref points = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.m.points.size())));
    for (size_t i = 0; i < v.m.points.size(); ++i) {
      PyList_SET_ITEM(points.get(), static_cast<Py_ssize_t>(i), tk::real(v.m.points[i]).release());
    }
    const Ref fields[kLineFields] = {host_values[0], host_values[1], host_values[2], host_values[3], bar, host_values[5],
                            last ? Ref::incref(last) : bar, host_values[7], tk::integer(v.start_bar),
                            tk::integer(v.m.end_bar), Ref::steal(PyLong_FromLongLong(v.start_time)),
                            Ref::steal(PyLong_FromLongLong(v.end_time)), tk::real(v.m.value), tk::real(v.accum), points,
                            tk::real(v.m.cap()), tk::integer(v.m.bar_crosses), tk::boolean(v.violated),
                            tk::boolean(v.extended), tk::integer(v.extend_end), tk::integer(v.crosses_post),
                            tk::boolean(v.checked), tk::integer(v.post_end)};
    PyObject* values[kLineFields];
    for (int i = 0; i < kLineFields; ++i) values[i] = fields[i].get();
    return assigned_line(reinterpret_cast<PyTypeObject*>(line_class.get()), values);
  }
};

// ---- the line steps on C values

// rebuild_ledge_from_most_recent_by_point: the pivots' lines, newest pivot first, each folded
// into the first line it passes the three tests with (c_merge_tests, c_merge_into).
void sealed_rebuild(Sealed& r) {
  PyObject* self = r.self;
  if (PyList_GET_SIZE(r.new_vips.get()) > 0) r.lines.clear();  // clear_all_ledge
  if (PyList_SetSlice(r.vips.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, r.new_vips.get()) < 0) tk::throw_error();
  if (PyList_SetSlice(r.new_vips.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) tk::throw_error();
  Ref reversed = Ref::steal(PyList_GetSlice(r.vips.get(), 0, PY_SSIZE_T_MAX));
  if (PyList_Reverse(reversed.get()) < 0) tk::throw_error();
  const Py_ssize_t size = PyList_GET_SIZE(reversed.get());
  if (size < 1) return;
  RebuildSettings s;
  Ref bar_index;
  Py_ssize_t bar = 0;
  if (!s.load(self) || !tk::read_plain(self, N.bar_index, &bar_index) || !tk::exact_ssize(bar_index.get(), &bar) ||
      !moderate(bar)) {
    host_changed();
  }
  PivotLine n;
  for (Py_ssize_t x = 0; x < size; ++x) {
    n.load(PyList_GET_ITEM(reversed.get(), x), bar);
    if (!n.ok) host_changed();
    bool is_new_ledge = true;
    const size_t count = r.lines.size();
    for (size_t y = 0; y < count; ++y) {
      VLine& e = r.lines[y];
      // Most pairs fail the overlap test, the first of c_merge_tests.
      if (!(e.m.lower_bound_y <= n.value && n.value <= e.m.higher_bound_y)) continue;
      const Verdict verdict = c_merge_tests(s, e.m, n);
      if (verdict == Verdict::Unknown) host_changed();
      if (verdict == Verdict::Skip) continue;
      // existing.merge(new, ...): when not_equal finds all six fields different.
      const double price = n.apex->price;
      const long long time = n.apex->bar_time_at_pivot;
      if (e.start_bar != n.start_bar && e.m.end_bar != n.end_bar && e.start_time != time && e.end_time != time &&
          e.m.value != price && e.accum != price) {
        e.m.merge(price, s);
        e.accum = e.accum + price;
        e.start_bar = n.start_bar;
        e.start_time = time;
        e.extended = false;
        e.scanned = -1;
      }
      is_new_ledge = false;
      if (!s.allow_reuse) break;
    }
    if (!is_new_ledge) continue;
    VLine v;
    v.m.made(nullptr, n, s);
    v.accum = n.apex->price;
    v.start_bar = n.start_bar;
    v.start_time = v.end_time = n.apex->bar_time_at_pivot;
    v.made_bar = n.bar;
    r.lines.push_back(std::move(v));
  }
}

// sort_and_filter_ledges on the last bar: sorted by end bar (stably), the expired ones dropped
// from the front.
void sealed_sort_and_filter(Sealed& r, Py_ssize_t bar, Py_ssize_t last) {
  if (bar != last) return;
  auto by_end = [](const VLine& a, const VLine& b) { return a.m.end_bar < b.m.end_bar; };
  // Mostly in order already: lines come in only with a rebuild. The order is worked out on the
  // end bars alone, and each line moved once.
  if (!std::is_sorted(r.lines.begin(), r.lines.end(), by_end)) {
    std::vector<std::pair<Py_ssize_t, size_t>> order(r.lines.size());
    for (size_t k = 0; k < r.lines.size(); ++k) order[k] = {r.lines[k].m.end_bar, k};
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<VLine> sorted;
    sorted.reserve(r.lines.size());
    for (const auto& entry : order) sorted.push_back(std::move(r.lines[entry.second]));
    r.lines = std::move(sorted);
  }
  size_t k = 0;
  while (k < r.lines.size() && r.lines[k].m.end_bar + r.keep < bar) ++k;
  r.lines.erase(r.lines.begin(), r.lines.begin() + static_cast<std::ptrdiff_t>(k));
}

#ifdef LUMARET_PROFILE
// The bars the history scan of sealed runs has gone through one by one (each bar a line's scan
// looks at; the bars before the first bar, worked out together, not among them), for the
// instruction benchmark: __bars_scanned__() in profiling builds only.
long long g_bars_scanned = 0;
#define LUMARET_SCANNED(n) (g_bars_scanned += (n))
#else
#define LUMARET_SCANNED(n) ((void)0)
#endif

// extend_ledge_to_first_cross_from_history for one line (extend_from_history_c on its C values).
// `by_bar[j]`: the view of bar j, worked out once in the run (the bars cannot change while it
// lasts), for every bar up to the current one.
void sealed_scan_line(ScanBars& s, const std::vector<CView>& by_bar, VLine& f) {
  const double value = f.m.value;
  auto watch = [&](const CView& v, Py_ssize_t y) {
    if (v.bar_min < value && v.bar_max > value) ++f.crosses_post;
    if (count_within(f.crosses_post, s.limit)) {
      f.post_end = s.bar - y;
    } else {
      f.violated = true;
    }
  };
  const Py_ssize_t bar_count_to_loop = s.bar - f.m.end_bar;
  if (f.checked) {
    const CView* now = s.views(0);
    if (!now) host_changed();
    LUMARET_SCANNED(1);
    if (now->ohlc_min < value && now->ohlc_max > value) watch(*now, 0);
    return;
  }
  Py_ssize_t start = bar_count_to_loop - 1 < 0 ? 0 : bar_count_to_loop - 1;
  // The bars an earlier scan went through leave the line as it is (VLine::scanned).
  if (f.scanned >= 0 && s.bar - f.scanned - 1 < start) start = s.bar - f.scanned - 1;
  f.scanned = s.bar;
  const double end_time = static_cast<double>(f.end_time);
  if (start > s.bar) {
    // The bars before the first bar (a pivot's line may end there): all alike, the fills.
    CView fill;
    double when;
    bool when_known;
    if (!s.fill_view(&fill, &when, &when_known)) host_changed();
    ScanPhase p;
    p.extended = f.extended;
    p.checked = f.checked;
    p.violated = f.violated;
    p.extend_end = f.extend_end;
    p.count = f.crosses_post;
    if (!scan_alike_bars(p, fill, value, s.bar, start, s.bar + 1, s.limit, end_time,
                         when_known ? std::optional<double>(when) : std::nullopt, true)) {
      host_changed();
    }
    f.extended = p.extended;
    f.checked = p.checked;
    f.violated = p.violated;
    f.extend_end = p.extend_end;
    f.crosses_post = p.count;
    if (p.post_y >= 0) f.post_end = s.bar - p.post_y;
    start = s.bar;
  }
  // y bars back: by_bar.
  const CView* now = by_bar.data() + s.bar;
  LUMARET_SCANNED(start + 1);
  for (Py_ssize_t y = start; y >= 0; --y) {
    const CView& v = now[-y];
    const bool range_cross = v.ohlc_min < value && v.ohlc_max > value;
    const Py_ssize_t b = s.bar - y;
    if (!f.extended) {
      if (range_cross) {
        PyObject* pt = s.t.at(-y);
        double when;
        if (!pt || !tk::detail::as_exact_double(pt, &when)) host_changed();
        if (end_time < when) {
          f.extend_end = b;
          f.extended = true;
        }
      }
      continue;
    }
    if (!f.checked) {
      if (b > f.extend_end) {
        if (range_cross) {
          if (v.bar_min < value && v.bar_max > value) ++f.crosses_post;
          f.post_end = b;
          f.checked = true;
        }
        continue;
      }
    } else if (range_cross) {
      watch(v, y);
    }
  }
}

// The expiry of update_rebound (expire_rebounds) on the exact records of an exact list: while
// rebounds[0].break_ledge_at_bar_index + trap * 3 < bar_index, pop(0). `trap` is an exact number.
void sealed_expire_rebounds(Sealed& r, Py_ssize_t bar) {
  PyObject* rebounds = r.rebounds.get();
  double trap = 0;  // an exact number (can_seal)
  tk::detail::as_exact_double(r.trap.get(), &trap);
  const double age = trap * 3;  // an int trap: the same product, exact below 2**53
  while (PyList_GET_SIZE(rebounds) > 0) {
    lumaret_records::ReboundObject* front = lumaret_records::exact_rebound(PyList_GET_ITEM(rebounds, 0));
    if (!front) host_changed();
    if (!(front->break_ledge_at_bar_index + age < static_cast<double>(bar))) break;
    // A record of numbers only: releasing it runs nothing.
    if (PyList_SetSlice(rebounds, 0, 1, nullptr) < 0) tk::throw_error();
  }
}

// The per-line tests of update_rebound (c_rebound_tests), then the expiry, as the statements.
void sealed_update_rebound(Sealed& r, PyObject* cap, Py_ssize_t bar) {
  PyObject* self = r.self;
  RecentBars bars;
  if (!bars.load(self)) host_changed();
  for (const VLine& line : r.lines) {
    Py_ssize_t count = 0;
    bool opens;
    if (!c_rebound_tests(bars, line.m.value, r.search, cap, r.low_above.get(), &count, &opens)) {
      host_changed();
    }
    if (!opens) continue;
    Ref rebounds = attr(self, N.rebounds);
    Ref v = tk::real(line.m.value);
    Ref crosses_post = tk::integer(line.crosses_post);
    open_rebound(self, rebounds.get(), v.get(), crosses_post.get(), count, static_cast<Py_ssize_t>(line.m.points.size()));
  }
  sealed_expire_rebounds(r, bar);
}

// ---- whether a host can be sealed

// The list holds exact numbers only, or plain values (plain_value).
bool plain_values(PyObject* list, bool numbers_only) {
  if (!PyList_CheckExact(list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* v = PyList_GET_ITEM(list, i);
    double d;
    if (numbers_only ? !tk::detail::as_exact_double(v, &d) : !plain_value(v)) return false;
  }
  return true;
}

// The values lists of a sealed run's series as can_seal found them: each list (kept alive, so
// that the same address is the same list) and a copy of its items (kept alive, so that the same
// item pointers are the same values). A list whose items are the copy's has not changed.
struct SealedLists {
  std::vector<std::pair<Ref, Ref>> lists;

  void keep(PyObject* values) {
    lists.emplace_back(Ref::incref(values), Ref::steal(PyList_GetSlice(values, 0, PY_SSIZE_T_MAX)));
  }
  bool unchanged(PyObject* values) const {
    for (const auto& [list, copy] : lists) {
      if (list.get() != values) continue;
      const Py_ssize_t n = PyList_GET_SIZE(copy.get());
      return PyList_GET_SIZE(values) == n &&
             std::memcmp(reinterpret_cast<PyListObject*>(values)->ob_item,
                         reinterpret_cast<PyListObject*>(copy.get())->ob_item, sizeof(PyObject*) * n) == 0;
    }
    return false;
  }
};

// A series of the series interface going by the run's `clock`, with a value for each of the
// run's `size` bars, over a list of plain values (exact numbers when `numbers_only`), and its
// fill likewise. With `was`, the list must also be one kept there, unchanged (and so still of
// such values); without, it is kept in `now` when given.
bool sealed_series(PyObject* series, PyObject* clock, Py_ssize_t size, bool numbers_only,
                   const SealedLists* was, SealedLists* now) {
  series_read::Column c;
  double d;
  if (!(c.open(series) && reinterpret_cast<host_interface::SeriesObject*>(series)->clock == clock &&
        PyList_GET_SIZE(c.values) >= size &&
        (numbers_only ? tk::detail::as_exact_double(c.fill, &d) : plain_value(c.fill)))) {
    return false;
  }
  if (was) return was->unchanged(c.values);
  if (!plain_values(c.values, numbers_only)) return false;
  if (now) now->keep(c.values);
  return true;
}

// A module global that is the package's record type `own` (registered by its module).
bool own_record_global(PyObject* name, PyTypeObject* own) {
  PyObject* found = PyDict_GetItemWithError(g_globals, name);
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return own && found == reinterpret_cast<PyObject*>(own);
}

// `was`: checking again a host sealed before, whose values lists must be as they were then;
// `now`: where the lists are kept when sealing.
bool can_seal(Sealed& r, Py_ssize_t size, PyObject* clock, PyObject* settings, PyObject* trending,
              PyObject* cap_series, PyObject* vips, const SealedLists* was = nullptr,
              SealedLists* now = nullptr) {
  PyObject* self = r.self;
  PyTypeObject* t = Py_TYPE(self);
  // The operations the loop and the operations call, the package's, not shadowed by the instance.
  static const std::pair<const char*, tk::FunctionImpl> ops[] = {
      {"update", op_update},
      {"add_new_by_points_to_pending", op_add_new_by_points_to_pending},
      {"rebuild_ledge_from_most_recent_by_point", op_rebuild_ledge_from_most_recent_by_point},
      {"sort_and_filter_ledges", op_sort_and_filter_ledges},
      {"sort_ledges_by_end_bar_index", op_sort_ledges_by_end_bar_index},
      {"remove_ledge_by_end_bar_index", op_remove_ledge_by_end_bar_index},
      {"clear_all_ledge", op_clear_all_ledge},
      {"extend_ledge_to_first_cross_from_history", op_extend_ledge_to_first_cross_from_history},
      {"update_rebound", op_update_rebound},
      {"check_rebound_v3", op_check_rebound_v3},
      {"commit_latest_rebound", op_commit_latest_rebound},
      {"get_success_by_vvip", op_get_success_by_vvip}};
  tk::InstanceDict fields;
  if (!fields.open(self)) return false;
  for (const auto& [op, impl] : ops) {
    Ref name = Ref::steal(PyUnicode_InternFromString(op));
    PyObject* f = _PyType_Lookup(t, name.get());
    if (!f || tk::native_impl(f) != impl || fields.get(name.get())) return false;
  }
  PyObject* rounding = _PyType_Lookup(t, N.round_to_mintick);
  if (!rounding || rounding != host_interface::table().round_to_mintick || fields.get(N.round_to_mintick)) {
    return false;
  }
  // The indicator's attributes: plain, and assigned (bar_index, last_bar_index) without code.
  for (PyObject* name : {N.settings, N.ledges, N.vip_by_points, N.new_vip_by_points, N.rebounds, N.normal_high_by_point,
                         N.normal_low_by_point, N.trending_high_by_point, N.trending_low_by_point, N.latest_rebounds,
                         N.close, N.open, N.high, N.low, N.time, N.mintick}) {
    if (!tk::plain_attr(self, name)) return false;
  }
  if (!tk::plain_field(self, N.bar_index) || !tk::plain_field(self, N.last_bar_index)) return false;
  for (PyObject* name : {N.bar_index, N.last_bar_index}) {
    PyObject* v = fields.get(name);  // replaced at the first bar: releasing it must run nothing
    if (v && !plain_value(v)) return false;
  }
  Ref own_settings, latest;
  Ref& rebounds = r.rebounds;
  if (!tk::read_plain(self, N.settings, &own_settings) || own_settings.get() != settings) return false;
  if (!tk::read_plain(self, N.ledges, &r.ledges) || !PyList_CheckExact(r.ledges.get()) ||
      PyList_GET_SIZE(r.ledges.get()) != 0) {
    return false;
  }
  if (!tk::read_plain(self, N.vip_by_points, &r.vips) || r.vips.get() != vips || !PyList_CheckExact(vips) ||
      !tk::read_plain(self, N.new_vip_by_points, &r.new_vips) || !PyList_CheckExact(r.new_vips.get())) {
    return false;
  }
  for (PyObject* list : {vips, r.new_vips.get()}) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (!lumaret_records::exact_apex(PyList_GET_ITEM(list, i))) return false;
    }
  }
  if (!tk::read_plain(self, N.rebounds, &rebounds) || !PyList_CheckExact(rebounds.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rebounds.get()); ++i) {
    if (!lumaret_records::exact_rebound(PyList_GET_ITEM(rebounds.get(), i))) return false;
  }
  if (!tk::read_plain(self, N.latest_rebounds, &latest) || !PyDict_CheckExact(latest.get())) return false;
  {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(latest.get(), &pos, &key, &value)) {
      if (!plain_value(key) || !plain_value(value)) return false;
    }
  }
  // The series: native on the run's clock (so that clock is the native Clock), over exact numbers
  // (prices, times, the percentage) or plain values.
  for (PyObject* name : {N.close, N.open, N.high, N.low, N.time, N.normal_high_by_point, N.normal_low_by_point,
                         N.trending_high_by_point, N.trending_low_by_point}) {
    const bool numbers = name == N.close || name == N.open || name == N.high || name == N.low || name == N.time;
    Ref series;
    if (!tk::read_plain(self, name, &series) || !sealed_series(series.get(), clock, size, numbers, was, now)) {
      return false;
    }
  }
  if (!sealed_series(trending, clock, size, false, was, now) || !sealed_series(cap_series, clock, size, true, was, now)) {
    return false;
  }
  // The records and lines the operations make.
  const own_objects::Table& own = own_objects::table();
  if (!own_record_global(N.Apex, own.apex) || !own_record_global(N.Rebound, own.rebound) ||
      !own_record_global(N.ReboundSuccess, own.rebound_success) ||
      !own_record_global(N.ReboundFailure, own.rebound_failure) ||
      !own_record_global(N.ReboundResultV2, own.rebound_result_v2)) {
    return false;
  }
  {
    RebuildSettings s;
    if (!s.load(self) || !r.prices.load(self)) return false;
    r.line_class = Ref::incref(g_line_methods.line_class);
    for (int i = 0; i < kHostValues; ++i) r.host_values[i] = s.host_values[i];
  }
  // The settings: every one the operations read is plain (no property of a settings class runs).
  PyTypeObject* st = Py_TYPE(settings);
  if (st->tp_getattro != PyObject_GenericGetAttr) return false;
#define LUMARET_SETTING(n) N.n,
  for (PyObject* name : {LUMARET_SETTING_NAMES(LUMARET_SETTING)}) {
    if (!tk::plain_attr(settings, name)) return false;
  }
#undef LUMARET_SETTING
  Ref flag, keep, search;
  auto number = [&](const char* name, Ref* out) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    double d;
    return tk::plain_attr(settings, key.get()) && tk::read_plain(settings, key.get(), out) &&
           tk::detail::as_exact_double(out->get(), &d);
  };
  if (!tk::read_plain(settings, N.draw_from_recent, &flag) || !tk::plain_truth(flag.get(), &r.draw_from_recent)) {
    return false;
  }
  if (!tk::read_plain(settings, N.bar_count_to_by_point, &keep) || !tk::exact_ssize(keep.get(), &r.keep) ||
      !moderate(r.keep)) {
    return false;
  }
  static PyObject* const search_name = tk::intern("search_range");
  if (!tk::plain_attr(settings, search_name) || !tk::read_plain(settings, search_name, &search) ||
      !PyLong_CheckExact(search.get())) {
    return false;
  }
  r.search = SearchRange(search.get()).start;
  double trap;
  if (!number("trap_recover_window_threshold", &r.trap) || !tk::detail::as_exact_double(r.trap.get(), &trap) ||
      (PyLong_CheckExact(r.trap.get()) && !(trap < 0x1p50 && trap > -0x1p50))) {
    return false;  // an int trap stays where trap * 3 and the sums are exact in doubles
  }
  return number("low_above_ledge_threshold", &r.low_above) &&
         number("close_above_ledge_threshold", &r.close_above) && number("signal_window", &r.window) &&
         number("close_above_low_threshold", &r.above_low) &&
         number("close_above_recover_low_threshold", &r.above_recover) &&
         number("bar_count_close_above_ledge_threshold", &r.count_threshold) &&
         number("vvip_ledge_min_by_point_count", &r.vvip_count) && number("ledge_length_threshold", &r.length);
}

// Two plain numbers alike: the same object, or exact numbers of one type and the same value (a
// float by its bits, so that a NaN is itself).
bool same_number(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return PyLong_CheckExact(a) && PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// What a sealed run took from its host once (can_seal) is what the host holds now.
bool same_sealed(const Sealed& a, const Sealed& b) {
  const ScanBars &p = a.prices, &q = b.prices;
  for (auto [x, y] : {std::pair{&a.ledges, &b.ledges}, {&a.vips, &b.vips}, {&a.new_vips, &b.new_vips},
                      {&a.rebounds, &b.rebounds}, {&a.line_class, &b.line_class}, {&p.close, &q.close},
                      {&p.open, &q.open}, {&p.high, &q.high}, {&p.low, &q.low}, {&p.time, &q.time},
                      {&p.settings, &q.settings}}) {
    if (x->get() != y->get()) return false;
  }
  for (int i = 0; i < kHostValues; ++i) {
    const PyObject* name = host_value_names()[i];
    if (name != N.bar_index && name != N.last_bar_index && a.host_values[i].get() != b.host_values[i].get()) {
      return false;  // (the run itself sets the two bar indices)
    }
  }
  for (auto [x, y] : {std::pair{&a.trap, &b.trap}, {&a.low_above, &b.low_above}, {&a.close_above, &b.close_above},
                      {&a.window, &b.window}, {&a.above_low, &b.above_low}, {&a.above_recover, &b.above_recover},
                      {&a.count_threshold, &b.count_threshold}, {&a.vvip_count, &b.vvip_count},
                      {&a.length, &b.length}, {&p.threshold, &q.threshold}}) {
    if (!same_number(x->get(), y->get())) return false;
  }
  return a.draw_from_recent == b.draw_from_recent && a.keep == b.keep && a.search == b.search &&
         p.only_body == q.only_body;
}

// The host driver's drop_stale_pivots on exact records: the pivots older than
// bar - bar_count_to_by_point - ledge_length_threshold - 1 dropped from the front.
Py_ssize_t sealed_drop_stale(Sealed& r, PyObject* bar, PyObject* settings, PyObject* dropped) {
  if (!r.draw_from_recent) return 0;
  Ref keep = attr(settings, N.bar_count_to_by_point);
  Ref cut = tk::sub(bar, keep.get());
  cut = tk::sub(cut.get(), r.length.get());
  cut = tk::sub(cut.get(), tk::small_int(1));
  double limit;
  const bool exact = tk::detail::as_exact_double(cut.get(), &limit);
  PyObject* vips = r.vips.get();
  Py_ssize_t k = 0;
  while (k < PyList_GET_SIZE(vips)) {
    const int32_t at = lumaret_records::exact_apex(PyList_GET_ITEM(vips, k))->bar_index_at_pivot;
    if (!(exact ? static_cast<double>(at) < limit : tk::test(tk::integer(at).get(), Py_LT, cut.get()))) break;
    ++k;
  }
  if (k) {
    if (dropped != Py_None) {
      Ref head = Ref::steal(PyList_GetSlice(vips, 0, k));
      Ref done = Ref::steal(PySequence_InPlaceConcat(dropped, head.get()));
    }
    if (PyList_SetSlice(vips, 0, k, nullptr) < 0) tk::throw_error();
  }
  return k;
}

// The bar's row of the run's record (bar_record.hpp): the lines as C values, and the pivots the
// bar recorded (`before`: how many the indicator held before its calls).
void sealed_record_bar(const Sealed& r, const lumaret_host::BarRecord& record, Py_ssize_t bar, Py_ssize_t before) {
  double* row = record.row(bar);
  lumaret_host::BarLevels levels(record.close(bar));
  for (const VLine& line : r.lines) levels.add(line.m.value, static_cast<Py_ssize_t>(line.m.points.size()));
  levels.write(row);
  const Py_ssize_t after = PyList_GET_SIZE(r.vips.get()) + PyList_GET_SIZE(r.new_vips.get());
  lumaret_host::BarRecord::pivots(row, r.vips.get(), r.new_vips.get(), after - before);
}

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
  static PyObject* const pos_name = tk::intern("pos");

  Ref signals = Ref::steal(PyList_New(0));
  Py_ssize_t dropped_count = 0;
  // While the bars run, the cyclic collector stays off (as it was, after): a finalizer it ran
  // could be anyone's code, looking at a line list that is not made yet.
  struct SealedFlag {
    Ref gc;
    bool was_enabled = false;
    explicit SealedFlag(Ref module) : gc(std::move(module)) {
#if PY_VERSION_HEX >= 0x030A0000
      was_enabled = PyGC_Disable();  // the collector itself: no Python code runs
#else
      static PyObject* const isenabled = tk::intern("isenabled");
      static PyObject* const disable = tk::intern("disable");
      was_enabled = tk::truth(tk::call_method(gc.get(), isenabled, {}).get());
      if (was_enabled) tk::call_method(gc.get(), disable, {});
#endif
      g_sealed_run = true;
    }
    ~SealedFlag() {
      g_sealed_run = false;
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
    const SealedFlag sealed_flag(Ref::incref(g_gc_module));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Ref bar = tk::integer(i);
      tk::setattr(clock, pos_name, bar.get());
      tk::setattr(self, N.bar_index, bar.get());
      tk::setattr(self, N.last_bar_index, walk_forward ? bar.get() : last);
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
      Ref result = op_check_rebound_v3(check);
      Ref success = attr(result.get(), N.success);
      if (success.get() != Py_None && tk::truth(attr(success.get(), N.has_signal).get())) {
        Ref rebound = attr(success.get(), N.rebound);
        if (rebound.get() != Py_None) {
          Ref price = attr(rebound.get(), N.break_ledge_at_price);
          PyObject* const commit[] = {self, price.get()};
          op_commit_latest_rebound(commit);
          Ref vvip = attr(success.get(), N.is_vvip_signal);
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
        g_sealed_run = false;  // for the package's code they run meanwhile
        if (progress != Py_None) {
          Ref done = tk::integer(i + 1);
          tk::call(progress, {done.get(), total.get()});
        }
        if (others) {
          Py_BEGIN_ALLOW_THREADS
          Py_END_ALLOW_THREADS
        }
        if (PyErr_CheckSignals() < 0) tk::throw_error();
        g_sealed_run = true;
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
Ref bars_scanned(PyObject* const*) { return Ref::steal(PyLong_FromLongLong(g_bars_scanned)); }

const tk::FunctionDef kBarsScanned{"__bars_scanned__", "__bars_scanned__", {}, 0,
                                   "__bars_scanned__()\n\nThe bars the history scan of sealed runs has gone through so "
                                   "far in this process (profiling builds only).",
                                   bars_scanned};
#endif

// ---- the operations table --------------------------------------------------------------------
#define LUMARET_INIT_SIG                                                                                       \
  "Lumaret.__init__(self, settings, ledges, vip_by_points, new_vip_by_points, rebounds, normal_high_by_point, " \
  "normal_low_by_point, trending_high_by_point, trending_low_by_point, latest_rebounds, close=None, open=None, " \
  "high=None, low=None, bar_index=None, time=None, last_bar_index=None, mintick=None)"

const tk::FunctionDef kOps[] = {
    {"__init__", "Lumaret.__init__",
     {"self", "settings", "ledges", "vip_by_points", "new_vip_by_points", "rebounds", "normal_high_by_point",
      "normal_low_by_point", "trending_high_by_point", "trending_low_by_point", "latest_rebounds", "close", "open",
      "high", "low", "bar_index", "time", "last_bar_index", "mintick"},
     11, LUMARET_INIT_SIG, op_init},
    {"add_new_by_points_to_pending", "Lumaret.add_new_by_points_to_pending",
     {"self", "is_ma_trending", "close_avg_percent"}, 3,
     "Lumaret.add_new_by_points_to_pending(self, is_ma_trending, close_avg_percent)", op_add_new_by_points_to_pending},
    {"add_new_by_points_to_processed_array", "Lumaret.add_new_by_points_to_processed_array", {"self"}, 1,
     "Lumaret.add_new_by_points_to_processed_array(self)", op_add_new_by_points_to_processed_array},
    {"sort_ledges_by_end_bar_index", "Lumaret.sort_ledges_by_end_bar_index", {"self"}, 1,
     "Lumaret.sort_ledges_by_end_bar_index(self)", op_sort_ledges_by_end_bar_index},
    {"remove_ledge_by_end_bar_index", "Lumaret.remove_ledge_by_end_bar_index", {"self"}, 1,
     "Lumaret.remove_ledge_by_end_bar_index(self)\n\nRemoves Ledges from the beginning of the ledges list if their "
     "end_bar_index plus \nbar_count_to_by_point is less than the current bar_index.",
     op_remove_ledge_by_end_bar_index},
    {"extend_ledge_to_first_cross", "Lumaret.extend_ledge_to_first_cross", {"self"}, 1,
     "Lumaret.extend_ledge_to_first_cross(self)\n\nExtends each Ledge object in the list to the first valid cross "
     "after extension.",
     op_extend_ledge_to_first_cross},
    {"sort_and_filter_ledges", "Lumaret.sort_and_filter_ledges", {"self"}, 1, "Lumaret.sort_and_filter_ledges(self)",
     op_sort_and_filter_ledges},
    {"clear_all_ledge", "Lumaret.clear_all_ledge", {"self"}, 1, "Lumaret.clear_all_ledge(self)", op_clear_all_ledge},
    {"rebuild_ledge_from_most_recent_by_point", "Lumaret.rebuild_ledge_from_most_recent_by_point",
     {"self", "close_avg_percent"}, 1, "Lumaret.rebuild_ledge_from_most_recent_by_point(self, close_avg_percent=None)",
     op_rebuild_ledge_from_most_recent_by_point},
    {"extend_ledge_to_first_cross_from_history", "Lumaret.extend_ledge_to_first_cross_from_history", {"self"}, 1,
     "Lumaret.extend_ledge_to_first_cross_from_history(self)\n\nExtend the high-low (Ledge) lines to the first cross "
     "from history, \nchecking for bar crosses and updating the Ledge status and lines.",
     op_extend_ledge_to_first_cross_from_history},
    {"update_rebound", "Lumaret.update_rebound",
     {"self", "trap_recover_window_threshold", "search_range", "low_above_ledge_threshold", "close_avg_percent"}, 5,
     "Lumaret.update_rebound(self, trap_recover_window_threshold, search_range, low_above_ledge_threshold, "
     "close_avg_percent)\n\nUpdates the rebounds for high-low (Ledge) based on specific thresholds.",
     op_update_rebound},
    {"check_rebound", "Lumaret.check_rebound",
     {"self", "close_avg_percent", "close_above_ledge_threshold", "trap_recover_window_threshold", "signal_window",
      "close_above_low_threshold", "bar_count_close_above_ledge_threshold"},
     7,
     "Lumaret.check_rebound(self, close_avg_percent, close_above_ledge_threshold, trap_recover_window_threshold, "
     "signal_window, close_above_low_threshold, bar_count_close_above_ledge_threshold)\n\n"
     "First form of the recovery check. Judges each waiting rebound on the first bar that closes back above its "
     "line and above the lower of the\nlast two lows, stops at the first one that passes every validation, records "
     "that signal in latest_rebounds and returns a ReboundResult.",
     op_check_rebound},
    {"check_rebound_v3", "Lumaret.check_rebound_v3",
     {"self", "close_avg_percent", "close_above_ledge_threshold", "trap_recover_window_threshold", "signal_window",
      "close_above_low_threshold", "close_above_recover_low_threshold", "bar_count_close_above_ledge_threshold",
      "vvip_ledge_min_by_point_count"},
     9,
     "Lumaret.check_rebound_v3(self, close_avg_percent, close_above_ledge_threshold, trap_recover_window_threshold, "
     "signal_window, close_above_low_threshold, close_above_recover_low_threshold, "
     "bar_count_close_above_ledge_threshold, vvip_ledge_min_by_point_count)\n\n"
     "Recovery check. Moves each rebound not yet judged through waiting and recovery bar, judges every rebound "
     "that signals on this bar once\nagainst the four validations, and returns a ReboundResultV2 with the vvip-first "
     "success, else the last failure, else nothing.",
     op_check_rebound_v3},
    {"commit_latest_rebound", "Lumaret.commit_latest_rebound", {"self", "break_ledge_at_price"}, 2,
     "Lumaret.commit_latest_rebound(self, break_ledge_at_price)", op_commit_latest_rebound},
    {"update", "Lumaret.update", {"self", "is_ma_trending", "close_avg_percent"}, 3,
     "Lumaret.update(self, is_ma_trending, close_avg_percent)\n\nUpdate method for the Lumaret class. Updates pivot "
     "points, constructs new Ledge objects, \nsorts and filters the Ledges, and extends them to the first cross.",
     op_update},
    {"get_success_by_vvip", "Lumaret.get_success_by_vvip", {"self", "successes"}, 2,
     "Lumaret.get_success_by_vvip(self, successes)", op_get_success_by_vvip},
};

// ---- module body -----------------------------------------------------------------------------
void bind(PyObject* module, const char* name, const Ref& value) { tk::add_to_module(module, name, value.get()); }

void body(PyObject* module) {
  make_names();
  series_read::attach();
  own_objects::table();
  if (!g_gc_module) g_gc_module = tk::import_module("gc").release();
  if (!g_getsignal) {
    Ref signal_module = tk::import_module("_signal");
    g_default_int_handler = tk::getattr(signal_module.get(), tk::intern("default_int_handler")).release();
    g_getsignal = tk::getattr(signal_module.get(), tk::intern("getsignal")).release();
  }
  g_globals = PyModule_GetDict(module);  // borrowed: the module lives for the process

  bind(module, "math", tk::import_module("math"));
  bind(module, "DataSeries", tk::import_from("backtrader", "DataSeries"));
  Ref base = tk::import_host_from(kModuleName, "indicators.common.base_indicator", "BaseIndicator");
  bind(module, "BaseIndicator", base);
  bind(module, "Settings", tk::import_host_from(kModuleName, "settings", "Settings"));
  bind(module, "Ledge", tk::import_from("ledge", "Ledge"));
  bind(module, "Apex", tk::import_from("apex", "Apex"));
  for (const char* name : {"Rebound", "ReboundResult", "ReboundFailure", "ReboundSuccess", "ReboundResultV2"}) {
    bind(module, name, tk::import_from("rebound", name));
  }

  std::vector<std::pair<const char*, Ref>> items;
  for (const tk::FunctionDef& def : kOps) {
    std::vector<Ref> defaults;
    if (def.params.size() > static_cast<size_t>(def.required)) {
      defaults.assign(def.params.size() - static_cast<size_t>(def.required), tk::none());
    }
    items.emplace_back(def.name, tk::make_function(def, kModuleName, defaults));
  }
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  Ref cls = tk::make_class("Lumaret", bases.get(), kModuleName, items);
  {
    std::vector<Ref> defaults = {tk::none(), Ref::incref(Py_False), tk::none(), tk::none(), tk::none()};
    // A dunder name: the module's own globals stay the documented ones.
    bind(module, "__run_sealed__", tk::make_function(kRunSealed, kModuleName, defaults));
  }
#ifdef LUMARET_PROFILE
  bind(module, "__bars_scanned__", tk::make_function(kBarsScanned, kModuleName));
#endif
  Py_XSETREF(g_class, Ref(cls).release());
  bind(module, "Lumaret", cls);
}

tk::ModuleOnce once{kModuleName, "lumaret", body, true};

}  // namespace

PyMODINIT_FUNC PyInit_lumaret(void) { return tk::module_init(once); }
