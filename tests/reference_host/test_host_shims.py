import json
import os
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent("""
    import json, sys
    import lumaret.reference_host as rh
    before = list(sys.path)
    added = rh.ensure_host_modules()
    again = rh.ensure_host_modules()
    from indicators.common.base_indicator import BaseIndicator
    from settings import Settings
    import indicators.common.base_indicator as bi_mod, settings as s_mod
    print(json.dumps({
        "added": added, "again": again,
        "base_is_ours": BaseIndicator is rh.BaseIndicator,
        "settings_is_ours": Settings is rh.Settings,
        "base_file": bi_mod.__file__, "settings_file": s_mod.__file__,
        "appended": sys.path[:len(before)] == before and sys.path[len(before):],
        "toplevel": rh.TOPLEVEL_DIR,
        "count": sys.path.count(rh.TOPLEVEL_DIR),
    }))
""")


def run_probe(tmp_path, src_dir, extra_path=(), code=PROBE):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([src_dir] + [str(p) for p in extra_path])
    work = tmp_path / "cwd"
    work.mkdir(exist_ok=True)
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(work), env=env,
                          capture_output=True, text=True, timeout=60)
    return proc


def user_host(tmp_path, with_settings=True, with_indicators=False):
    root = tmp_path / "user"
    root.mkdir()
    if with_settings:
        (root / "settings.py").write_text("class Settings:\n    owner = 'user'\n")
    if with_indicators:
        pkg = root / "indicators" / "common"
        pkg.mkdir(parents=True)
        (root / "indicators" / "__init__.py").write_text("")
        (pkg / "__init__.py").write_text("")
        (pkg / "base_indicator.py").write_text("class BaseIndicator:\n    owner = 'user'\n")
    return root


def test_without_a_user_host_the_shims_are_appended(tmp_path, src_dir):
    proc = run_probe(tmp_path, src_dir)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["added"] is True and out["again"] is True
    assert out["base_is_ours"] and out["settings_is_ours"]
    assert out["appended"] == [out["toplevel"]] and out["count"] == 1
    assert out["settings_file"].startswith(out["toplevel"])


def test_the_users_settings_module_wins(tmp_path, src_dir):
    proc = run_probe(tmp_path, src_dir, [user_host(tmp_path)])
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["added"] is True                 # indicators.* was still missing
    assert out["settings_is_ours"] is False
    assert out["settings_file"].startswith(str(tmp_path / "user"))
    assert out["base_is_ours"] is True


def test_with_a_complete_user_host_nothing_is_added(tmp_path, src_dir):
    proc = run_probe(tmp_path, src_dir, [user_host(tmp_path, with_indicators=True)])
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["added"] is False and out["again"] is False
    assert out["appended"] == [] and out["count"] == 0
    assert not out["base_is_ours"] and not out["settings_is_ours"]


def test_importing_the_package_adds_no_top_level_modules(tmp_path, src_dir):
    code = textwrap.dedent("""
        import sys, importlib.util
        import lumaret.reference_host as rh
        from lumaret.reference_host import ReferenceHost, Settings, BaseIndicator
        assert rh.TOPLEVEL_DIR not in sys.path
        assert importlib.util.find_spec("settings") is None
        assert importlib.util.find_spec("indicators") is None
        print("ok")
    """)
    proc = run_probe(tmp_path, src_dir, code=code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("with_indicators", [False, True])
def test_an_import_error_inside_the_users_host_is_not_hidden(tmp_path, src_dir, with_indicators):
    root = user_host(tmp_path, with_settings=False, with_indicators=with_indicators)
    (root / "settings.py").write_text("import a_module_that_is_not_installed\n")
    code = ("import lumaret.reference_host as rh; rh.ensure_host_modules(); "
            "from settings import Settings")
    proc = run_probe(tmp_path, src_dir, [root], code=code)
    assert proc.returncode != 0
    assert "No module named 'a_module_that_is_not_installed'" in proc.stderr


def test_shim_modules_reexport_the_package_classes():
    pytest.importorskip("lumaret.reference_host")
    from lumaret.reference_host import TOPLEVEL_DIR
    for rel in ("indicators/__init__.py", "indicators/common/__init__.py",
                "indicators/common/base_indicator.py", "settings.py"):
        assert os.path.isfile(os.path.join(TOPLEVEL_DIR, *rel.split("/"))), rel


# ---- the package's own hosts beside a user's unrelated modules of the same names ------------

HOSTS = textwrap.dedent("""
    import sys
    import backtrader as bt
    import lumaret
    import settings, indicators
    from lumaret.bt import LumaretIndicator, bars_feed
    from lumaret.reference_host import load_csv
    bars = load_csv(sys.argv[1]).slice(0, 1500)
    result = lumaret.run(bars)

    class S(bt.Strategy):
        def __init__(self):
            self.lum = LumaretIndicator(self.data)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bars_feed(bars))
    cerebro.addstrategy(S)
    signals = sum(1 for v in cerebro.run()[0].lum.break_price.array if v == v)
    import settings as again
    print(len(result.signals), signals, again is settings, settings.DEBUG, indicators.RSI,
          "indicators.common.base_indicator" in sys.modules)
""")


def folder_with(tmp_path, settings_text):
    work = tmp_path / "cwd"
    (work / "indicators").mkdir(parents=True)
    (work / "settings.py").write_text(settings_text)
    (work / "indicators" / "__init__.py").write_text("RSI = 14\n")
    return work


def run_in(work, src_dir, code, *args):
    env = dict(os.environ, PYTHONPATH=src_dir)
    return subprocess.run([sys.executable, "-c", code, *args], cwd=str(work), env=env,
                          capture_output=True, text=True, timeout=300)


def test_the_hosts_work_beside_unrelated_modules_of_the_same_names(tmp_path, src_dir):
    from datafiles import data_path
    work = folder_with(tmp_path, "DEBUG = True\n")
    proc = run_in(work, src_dir, HOSTS, data_path("orcl"))
    assert proc.returncode == 0, proc.stderr
    count, bt_count, same, debug, rsi, lent_left = proc.stdout.split()
    assert int(count) > 0 and bt_count == count
    assert (same, debug, rsi, lent_left) == ("True", "True", "14", "False")
    demo = subprocess.run([sys.executable, "-m", "lumaret", "demo", "--no-chart", "--out", "out"],
                          cwd=str(work), env=dict(os.environ, PYTHONPATH=src_dir),
                          capture_output=True, text=True, timeout=300)
    assert demo.returncode == 0, demo.stderr
    assert (work / "out" / "bars.csv").is_file()


def test_a_module_of_the_same_name_that_fails_is_named_at_once(tmp_path, src_dir):
    work = folder_with(tmp_path, "raise RuntimeError('needs its web framework')\n")
    proc = run_in(work, src_dir, "import lumaret; lumaret.run({'open': [1.0], 'high': [1.0], "
                                 "'low': [1.0], 'close': [1.0], 'time': [0]})")
    assert proc.returncode == 1
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: the indicator imports Settings from the top-level module "
                           "'settings', and importing %s failed (RuntimeError: needs its web "
                           "framework)" % (work / "settings.py"))
    assert "rename it or run from another folder" in last
