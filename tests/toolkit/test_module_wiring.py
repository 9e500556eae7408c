"""Module creation once per process, bare sibling names, and the layout checksums."""

import ctypes
import hashlib
import importlib
import pickle
import types

import pytest

RECORD_TYPES = [
    # module, type, the three checksums
    ("apex", "Apex", (0xB1885EC, 0x7E5DF58, 0x1F49317)),
    ("rebound", "Rebound", (0x0DCF8B4, 0xDB7C22A, 0xC72B605)),
    ("rebound", "ReboundResult", (0x7F0BC17, 0xAF052F9, 0xE3F8BDF)),
    ("rebound", "ReboundFailure", (0x17E7FF7, 0x3986A34, 0x1649C59)),
    ("rebound", "ReboundSuccess", (0x600E0CB, 0x966E861, 0xD546BAE)),
    ("rebound", "ReboundResultV2", (0x2891324, 0x1DBE481, 0xED63DA8)),
    ("rebound", "FlatternReboundResultV2", (0x1B54E73, 0x1009260, 0x58DA4F8)),
]


def field_names(cls):
    return sorted(name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor")


def derived_checksums(names):
    text = " ".join(sorted(names)).encode("ascii")
    return tuple(int(h(text).hexdigest()[:7], 16) for h in (hashlib.sha256, hashlib.sha1, hashlib.md5))


@pytest.mark.parametrize("module, name, checksums", RECORD_TYPES)
def test_checksums_follow_from_the_field_names(module, name, checksums):
    try:
        mod = importlib.import_module("lumaret.dto." + module)
    except ImportError:
        pytest.skip("module %s not built" % module)
    cls = getattr(mod, name)
    names = field_names(cls)
    assert derived_checksums(names) == checksums
    unpickle = getattr(mod, "__unpickle_" + name)
    with pytest.raises(pickle.PickleError) as info:
        unpickle(cls, 1, None)
    expected = "Incompatible checksums (0x1 vs (0x%07x, 0x%07x, 0x%07x) = (%s))" % (checksums + (", ".join(names),))
    assert str(info.value) == expected
    # The first of the three is the one written (a record made by the allocator alone).
    assert cls.__new__(cls).__reduce__()[1][1] == checksums[0]


# module, an instance of one of its types (an expression over the module `m`)
SIBLINGS = [
    ("apex", "m.Apex(1, 2, 3, 4, 5, 6, 1, 0, 7)"),
    ("rebound", "m.ReboundSuccess(True, rebound=m.Rebound(1.5, 2))"),
    ("ledge", "m.Ledge(*range(16))"),
]


def importable(module):
    try:
        importlib.import_module("lumaret.dto." + module)
    except ImportError:
        pytest.skip("module %s not built" % module)


@pytest.mark.parametrize("module, sample", SIBLINGS)
@pytest.mark.parametrize("bare_first", [False, True])
def test_bare_and_package_names_give_one_module(python, module, sample, bare_first):
    importable(module)
    full = "lumaret.dto." + module
    first, second = (module, full) if bare_first else (full, module)
    python("""
        import importlib, pickle, sys
        from lumaret.reference_host import ensure_host_modules
        ensure_host_modules()  # the host's base class, which ledge imports
        a = importlib.import_module(%(first)r)
        b = importlib.import_module(%(second)r)
        assert a is b is sys.modules[%(module)r] is sys.modules[%(full)r], (a, b)
        m = a
        assert m.__name__ == %(full)r
        assert m.__spec__.name == %(first)r
        record = %(sample)s
        assert type(pickle.loads(pickle.dumps(record))) is type(record)
        assert type(record).__module__ == %(full)r
    """ % dict(first=first, second=second, module=module, full=full, sample=sample))


@pytest.mark.parametrize("module", [m for m, _ in SIBLINGS])
def test_bare_name_loses_to_a_users_module(tmp_path, python, module):
    importable(module)
    (tmp_path / (module + ".py")).write_text("OWN = True\n")
    python("""
        import sys
        sys.path.insert(0, %r)
        from lumaret.reference_host import ensure_host_modules
        ensure_host_modules()
        import %s as bare
        assert bare.OWN
        import lumaret.dto.%s as native
        assert native is not bare
    """ % (str(tmp_path), module, module))


@pytest.mark.parametrize("module", [m for m, _ in SIBLINGS])
def test_exec_on_another_module_object_is_refused(module):
    importable(module)
    mod = importlib.import_module("lumaret.dto." + module)

    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(mod)
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType("other"), definition)
    assert str(info.value) == "Module '%s' has already been imported. Re-initialisation is not supported." % module
    # Running the initialisation again on the module itself changes nothing.
    before = dict(vars(mod))
    assert api.PyModule_ExecDef(mod, definition) == 0
    assert vars(mod) == before


def test_second_interpreter_is_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    import lumaret.dto.apex  # noqa: F401  (loaded in this interpreter first)

    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError) as info:
            si.run_string(interp, "import lumaret.dto.apex")
        assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in str(
            info.value)
    finally:
        si.destroy(interp)


@pytest.mark.parametrize("module", ["apex", "rebound"])
def test_a_directory_of_the_same_name_does_not_shadow(tmp_path, python, module):
    importable(module)
    (tmp_path / module).mkdir()  # would import as an empty namespace package
    python("""
        import sys
        sys.path.insert(0, %r)
        import %s as bare
        import lumaret.dto.%s as native
        assert bare is native, bare
    """ % (str(tmp_path), module, module))


def test_every_module_makes_functions_of_one_type():
    # The modules share one native function type, so each recognises the others' functions by it.
    importable("lumaret")
    from lumaret.dto import ledge, lumaret, rebound
    from lumaret.reference_host import _native
    functions = [ledge.swap, ledge.Ledge.merge, rebound.from_rebound_result_v2,
                 lumaret.Lumaret.update, lumaret.__run_sealed__, _native.run_bars,
                 _native.BaseIndicator.__init__]
    assert len({type(f) for f in functions}) == 1
    assert type(ledge.swap).__name__ == "native_function"
    with pytest.raises(TypeError):
        type(ledge.swap)()
