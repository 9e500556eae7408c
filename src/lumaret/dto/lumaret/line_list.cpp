// The line list's upkeep: sorting by end bar, dropping expired lines from the front, clearing.
// Uses state.hpp.

namespace {

// ---- list maintenance ------------------------------------------------------------------------
Ref sort_key(PyObject* const* a) { return tk::getattr(a[0], names().end_bar_index); }

const tk::FunctionDef kSortKeyDef{
    "<lambda>", "Lumaret.sort_ledges_by_end_bar_index.<locals>.<lambda>", {"x"}, nullptr, sort_key,
    tk::DocForm::None, "lambda"};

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
    const tk::Borrowed line{PyList_GET_ITEM(ledges, i)};
    if (Py_TYPE(line.get()) != checked) {
      if (!tk::plain_field(line, names().end_bar_index)) return false;
      checked = Py_TYPE(line.get());
    }
    tk::InstanceDict fields;
    tk::Borrowed key;
    Py_ssize_t value;
    if (!fields.open(line) || !(key = fields.get(names().end_bar_index)) || !PyLong_CheckExact(key) ||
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
  Ref ledges = attr(self, names().ledges);
  if (c_sort_by_end_bar(ledges.get())) return tk::none();
  Ref key = tk::make_function(kSortKeyDef, kModuleName);
  tk::call_method(ledges.get(), names().sort, {key.get()}, names().kw_key);
  return tk::none();
}

// ledges[0].end_bar_index + bar_count_to_by_point <op> bar_index
bool front_expiry_test(PyObject* self, int op) {
  Ref front = tk::getitem(attr(self, names().ledges).get(), Py_ssize_t{0});
  Ref end = attr(front.get(), names().end_bar_index);
  Ref margin = setting(self, names().bar_count_to_by_point);
  Ref sum = tk::add(end.get(), margin.get());
  Ref bar = attr(self, names().bar_index);
  return tk::test(sum.get(), op, bar.get());
}

Ref op_remove_ledge_by_end_bar_index(PyObject* const* a) {
  PyObject* self = a[0];
  if (!(tk::len(attr(self, names().ledges).get()) > 0)) return tk::none();
  if (!front_expiry_test(self, Py_LT)) return tk::none();
  for (;;) {
    if (!(tk::len(attr(self, names().ledges).get()) > 0)) break;
    tk::call_method(attr(self, names().ledges).get(), names().pop, {const_int(0)});
    if (tk::len(attr(self, names().ledges).get()) == 0) break;
    if (front_expiry_test(self, Py_GE)) break;
  }
  return tk::none();
}

Ref op_sort_and_filter_ledges(PyObject* const* a) {
  PyObject* self = a[0];
  Ref bar = attr(self, names().bar_index);
  Ref last = attr(self, names().last_bar_index);
  if (tk::test(bar.get(), Py_EQ, last.get())) {
    tk::call_method(self, names().sort_ledges_by_end_bar_index, {});
    tk::call_method(self, names().remove_ledge_by_end_bar_index, {});
  }
  return tk::none();
}

Ref op_clear_all_ledge(PyObject* const* a) {
  tk::call_method(attr(a[0], names().ledges).get(), names().clear, {});
  return tk::none();
}

}  // namespace
