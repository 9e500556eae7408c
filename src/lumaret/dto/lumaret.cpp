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
//
// This file is the module's one source unit: it holds the operations table and the module body,
// and includes one file per part of the indicator from lumaret/, each after the parts it uses:
//   state.hpp             the interned names, the module's state (ModuleState) and the statement helpers
//   intake.cpp            __init__, update and the pivot intake
//   line_list.cpp         the line list's sort, expiry and clearing
//   seen_bars.cpp         the bar objects a call read, kept to check the next call's memory by
//   rebuild_lines.cpp     the lines a rebuild makes, by `Ledge(...)` or as the package's own
//   rebuild_values.cpp    the rebuild's settings, bars and lines as C values
//   merge_tests.cpp       the three merge tests on C values and the bar-cross verdicts they keep
//   rebuild.cpp           the rebuild over an accessor, and its operation
//   extension.cpp         the extension to the first cross, as the statements
//   scan_bars.cpp         the history scan's bars and a line's scan fields on C values
//   scan_values.cpp       the history scan of one line on C values
//   scan_recall.cpp       what the scan on C values keeps from one call to the next
//   extension_c.cpp       the history scan's operation
//   rebounds.cpp          update_rebound and commit_latest_rebound
//   recovery_rules.cpp    the recovery checks' rules over an accessor
//   recovery_records.cpp  the price key and the result records the checks make in place
//   recovery_values.cpp   the recovery checks on C values
//   recovery.cpp          the recovery checks through the statements, and their operations
//   sealed.cpp            the sealed driver's types: the run's state and a line as C values
//   sealed_steps.cpp      the sealed driver's line steps
//   sealed_check.cpp      whether a host can be sealed, and is still the one sealed after a pause
//   sealed_loop.cpp       the sealed driver's loop, __run_sealed__
#include "lumaret/dto/lumaret/state.hpp"

#include "lumaret/dto/lumaret/intake.cpp"
#include "lumaret/dto/lumaret/line_list.cpp"
#include "lumaret/dto/lumaret/seen_bars.cpp"
#include "lumaret/dto/lumaret/rebuild_lines.cpp"
#include "lumaret/dto/lumaret/rebuild_values.cpp"
#include "lumaret/dto/lumaret/merge_tests.cpp"
#include "lumaret/dto/lumaret/rebuild.cpp"
#include "lumaret/dto/lumaret/extension.cpp"
#include "lumaret/dto/lumaret/scan_bars.cpp"
#include "lumaret/dto/lumaret/scan_values.cpp"
#include "lumaret/dto/lumaret/scan_recall.cpp"
#include "lumaret/dto/lumaret/extension_c.cpp"
#include "lumaret/dto/lumaret/rebounds.cpp"
#include "lumaret/dto/lumaret/recovery_rules.cpp"
#include "lumaret/dto/lumaret/recovery_records.cpp"
#include "lumaret/dto/lumaret/recovery_values.cpp"
#include "lumaret/dto/lumaret/recovery.cpp"
#include "lumaret/dto/lumaret/sealed.cpp"
#include "lumaret/dto/lumaret/sealed_steps.cpp"
#include "lumaret/dto/lumaret/sealed_check.cpp"
#include "lumaret/dto/lumaret/sealed_loop.cpp"

namespace {

// ---- the operations table --------------------------------------------------------------------
const tk::FunctionDef kOps[] = {
    {"__init__", "Lumaret.__init__",
     {"self", "settings", "ledges", "vip_by_points", "new_vip_by_points", "rebounds", "normal_high_by_point",
      "normal_low_by_point", "trending_high_by_point", "trending_low_by_point", "latest_rebounds",
      {"close", tk::kNone}, {"open", tk::kNone}, {"high", tk::kNone}, {"low", tk::kNone}, {"bar_index", tk::kNone},
      {"time", tk::kNone}, {"last_bar_index", tk::kNone}, {"mintick", tk::kNone}},
     nullptr, op_init},
    {"add_new_by_points_to_pending", "Lumaret.add_new_by_points_to_pending",
     {"self", "is_ma_trending", "close_avg_percent"}, nullptr, op_add_new_by_points_to_pending},
    {"add_new_by_points_to_processed_array", "Lumaret.add_new_by_points_to_processed_array", {"self"}, nullptr,
     op_add_new_by_points_to_processed_array},
    {"sort_ledges_by_end_bar_index", "Lumaret.sort_ledges_by_end_bar_index", {"self"}, nullptr,
     op_sort_ledges_by_end_bar_index},
    {"remove_ledge_by_end_bar_index", "Lumaret.remove_ledge_by_end_bar_index", {"self"},
     "Removes Ledges from the beginning of the ledges list if their end_bar_index plus \nbar_count_to_by_point is "
     "less than the current bar_index.",
     op_remove_ledge_by_end_bar_index},
    {"extend_ledge_to_first_cross", "Lumaret.extend_ledge_to_first_cross", {"self"},
     "Extends each Ledge object in the list to the first valid cross after extension.",
     op_extend_ledge_to_first_cross},
    {"sort_and_filter_ledges", "Lumaret.sort_and_filter_ledges", {"self"}, nullptr, op_sort_and_filter_ledges},
    {"clear_all_ledge", "Lumaret.clear_all_ledge", {"self"}, nullptr, op_clear_all_ledge},
    {"rebuild_ledge_from_most_recent_by_point", "Lumaret.rebuild_ledge_from_most_recent_by_point",
     {"self", {"close_avg_percent", tk::kNone}}, nullptr, op_rebuild_ledge_from_most_recent_by_point},
    {"extend_ledge_to_first_cross_from_history", "Lumaret.extend_ledge_to_first_cross_from_history", {"self"},
     "Extend the high-low (Ledge) lines to the first cross from history, \nchecking for bar crosses and updating "
     "the Ledge status and lines.",
     op_extend_ledge_to_first_cross_from_history},
    {"update_rebound", "Lumaret.update_rebound",
     {"self", "trap_recover_window_threshold", "search_range", "low_above_ledge_threshold", "close_avg_percent"},
     "Updates the rebounds for high-low (Ledge) based on specific thresholds.", op_update_rebound},
    {"check_rebound", "Lumaret.check_rebound",
     {"self", "close_avg_percent", "close_above_ledge_threshold", "trap_recover_window_threshold", "signal_window",
      "close_above_low_threshold", "bar_count_close_above_ledge_threshold"},
     "First form of the recovery check. Judges each waiting rebound on the first bar that closes back above its "
     "line and above the lower of the\nlast two lows, stops at the first one that passes every validation, records "
     "that signal in latest_rebounds and returns a ReboundResult.",
     op_check_rebound},
    {"check_rebound_v3", "Lumaret.check_rebound_v3",
     {"self", "close_avg_percent", "close_above_ledge_threshold", "trap_recover_window_threshold", "signal_window",
      "close_above_low_threshold", "close_above_recover_low_threshold", "bar_count_close_above_ledge_threshold",
      "vvip_ledge_min_by_point_count"},
     "Recovery check. Moves each rebound not yet judged through waiting and recovery bar, judges every rebound "
     "that signals on this bar once\nagainst the four validations, and returns a ReboundResultV2 with the vvip-first "
     "success, else the last failure, else nothing.",
     op_check_rebound_v3},
    {"commit_latest_rebound", "Lumaret.commit_latest_rebound", {"self", "break_ledge_at_price"}, nullptr,
     op_commit_latest_rebound},
    {"update", "Lumaret.update", {"self", "is_ma_trending", "close_avg_percent"},
     "Update method for the Lumaret class. Updates pivot points, constructs new Ledge objects, \nsorts and filters "
     "the Ledges, and extends them to the first cross.",
     op_update},
    {"get_success_by_vvip", "Lumaret.get_success_by_vvip", {"self", "successes"}, nullptr, op_get_success_by_vvip},
};

// ---- module body -----------------------------------------------------------------------------
void bind(PyObject* module, const char* name, const Ref& value) { tk::add_to_module(module, name, value.get()); }

void body(PyObject* module) {
  ModuleState& s = state();
  make_names();
  series_read::attach();
  own_objects::table();
  if (!s.gc_module) s.gc_module = tk::import_module("gc").release();
  if (!s.getsignal) {
    Ref signal_module = tk::import_module("_signal");
    s.default_int_handler = tk::getattr(signal_module.get(), tk::intern("default_int_handler")).release();
    s.getsignal = tk::getattr(signal_module.get(), tk::intern("getsignal")).release();
  }
  s.globals = PyModule_GetDict(module);  // borrowed: the module lives for the process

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
  for (const tk::FunctionDef& def : kOps) items.emplace_back(def.name, tk::make_function(def, kModuleName));
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  Ref cls = tk::make_class("Lumaret", bases.get(), kModuleName, items);
  // A dunder name: the module's own globals stay the documented ones.
  bind(module, "__run_sealed__", tk::make_function(kRunSealed, kModuleName));
#ifdef LUMARET_PROFILE
  bind(module, "__bars_scanned__", tk::make_function(kBarsScanned, kModuleName));
#endif
  Py_XSETREF(s.lumaret_class, Ref(cls).release());
  bind(module, "Lumaret", cls);
}

tk::ModuleOnce once{kModuleName, "lumaret", body, true};

}  // namespace

PyMODINIT_FUNC PyInit_lumaret(void) { return tk::module_init(once); }

