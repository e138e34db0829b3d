# `make example` and `make test` work in a fresh clone, given g++, Python 3.11+ and Java 17+.

PYTHON ?= python3
JOBS   ?= $(shell getconf _NPROCESSORS_ONLN)
WERROR ?= OFF
# Further arguments for pytest or the benchmarks: make test ARGS="-k drift"
ARGS   ?=
# pytest workers, each with a local Spark session of its own (make test WORKERS=1 for one)
WORKERS ?= $(shell $(PYTHON) tools/test_workers.py)
# Cases that share a module's fitted state carry an xdist_group mark and stay on one worker.
PARALLEL = --numprocesses $(WORKERS) --dist loadgroup

BIN   := $(CURDIR)/.venv/bin
READY := .venv/.ready
CXX_FILES = $(shell find src -name '*.[ch]pp')

export PATH := $(BIN):$(PATH)
export CCACHE_BASEDIR := $(CURDIR)

# $(call need,command,what to install)
need = @command -v $(1) >/dev/null || { echo "$(1) was not found: install $(2)." >&2; exit 1; }

# $(call configure,folder,further options)
configure = @mkdir -p $(1) && cmake -S . -B $(1) -G Ninja --log-level=WARNING \
	-DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(BIN)/python -DCORVANE_WERROR=$(WERROR) \
	-DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=$(shell command -v ccache) \
	$(2) >$(1)/configure.log

.PHONY: build example examples test lint format sanitize bench lock clean compiler java configured

build: configured
	@cmake --build build/release -j $(JOBS)
	@python tools/link_build.py build/release/lib

example: java build
	@python examples/monitor_model.py
	@python examples/shap_importances.py

# Runs every example in turn and stops at the first that fails (local_spark.py is their set-up).
examples: java build
	@for example in $(filter-out examples/local_spark.py,$(wildcard examples/*.py)); do \
		echo "== $$example"; python "$$example" || exit 1; done

test: java build
	python -m pytest $(PARALLEL) $(ARGS)

bench: java build
	@python benchmarks/run.py $(ARGS)

# libstdc++ 12 calls its own deprecated get_temporary_buffer inside std::stable_sort, which clang
# reports at our call site, and -Werror would make that an error. g++ still checks our own code.
TIDY_FLAGS := --extra-arg=-Wno-deprecated-declarations

lint: configured
	@clang-format --dry-run --Werror $(CXX_FILES)
	ruff check --quiet . && ruff format --check --quiet .
	@echo clang-tidy
	@printf '%s\n' $(or $(ARGS),$(filter %.cpp,$(CXX_FILES))) | \
		xargs -P $(JOBS) -n 1 clang-tidy -p build/release --quiet $(TIDY_FLAGS)

format: $(READY)
	@clang-format -i $(CXX_FILES)
	@ruff check --quiet --fix-only . && ruff format --quiet .

# The interpreter is not instrumented, so the runtimes are preloaded. It also frees little at exit:
# leaks are looked for by the tests instead. The tests that need a JVM are left out by the
# variable, not by a marker expression, which a "-m" in ARGS would replace.
sanitize: compiler $(READY)
	$(call configure,build/sanitize,-DCORVANE_SANITIZE=ON)
	@cmake --build build/sanitize -j $(JOBS)
	export LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
		ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
		PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/build/sanitize/lib CORVANE_TESTS_WITHOUT_JVM=1 && \
		python -m pytest --capture=sys $(PARALLEL) $(ARGS)

lock: $(READY)
	python -m pip install --quiet uv
	uv pip compile --quiet --upgrade --python-version 3.11 --no-header --no-annotate \
		--group build --group develop pyproject.toml --output-file requirements.lock

clean:
	rm -rf build

configured: compiler $(READY)
	$(call configure,build/release)

compiler:
	$(call need,$(CXX),a C++20 compiler such as g++ 12)

java:
	$(call need,$(if $(JAVA_HOME),$(JAVA_HOME)/bin/java,java),Java 17 or later for Spark)

$(READY): requirements.lock
	$(call need,$(PYTHON),Python 3.11 or later)
	test -x $(BIN)/python || $(PYTHON) -m venv .venv
	$(BIN)/python -m pip install --quiet --requirement requirements.lock
	@touch $@
