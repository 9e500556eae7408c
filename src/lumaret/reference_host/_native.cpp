// lumaret.reference_host._native: the reference host's bar clock, series, base class and bar loop.
//
// Same behaviour as the pure-Python classes of series.py and base.py (whose docstrings are the
// reference): the indicator reads a series on every bar and line, so a native `__getitem__` and
// native comparisons are what make a bar cheap. `Series` keeps its values by reference; exact
// lists and an exact `Clock` are read directly, any other sequence or clock through the
// interpreter. They implement the indicator's series interface (lumaret/dto/host_interface.hpp),
// which lets the indicator's modules read such series in place; the base class's two functions
// are declared there too.
//
// `BaseIndicator` keeps the eight bar values as plain attributes in the instance `__dict__` (the
// indicator and its lines derive from it and add attributes of their own). It is an ordinary class
// with native functions, like the indicator's own class, so that instances and subclasses behave
// (and pickle, and are laid out) exactly as with the pure-Python class.
//
// `run_bars` is the host's per-bar loop (ReferenceHost.run_bar, plus the walk-forward pivot dropping
// of lumaret.reference_host.drop_stale_pivots) for every bar of a host, in one call: the indicator's
// bar sequence (lumaret/dto/bar_loop.hpp, which the sealed run shares) with every step through
// attribute lookup on the indicator and the settings object, so overrides and foreign settings
// objects take part.
#include "capi_toolkit/args.hpp"
#include "capi_toolkit/function.hpp"
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/ops.hpp"
#include "lumaret/dto/bar_loop.hpp"
#include "lumaret/dto/host_interface.hpp"

#include <structmember.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

using tk::Ref;

using host_interface::ClockObject;
using host_interface::SeriesObject;

PyTypeObject ClockType{};
PyTypeObject SeriesType{};
PyObject* g_pos_name = nullptr;

// ---- Clock ----------------------------------------------------------------------------------

PyObject* clock_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) reinterpret_cast<ClockObject*>(self)->pos = -1;
  return self;
}

int clock_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tk::boundary_int([&] {
    static tk::Params params("Clock", {"pos"}, 0);
    PyObject* pos;
    params.parse(args, kwargs, &pos);
    reinterpret_cast<ClockObject*>(self)->pos = pos ? tk::index_of(pos) : -1;
  });
}

PyObject* clock_advance(PyObject* self, PyObject*) {
  ClockObject* c = reinterpret_cast<ClockObject*>(self);
  return PyLong_FromSsize_t(++c->pos);
}

PyObject* clock_reset(PyObject* self, PyObject*) {
  reinterpret_cast<ClockObject*>(self)->pos = -1;
  Py_RETURN_NONE;
}

PyObject* clock_repr(PyObject* self) {
  return PyUnicode_FromFormat("Clock(pos=%zd)", reinterpret_cast<ClockObject*>(self)->pos);
}

PyMemberDef clock_members[] = {
    {"pos", T_PYSSIZET, offsetof(ClockObject, pos), 0, "index of the current bar (-1 before the first bar)"},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef clock_methods[] = {
    {"advance", clock_advance, METH_NOARGS, "Moves one bar forward and returns the new position."},
    {"reset", clock_reset, METH_NOARGS, "Goes back to before the first bar."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Series ---------------------------------------------------------------------------------

SeriesObject* as_series(PyObject* o) { return reinterpret_cast<SeriesObject*>(o); }

Py_ssize_t clock_pos(SeriesObject* s) {
  if (Py_TYPE(s->clock) == &ClockType) return reinterpret_cast<ClockObject*>(s->clock)->pos;
  Ref clock = Ref::incref(s->clock);
  Ref pos = tk::getattr(clock.get(), g_pos_name);
  return tk::index_of(pos.get());
}

// values[pos + k], or the fill value before the first bar (k <= 0).
Ref value_at(SeriesObject* s, Py_ssize_t k) {
  const Py_ssize_t pos = clock_pos(s);
  if (pos < 0 || pos + k < 0) return Ref::incref(s->fill);  // pos >= 0, k <= 0: no overflow
  const Py_ssize_t j = pos + k;
  PyObject* values = s->values;
  if (PyList_CheckExact(values)) {
    if (j >= PyList_GET_SIZE(values)) tk::raise(PyExc_IndexError, "list index out of range");
    return Ref::incref(PyList_GET_ITEM(values, j));
  }
  Ref owned = Ref::incref(values);
  return tk::getitem(owned.get(), j);
}

Ref current(SeriesObject* s) { return value_at(s, 0); }

PyObject* series_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  SeriesObject* s = as_series(self);
  s->values = Py_NewRef(Py_None);
  s->clock = Py_NewRef(Py_None);
  s->fill = Py_NewRef(Py_None);
  return self;
}

int series_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tk::boundary_int([&] {
    static tk::Params params("Series", {"values", "clock", "fill"}, 2);
    PyObject* a[3];
    params.parse(args, kwargs, a);
    static PyObject* nan = PyFloat_FromDouble(Py_NAN);
    SeriesObject* s = as_series(self);
    Ref old_values = Ref::steal_or_null(s->values);
    Ref old_clock = Ref::steal_or_null(s->clock);
    Ref old_fill = Ref::steal_or_null(s->fill);
    s->values = Py_NewRef(a[0]);
    s->clock = Py_NewRef(a[1]);
    s->fill = Py_NewRef(a[2] ? a[2] : nan);
  });
}

int series_traverse(PyObject* self, visitproc visit, void* arg) {
  SeriesObject* s = as_series(self);
  Py_VISIT(s->values);
  Py_VISIT(s->clock);
  Py_VISIT(s->fill);
  return 0;
}

int series_clear(PyObject* self) {
  SeriesObject* s = as_series(self);
  Py_CLEAR(s->values);
  Py_CLEAR(s->clock);
  Py_CLEAR(s->fill);
  s->values = Py_NewRef(Py_None);
  s->clock = Py_NewRef(Py_None);
  s->fill = Py_NewRef(Py_None);
  return 0;
}

void series_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  SeriesObject* s = as_series(self);
  Py_CLEAR(s->values);
  Py_CLEAR(s->clock);
  Py_CLEAR(s->fill);
  Py_TYPE(self)->tp_free(self);
}

PyObject* series_subscript(PyObject* self, PyObject* key) {
  return tk::boundary_obj([&]() -> Ref {
    SeriesObject* s = as_series(self);
    Py_ssize_t k;
    if (PyLong_CheckExact(key) && tk::exact_ssize(key, &k) && k <= 0) return value_at(s, k);
    if (PySlice_Check(key) || !PyIndex_Check(key)) {
      tk::raise(PyExc_TypeError, "series indices must be integers, not %.200s", Py_TYPE(key)->tp_name);
    }
    Ref index = Ref::steal(PyNumber_Index(key));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) tk::throw_error();
    if (overflow > 0 || v > 0) {
      // As an exact int: before 3.10 operator.index() hands a bool back unchanged.
      Ref exact = Ref::steal(PyNumber_Long(index.get()));
      Ref shown = Ref::steal(PyObject_Str(exact.get()));
      tk::raise(PyExc_IndexError, "series index %U is in the future (use 0 or a negative offset)", shown.get());
    }
    if (overflow < 0 || v < PY_SSIZE_T_MIN / 2) return Ref::incref(s->fill);  // before any bar
    return value_at(s, static_cast<Py_ssize_t>(v));
  });
}

Py_ssize_t series_length(PyObject* self) {
  try {
    return clock_pos(as_series(self)) + 1;
  } catch (const tk::PyError&) {
    return -1;
  }
}

PyObject* series_richcompare(PyObject* self, PyObject* other, int op) {
  return tk::boundary_obj([&] {
    Ref v = current(as_series(self));
    return tk::compare(v.get(), op, other);
  });
}

PyObject* series_multiply(PyObject* a, PyObject* b) {
  return tk::boundary_obj([&] {
    if (PyObject_TypeCheck(a, &SeriesType)) {
      Ref v = current(as_series(a));
      return tk::mul(v.get(), b);
    }
    Ref v = current(as_series(b));
    return tk::mul(a, v.get());
  });
}

PyObject* series_float(PyObject* self) {
  return tk::boundary_obj([&] {
    Ref v = current(as_series(self));
    return Ref::steal(PyNumber_Float(v.get()));
  });
}

PyObject* series_int(PyObject* self) {
  return tk::boundary_obj([&] {
    Ref v = current(as_series(self));
    return Ref::steal(PyNumber_Long(v.get()));
  });
}

int series_bool(PyObject* self) {
  try {
    Ref v = current(as_series(self));
    return tk::truth(v.get()) ? 1 : 0;
  } catch (const tk::PyError&) {
    return -1;
  }
}

PyObject* series_repr(PyObject* self) {
  return tk::boundary_obj([&]() -> Ref {
    SeriesObject* s = as_series(self);
    const Py_ssize_t p = clock_pos(s);
    if (p < 0) return Ref::steal(PyUnicode_FromFormat("Series(pos=%zd, before the first bar)", p));
    Ref value;
    try {
      Ref values = Ref::incref(s->values);
      value = tk::getitem(values.get(), p);
    } catch (const tk::PyError&) {
      if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw;
      PyErr_Clear();
      return Ref::steal(PyUnicode_FromFormat("Series(pos=%zd, past the end)", p));
    }
    return Ref::steal(PyUnicode_FromFormat("Series(pos=%zd, value=%R)", p, value.get()));
  });
}

PyObject* get_values(PyObject* self, void*) { return Py_NewRef(as_series(self)->values); }
PyObject* get_clock(PyObject* self, void*) { return Py_NewRef(as_series(self)->clock); }
PyObject* get_fill(PyObject* self, void*) { return Py_NewRef(as_series(self)->fill); }

PyGetSetDef series_getset[] = {
    {"values", get_values, nullptr, "the values, kept by reference", nullptr},
    {"clock", get_clock, nullptr, "the clock that positions the series", nullptr},
    {"fill", get_fill, nullptr, "the value read before the first bar", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyNumberMethods series_as_number = [] {
  PyNumberMethods n{};
  n.nb_multiply = series_multiply;
  n.nb_float = series_float;
  n.nb_int = series_int;
  n.nb_bool = series_bool;
  return n;
}();

PyMappingMethods series_as_mapping = {series_length, series_subscript, nullptr};

void ready_types() {
  PyTypeObject& c = ClockType;
  Py_SET_TYPE(&c, &PyType_Type);
  Py_SET_REFCNT(&c, 1);
  c.tp_name = "lumaret.reference_host.Clock";
  c.tp_basicsize = sizeof(ClockObject);
  c.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  c.tp_doc = "Clock(pos=-1)\n\nCurrent bar position shared by a host's series.";
  c.tp_new = clock_new;
  c.tp_init = clock_init;
  c.tp_repr = clock_repr;
  c.tp_members = clock_members;
  c.tp_methods = clock_methods;
  if (PyType_Ready(&c) < 0) tk::throw_error();

  PyTypeObject& t = SeriesType;
  Py_SET_TYPE(&t, &PyType_Type);
  Py_SET_REFCNT(&t, 1);
  t.tp_name = "lumaret.reference_host.Series";
  t.tp_basicsize = sizeof(SeriesObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
  t.tp_doc = "Series(values, clock, fill=nan)\n\nRead-only view of values at the position of clock.";
  t.tp_new = series_new;
  t.tp_init = series_init;
  t.tp_dealloc = series_dealloc;
  t.tp_traverse = series_traverse;
  t.tp_clear = series_clear;
  t.tp_repr = series_repr;
  t.tp_richcompare = series_richcompare;
  t.tp_hash = PyObject_HashNotImplemented;
  t.tp_as_number = &series_as_number;
  t.tp_as_mapping = &series_as_mapping;
  t.tp_getset = series_getset;
  if (PyType_Ready(&t) < 0) tk::throw_error();
}

// ---- names ----------------------------------------------------------------------------------
// Interned once at module exec; every attribute read and method call below uses them.
#define HOST_NAMES(X)                                                                       \
  X(close) X(open) X(high) X(low) X(bar_index) X(time) X(last_bar_index) X(mintick)         \
  X(update) X(update_rebound) X(check_rebound_v3) X(commit_latest_rebound)                  \
  X(trap_recover_window_threshold) X(search_range) X(low_above_ledge_threshold)             \
  X(close_above_ledge_threshold) X(signal_window) X(close_above_low_threshold)              \
  X(close_above_recover_low_threshold) X(bar_count_close_above_ledge_threshold)             \
  X(vvip_ledge_min_by_point_count) X(draw_from_recent) X(bar_count_to_by_point)             \
  X(ledge_length_threshold) X(bar_index_at_pivot) X(ledge_value) X(by_point_values)

struct Names {
#define HOST_DECLARE_NAME(n) PyObject* n = nullptr;
  HOST_NAMES(HOST_DECLARE_NAME)
#undef HOST_DECLARE_NAME
};
Names g_names;

void make_names() {
#define HOST_INTERN_NAME(n) g_names.n = tk::intern(#n);
  HOST_NAMES(HOST_INTERN_NAME)
#undef HOST_INTERN_NAME
}

// ---- BaseIndicator --------------------------------------------------------------------------
// An ordinary class (made as `class BaseIndicator:` would make it) whose two functions are native
// and bind like Python functions: instances, subclasses, pickling, weak references and the
// interpreter's compact instance dictionaries are exactly those of the pure-Python class.

constexpr const char* kHostModule = "lumaret.reference_host";

Ref base_init(PyObject* const* args) {
  // Plain attribute assignments, in parameter order (an override of __setattr__ or a property
  // of a subclass takes part, as with `self.close = close`).
  PyObject* const names[8] = {g_names.close,     g_names.open, g_names.high,           g_names.low,
                              g_names.bar_index, g_names.time, g_names.last_bar_index, g_names.mintick};
  for (int i = 0; i < 8; ++i) tk::setattr(args[0], names[i], args[i + 1]);
  return tk::none();
}

// round(price / self.mintick) * self.mintick, with `self.mintick` read for each use.
Ref base_round_to_mintick(PyObject* const* args) {
  PyObject* const self = args[0];
  Ref tick = tk::getattr(self, g_names.mintick);
  Ref quotient = tk::truediv(args[1], tick.get());
  Ref rounded = tk::round(quotient.get());
  tick = tk::getattr(self, g_names.mintick);
  return tk::mul(rounded.get(), tick.get());
}

const tk::FunctionDef kBaseOps[] = {
    {"__init__",
     "BaseIndicator.__init__",
     {"self", "close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick"},
     "Stores the eight arguments, unchanged, as attributes of the same names.",
     base_init},
    {"round_to_mintick",
     "BaseIndicator.round_to_mintick",
     {"self", "price"},
     "Return round(price / self.mintick) * self.mintick: one-argument round (ties to even, an int for a float "
     "quotient), then the product with the tick, so a float tick gives a float. A zero tick, or a NaN or "
     "infinite quotient, raises what the interpreter raises.",
     base_round_to_mintick},
};

const char kBaseDoc[] =
    "BaseIndicator(close, open, high, low, bar_index, time, last_bar_index, mintick)\n\n"
    "Stores the eight arguments, unchanged, as attributes of the same names and does nothing else. close, open, "
    "high, low and time are series, bar_index the current bar index, last_bar_index the index of the last bar the "
    "host treats as the end of the data, mintick the price tick. Any of them may be None; the host updates "
    "bar_index and last_bar_index as it steps.";

void ready_base(PyObject* module) {
  std::vector<std::pair<const char*, Ref>> items;
  items.emplace_back("__doc__", Ref::steal(PyUnicode_FromString(kBaseDoc)));
  for (const tk::FunctionDef& def : kBaseOps) items.emplace_back(def.name, tk::make_function(def, kHostModule));
  Ref bases = Ref::steal(PyTuple_New(0));
  Ref cls = tk::make_class("BaseIndicator", bases.get(), kHostModule, items);
  tk::add_to_module(module, "BaseIndicator", cls.get());
  // Both functions do exactly what the documented statements do (see host_interface.hpp).
  host_interface::Table& host = host_interface::table();
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict;
  for (auto [slot, name] : {std::pair{&host.base_init, "__init__"}, std::pair{&host.round_to_mintick, "round_to_mintick"}}) {
    PyObject* f = PyDict_GetItemString(dict, name);  // borrowed; just made, str keys
    if (!f) tk::raise(PyExc_SystemError, "BaseIndicator.%s missing", name);
    Py_XSETREF(*slot, Py_NewRef(f));
  }
}

// ---- run_bars -------------------------------------------------------------------------------
// The bar sequence of bar_loop.hpp with every step through the interpreter: the operations called
// through attribute lookup on the indicator, each setting read from the settings object at each
// use, the containers through the sequence protocols.

class InterpretedBars {
 public:
  InterpretedBars(const lumaret_host::RunArgs& a, const lumaret_host::BarRecord& record) : a_(a), record_(record) {}

  void set_clock(Py_ssize_t i, PyObject*) {
    if (Py_TYPE(a_.clock) == &ClockType) {
      reinterpret_cast<ClockObject*>(a_.clock)->pos = i;
      return;
    }
    Ref value = Ref::steal(PyLong_FromSsize_t(i));
    tk::setattr(a_.clock, g_pos_name, value.get());
  }
  void set_bar_indices(PyObject* bar, PyObject* last) {
    tk::setattr(a_.indicator, lumaret_host::loop_names().bar_index, bar);
    tk::setattr(a_.indicator, lumaret_host::loop_names().last_bar_index, last);
  }
  Ref cap() { return tk::getitem(a_.cap_series, tk::small_int(0)); }
  Ref call_update(PyObject* cap, Py_ssize_t, const Ref&) {
    return tk::call_method(a_.indicator, g_names.update, {a_.trending, cap});
  }
  void call_update_rebound(PyObject* cap, Py_ssize_t) {
    const Names& n = g_names;
    trap_ = setting(n.trap_recover_window_threshold);  // passed to check_rebound_v3 too
    Ref search = setting(n.search_range);
    Ref low_above = setting(n.low_above_ledge_threshold);
    tk::call_method(a_.indicator, n.update_rebound, {trap_.get(), search.get(), low_above.get(), cap});
  }
  Ref call_check_rebound_v3(PyObject* cap) {
    const Names& n = g_names;
    Ref close_above = setting(n.close_above_ledge_threshold);
    Ref window = setting(n.signal_window);
    Ref above_low = setting(n.close_above_low_threshold);
    Ref above_recover = setting(n.close_above_recover_low_threshold);
    Ref count = setting(n.bar_count_close_above_ledge_threshold);
    Ref vvip_count = setting(n.vvip_ledge_min_by_point_count);
    Ref trap = std::move(trap_);
    return tk::call_method(a_.indicator, n.check_rebound_v3,
                           {cap, close_above.get(), trap.get(), window.get(), above_low.get(), above_recover.get(),
                            count.get(), vvip_count.get()});
  }
  void call_commit_latest_rebound(PyObject* price) {
    tk::call_method(a_.indicator, g_names.commit_latest_rebound, {price});
  }
  Py_ssize_t pivot_count() { return tk::len(a_.vips) + tk::len(record_.pending()); }
  void record_bar(Py_ssize_t i, Py_ssize_t recorded);
  void pause(Py_ssize_t i) {
    if (a_.progress != Py_None) lumaret_host::call_progress(a_.progress, i, a_.size);
  }
  void end_bar() {
    if (PyErr_CheckSignals() < 0) tk::throw_error();
  }

  // The pivot list of drop_stale_pivots.
  bool draw_from_recent() { return tk::truth(setting(g_names.draw_from_recent).get()); }
  Ref bar_count_to_by_point() { return setting(g_names.bar_count_to_by_point); }
  Ref ledge_length_threshold() { return setting(g_names.ledge_length_threshold); }
  Py_ssize_t pivots() { return tk::len(a_.vips); }
  auto older_than(lumaret_host::StaleCut& cut) {
    return [vips = a_.vips, cut = cut.object()](Py_ssize_t k) {
      Ref pivot = tk::getitem(vips, k);
      Ref at = tk::getattr(pivot.get(), g_names.bar_index_at_pivot);
      return tk::test(at.get(), Py_LT, cut);
    };
  }
  Ref front(Py_ssize_t k) { return Ref::steal(PySequence_GetSlice(a_.vips, 0, k)); }
  void drop_front(Py_ssize_t k) {
    if (PySequence_DelSlice(a_.vips, 0, k) < 0) tk::throw_error();
  }

 private:
  Ref setting(PyObject* name) const { return tk::getattr(a_.settings, name); }

  const lumaret_host::RunArgs& a_;
  const lumaret_host::BarRecord& record_;
  Ref trap_;  // trap_recover_window_threshold as update_rebound read it
};

// The bar's row of a run's record (bar_record.hpp), from the host's lists after the bar's calls:
// its lines' ledge_value and by_point_values, and the `recorded` pivots of the bar.
void InterpretedBars::record_bar(Py_ssize_t bar, Py_ssize_t recorded) {
  const Names& n = g_names;
  double* row = record_.row(bar);
  lumaret_host::BarLevels levels(record_.close(bar));
  PyObject* ledges = record_.ledges();
  const Py_ssize_t count = tk::len(ledges);
  for (Py_ssize_t k = 0; k < count; ++k) {
    Ref line = tk::getitem(ledges, k);
    Ref value = tk::getattr(line.get(), n.ledge_value);
    Ref points = tk::getattr(line.get(), n.by_point_values);
    levels.add(tk::to_double(value.get()), tk::len(points.get()));
  }
  levels.write(row);
  lumaret_host::BarRecord::pivots(row, a_.vips, record_.pending(), recorded);
}

// run_bars, with the parameters of lumaret_host::kRunParams.
Ref run_bars(PyObject* const* args) {
  const lumaret_host::RunArgs a(args);
  const lumaret_host::BarRecord record(a.per_bar, a.size);
  InterpretedBars bars(a, record);
  return lumaret_host::run_bar_sequence(bars, a, record);
}

const tk::FunctionDef kRunBars{
    "run_bars",
    "run_bars",
    tk::parameters(lumaret_host::kRunParams),
    "Runs bars 0 .. size - 1 of a host, as ReferenceHost.run_bar does for each: sets clock.pos, then the "
    "indicator's bar_index and last_bar_index (the bar itself when last_bar_index is None: walk-forward), "
    "calls update, update_rebound and check_rebound_v3 with the bar's close_avg_percent[0] and the settings' "
    "thresholds read afresh, and commit_latest_rebound on a signal. With drop_stale_pivots true and walking "
    "forward, first drops the stale pivots from the front of vip_by_points as "
    "lumaret.reference_host.drop_stale_pivots does, appending them to the list dropped when it is not None. "
    "progress(done, size) is called every 4096 bars and after the last when given. per_bar, a tuple (rows, "
    "closes, ledges, new_vip_by_points), has each bar's row written to the buffer rows (7 doubles a bar) after "
    "its calls: the nearest lines of ledges at or below and above closes[bar] with their pivot counts, the "
    "number of lines, and the prices of the pivot high and low recorded on the bar. Returns (signals, "
    "dropped_count), signals a list of (bar_index, found, result, is_vvip, "
    "break_price) tuples of the signal bars, in bar order.",
    run_bars};

// ---- Per-bar figures ------------------------------------------------------------------------
// The loops of compute.py over lists of floats (compute.py converts and checks its arguments and
// calls these with exact lists it made itself). Same comparisons and the same rounding: a window's
// sum is kept exactly, as non-overlapping partials, and rounded as math.fsum rounds its partials.

// The float values of an exact list of floats (a list compute.py built; nothing else is taken).
std::vector<double> float_values(PyObject* values) {
  if (!PyList_CheckExact(values)) tk::raise(PyExc_TypeError, "expected a list of floats");
  const Py_ssize_t size = PyList_GET_SIZE(values);
  std::vector<double> out(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* v = PyList_GET_ITEM(values, i);
    if (!PyFloat_CheckExact(v)) tk::raise(PyExc_TypeError, "expected a list of floats");
    out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(v);
  }
  return out;
}

// A list of the values, with the object `fill` wherever a value is NaN (an entry without a
// figure: compute.py fills those with its one NaN object, so lists of the same figures compare
// equal, as lists of Python's results do).
Ref float_list(const std::vector<double>& values, PyObject* fill) {
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* v = std::isnan(values[i]) ? Py_NewRef(fill) : PyFloat_FromDouble(values[i]);
    if (!v) tk::throw_error();
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
  }
  return out;
}

// A sum of finite doubles kept exactly: the sum of `partials`, which do not overlap and grow in
// magnitude (the invariant math.fsum keeps), whatever the signs of the terms added.
class ExactSum {
 public:
  // False when an intermediate sum overflows; the sum is then unusable.
  bool add(double x) {
    size_t kept = 0;
    for (size_t j = 0; j < partials_.size(); ++j) {
      double y = partials_[j];
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0.0) partials_[kept++] = lo;
      x = hi;
    }
    partials_.resize(kept);
    if (x != 0.0) {
      if (!std::isfinite(x)) return false;
      partials_.push_back(x);
    }
    return true;
  }

  // The exact sum rounded to the nearest double, ties to even: math.fsum's last step.
  double rounded() const {
    size_t n = partials_.size();
    if (n == 0) return 0.0;
    double hi = partials_[--n];
    double lo = 0.0;
    while (n > 0) {
      const double x = hi;
      const double y = partials_[--n];
      hi = x + y;
      lo = y - (hi - x);
      if (lo != 0.0) break;
    }
    // Half-way between two doubles: round away from the rest of the partials' side.
    if (n > 0 && ((lo < 0.0 && partials_[n - 1] < 0.0) || (lo > 0.0 && partials_[n - 1] > 0.0))) {
      const double y = lo * 2.0;
      const double x = hi + y;
      if (y == x - hi) hi = x;
    }
    return hi;
  }

 private:
  std::vector<double> partials_;
};

// _pivots(values, n, m, high, fill): pivot_highs (high true) or pivot_lows over a list of floats,
// with 0 <= n, m <= len(values); `fill` on the bars without a pivot.
Ref pivots(PyObject* const* args) {
  const std::vector<double> v = float_values(args[0]);
  const Py_ssize_t n = tk::index_of(args[1]);
  const Py_ssize_t m = tk::index_of(args[2]);
  const bool high = tk::truth(args[3]);
  const Py_ssize_t size = static_cast<Py_ssize_t>(v.size());
  if (n < 0 || m < 0 || n > size || m > size) tk::raise(PyExc_ValueError, "window out of range");
  std::vector<double> out(v.size(), std::nan(""));
  for (Py_ssize_t j = n; j < size - m; ++j) {
    const double x = v[static_cast<size_t>(j)];
    bool pivot = true;
    for (Py_ssize_t k = j - n; pivot && k < j; ++k) {
      const double y = v[static_cast<size_t>(k)];
      pivot = high ? x > y : x < y;
    }
    for (Py_ssize_t k = j + 1; pivot && k <= j + m; ++k) {
      const double y = v[static_cast<size_t>(k)];
      pivot = high ? x >= y : x <= y;
    }
    if (pivot) out[static_cast<size_t>(j + m)] = x;
  }
  return float_list(out, args[4]);
}

// The exactly summed means of every window of `window` values of v (window >= 1), rounded and
// divided by their count; the first window - 1 are the means of the values there are when
// `partial` is true, NaN otherwise. False when a value is not finite or a sum overflows.
bool window_means_of(const std::vector<double>& v, size_t window, bool partial, std::vector<double>& out) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  out.assign(v.size(), std::nan(""));
  ExactSum sum;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!sum.add(v[i])) return false;
    if (i >= window && !sum.add(-v[i - window])) return false;
    const size_t count = i + 1 < window ? i + 1 : window;
    if (count == window || partial) out[i] = sum.rounded() / static_cast<double>(count);
  }
  return true;
}

size_t window_of(PyObject* window) {
  const Py_ssize_t w = tk::index_of(window);
  if (w < 1) tk::raise(PyExc_ValueError, "window out of range");
  return static_cast<size_t>(w);
}

// _window_means(values, window, partial, fill): window_means_of over a list of floats, `fill` where
// it leaves NaN; None when a value is not finite or a sum overflows (compute.py then takes its own
// loop, which gives those cases their meaning).
Ref window_means(PyObject* const* args) {
  const std::vector<double> v = float_values(args[0]);
  const size_t window = window_of(args[1]);
  std::vector<double> out;
  if (!window_means_of(v, window, tk::truth(args[2]), out)) return tk::none();
  return float_list(out, args[3]);
}

// _close_avg_percent(values, window): compute.close_avg_percent over a list of at least two floats:
// 0.0, then the means of the last `window` changes abs(values[k] / values[k - 1] - 1.0) * 100.0
// (of those there are before the first full window). None when a change or a sum is not finite
// (compute.py then takes its own loop).
Ref close_avg_percent(PyObject* const* args) {
  const std::vector<double> v = float_values(args[0]);
  const size_t window = window_of(args[1]);
  if (v.size() < 2) tk::raise(PyExc_ValueError, "expected two closes or more");
  std::vector<double> changes(v.size() - 1);
  for (size_t k = 1; k < v.size(); ++k) {
    const double prev = v[k - 1];
    if (prev == 0.0) return tk::none();
    changes[k - 1] = std::fabs(v[k] / prev - 1.0) * 100.0;
  }
  std::vector<double> means;
  if (!window_means_of(changes, window, true, means)) return tk::none();
  means.insert(means.begin(), 0.0);
  return float_list(means, Py_None);  // every mean is a number
}

// _trend_flags(values, fast, slow, slope, start): compute.ma_trending over a list of floats: with
// the means of the last `fast` and of the last `slow` values, fast[i] > slow[i] and
// slow[i] > slow[i - slope] from bar `start` on (start >= slope), False before. None when a value
// or a sum is not finite.
Ref trend_flags(PyObject* const* args) {
  const std::vector<double> v = float_values(args[0]);
  const size_t size = v.size();
  const size_t fast_window = window_of(args[1]), slow_window = window_of(args[2]);
  const Py_ssize_t slope = tk::index_of(args[3]), start = tk::index_of(args[4]);
  if (slope < 0 || start < slope) tk::raise(PyExc_ValueError, "window out of range");
  std::vector<double> fast, slow;
  if (!window_means_of(v, fast_window, false, fast) || !window_means_of(v, slow_window, false, slow)) {
    return tk::none();
  }
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(size)));
  for (size_t i = 0; i < size; ++i) {
    const bool up = static_cast<Py_ssize_t>(i) >= start && fast[i] > slow[i] &&
                    slow[i] > slow[i - static_cast<size_t>(slope)];
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(up ? Py_True : Py_False));
  }
  return out;
}

// ---- Bar checks ------------------------------------------------------------------------------
// The common case of data.py's checks in one pass: None when the arguments are not of the kind
// they take (data.py then checks them itself), else whether every value passes. A False leaves
// finding the first fault, and its message, to data.py.

// _float_list(values): whether `values` is an exact list of exact floats.
Ref float_list_check(PyObject* const* args) {
  PyObject* values = args[0];
  if (!PyList_CheckExact(values)) return tk::boolean(false);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    if (!PyFloat_CheckExact(PyList_GET_ITEM(values, i))) return tk::boolean(false);
  }
  return tk::boolean(true);
}

// _bars_fit(open, high, low, close): over four exact lists of exact floats of one length, whether
// every bar is one check_bar_prices accepts: finite prices, low above 0, low <= open <= high and
// low <= close <= high.
Ref bars_fit(PyObject* const* args) {
  for (int k = 0; k < 4; ++k) {
    if (!PyList_CheckExact(args[k]) || PyList_GET_SIZE(args[k]) != PyList_GET_SIZE(args[0])) return tk::none();
  }
  const Py_ssize_t size = PyList_GET_SIZE(args[0]);
  bool fit = true;
  for (Py_ssize_t i = 0; i < size; ++i) {
    double bar[4];
    for (int k = 0; k < 4; ++k) {
      PyObject* v = PyList_GET_ITEM(args[k], i);
      if (!PyFloat_CheckExact(v)) return tk::none();
      bar[k] = PyFloat_AS_DOUBLE(v);
    }
    const double open = bar[0], high = bar[1], low = bar[2], close = bar[3];
    fit = fit && std::isfinite(open) && std::isfinite(high) && std::isfinite(low) && std::isfinite(close) &&
          low > 0 && low <= open && open <= high && low <= close && close <= high;
  }
  return tk::boolean(fit);
}

// _increasing_ints(values, lowest, highest): over an exact list of exact ints, whether each is
// within [lowest, highest] and above the one before.
Ref increasing_ints(PyObject* const* args) {
  PyObject* values = args[0];
  if (!PyList_CheckExact(values)) return tk::none();
  const long long lowest = PyLong_AsLongLong(args[1]);
  const long long highest = PyLong_AsLongLong(args[2]);
  if (PyErr_Occurred()) tk::throw_error();
  bool fit = true;
  long long before = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    PyObject* v = PyList_GET_ITEM(values, i);
    if (!PyLong_CheckExact(v)) return tk::none();
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(v, &overflow);
    fit = fit && !overflow && lowest <= t && t <= highest && (i == 0 || before < t);
    before = t;
  }
  return tk::boolean(fit);
}

const tk::FunctionDef kPivots{"_pivots", "_pivots", {"values", "n", "m", "high", "fill"},
                              "The pivot loop of compute.pivot_highs (high true) "
                              "or compute.pivot_lows over a list of floats, with fill on the bars without a pivot.",
                              pivots};
const tk::FunctionDef kWindowMeans{
    "_window_means", "_window_means", {"values", "window", "partial", "fill"},
    "Exactly summed means of the last `window` values of a list of "
    "floats (of the values there are before the first full window when partial is true, else fill there); None "
    "when a value is not finite or a sum overflows.",
    window_means};

const tk::FunctionDef kCloseAvgPercent{
    "_close_avg_percent", "_close_avg_percent", {"values", "window"},
    "compute.close_avg_percent over a list of two floats or more; None when a change or a sum is not finite.",
    close_avg_percent};
const tk::FunctionDef kTrendFlags{"_trend_flags", "_trend_flags", {"values", "fast", "slow", "slope", "start"},
                                  "compute.ma_trending over a list of floats; None when a value or a sum is "
                                  "not finite.",
                                  trend_flags};

const tk::FunctionDef kFloatList{"_float_list", "_float_list", {"values"},
                                 "Whether values is a list (not a subclass) of floats (not a subclass).",
                                 float_list_check};
const tk::FunctionDef kBarsFit{"_bars_fit", "_bars_fit", {"open", "high", "low", "close"},
                               "Whether every bar of four lists of floats of one length has finite prices, low "
                               "above 0 and open and close within [low, high]; None for other arguments.",
                               bars_fit};
const tk::FunctionDef kIncreasingInts{"_increasing_ints", "_increasing_ints", {"values", "lowest", "highest"},
                                      "Whether every value of a list of ints is within [lowest, highest] and "
                                      "above the one before; None for other values.",
                                      increasing_ints};

void body(PyObject* module) {
  g_pos_name = tk::intern("pos");
  make_names();
  ready_types();
  tk::add_to_module(module, "Clock", reinterpret_cast<PyObject*>(&ClockType));
  tk::add_to_module(module, "Series", reinterpret_cast<PyObject*>(&SeriesType));
  ready_base(module);
  // Series and Clock are laid out as the indicator's series interface says, and read as it says.
  host_interface::table().series_type = &SeriesType;
  host_interface::table().clock_type = &ClockType;
  tk::add_to_module(module, "run_bars", tk::make_function(kRunBars, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_pivots", tk::make_function(kPivots, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_window_means", tk::make_function(kWindowMeans, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_close_avg_percent", tk::make_function(kCloseAvgPercent, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_trend_flags", tk::make_function(kTrendFlags, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_bars_fit", tk::make_function(kBarsFit, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_float_list", tk::make_function(kFloatList, "lumaret.reference_host._native").get());
  tk::add_to_module(module, "_increasing_ints", tk::make_function(kIncreasingInts, "lumaret.reference_host._native").get());
}

tk::ModuleOnce once{"lumaret.reference_host._native", "_native", body};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return tk::module_init(once); }
