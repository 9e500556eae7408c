// lumaret.reference_host._native: the reference host's bar clock and series as native types.
//
// Same behaviour as the pure-Python classes of series.py (whose docstrings are the reference):
// the indicator reads a series on every bar and line, so a native `__getitem__` and native
// comparisons are what make a bar cheap. `Series` keeps its values by reference; exact lists
// and an exact `Clock` are read directly, any other sequence or clock through the interpreter.
#include "capi_toolkit/args.hpp"
#include "capi_toolkit/module.hpp"
#include "capi_toolkit/ops.hpp"

#include <structmember.h>

namespace {

using tk::Ref;

struct ClockObject {
  PyObject_HEAD
  Py_ssize_t pos;
};

struct SeriesObject {
  PyObject_HEAD
  PyObject* values;
  PyObject* clock;
  PyObject* fill;
};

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

// values[pos + k], or the fill value before the first bar.
Ref value_at(SeriesObject* s, Py_ssize_t k) {
  const Py_ssize_t j = clock_pos(s) + k;
  if (j < 0) return Ref::incref(s->fill);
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
      Ref shown = Ref::steal(PyObject_Str(index.get()));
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

void body(PyObject* module) {
  g_pos_name = tk::intern("pos");
  ready_types();
  tk::add_to_module(module, "Clock", reinterpret_cast<PyObject*>(&ClockType));
  tk::add_to_module(module, "Series", reinterpret_cast<PyObject*>(&SeriesType));
}

tk::ModuleOnce once{"lumaret.reference_host._native", "_native", body};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return tk::module_init(once); }
