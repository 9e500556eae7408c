import math

import pytest

from lumaret.reference_host import DEFAULTS, BaseIndicator, Settings

# Every attribute the indicator reads, and every per-bar threshold and window
# the host reads.
INDICATOR_SETTINGS = """
allow_reuse_by_point bar_count_to_by_point bar_cross_threshold by_point_weight
last_by_point_weight second_last_by_point_weight debug debug_start_time debug_end_time
debug_start_price debug_end_price draw_from_recent high_by_point_n low_by_point_n
high_by_point_n_on_trend low_by_point_n_on_trend high_by_point_m low_by_point_m
high_by_point_m_on_trend low_by_point_m_on_trend ledge_extend_bar_cross_threshold
ledge_length_threshold ledge_overlap_ca_percent_multiplier only_body_cross
""".split()
HOST_SETTINGS = """
trap_recover_window_threshold search_range low_above_ledge_threshold
close_above_ledge_threshold signal_window close_above_low_threshold
close_above_recover_low_threshold bar_count_close_above_ledge_threshold
vvip_ledge_min_by_point_count trend_fast_window trend_slow_window trend_slope_window
close_avg_percent_window mintick
""".split()


def test_every_setting_is_a_plain_instance_attribute():
    s = Settings()
    assert set(vars(s)) == set(INDICATOR_SETTINGS) | set(HOST_SETTINGS) == set(DEFAULTS)


def test_defaults_fit_the_documented_ranges():
    s = Settings()
    assert (s.debug_start_time, s.debug_end_time) == (-2 ** 31, 2 ** 31 - 1)
    assert s.debug_start_price == 0 and math.isinf(s.debug_end_price)
    assert s.debug is False and s.draw_from_recent is True
    assert (s.last_by_point_weight, s.second_last_by_point_weight, s.by_point_weight) == (3, 2, 1)
    assert s.mintick == 0.01
    for name in ("high_by_point_n", "high_by_point_m", "low_by_point_n", "low_by_point_m",
                 "high_by_point_n_on_trend", "high_by_point_m_on_trend",
                 "low_by_point_n_on_trend", "low_by_point_m_on_trend",
                 "bar_count_to_by_point", "search_range", "trend_fast_window",
                 "trend_slow_window", "trend_slope_window", "close_avg_percent_window"):
        value = getattr(s, name)
        assert type(value) is int and value >= 1, name
    assert s.trend_fast_window < s.trend_slow_window
    assert s.bar_count_to_by_point >= 100


def test_overrides_and_independent_instances():
    a = Settings(bar_count_to_by_point=5, debug=True)
    b = Settings()
    assert a.bar_count_to_by_point == 5 and a.debug is True
    assert b.bar_count_to_by_point == DEFAULTS["bar_count_to_by_point"]
    a.search_range = 3                      # plain attributes: assignable, read afresh
    assert a.search_range == 3 and b.search_range == DEFAULTS["search_range"]


def test_unknown_keyword_raises_type_error_naming_it():
    with pytest.raises(TypeError, match="bar_count_to_bypoint.*did you mean 'bar_count_to_by_point'"):
        Settings(bar_count_to_bypoint=5)
    with pytest.raises(TypeError, match="'nope'"):
        Settings.from_mapping({"debug": True, "nope": 1})


def test_from_mapping_and_as_dict_round_trip():
    s = Settings.from_mapping({"signal_window": 7, "only_body_cross": True})
    d = s.as_dict()
    assert list(d) == list(DEFAULTS)
    assert d["signal_window"] == 7 and d["only_body_cross"] is True
    assert Settings.from_mapping(d).as_dict() == d
    d["signal_window"] = 99                 # a copy, not the instance's dict
    assert s.signal_window == 7
    assert "signal_window=7" in repr(s) and "debug=" not in repr(s)


def test_deleted_setting_raises_attribute_error_at_use():
    s = Settings()
    del s.debug
    with pytest.raises(AttributeError):
        s.debug


def test_base_indicator_stores_exactly_the_eight_values():
    args = ("close", "open", "high", "low", 7, "time", 9, 0.01)
    b = BaseIndicator(*args)
    assert vars(b) == dict(zip(
        ("close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick"), args))
    b.extra = 1                             # an ordinary instance dictionary
    with pytest.raises(TypeError):
        BaseIndicator(*args[:7])


@pytest.mark.parametrize("tick, price, expected, kind", [
    (0.5, 1.25, 1.0, float),     # 2.5 rounds to 2 (ties to even)
    (0.5, 1.75, 2.0, float),
    (1, 2.5, 2, int),
    (0.01, 101.234, 101.23, float),
])
def test_round_to_mintick(tick, price, expected, kind):
    b = BaseIndicator(None, None, None, None, None, None, None, tick)
    got = b.round_to_mintick(price)
    assert got == expected and type(got) is kind


@pytest.mark.parametrize("tick, price, error", [
    (0, 1.0, ZeroDivisionError), (0.01, float("nan"), ValueError),
    (0.01, float("inf"), OverflowError),
])
def test_round_to_mintick_errors_propagate(tick, price, error):
    with pytest.raises(error):
        BaseIndicator(None, None, None, None, None, None, None, tick).round_to_mintick(price)


# ---- the checks of Settings ------------------------------------------------------------------

BAD_SETTINGS = [
    ("signal_window", -5, ValueError, "setting signal_window=-5 is out of range: expected an integer >= 0"),
    ("signal_window", True, TypeError, "setting signal_window=True: expected an integer >= 0"),
    ("signal_window", 2.0, TypeError, "expected an integer >= 0 and <= 2147483647, not float"),
    ("search_range", 1e8, TypeError, "setting search_range=100000000.0: expected an integer"),
    ("search_range", 2 ** 60, ValueError, "setting search_range=1152921504606846976 is out of range"),
    ("bar_count_to_by_point", 0, ValueError, "bar_count_to_by_point=0 is out of range: expected an integer >= 1"),
    ("high_by_point_m", -1, ValueError, "high_by_point_m=-1 is out of range: expected an integer >= 0"),
    ("trend_slow_window", "50", TypeError, "setting trend_slow_window='50': expected an integer >= 1"),
    ("mintick", 0, ValueError, "setting mintick=0 is out of range: expected a finite number > 0"),
    ("mintick", "0.01", TypeError, "setting mintick='0.01': expected a finite number > 0"),
    ("mintick", math.inf, ValueError, "setting mintick=inf: expected a finite number > 0"),
    ("last_by_point_weight", 0, ValueError, "last_by_point_weight=0 is out of range: expected a finite number > 0"),
    ("bar_cross_threshold", math.nan, ValueError, "bar_cross_threshold=nan: expected a number >= 0 (inf: no limit)"),
    ("close_above_ledge_threshold", None, TypeError, "close_above_ledge_threshold=None: expected a finite number, not NoneType"),
    ("debug", 1, TypeError, "setting debug=1: expected True or False"),
    ("draw_from_recent", "yes", TypeError, "setting draw_from_recent='yes': expected True or False"),
    ("debug_start_time", 1.5, TypeError, "debug_start_time=1.5: expected an integer, not float"),
]


@pytest.mark.parametrize("name, value, error, message", BAD_SETTINGS,
                         ids=["%s=%r" % case[:2] for case in BAD_SETTINGS])
def test_bad_values_are_refused_when_built_and_when_set(name, value, error, message):
    with pytest.raises(error) as e:
        Settings(**{name: value})
    assert message in str(e.value)
    s = Settings()
    before = getattr(s, name)
    with pytest.raises(error) as e:
        setattr(s, name, value)
    assert message in str(e.value) and getattr(s, name) == before
    with pytest.raises(error):
        Settings.from_mapping({name: value})


def test_numpy_scalars_are_stored_as_the_numbers_they_are():
    np = pytest.importorskip("numpy")
    s = Settings(signal_window=np.int64(20), mintick=np.float64(0.05), debug=np.bool_(True),
                 bar_cross_threshold=np.float32(2.5), search_range=np.int32(7))
    assert [(type(v), v) for v in (s.signal_window, s.mintick, s.debug, s.bar_cross_threshold,
                                   s.search_range)] == [
        (int, 20), (float, 0.05), (bool, True), (float, 2.5), (int, 7)]
    s.trap_recover_window_threshold = np.uint8(4)
    assert type(s.trap_recover_window_threshold) is int
    with pytest.raises(TypeError, match="expected True or False"):
        Settings(debug=np.int64(1))


def test_edges_that_are_accepted():
    s = Settings(search_range=0, signal_window=0, high_by_point_n=0, bar_cross_threshold=math.inf,
                 debug_end_price=math.inf, close_above_low_threshold=-0.5,
                 bar_count_to_by_point=2 ** 31 - 1)
    assert s.bar_cross_threshold == math.inf and s.close_above_low_threshold == -0.5
    s.extra = "a host's own attribute"      # names that are not settings are not checked
    assert s.extra == "a host's own attribute"
