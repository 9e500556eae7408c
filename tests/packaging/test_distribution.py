"""The installed distribution: its metadata, its license, the start-up hook and the wheel builds."""

import importlib.metadata
import os
import site
import subprocess
import sys

import pytest

import lumaret

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYPROJECT = os.path.join(PROJECT, "pyproject.toml")
VERSIONS = ("39", "310", "311", "312", "313")


@pytest.fixture(scope="module")
def dist():
    return importlib.metadata.distribution("lumaret")


def test_one_version_and_the_license_in_the_metadata(dist):
    meta = dist.metadata
    assert meta["Version"] == lumaret.__version__
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    licenses = [f for f in dist.files if f.name == "LICENSE"]
    assert len(licenses) == 1
    assert licenses[0].read_text().startswith("MIT License")
    classifiers = meta.get_all("Classifier")
    assert "Programming Language :: Python :: %d.%d" % sys.version_info[:2] in classifiers


def test_start_up_loads_nothing_of_the_package_until_a_bare_name_is_imported(python):
    if not any(os.path.exists(os.path.join(d, "lumaret-toplevel.pth")) for d in site.getsitepackages()):
        pytest.skip("lumaret-toplevel.pth is not installed in this environment")
    proc = python("""
        import sys
        def finders():
            return [getattr(f, "__name__", type(f).__name__) for f in sys.meta_path]
        before = finders()
        assert not [m for m in sys.modules if m.split(".")[0] == "lumaret"], sorted(sys.modules)
        assert before.count("LumaretSiblingStub") == 1, before
        assert before.index("LumaretSiblingStub") + 1 == before.index("PathFinder"), before
        import json  # other imports pass the stub by
        assert "lumaret" not in sys.modules
        import apex
        import lumaret.dto.apex
        assert apex is lumaret.dto.apex
        after = finders()
        assert after == [("SiblingFinder" if n == "LumaretSiblingStub" else n) for n in before], after
        print("ok")
    """, check=False)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def cibuildwheel_config():
    tomllib = pytest.importorskip("tomllib")
    if not os.path.exists(PYPROJECT):
        pytest.skip("no source tree beside the tests")
    with open(PYPROJECT, "rb") as f:
        return tomllib.load(f)["tool"]["cibuildwheel"]


EXPECTED = {
    "linux": ["cp%s-%s_%s" % (v, libc, arch) for libc in ("manylinux", "musllinux")
              for arch in ("x86_64", "aarch64", "armv7l") for v in VERSIONS],
    "macos": ["cp%s-macosx_%s" % (v, arch) for v in VERSIONS for arch in ("x86_64", "arm64")],
    "windows": ["cp%s-win_amd64" % v for v in VERSIONS],
}


@pytest.mark.parametrize("platform", sorted(EXPECTED))
def test_wheel_builds_of_each_platform(platform):
    cibuildwheel_config()
    pytest.importorskip("cibuildwheel")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}  # the file's settings alone
    proc = subprocess.run([sys.executable, "-m", "cibuildwheel", "--platform", platform, "--print-build-identifiers"],
                          cwd=PROJECT, capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert sorted(proc.stdout.split()) == sorted(EXPECTED[platform])


def test_each_wheel_test_command_runs_tests_that_exist():
    config = cibuildwheel_config()
    commands = [config["test-command"]] + [o["test-command"] for o in config.get("overrides", []) if "test-command" in o]
    for command in commands:
        paths = [word for word in command.split() if word.startswith("tests/")]
        assert paths, command
        for path in paths:
            assert os.path.isdir(os.path.join(PROJECT, path)), path
    assert set(config["test-sources"]) == {"tests"}
