# The project's commands. `make test` is what CI runs (.ci/run).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
WERROR ?= ON

.PHONY: all deps build test test-default test-asan test-tsan thread-safety bench demo fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset default -DFM_WERROR=$(WERROR)
	cmake --build --preset default -j $(JOBS)

# Normal build, then the ASan+UBSan build; each runs the whole CTest suite.
test: deps
	./scripts/run-tests.sh default asan

test-default: deps
	./scripts/run-tests.sh default

test-asan: deps
	./scripts/run-tests.sh asan

# ThreadSanitizer build of the concurrency tests.
test-tsan: deps
	./scripts/run-tests.sh tsan

# clang's thread-safety analysis of apps/: the annotated locks (fm_apps/mutex.h) checked,
# -Wthread-safety as errors. Not part of `make test` (a clang build of the whole tree).
thread-safety: deps
	cmake --preset thread-safety
	cmake --build --preset thread-safety -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./scripts/run-bench.sh build/release

demo: deps
	@if [ -x scripts/demo.sh ]; then ./scripts/demo.sh; else \
	  echo "make demo: the example trap receiver has not landed yet"; exit 1; fi

fuzz: deps
	@if [ -x scripts/run-fuzz.sh ]; then ./scripts/run-fuzz.sh long; else \
	  echo "make fuzz: no fuzz targets yet"; fi

clean:
	rm -rf build
