# Set-up and entry points. Everything runs in a local virtual environment (.venv by default),
# created on first use, with the package built from this tree and its dependencies from PyPI.
VENV ?= .venv
PYTHON ?= python3
PY := $(VENV)/bin/python
# CI and developers build with warnings as errors.
BUILD_FLAGS ?= -Ccmake.define.LUMARET_WERROR=ON

.PHONY: test demo install venv clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

install: $(PY)
	$(PY) -m pip install -q $(BUILD_FLAGS) ".[test,demo]"

test: install
	$(PY) -m pytest -q $(PYTEST_ARGS)

demo: install
	$(VENV)/bin/lumaret demo $(DEMO_ARGS)

clean:
	rm -rf build .venv
