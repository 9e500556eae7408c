# Set-up and entry points. Everything runs in a local virtual environment (.venv by default),
# created on first use, with the package built from this tree and its dependencies from PyPI.
VENV ?= .venv
PYTHON ?= python3
PY := $(VENV)/bin/python
# CI and developers build with warnings as errors.
BUILD_FLAGS ?= -Ccmake.define.LUMARET_WERROR=ON

.PHONY: test demo install venv clean test-asan bench FORCE

# What an install is made of: a change to any of these (or to the build flags) rebuilds it.
SOURCES := $(shell find src -type f ! -name '*.pyc' ! -name '*.so' ! -name '*.pyd') pyproject.toml CMakeLists.txt

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

# $(1): a file holding $(2), rewritten only when $(2) changes, so that it dates the last change.
define flags_file
$(1): FORCE
	@mkdir -p $$(dir $$@)
	@if [ "$$$$(cat $$@ 2>/dev/null)" != '$(2)' ]; then echo '$(2)' > $$@; fi
endef

INSTALLED := $(VENV)/.lumaret-installed
$(eval $(call flags_file,$(VENV)/.lumaret-flags,$(BUILD_FLAGS) $(BUILD_EXTRA)))

$(INSTALLED): $(PY) $(SOURCES) $(VENV)/.lumaret-flags
	$(PY) -m pip install -q $(BUILD_FLAGS) $(BUILD_EXTRA) ".[test,demo]"
	@touch $@

install: $(INSTALLED)

test: install
	$(PY) -m pytest -q $(PYTEST_ARGS)

# Benchmarks, native against the plain-Python model (not part of test); see benchmarks/run_all.py.
bench: install
	$(PY) benchmarks/run_all.py $(BENCH_ARGS)

demo: install
	$(VENV)/bin/lumaret demo $(DEMO_ARGS)

# The whole suite against extensions built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a venv of its own; the interpreter runs with the sanitizer runtime preloaded.
ASAN_VENV ?= .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so)
UBSAN_RUNTIME = $(shell $(CXX) -print-file-name=libubsan.so)

ASAN_INSTALLED := $(ASAN_VENV)/.lumaret-installed
$(eval $(call flags_file,$(ASAN_VENV)/.lumaret-flags,$(BUILD_EXTRA)))

$(ASAN_PY):
	$(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip

$(ASAN_INSTALLED): $(ASAN_PY) $(SOURCES) $(ASAN_VENV)/.lumaret-flags
	$(ASAN_PY) -m pip install -q -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo \
	  -Ccmake.define.LUMARET_SANITIZE=ON -Ccmake.define.LUMARET_WERROR=ON $(BUILD_EXTRA) ".[test,demo]"
	@touch $@

test-asan: $(ASAN_INSTALLED)
	LD_PRELOAD="$(ASAN_RUNTIME) $(UBSAN_RUNTIME)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

clean:
	rm -rf build .venv .venv-*
