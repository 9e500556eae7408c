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
