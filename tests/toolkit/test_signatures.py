"""The native functions' parameter lists: the docstring's first line, __text_signature__ and
__defaults__ are made from one table, and inspect reports the same parameters from each."""

import ast
import importlib
import inspect

import pytest

MODULES = ["lumaret.dto.apex", "lumaret.dto.rebound", "lumaret.dto.ledge", "lumaret.dto.lumaret",
           "lumaret.reference_host._native"]

# Docstrings written out whole, whose first line is not the generated one.
VERBATIM = {"lumaret.dto.rebound:from_rebound_result_v2": "from_rebound_result_v2(ReboundResultV2 result: ReboundResultV2)"}

RUN_SIGNATURE = ("(indicator, clock, size, settings, is_ma_trending, close_avg_percent, vip_by_points, "
                 "last_bar_index=None, drop_stale_pivots=False, dropped=None, progress=None, per_bar=None)")


def native_functions():
    """Every native function of the built modules and of their classes, by module:qualname."""
    found = {}
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for value in vars(module).values():
            candidates = [value] + (list(vars(value).values()) if isinstance(value, type) else [])
            for f in candidates:
                if type(f).__name__ == "native_function":
                    found["%s:%s" % (f.__module__, f.__qualname__)] = f
    return found


FUNCTIONS = native_functions()


def test_the_table_finds_the_package_functions():
    expected = {"lumaret.dto.ledge:Ledge.__init__", "lumaret.dto.lumaret:Lumaret.__init__",
                "lumaret.dto.lumaret:__run_sealed__", "lumaret.reference_host._native:run_bars",
                "lumaret.reference_host:BaseIndicator.round_to_mintick"}
    missing = expected - set(FUNCTIONS)
    if missing == expected:
        pytest.skip("native modules not built")
    assert not missing


@pytest.mark.parametrize("key", sorted(FUNCTIONS))
def test_signature_line_text_signature_and_defaults_agree(key):
    f = FUNCTIONS[key]
    signature = inspect.signature(f)
    assert str(signature) == f.__text_signature__
    # The defaults inspect reads from the text are the objects the function applies.
    shown = [p.default for p in signature.parameters.values() if p.default is not inspect.Parameter.empty]
    applied = list(f.__defaults__ or ())
    assert applied == shown and [type(d) for d in applied] == [type(d) for d in shown]
    assert (f.__defaults__ is None) == (not shown)
    # Required parameters first, then the ones with defaults.
    kinds = [p.default is inspect.Parameter.empty for p in signature.parameters.values()]
    assert kinds == sorted(kinds, reverse=True)
    if key in VERBATIM:
        assert f.__doc__ == VERBATIM[key]
    else:
        assert f.__doc__.partition("\n\n")[0] == f.__qualname__ + f.__text_signature__


@pytest.mark.parametrize("key", ["lumaret.dto.lumaret:__run_sealed__", "lumaret.reference_host._native:run_bars"])
def test_both_bar_loops_take_the_one_parameter_list(key):
    if key not in FUNCTIONS:
        pytest.skip("module not built")
    f = FUNCTIONS[key]
    assert f.__text_signature__ == RUN_SIGNATURE
    assert f.__defaults__ == (None, False, None, None, None) and f.__defaults__[1] is False
    head, _, description = f.__doc__.partition("\n\n")
    assert head == f.__name__ + RUN_SIGNATURE and description


def test_a_missing_required_argument_is_counted_from_the_table():
    key = "lumaret.reference_host._native:run_bars"
    if key not in FUNCTIONS:
        pytest.skip("module not built")
    with pytest.raises(TypeError, match=r"^run_bars\(\) takes at least 7 positional arguments \(6 given\)$"):
        FUNCTIONS[key](*range(6))
    with pytest.raises(TypeError, match=r"^run_bars\(\) takes at most 12 positional arguments \(13 given\)$"):
        FUNCTIONS[key](*range(13))


RECORDS = [("apex", "Apex"), ("rebound", "Rebound"), ("rebound", "ReboundResult"), ("rebound", "ReboundFailure"),
           ("rebound", "ReboundSuccess"), ("rebound", "ReboundResultV2"), ("rebound", "FlatternReboundResultV2")]


@pytest.mark.parametrize("module, name", RECORDS)
def test_record_field_docs_name_the_field_and_what_it_holds(module, name):
    cls = getattr(pytest.importorskip("lumaret.dto." + module), name)
    record = cls.__new__(cls)
    kinds = {int: "'int'", float: "'double'", bool: "'bool'"}
    for field, descriptor in vars(cls).items():
        if type(descriptor).__name__ != "getset_descriptor" or field.startswith("__"):
            continue
        value = getattr(record, field)
        field_name, _, holds = descriptor.__doc__.partition(": ")
        assert field_name == field
        if type(value) in kinds:
            assert holds == kinds[type(value)]
            continue
        # An object field takes anything; a record field names the record type it takes.
        assert value is None
        try:
            setattr(record, field, 1)
        except TypeError as error:
            assert str(error) == "Cannot convert int to " + holds
        else:
            assert holds == "object"


@pytest.mark.parametrize("module, name", RECORDS)
def test_record_signature_line_is_the_initializer(module, name):
    cls = getattr(pytest.importorskip("lumaret.dto." + module), name)
    head = cls.__doc__.partition("\n\n")[0]
    assert head.startswith(name + "(") and head.endswith(")")
    params = []
    for text in head[len(name) + 1:-1].split(", "):
        declared, _, default = text.partition("=")
        kind, _, param = declared.rpartition(" ")
        params.append((kind, param, default))
    samples = {"int": 7, "double": 2.5, "bool": True}
    required = {param: samples[kind] for kind, param, default in params if not default}
    record = cls(**required)  # every parameter of the line is taken by its name
    for kind, param, default in params:
        value = getattr(record, param)
        if not default:
            assert value == required[param]
        elif default == "None":
            # An object or record parameter holds None; a number shown without a type, -1 for it.
            assert value is None or (kind == "" and value == -1)
        else:
            assert value == ast.literal_eval(default)
            assert type(value) is {"int": int, "double": float, "bool": bool}[kind]
    with pytest.raises(TypeError, match=r"takes at most %d positional arguments" % len(params)):
        cls(*[None] * (len(params) + 1))
