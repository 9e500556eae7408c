"""A record field's kind is checked against its member's C++ type when the table is compiled."""

import os
import shutil
import subprocess
import sysconfig

import pytest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "src")

SNIPPET = """
#include "capi_toolkit/record.hpp"
struct S {
  PyObject_HEAD
  double price;
  int32_t count;
  int flag;
  PyObject* other;
};
tk::record::Field fields[] = {FIELD};
"""


def compile_table(field):
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    include = sysconfig.get_paths()["include"]
    if compiler is None or not os.path.isfile(os.path.join(include, "Python.h")):
        pytest.skip("no C++ compiler or Python headers")
    return subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-I", SRC, "-I", include, "-"],
        input=SNIPPET.replace("FIELD", field), capture_output=True, text=True)


@pytest.mark.parametrize("field, fits", [
    ('TK_FIELD(S, price, Double)', True),
    ('TK_FIELD(S, count, Int32)', True),
    ('TK_FIELD(S, flag, Bool)', True),
    ('TK_FIELD(S, other, Object)', True),
    ('TK_RECORD_FIELD(S, other, nullptr)', True),
    ('TK_FIELD(S, price, Int32)', False),
    ('TK_FIELD(S, count, Double)', False),
    ('TK_FIELD(S, other, Bool)', False),
    ('TK_FIELD(S, flag, Object)', False),
    ('TK_RECORD_FIELD(S, price, nullptr)', False),
])
def test_kind_and_member_type(field, fits):
    out = compile_table(field)
    if fits:
        assert out.returncode == 0, out.stderr
    else:
        assert out.returncode != 0
        assert "does not match the C++ type of its member" in out.stderr
