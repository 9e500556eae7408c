// lumaret.dto.ledge: the `Ledge` price line, its weighted price and `swap`.
//
// `Ledge` is an ordinary class derived from the host's `BaseIndicator`, made by the base's
// metaclass at import; its methods are native functions that bind like Python functions. Every
// method does what the equivalent Python statements do, in the same order: the same attribute
// reads (nothing is cached between two reads of the same attribute), the interpreter's
// arithmetic and comparisons on whatever objects the host passes, and calls to the line's own
// methods through attribute lookup, so a subclass may override any step. Exact floats and ints
// take native paths only where the result is the same bit for bit.
// A host's series of the indicator's series interface are read in place (series_read.hpp).
#include "capi_toolkit/function.hpp"
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/ops.hpp"
#include "lumaret/dto/own_objects.hpp"
#include "lumaret/dto/series_read.hpp"
#include "lumaret/dto/weighted.hpp"

#include <vector>

namespace {

using tk::Ref;

constexpr const char* kModule = "lumaret.dto.ledge";

// Attribute and method names, interned once at module execution.
struct Names {
  PyObject* close;
  PyObject* open;
  PyObject* bar_index;
  PyObject* mintick;
  PyObject* start_bar_index;
  PyObject* end_bar_index;
  PyObject* start_time;
  PyObject* end_time;
  PyObject* ledge_value;
  PyObject* ledge_accum_value;
  PyObject* by_point_values;
  PyObject* close_avg_percent;
  PyObject* bar_crosses;
  PyObject* violated;
  PyObject* extended;
  PyObject* extend_end_bar_index;
  PyObject* bar_crosses_post_extend;
  PyObject* historical_extend_bar_crosses_checked;
  PyObject* post_extend_end_bar_index;
  PyObject* dunder_init;
  PyObject* extend;
  PyObject* not_equal;
  PyObject* update_ledge_value;
  PyObject* calculate_weighted_ledge_value;
  // The attributes the initializer sets itself, in order, from its parameters 9 to 23 (after
  // self and the eight values handed to the base class).
  PyObject* own_attributes[15];
};
Names N{};

// Both kept for the life of the process (functions made by a failed import may outlive it).
PyObject* g_module_dict = nullptr;  // where module globals are looked up at the moment of use
PyObject* g_ledge_class = nullptr;  // the class argument-less super() in Ledge.__init__ refers to

PyObject* zero() { return tk::small_int(0); }
PyObject* one() { return tk::small_int(1); }

// ---- calculate_weighted_ledge_value --------------------------------------------------------

// The weighted mean in doubles when every operand is an exact float or an int that a double
// holds exactly (weighted.hpp). Runs no Python code.
bool weighted_value_doubles(PyObject* values, Py_ssize_t count, PyObject* const* weights, double* out) {
  if (!PyList_CheckExact(values) || PyList_GET_SIZE(values) != count) return false;
  double w[3];
  for (int i = 0; i < 3; ++i) {
    if (!tk::detail::as_exact_double(weights[i], &w[i])) return false;
  }
  std::vector<double> v(static_cast<size_t>(count));
  for (Py_ssize_t x = 0; x < count; ++x) {
    if (!tk::detail::as_exact_double(PyList_GET_ITEM(values, x), &v[static_cast<size_t>(x)])) return false;
  }
  *out = lumaret_lines::weighted_price(v.data(), count, w);
  return true;
}

// weights: last, second-to-last, every other.
Ref weighted_value(PyObject* values, PyObject* const* weights) {
  const Py_ssize_t count = tk::len(values);
  if (count == 0) return tk::real(0.0);
  double fast;
  if (weighted_value_doubles(values, count, weights, &fast)) return tk::real(fast);
  Ref norm = tk::real(0.0);
  Ref sum_val = tk::real(0.0);
  for (Py_ssize_t x = 0; x < count; ++x) {
    PyObject* weight = x == count - 1 ? weights[0] : x == count - 2 ? weights[1] : weights[2];
    norm = tk::add(norm.get(), weight);
    Ref value = tk::getitem(values, x);
    Ref term = tk::mul(value.get(), weight);
    sum_val = tk::add(sum_val.get(), term.get());
  }
  if (tk::test(norm.get(), Py_NE, zero())) return tk::truediv(sum_val.get(), norm.get());
  return tk::real(0.0);
}

Ref py_calculate_weighted_ledge_value(PyObject* const* a) { return weighted_value(a[0], a + 1); }

// calculate_weighted_ledge_value(...) through the module global of that name.
Ref call_weighted_value(PyObject* fn, PyObject* values, PyObject* const* weights) {
  return tk::call(fn, {values, weights[0], weights[1], weights[2]});
}

// ---- Ledge -----------------------------------------------------------------------------------

Ref ledge_init(PyObject* const* a) {
  PyObject* self = a[0];
  if (!g_ledge_class) tk::raise(PyExc_RuntimeError, "super(): empty __class__ cell");
  tk::call_super(g_ledge_class, self, N.dunder_init, {a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]});
  for (int i = 0; i < 15; ++i) tk::setattr(self, N.own_attributes[i], a[9 + i]);
  return tk::none();
}

Ref ledge_round_to_mintick(PyObject* const* a) {
  PyObject* self = a[0];
  Ref tick = tk::getattr(self, N.mintick);
  Ref quotient = tk::truediv(a[1], tick.get());
  Ref rounded = tk::round(quotient.get());
  Ref tick_again = tk::getattr(self, N.mintick);
  return tk::mul(rounded.get(), tick_again.get());
}

Ref ledge_not_equal(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* target = a[1];
  PyObject* const compared[] = {N.start_bar_index, N.end_bar_index, N.start_time,
                                N.end_time,        N.ledge_value,   N.ledge_accum_value};
  for (PyObject* name : compared) {
    Ref mine = tk::getattr(self, name);
    Ref theirs = tk::getattr(target, name);
    if (!tk::test(mine.get(), Py_NE, theirs.get())) return tk::boolean(false);
  }
  return tk::boolean(true);
}

Ref ledge_update_ledge_value(PyObject* const* a) {
  PyObject* self = a[0];
  Ref fn = tk::global(g_module_dict, N.calculate_weighted_ledge_value);
  Ref values = tk::getattr(self, N.by_point_values);
  Ref value = call_weighted_value(fn.get(), values.get(), a + 1);
  tk::setattr(self, N.ledge_value, value.get());
  return tk::none();
}

Ref ledge_overlap(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* threshold = a[2];
  PyObject* hundred = tk::small_int(100);
  Ref price = tk::getattr(self, N.ledge_value);
  Ref fraction = tk::truediv(threshold, hundred);
  Ref up = tk::add(one(), fraction.get());
  Ref higher_bound_y = tk::mul(price.get(), up.get());
  Ref price_again = tk::getattr(self, N.ledge_value);
  Ref fraction_again = tk::truediv(threshold, hundred);
  Ref down = tk::sub(one(), fraction_again.get());
  Ref lower_bound_y = tk::mul(price_again.get(), down.get());
  // lower_bound_y <= target.ledge_value <= higher_bound_y
  Ref target_value = tk::getattr(a[1], N.ledge_value);
  Ref first = tk::compare(lower_bound_y.get(), Py_LE, target_value.get());
  if (!tk::truth(first.get())) return first;
  return tk::compare(target_value.get(), Py_LE, higher_bound_y.get());
}

Ref ledge_is_ledge_length_passed_if_merged(PyObject* const* a) {
  Ref end = tk::getattr(a[1], N.end_bar_index);
  Ref start = tk::getattr(a[0], N.start_bar_index);
  Ref span = tk::sub(end.get(), start.get());
  return tk::compare(span.get(), Py_LE, a[2]);
}

// -(offset - x), the series index of the bar examined in step x of the bar-cross scan.
Ref scan_key(PyObject* offset, Py_ssize_t x) {
  Py_ssize_t off, back;
  if (tk::exact_ssize(offset, &off) && !tk::sub_overflows(off, x, &back) && back != PY_SSIZE_T_MIN) {
    if (PyObject* cached = tk::small_int(-back)) return Ref::incref(cached);
    return Ref::steal(PyLong_FromSsize_t(-back));
  }
  Ref x_obj = Ref::steal(PyLong_FromSsize_t(x));
  Ref current_loop_index = tk::sub(offset, x_obj.get());
  return tk::neg(current_loop_index.get());
}

// self.<series>[key], reading the attribute afresh.
Ref series_value(PyObject* self, PyObject* series_name, PyObject* key) {
  Ref series = tk::getattr(self, series_name);
  return series_read::item(series.get(), key);
}

Ref ledge_is_ledge_bar_crosses_violated_if_merged(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* end_ledge = a[1];
  PyObject* bar_cross_threshold = a[2];
  PyObject* const* weights = a + 3;
  PyObject* current_cross_count = a[6];

  Ref other_end = tk::getattr(end_ledge, N.end_bar_index);
  Ref own_end = tk::getattr(self, N.end_bar_index);
  Ref bar_count_to_loop = tk::sub(other_end.get(), own_end.get());
  Ref bar_index = tk::getattr(self, N.bar_index);
  Ref own_end_again = tk::getattr(self, N.end_bar_index);
  Ref offset = tk::sub(bar_index.get(), own_end_again.get());

  // Shallow copies: the scan below runs host code, which must not see or change these.
  Ref own_points = tk::getattr(self, N.by_point_values);
  Ref start_ledge_by_points = Ref::steal(PySequence_List(own_points.get()));
  Ref other_points = tk::getattr(end_ledge, N.by_point_values);
  Ref end_ledge_by_points = Ref::steal(PySequence_List(other_points.get()));
  Ref fn = tk::global(g_module_dict, N.calculate_weighted_ledge_value);
  Ref joined = tk::add(start_ledge_by_points.get(), end_ledge_by_points.get());
  Ref merged = call_weighted_value(fn.get(), joined.get(), weights);

  // An exact int count is kept natively (int additions are exact, so adding the crosses at the
  // end gives the same int); any other object is incremented by 1 at each cross, as written.
  Ref latest = Ref::incref(current_cross_count);
  Py_ssize_t base;
  const bool native_count = tk::exact_ssize(current_cross_count, &base);
  Py_ssize_t crosses = 0;

  const Py_ssize_t bars = tk::index_of(bar_count_to_loop.get());  // range(bar_count_to_loop)
  for (Py_ssize_t x = 0; x < bars; ++x) {
    Ref key = scan_key(offset.get(), x);
    Ref open_value = series_value(self, N.open, key.get());
    Ref close_value = series_value(self, N.close, key.get());
    PyObject* body_low = tk::test(open_value.get(), Py_LT, close_value.get()) ? open_value.get() : close_value.get();
    if (!tk::test(body_low, Py_LT, merged.get())) continue;
    Ref open_again = series_value(self, N.open, key.get());
    Ref close_again = series_value(self, N.close, key.get());
    PyObject* body_high = tk::test(open_again.get(), Py_GT, close_again.get()) ? open_again.get() : close_again.get();
    if (!tk::test(body_high, Py_GT, merged.get())) continue;
    if (native_count) {
      ++crosses;
    } else {
      latest = tk::add(latest.get(), one());
    }
  }
  if (native_count && crosses) {
    Ref added = tk::integer(crosses);
    latest = tk::add(latest.get(), added.get());
  }
  return tk::boolean(tk::test(latest.get(), Py_GT, bar_cross_threshold));
}

// self.ledge_accum_value = self.ledge_accum_value + target.ledge_value
void accumulate(PyObject* self, PyObject* target) {
  Ref accum = tk::getattr(self, N.ledge_accum_value);
  Ref value = tk::getattr(target, N.ledge_value);
  Ref sum = tk::add(accum.get(), value.get());
  tk::setattr(self, N.ledge_accum_value, sum.get());
}

// self.<name> = target.<name>
void take(PyObject* self, PyObject* target, PyObject* name) {
  Ref value = tk::getattr(target, name);
  tk::setattr(self, name, value.get());
}

Ref ledge_merge(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* target = a[1];
  Ref is_not_equal = tk::call_method(self, N.not_equal, {target});
  if (!tk::truth(a[5])) {
    if (tk::truth(is_not_equal.get())) {
      // The receiver's own list grows in place: whoever holds it sees the new prices.
      Ref own_points = tk::getattr(self, N.by_point_values);
      Ref extend = tk::getattr(own_points.get(), N.extend);
      Ref other_points = tk::getattr(target, N.by_point_values);
      tk::call(extend.get(), {other_points.get()});
      accumulate(self, target);
      tk::call_method(self, N.update_ledge_value, {a[2], a[3], a[4]});
      take(self, target, N.end_bar_index);
      take(self, target, N.end_time);
      tk::setattr(self, N.extended, Py_False);
      tk::setattr(self, N.historical_extend_bar_crosses_checked, Py_False);
      tk::setattr(self, N.bar_crosses_post_extend, zero());
      tk::setattr(self, N.post_extend_end_bar_index, zero());
      tk::setattr(self, N.extend_end_bar_index, zero());
    }
  } else if (tk::truth(is_not_equal.get())) {
    // A new list, the target's prices first; the receiver's former list is left as it was.
    Ref other_points = tk::getattr(target, N.by_point_values);
    Ref own_points = tk::getattr(self, N.by_point_values);
    Ref joined = tk::add(other_points.get(), own_points.get());
    tk::setattr(self, N.by_point_values, joined.get());
    accumulate(self, target);
    tk::call_method(self, N.update_ledge_value, {a[2], a[3], a[4]});
    take(self, target, N.start_bar_index);
    take(self, target, N.start_time);
    tk::setattr(self, N.extended, Py_False);
  }
  return tk::boolean(true);
}

// ---- swap ------------------------------------------------------------------------------------

// 0 <= index < len(ledges), as a chained comparison taken by truth value.
bool in_range(PyObject* ledges, PyObject* index) {
  if (!tk::test(zero(), Py_LE, index)) return false;
  Ref length = tk::integer(tk::len(ledges));
  return tk::test(index, Py_LT, length.get());
}

Ref py_swap(PyObject* const* a) {
  PyObject* ledges = a[0];
  PyObject* x_index = a[1];
  PyObject* y_index = a[2];
  if (!(in_range(ledges, x_index) && in_range(ledges, y_index))) {
    tk::raise(PyExc_IndexError, "Index out of range for the list of Ledge objects.");
  }
  Ref former_y = tk::getitem(ledges, y_index);
  Ref former_x = tk::getitem(ledges, x_index);
  tk::setitem(ledges, x_index, former_y.get());
  tk::setitem(ledges, y_index, former_x.get());
  return tk::none();
}

// ---- definitions -----------------------------------------------------------------------------

const tk::FunctionDef calculate_weighted_ledge_value_def{
    "calculate_weighted_ledge_value",
    "calculate_weighted_ledge_value",
    {"by_point_values", "last_by_point_weight", "second_last_by_point_weight", "by_point_weight"},
    4,
    "calculate_weighted_ledge_value(by_point_values, last_by_point_weight, second_last_by_point_weight, "
    "by_point_weight)",
    py_calculate_weighted_ledge_value,
};

const tk::FunctionDef init_def{
    "__init__",
    "Ledge.__init__",
    {"self", "close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick", "start_bar_index",
     "end_bar_index", "start_time", "end_time", "ledge_value", "ledge_accum_value", "by_point_values",
     "close_avg_percent", "bar_crosses", "violated", "extended", "extend_end_bar_index", "bar_crosses_post_extend",
     "historical_extend_bar_crosses_checked", "post_extend_end_bar_index"},
    17,
    "Ledge.__init__(self, close, open, high, low, bar_index, time, last_bar_index, mintick, start_bar_index, "
    "end_bar_index, start_time, end_time, ledge_value, ledge_accum_value, by_point_values, close_avg_percent, "
    "bar_crosses=0, violated=False, extended=False, extend_end_bar_index=0, bar_crosses_post_extend=0, "
    "historical_extend_bar_crosses_checked=False, post_extend_end_bar_index=0)",
    ledge_init,
};

const tk::FunctionDef round_to_mintick_def{
    "round_to_mintick", "Ledge.round_to_mintick", {"self", "price"}, 2, "Ledge.round_to_mintick(self, price)",
    ledge_round_to_mintick,
};

const tk::FunctionDef not_equal_def{
    "not_equal", "Ledge.not_equal", {"self", "target"}, 2, "Ledge.not_equal(self, target)", ledge_not_equal,
};

const tk::FunctionDef update_ledge_value_def{
    "update_ledge_value",
    "Ledge.update_ledge_value",
    {"self", "last_by_point_weight", "second_last_by_point_weight", "by_point_weight"},
    4,
    "Ledge.update_ledge_value(self, last_by_point_weight, second_last_by_point_weight, by_point_weight)",
    ledge_update_ledge_value,
};

const tk::FunctionDef overlap_def{
    "overlap", "Ledge.overlap", {"self", "target", "threshold"}, 3, "Ledge.overlap(self, target, threshold)",
    ledge_overlap,
};

const tk::FunctionDef is_ledge_length_passed_if_merged_def{
    "is_ledge_length_passed_if_merged",
    "Ledge.is_ledge_length_passed_if_merged",
    {"self", "end_ledge", "length_limit"},
    3,
    "Ledge.is_ledge_length_passed_if_merged(self, end_ledge, length_limit)",
    ledge_is_ledge_length_passed_if_merged,
};

const tk::FunctionDef is_ledge_bar_crosses_violated_if_merged_def{
    "is_ledge_bar_crosses_violated_if_merged",
    "Ledge.is_ledge_bar_crosses_violated_if_merged",
    {"self", "end_ledge", "bar_cross_threshold", "last_by_point_weight", "second_last_by_point_weight",
     "by_point_weight", "current_cross_count"},
    7,
    "Ledge.is_ledge_bar_crosses_violated_if_merged(self, end_ledge, bar_cross_threshold, last_by_point_weight, "
    "second_last_by_point_weight, by_point_weight, current_cross_count)",
    ledge_is_ledge_bar_crosses_violated_if_merged,
};

const tk::FunctionDef merge_def{
    "merge",
    "Ledge.merge",
    {"self", "target", "last_by_point_weight", "second_last_by_point_weight", "by_point_weight", "backward"},
    6,
    "Ledge.merge(self, target, last_by_point_weight, second_last_by_point_weight, by_point_weight, backward)",
    ledge_merge,
};

const tk::FunctionDef swap_def{
    "swap", "swap", {"ledges", "x_index", "y_index"}, 3, "swap(ledges, x_index, y_index)", py_swap,
};

void intern_names() {
  N.close = tk::intern("close");
  N.open = tk::intern("open");
  N.bar_index = tk::intern("bar_index");
  N.mintick = tk::intern("mintick");
  N.start_bar_index = tk::intern("start_bar_index");
  N.end_bar_index = tk::intern("end_bar_index");
  N.start_time = tk::intern("start_time");
  N.end_time = tk::intern("end_time");
  N.ledge_value = tk::intern("ledge_value");
  N.ledge_accum_value = tk::intern("ledge_accum_value");
  N.by_point_values = tk::intern("by_point_values");
  N.close_avg_percent = tk::intern("close_avg_percent");
  N.bar_crosses = tk::intern("bar_crosses");
  N.violated = tk::intern("violated");
  N.extended = tk::intern("extended");
  N.extend_end_bar_index = tk::intern("extend_end_bar_index");
  N.bar_crosses_post_extend = tk::intern("bar_crosses_post_extend");
  N.historical_extend_bar_crosses_checked = tk::intern("historical_extend_bar_crosses_checked");
  N.post_extend_end_bar_index = tk::intern("post_extend_end_bar_index");
  N.dunder_init = tk::intern("__init__");
  N.extend = tk::intern("extend");
  N.not_equal = tk::intern("not_equal");
  N.update_ledge_value = tk::intern("update_ledge_value");
  N.calculate_weighted_ledge_value = tk::intern("calculate_weighted_ledge_value");
  PyObject* const own[15] = {N.start_bar_index,
                             N.end_bar_index,
                             N.start_time,
                             N.end_time,
                             N.ledge_value,
                             N.ledge_accum_value,
                             N.by_point_values,
                             N.close_avg_percent,
                             N.bar_crosses,
                             N.violated,
                             N.extended,
                             N.extend_end_bar_index,
                             N.bar_crosses_post_extend,
                             N.historical_extend_bar_crosses_checked,
                             N.post_extend_end_bar_index};
  for (int i = 0; i < 15; ++i) N.own_attributes[i] = own[i];
}

void body(PyObject* module) {
  if (!N.close) intern_names();
  series_read::attach();
  PyObject* dict = PyModule_GetDict(module);
  Py_INCREF(dict);
  g_module_dict = dict;

  // import math; from backtrader import DataSeries;
  // from indicators.common.base_indicator import BaseIndicator
  Ref math = tk::import_module("math");
  tk::add_to_module(module, "math", math.get());
  Ref data_series = tk::import_from("backtrader", "DataSeries");
  tk::add_to_module(module, "DataSeries", data_series.get());
  Ref base = tk::import_host_from(kModule, "indicators.common.base_indicator", "BaseIndicator");
  tk::add_to_module(module, "BaseIndicator", base.get());

  Ref weighted = tk::make_function(calculate_weighted_ledge_value_def, kModule);
  tk::add_to_module(module, "calculate_weighted_ledge_value", weighted.get());

  Ref f = Ref::incref(Py_False);
  Ref z = tk::integer(0);
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  Ref cls = tk::make_class(
      "Ledge", bases.get(), kModule,
      {
          {"__init__", tk::make_function(init_def, kModule, {z, f, f, z, z, f, z})},
          {"round_to_mintick", tk::make_function(round_to_mintick_def, kModule)},
          {"not_equal", tk::make_function(not_equal_def, kModule)},
          {"update_ledge_value", tk::make_function(update_ledge_value_def, kModule)},
          {"overlap", tk::make_function(overlap_def, kModule)},
          {"is_ledge_length_passed_if_merged", tk::make_function(is_ledge_length_passed_if_merged_def, kModule)},
          {"is_ledge_bar_crosses_violated_if_merged",
           tk::make_function(is_ledge_bar_crosses_violated_if_merged_def, kModule)},
          {"merge", tk::make_function(merge_def, kModule)},
      });
  g_ledge_class = Ref(cls).release();  // an earlier failed import's class stays alive, unused
  tk::add_to_module(module, "Ledge", cls.get());

  // What the indicator recognises as the package's line class and methods.
  own_objects::Table& own = own_objects::table();
  PyObject* methods = reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict;
  auto method = [&](const char* name) {
    PyObject* m = PyDict_GetItemString(methods, name);  // borrowed; just made, str keys
    if (!m) tk::raise(PyExc_SystemError, "Ledge.%s missing", name);
    return m;
  };
  own_objects::put(&own.line_init, method("__init__"));
  own_objects::put(&own.overlap, method("overlap"));
  own_objects::put(&own.crosses, method("is_ledge_bar_crosses_violated_if_merged"));
  own_objects::put(&own.length, method("is_ledge_length_passed_if_merged"));
  own_objects::put(&own.merge, method("merge"));
  own_objects::put(&own.not_equal, method("not_equal"));
  own_objects::put(&own.update_value, method("update_ledge_value"));
  own_objects::put(&own.weighted, weighted.get());
  own_objects::put(&own.line_module_dict, dict);
  own_objects::put(&own.line_class, cls.get());

  Ref swap = tk::make_function(swap_def, kModule);
  tk::add_to_module(module, "swap", swap.get());
}

tk::ModuleOnce once{"lumaret.dto.ledge", "ledge", body};

}  // namespace

PyMODINIT_FUNC PyInit_ledge(void) { return tk::module_init(once); }
