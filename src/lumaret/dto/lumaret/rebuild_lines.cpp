// The lines a rebuild makes: `Ledge(...)` from a pivot as the statements call it, the package's
// own construction of the same line (own_ledge_from_pivot, assigned_line), and the checks that
// the module global `Ledge`, the pivots and the indicator's values let it be used
// (constructions_are_own). Uses state.hpp.

namespace {

// ---- line rebuild ----------------------------------------------------------------------------
// The indicator's eight attributes a new line is given, in the order they are read.
constexpr int kHostValues = 8;
PyObject* const* host_value_names() {
  static PyObject* const table[kHostValues] = {
      names().close,     names().open, names().high,           names().low,
      names().bar_index, names().time, names().last_bar_index, names().mintick};
  return table;
}

// A one-pivot line, made by the module global `Ledge` with sixteen keyword arguments.
Ref ledge_from_pivot(PyObject* self, PyObject* p) {
  Ref ledge_class = global(names().Ledge);
  Ref start_bar = attr(p, names().bar_index_at_pivot);
  Ref end_bar = attr(p, names().bar_index_at_pivot);
  Ref start_time = attr(p, names().bar_time_at_pivot);
  Ref end_time = attr(p, names().bar_time_at_pivot);
  Ref value = attr(p, names().price);
  Ref accum = attr(p, names().price);
  Ref values;
  {
    Ref price = attr(p, names().price);
    values = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(values.get(), 0, price.release());
  }
  Ref cap = attr(p, names().close_avg_percent);
  Ref host[kHostValues];
  for (int i = 0; i < kHostValues; ++i) host[i] = attr(self, host_value_names()[i]);
  return tk::construct(ledge_class.get(),
                       {start_bar.get(), end_bar.get(), start_time.get(), end_time.get(), value.get(), accum.get(),
                        values.get(), cap.get(), host[0].get(), host[1].get(), host[2].get(), host[3].get(),
                        host[4].get(), host[5].get(), host[6].get(), host[7].get()},
                       names().kw_ledge);
}

// The 23 fields of a line, in the order its initialisers assign them: BaseIndicator.__init__'s
// eight, then Ledge.__init__'s fifteen.
constexpr int kLineFields = 23;
PyObject* const* line_field_names() {
  const Names& n = names();
  static PyObject* const table[kLineFields] = {
      n.close, n.open, n.high, n.low, n.bar_index, n.time, n.last_bar_index, n.mintick, n.start_bar_index,
      n.end_bar_index, n.start_time, n.end_time, n.ledge_value, n.ledge_accum_value, n.by_point_values,
      n.close_avg_percent, n.bar_crosses, n.violated, n.extended, n.extend_end_bar_index,
      n.bar_crosses_post_extend, n.historical_extend_bar_crosses_checked, n.post_extend_end_bar_index};
  return table;
}

// A line of the package's class `t` (constructions_are_own) with these field values: what
// type.__call__ does for it, object.__new__ and then each generic attribute assignment in order.
// object.__new__(t) for such a class (its __new__ ignores the arguments).
Ref new_line(PyTypeObject* t) {
  return Ref::steal(t->tp_new(t, names().empty_tuple, nullptr));
}

// object.__new__(t) for a line that is given its whole dictionary next (`obj.__dict__ = fields`):
// where the interpreter keeps an object's fields inline (3.11), object.__new__ readies room for
// them that giving the object a dictionary makes into an empty dictionary and drops at once; the
// class's own allocation alone leaves the object as that leaves it, with no fields and no room.
Ref line_for_dict(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030C0000
  return Ref::steal(t->tp_alloc(t, 0));
#else
  return new_line(t);
#endif
}

Ref assigned_line(PyTypeObject* t, PyObject* const* values) {
  Ref obj = new_line(t);
  for (int i = 0; i < kLineFields; ++i) {
    if (PyObject_GenericSetAttr(obj.get(), line_field_names()[i], values[i]) < 0) tk::throw_error();
  }
  return obj;
}

// ---- the lines a rebuild made, for the history scan ---------------------------------------------
// What the history scan on C values reads of a line (load_keyed_line: its end, end time and price,
// and the fields of the extension and the watch), known for the lines the last rebuild on C values
// made: each is kept by its dictionary's mark (its address and version, dict_mark) as made, and
// while the dictionary is still that, its end, end time and price are these and the rest a new
// line's defaults, which the scan then takes unread. The mark changes with any write to the
// dictionary; one that is freed and another made at its address has another version.
class MadeLines {
 public:
  struct Made {
    PyObject* dict;  // compared only, never used
    uint64_t mark;
    Py_ssize_t end_bar_index;
    double end_time, ledge_value;
    bool int_time, int_price;
  };

  static MadeLines& get() {
    static MadeLines* made = new MadeLines;  // outlives the interpreter's finalisation
    return *made;
  }
  // A rebuild on C values begins: what the last one made is let go.
  void start() {
    made_.clear();
    sorted_ = true;
    lowest_ = UINT64_MAX;
    highest_ = 0;
  }
  // A line just made with these field values and the dictionary `dict`, as the scan would read
  // them (exact ints and numbers only).
  void keep(PyObject* dict, PyObject* end_bar, PyObject* end_time, PyObject* value) {
    Made m{dict, dict_mark(dict), 0, 0, 0, PyLong_CheckExact(end_time) != 0, PyLong_CheckExact(value) != 0};
    if (!m.mark || !tk::exact_ssize(end_bar, &m.end_bar_index) || !tk::detail::as_exact_double(end_time, &m.end_time) ||
        !tk::detail::as_exact_double(value, &m.ledge_value)) {
      return;
    }
    if (made_.size() >= kMost) return;
    sorted_ = sorted_ && (made_.empty() || made_.back().dict < dict);
    lowest_ = std::min(lowest_, m.mark);
    highest_ = std::max(highest_, m.mark);
    made_.push_back(m);
  }
  // What was kept of the line whose dictionary is `dict`, unchanged since it was made, or nullptr.
  // A dictionary written to since has a later version than any kept (and one made since, too).
  const Made* unchanged(PyObject* dict) {
    const uint64_t mark = dict_mark(dict);
    if (mark < lowest_ || mark > highest_) return nullptr;
    if (!sorted_) {
      std::sort(made_.begin(), made_.end(), [](const Made& a, const Made& b) { return a.dict < b.dict; });
      sorted_ = true;
    }
    auto at = std::lower_bound(made_.begin(), made_.end(), dict, [](const Made& m, PyObject* d) { return m.dict < d; });
    if (at == made_.end() || at->dict != dict || at->mark != mark) return nullptr;
    return &*at;
  }

 private:
  static constexpr size_t kMost = 4096;  // a bound on what one call keeps
  std::vector<Made> made_;
  bool sorted_ = true;
  uint64_t lowest_ = UINT64_MAX, highest_ = 0;  // the marks kept lie between these
};

// Ledge(...) as ledge_from_pivot makes it, when constructions_are_own holds for `cls` and the
// pivot is an exact `Apex`: type.__call__'s steps as they run (object.__new__, then the eight
// assignments of BaseIndicator.__init__ and the fifteen of Ledge.__init__, in that order, each the
// generic attribute assignment), with the pivot's fields as the walk read them. No code of
// anyone's runs. `v` holds the line's values as the walk left them: the pivot's (LineValues::
// set_pivot), with what backward merges of older pivots into it replaced (their prices, and the
// start at the oldest; each keeps the order of keys). The pivots are not read again here: making
// the lines before this one may have set off a collection whose callbacks changed them, after the
// walk took their values.
// The lines of one call differ only in the eight fields that come from their pivots: `pattern`
// (the call's own, empty at first) keeps a copy of the first line's dictionary, and every later
// line gets a copy of it with those eight entries replaced, in the same order of keys.
Ref own_ledge_from_pivot(PyObject* cls, const LineValues& v, const Ref* host_values, Ref* pattern) {
  auto* t = reinterpret_cast<PyTypeObject*>(cls);
  // The pivots' properties as the call's keyword arguments read them: a new object each, the
  // times the pivots' ints.
  Ref start_bar = tk::integer(v.start_bar_index);
  Ref end_bar = tk::integer(v.end_bar_index);
  Ref start_time = tk::integer(static_cast<long long>(v.start_time));
  Ref end_time = tk::integer(static_cast<long long>(v.end_time));
  Ref value = tk::real(v.ledge_value);
  Ref accum = tk::real(v.ledge_accum_value);
  const auto count = static_cast<Py_ssize_t>(v.by_point_values.size());
  Ref values = Ref::steal(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(values.get(), i, tk::real(v.by_point_values[static_cast<size_t>(i)]).release());
  }
  Ref cap = tk::real(v.close_avg_percent);
  // The eight fields from the pivot: the 9th to the 16th of line_field_names().
  PyObject* const own[8] = {start_bar.get(), end_bar.get(), start_time.get(), end_time.get(),
                            value.get(), accum.get(), values.get(), cap.get()};
  if (*pattern) {
    Ref obj = line_for_dict(t);
    Ref fields = Ref::steal(PyDict_Copy(pattern->get()));
    for (int i = 0; i < 8; ++i) {
      if (PyDict_SetItem(fields.get(), line_field_names()[kHostValues + i], own[i]) < 0) tk::throw_error();
    }
    // Through the class's __dict__ slot, as `obj.__dict__ = fields` does: on an object whose
    // values the interpreter keeps inline, the generic setter leaves attribute reads on those.
    tk::setattr(obj.get(), names().dunder_dict, fields.get());
    MadeLines::get().keep(fields.get(), end_bar.get(), end_time.get(), value.get());
    return obj;
  }
  PyObject* const zero = tk::small_int(0);  // Ledge.__init__'s defaults
  PyObject* const fields[kLineFields] = {
      host_values[0].get(), host_values[1].get(), host_values[2].get(), host_values[3].get(), host_values[4].get(),
      host_values[5].get(), host_values[6].get(), host_values[7].get(), own[0], own[1], own[2], own[3], own[4],
      own[5], own[6], own[7], zero, Py_False, Py_False, zero, zero, Py_False, zero};
  Ref obj = assigned_line(t, fields);
  const Ref made = tk::instance_dict(obj.get());
  if (made && PyDict_CheckExact(made.get())) {
    *pattern = Ref::steal(PyDict_Copy(made.get()));
    MadeLines::get().keep(made.get(), end_bar.get(), end_time.get(), value.get());
  }
  return obj;
}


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
    PyObject* found = PyDict_GetItemWithError(state().globals, names().Ledge);
    if (!found) {
      PyErr_Clear();
      return false;
    }
    cls = Ref::incref(found);
  }
  if (cls.get() != state().line_methods.line_class || Py_TYPE(cls.get()) != &PyType_Type) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
  if (t->tp_new != PyBaseObject_Type.tp_new) return false;  // no __new__ of a host's
  PyObject* init = _PyType_Lookup(t, names().dunder_init);
  if (!init || init != own_objects::table().line_init) return false;
  // A line made here answers the two merge tests with the package's methods (its initialisers
  // set no attribute of those names).
  if (_PyType_Lookup(t, names().is_ledge_bar_crosses_violated_if_merged) != state().line_methods.crosses ||
      _PyType_Lookup(t, names().is_ledge_length_passed_if_merged) != state().line_methods.length) {
    return false;
  }
  PyObject* mro = t->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  // The __init__ that Ledge.__init__'s super() finds.
  const tk::Borrowed base_init = tk::super_lookup(t, cls.get(), names().dunder_init);
  if (!base_init || base_init != host_interface::table().base_init) return false;
  // No class on the way defines a data descriptor (a property, say) that the initialisers'
  // attribute writes would run; only the classes' own __dict__ and __weakref__ slots.
  if (t->tp_setattro != PyObject_GenericSetAttr) return false;
  for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(mro); ++i) {  // the last class is object
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (!dict) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (Py_TYPE(value)->tp_descr_set && key != names().dunder_dict && key != names().dunder_weakref) return false;
    }
  }
  for (PyObject* name : {names().close, names().open, names().high, names().low, names().bar_index, names().time,
                         names().last_bar_index, names().mintick, names().vip_by_points}) {
    if (!tk::plain_attr(self, name)) return false;
  }
  Ref pivots;
  if (!tk::read_plain(self, names().vip_by_points, &pivots) || !PyList_CheckExact(pivots.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pivots.get()); ++i) {
    if (!lumaret_records::exact_apex(PyList_GET_ITEM(pivots.get(), i))) return false;
  }
  return true;
}

// The settings of the tests and the line list, read once for the call.

}  // namespace
