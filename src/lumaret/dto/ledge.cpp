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
#include "lumaret/dto/line_values.hpp"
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

// ---- the rules of line_values.hpp on the line objects -------------------------------------------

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

// The accessor of the rules over line objects: each field read through attribute lookup where
// the statements read it (nothing is kept between two reads), the interpreter's comparisons and
// arithmetic, and the line's own methods called through attribute lookup.
struct Objects {
  using Field = lumaret_lines::Field;
  static constexpr bool kStopsEarly = false;  // every read of the bar-cross scan is made

  static PyObject* name(Field f) {
    switch (f) {
#define LEDGE_FIELD_NAME(type, field) \
  case Field::field:                  \
    return N.field;
      LUMARET_LINE_FIELDS(LEDGE_FIELD_NAME)
#undef LEDGE_FIELD_NAME
    }
    return nullptr;
  }
  static PyObject* obj(PyObject* o) { return o; }
  static PyObject* obj(const Ref& o) { return o.get(); }
  static PyObject* obj(int k) { return tk::small_int(k); }  // the literals of the statements
  static PyObject* obj(bool b) { return b ? Py_True : Py_False; }

  template <Field F>
  static Ref field(PyObject* line) {
    return tk::getattr(line, name(F));
  }
  template <Field F, class V>
  static void set(PyObject* line, const V& value) {
    tk::setattr(line, name(F), obj(value));
  }

  template <class X, class Y>
  static Ref compare(const X& x, int op, const Y& y) {
    return tk::compare(obj(x), op, obj(y));
  }
  template <class X, class Y>
  static bool test(const X& x, int op, const Y& y) {
    return tk::test(obj(x), op, obj(y));
  }
  template <class X>
  static bool truth(const X& x) {
    return tk::truth(obj(x));
  }
  // The interpreter's arithmetic.
  template <class X, class Y> static Ref add(const X& x, const Y& y) { return tk::add(obj(x), obj(y)); }
  template <class X, class Y> static Ref sub(const X& x, const Y& y) { return tk::sub(obj(x), obj(y)); }
  template <class X, class Y> static Ref mul(const X& x, const Y& y) { return tk::mul(obj(x), obj(y)); }
  template <class X, class Y> static Ref div(const X& x, const Y& y) { return tk::truediv(obj(x), obj(y)); }

  // calculate_weighted_ledge_value(list(self.by_point_values) + list(end_ledge.by_point_values),
  // weights...), the function looked up as the module global at this moment. Shallow copies: the
  // scan that follows runs host code, which must not see or change these.
  static Ref merged_price(PyObject* self, PyObject* end_ledge, PyObject* const* weights) {
    Ref own_points = tk::getattr(self, N.by_point_values);
    Ref start_ledge_by_points = Ref::steal(PySequence_List(own_points.get()));
    Ref other_points = tk::getattr(end_ledge, N.by_point_values);
    Ref end_ledge_by_points = Ref::steal(PySequence_List(other_points.get()));
    Ref fn = tk::global(g_module_dict, N.calculate_weighted_ledge_value);
    Ref joined = tk::add(start_ledge_by_points.get(), end_ledge_by_points.get());
    return call_weighted_value(fn.get(), joined.get(), weights);
  }

  // The bar-cross count. An exact int count is kept natively (int additions are exact, so
  // adding the crosses at the end gives the same int); any other object is incremented by 1 at
  // each cross, as written.
  struct Count {
    Ref latest;
    bool native = false;
    Py_ssize_t crosses = 0;
  };
  static Count cross_count(PyObject* current) {
    Count c;
    c.latest = Ref::incref(current);
    Py_ssize_t base;
    c.native = tk::exact_ssize(current, &base);
    return c;
  }
  static void add_cross(Count& c) {
    if (c.native) {
      ++c.crosses;
    } else {
      c.latest = tk::add(c.latest.get(), one());
    }
  }
  static Ref total(Count& c) {
    if (c.native && c.crosses) {
      Ref added = tk::integer(c.crosses);
      c.latest = tk::add(c.latest.get(), added.get());
      c.crosses = 0;
    }
    return c.latest;
  }
  static Py_ssize_t loop_count(const Ref& bar_count_to_loop, const Ref&) {
    return tk::index_of(bar_count_to_loop.get());  // range(bar_count_to_loop)
  }
  static Ref bar_key(const Ref& offset, Py_ssize_t x) { return scan_key(offset.get(), x); }
  static Ref open_at(PyObject* self, const Ref& key) { return series_value(self, N.open, key.get()); }
  static Ref close_at(PyObject* self, const Ref& key) { return series_value(self, N.close, key.get()); }

  static Ref call_not_equal(PyObject* self, PyObject* target) { return tk::call_method(self, N.not_equal, {target}); }
  // self.by_point_values.extend(target.by_point_values): the receiver's own list grows in place,
  // and whoever holds it sees the new prices.
  static void extend_points(PyObject* self, PyObject* target) {
    Ref own_points = tk::getattr(self, N.by_point_values);
    Ref extend = tk::getattr(own_points.get(), N.extend);
    Ref other_points = tk::getattr(target, N.by_point_values);
    tk::call(extend.get(), {other_points.get()});
  }
  // self.by_point_values = target.by_point_values + self.by_point_values: a new list; the
  // receiver's former list is left as it was.
  static void prepend_points(PyObject* self, PyObject* target) {
    Ref other_points = tk::getattr(target, N.by_point_values);
    Ref own_points = tk::getattr(self, N.by_point_values);
    Ref joined = tk::add(other_points.get(), own_points.get());
    tk::setattr(self, N.by_point_values, joined.get());
  }
  static void update_value(PyObject* self, PyObject* const* weights) {
    tk::call_method(self, N.update_ledge_value, {weights[0], weights[1], weights[2]});
  }
};

Objects objects;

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

Ref ledge_not_equal(PyObject* const* a) { return tk::boolean(lumaret_lines::not_equal(objects, a[0], a[1])); }

Ref ledge_update_ledge_value(PyObject* const* a) {
  PyObject* self = a[0];
  Ref fn = tk::global(g_module_dict, N.calculate_weighted_ledge_value);
  Ref values = tk::getattr(self, N.by_point_values);
  Ref value = call_weighted_value(fn.get(), values.get(), a + 1);
  tk::setattr(self, N.ledge_value, value.get());
  return tk::none();
}

Ref ledge_overlap(PyObject* const* a) { return lumaret_lines::overlap(objects, a[0], a[1], a[2]); }

Ref ledge_is_ledge_length_passed_if_merged(PyObject* const* a) {
  return lumaret_lines::length_passed_if_merged(objects, a[0], a[1], a[2]);
}

Ref ledge_is_ledge_bar_crosses_violated_if_merged(PyObject* const* a) {
  return tk::boolean(lumaret_lines::crosses_violated_if_merged(objects, a[0], a[1], a[2], a + 3, a[6]));
}

Ref ledge_merge(PyObject* const* a) {
  PyObject* self = a[0];
  lumaret_lines::merge(objects, self, a[1], a + 2, a[5]);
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
    nullptr,
    py_calculate_weighted_ledge_value,
};

const tk::FunctionDef init_def{
    "__init__",
    "Ledge.__init__",
    {"self", "close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick", "start_bar_index",
     "end_bar_index", "start_time", "end_time", "ledge_value", "ledge_accum_value", "by_point_values",
     "close_avg_percent", {"bar_crosses", 0}, {"violated", false}, {"extended", false}, {"extend_end_bar_index", 0},
     {"bar_crosses_post_extend", 0}, {"historical_extend_bar_crosses_checked", false},
     {"post_extend_end_bar_index", 0}},
    nullptr,
    ledge_init,
};

const tk::FunctionDef round_to_mintick_def{
    "round_to_mintick", "Ledge.round_to_mintick", {"self", "price"}, nullptr, ledge_round_to_mintick,
};

const tk::FunctionDef not_equal_def{
    "not_equal", "Ledge.not_equal", {"self", "target"}, nullptr, ledge_not_equal,
};

const tk::FunctionDef update_ledge_value_def{
    "update_ledge_value",
    "Ledge.update_ledge_value",
    {"self", "last_by_point_weight", "second_last_by_point_weight", "by_point_weight"},
    nullptr,
    ledge_update_ledge_value,
};

const tk::FunctionDef overlap_def{
    "overlap", "Ledge.overlap", {"self", "target", "threshold"}, nullptr, ledge_overlap,
};

const tk::FunctionDef is_ledge_length_passed_if_merged_def{
    "is_ledge_length_passed_if_merged",
    "Ledge.is_ledge_length_passed_if_merged",
    {"self", "end_ledge", "length_limit"},
    nullptr,
    ledge_is_ledge_length_passed_if_merged,
};

const tk::FunctionDef is_ledge_bar_crosses_violated_if_merged_def{
    "is_ledge_bar_crosses_violated_if_merged",
    "Ledge.is_ledge_bar_crosses_violated_if_merged",
    {"self", "end_ledge", "bar_cross_threshold", "last_by_point_weight", "second_last_by_point_weight",
     "by_point_weight", "current_cross_count"},
    nullptr,
    ledge_is_ledge_bar_crosses_violated_if_merged,
};

const tk::FunctionDef merge_def{
    "merge",
    "Ledge.merge",
    {"self", "target", "last_by_point_weight", "second_last_by_point_weight", "by_point_weight", "backward"},
    nullptr,
    ledge_merge,
};

const tk::FunctionDef swap_def{
    "swap", "swap", {"ledges", "x_index", "y_index"}, nullptr, py_swap,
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

  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  Ref cls = tk::make_class(
      "Ledge", bases.get(), kModule,
      {
          {"__init__", tk::make_function(init_def, kModule)},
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
