"""Module creation once per process, bare sibling names, and the layout checksums."""

import ctypes
import hashlib
import importlib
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
    with pytest.raises(Exception) as info:
        unpickle(cls, 1, None)
    expected = "Incompatible checksums (0x1 vs (0x%07x, 0x%07x, 0x%07x) = (%s))" % (checksums + (", ".join(names),))
    assert str(info.value) == expected
    assert cls().__reduce__()[1][1] == checksums[0] if name != "Apex" else True


@pytest.mark.parametrize("first, second", [("lumaret.dto.apex", "apex"), ("apex", "lumaret.dto.apex")])
def test_bare_and_package_names_give_one_module(python, first, second):
    python("""
        import importlib, pickle
        a = importlib.import_module(%r)
        b = importlib.import_module(%r)
        import apex, lumaret.dto.apex
        assert a is b is apex is lumaret.dto.apex, (a, b)
        assert apex.Apex is lumaret.dto.apex.Apex
        assert apex.__name__ == "lumaret.dto.apex"
        assert apex.__spec__.name == %r
        record = pickle.loads(pickle.dumps(apex.Apex(1, 2, 3, 4, 5, 6, 1, 0, 7)))
        assert type(record) is apex.Apex
    """ % (first, second, first))


def test_bare_name_loses_to_a_users_module(tmp_path, python):
    (tmp_path / "apex.py").write_text("OWN = True\n")
    python("""
        import sys
        sys.path.insert(0, %r)
        import apex
        assert apex.OWN
        import lumaret.dto.apex
        assert lumaret.dto.apex is not apex
    """ % str(tmp_path))


def test_exec_on_another_module_object_is_refused():
    import lumaret.dto.apex as apex

    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(apex)
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType("other"), definition)
    assert str(info.value) == "Module 'apex' has already been imported. Re-initialisation is not supported."
    # Running the initialisation again on the module itself changes nothing.
    before = dict(vars(apex))
    assert api.PyModule_ExecDef(apex, definition) == 0
    assert vars(apex) == before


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
