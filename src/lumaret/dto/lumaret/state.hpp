// The indicator module's state and the helpers every part of it uses: the interned names, the
// one state struct of the module, and the small statement helpers (attribute and setting reads,
// the list methods, the margin factor, an object's fields read from its dictionary). Part of the unit lumaret.cpp, included there first.
#pragma once

#include "capi_toolkit/error_state.hpp"
#include "capi_toolkit/function.hpp"
#include "capi_toolkit/inline.hpp"
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/ops.hpp"
#include "capi_toolkit/plain.hpp"
#include "lumaret/dto/bar_loop.hpp"
#include "lumaret/dto/line_values.hpp"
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
using lumaret_lines::LineValues;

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
  X(ReboundSuccess) X(ReboundResultV2)                                     \
  /* what the sealed driver reads and calls */                             \
  X(search_range) X(pos) X(isenabled) X(disable)

struct Names {
#define TK_DECLARE_NAME(n) PyObject* n = nullptr;
  LUMARET_NAMES(TK_DECLARE_NAME)
#undef TK_DECLARE_NAME
  PyObject* dunder_init = nullptr;
  PyObject* dunder_dict = nullptr;
  PyObject* dunder_weakref = nullptr;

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

  // Constants: the float 0.01 of the margin factors (the small ints come from tk::small_int) and
  // the empty tuple of object.__new__ calls.
  PyObject* hundredth = nullptr;
  PyObject* empty_tuple = nullptr;
};

// ---- the module's state ----------------------------------------------------------------------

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

// Everything the module keeps: made at module exec (body) and kept for the process, since the
// module is made once per process (ModuleOnce). One instance, reached through state().
struct ModuleState {
  Names names;
  PyObject* globals = nullptr;              // the module's dict (the module lives for the process)
  PyObject* lumaret_class = nullptr;        // `Lumaret`, the class `super()` in __init__ refers to
  LineMethods line_methods;                 // the package's line methods, found at first use
  PyObject* gc_module = nullptr;            // `gc`
  PyObject* getsignal = nullptr;            // `_signal.getsignal`
  PyObject* default_int_handler = nullptr;  // `_signal.default_int_handler`
#ifdef LUMARET_PROFILE
  // The bars the history scan of sealed runs has gone through one by one (each bar a line's scan
  // looks at; the bars before the first bar, worked out together, not among them), for the
  // instruction benchmark: __bars_scanned__() in profiling builds only.
  long long bars_scanned = 0;
#endif
};

ModuleState module_state;

ModuleState& state() { return module_state; }
Names& names() { return state().names; }

void make_names() {
  Names& n = names();
  if (n.settings) return;  // a failed first import leaves them made; they are process-wide
#define TK_MAKE_NAME(name) n.name = tk::intern(#name);
  LUMARET_NAMES(TK_MAKE_NAME)
#undef TK_MAKE_NAME
  n.dunder_init = tk::intern("__init__");
  n.dunder_dict = tk::intern("__dict__");
  n.dunder_weakref = tk::intern("__weakref__");
  n.kw_apex = tk::kwnames({"n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
                           "is_high", "is_trending", "used", "close_avg_percent"});
  n.kw_ledge = tk::kwnames({"start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
                            "ledge_accum_value", "by_point_values", "close_avg_percent", "close", "open", "high",
                            "low", "bar_index", "time", "last_bar_index", "mintick"});
  n.kw_backward = tk::kwnames({"backward"});
  n.kw_key = tk::kwnames({"key"});
  n.kw_rebound = tk::kwnames({"break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                              "break_ledge_extend_bar_cross", "bar_count_close_above_ledge", "vip_by_point_count"});
  n.kw_success = tk::kwnames({"has_signal", "is_vvip_signal", "rebound"});
  n.kw_failure = tk::kwnames({"close_above_low_and_ledge", "violate_extend_bar_cross", "violate_recover_window",
                              "violate_signal_window", "violate_search_range_close_above_bar_count", "rebound"});
  n.kw_result_success = tk::kwnames({"success"});
  n.kw_result_failure = tk::kwnames({"failure"});
  n.hundredth = tk::real(0.01).release();
  n.empty_tuple = PyTuple_New(0);
  if (!n.empty_tuple) tk::throw_error();
}

// ---- small helpers ---------------------------------------------------------------------------
PyObject* const_int(Py_ssize_t v) { return tk::small_int(v); }  // borrowed, cached

Ref attr(PyObject* o, PyObject* name) { return tk::getattr(o, name); }

// `self.settings.<name>`: the settings object and the setting, both read at this moment.
Ref setting(PyObject* self, PyObject* name) {
  Ref s = tk::getattr(self, names().settings);
  return tk::getattr(s.get(), name);
}

Ref global(PyObject* name) { return tk::global(state().globals, name); }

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
  tk::call_method(list, names().append, {item});
}

// list[i] (0 <= i) of an exact list read in place, else through the subscription.
Ref list_item(PyObject* list, Py_ssize_t i) {
  if (PyList_CheckExact(list) && i < PyList_GET_SIZE(list)) return Ref::incref(PyList_GET_ITEM(list, i));
  return tk::getitem(list, i);
}

// A mark of an instance dictionary's contents, for what is kept of it across calls: its version,
// 0 where the interpreter keeps none that can be trusted, which then matches nothing. Up to
// CPython 3.11 every dictionary gets, when it is made and at each change, the next value of one
// 64-bit counter of the process (DICT_NEXT_VERSION: in dictobject.c for 3.9 and 3.10, in
// internal/pycore_dict.h for 3.11), so a version names one dictionary at one moment: a dictionary
// made later at the same address has another, and so has this one once changed, attribute stores
// of the specialized interpreter included. Storing the object a key already holds keeps the
// version, and the contents. From 3.12 the field is deprecated and shares its bits with the
// dictionary watchers, and on 3.13 an attribute store into an instance whose dictionary was made
// can leave it unchanged: no mark there.
inline uint64_t dict_mark(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
  (void)dict;
  return 0;
#endif
}

// Fields of one object read from its instance dictionary where reading each runs nothing (the
// type's generic attribute read, and nothing of that name on the type), and what tells that
// reading them again would give the same objects: the object's type (held) with its version,
// and the dictionary (held) with its mark, both still the object's and unchanged. A type's
// version counts only while the interpreter holds it valid: a change to the type clears the
// flag, and 3.9 keeps the old number until the next lookup on the type.
class FieldsSeen {
 public:
  bool open(PyObject* o, std::initializer_list<PyObject*> fields = {}) {
    dict_ = Ref();
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    for (PyObject* name : fields) {
      if (_PyType_Lookup(t, name)) return false;  // the lookup also gives the type its version
    }
    Ref d = dict_of(o);
    if (!d || !PyDict_CheckExact(d.get()) || !tk::str_keys_only(d.get())) return false;
    dict_ = std::move(d);
    type_ = Ref::incref(reinterpret_cast<PyObject*>(t));
    version_ = version_of(t);
    mark_ = dict_mark(dict_.get());
    return true;
  }
  // o.name as tk::read_plain reads it (o the object opened, whose dictionary holds the attribute
  // where the name is nothing on its type), false where it does not.
  bool read(PyObject* o, PyObject* name, Ref* out) const {
    if (!dict_ || _PyType_Lookup(Py_TYPE(o), name)) return tk::read_plain(o, name, out);
    PyObject* v = PyDict_GetItemWithError(dict_.get(), name);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    *out = Ref::incref(v);
    return true;
  }
  // False also where the interpreter keeps no version of the type or the dictionary.
  bool same(PyObject* o) const {
    PyTypeObject* t = Py_TYPE(o);
    return dict_ && reinterpret_cast<PyObject*>(t) == type_.get() && version_ != 0 && version_of(t) == version_ &&
           mark_ != 0 && dict_mark(dict_.get()) == mark_ && dict_of(o).get() == dict_.get();
  }

 private:
  static unsigned int version_of(PyTypeObject* t) {
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
  }
  static Ref dict_of(PyObject* o) { return tk::instance_dict(o); }
  Ref dict_, type_;
  unsigned int version_ = 0;
  uint64_t mark_ = 0;
};

// The cyclic collector held off for a scope, and as it was after: while it holds, making objects
// sets off no collection, whose finalizers could be anyone's code.
class CollectorOff {
 public:
  CollectorOff() {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable();  // the collector itself: no Python code runs
#else
    PyObject* gc = state().gc_module;
    was_enabled_ = tk::truth(tk::call_method(gc, names().isenabled, {}).get());
    if (was_enabled_) tk::call_method(gc, names().disable, {});
#endif
  }
  CollectorOff(const CollectorOff&) = delete;
  CollectorOff& operator=(const CollectorOff&) = delete;
  ~CollectorOff() {
    if (!was_enabled_) return;
#if PY_VERSION_HEX >= 0x030A0000
    PyGC_Enable();
#else
    // gc.enable() does not fail; an error of the call itself is dropped, the one pending kept.
    const tk::SavedError saved;
    Ref::steal_or_null(PyObject_CallMethod(state().gc_module, "enable", nullptr));
#endif
  }

 private:
  bool was_enabled_ = false;
};

// 1 + (close_avg_percent * 0.01) * t: the margin factor of the rebound checks.
Ref margin_factor(PyObject* close_avg_percent, PyObject* t) {
  Ref pct = tk::mul(close_avg_percent, names().hundredth);
  Ref scaled = tk::mul(pct.get(), t);
  return tk::add(const_int(1), scaled.get());
}


}  // namespace
