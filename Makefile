# Front doors: `make` builds build/velk, `make install` puts it in $(PREFIX)/bin (building it
# first unless a build folder holds a `velk` and nothing to build it again with), `make test`
# installs what the tests need besides (zsh, fish, Node.js and the MCP client test's npm
# packages) and builds and runs every test; building velk itself never needs npm. `make check`
# checks that every package includes only packages below it that it declares, `make demo` walks
# the main road in a throwaway home.
# `make sanitize` builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# their own build folder and runs them. `make tsan` does the same with ThreadSanitizer for the
# unit tests of the packages that run threads (TSAN_TESTS: folders under tests/, those that
# exist); any data race fails the run. `make thread-safety` checks the lock annotations with
# clang's -Wthread-safety (scripts/check-thread-safety.sh). VELK_WERROR=ON (CI sets it) turns
# compiler warnings into errors when a build folder is first configured. The build folders these
# targets configure compile in unity batches (VELK_UNITY_BUILD, see CMakeLists.txt), which cuts
# the compile time of a clean build; VELK_UNITY_BUILD=OFF compiles file by file.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= broker brokerstate daemon daemonclient httproutes httpapi runner mcp
tsan_tests := $(foreach t,$(TSAN_TESTS),$(if $(wildcard tests/$(t)/CMakeLists.txt),$(t)))
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
VELK_WERROR ?=
VELK_UNITY_BUILD ?= ON
CMAKE_ARGS := $(if $(VELK_WERROR),-DVELK_WERROR=$(VELK_WERROR)) \
              $(if $(VELK_UNITY_BUILD),-DVELK_UNITY_BUILD=$(VELK_UNITY_BUILD))

.PHONY: all deps test-deps configure build install test check thread-safety sanitize tsan demo bench clean

all: build

deps:
	@scripts/install-deps.sh --check || scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh --check --test || scripts/install-deps.sh --test

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) --target velk -j $(JOBS)

# A build folder without build.ninja but with a `velk` (a copied build) is installed as it is.
# When no entry of PATH is the destination (compared after resolving links), one line says so
# and gives the line that puts it there.
install:
	@if [ -f "$(BUILD)/build.ninja" ] || [ ! -x "$(BUILD)/velk" ]; then $(MAKE) --no-print-directory build; fi
	install -d "$(PREFIX)/bin"
	install -m 0755 "$(BUILD)/velk" "$(PREFIX)/bin/velk"
	@dest=$$(cd "$(PREFIX)/bin" && pwd -P) || exit 1; \
	  found=; rest="$$PATH:"; \
	  while [ -n "$$rest" ]; do \
	    dir=$${rest%%:*}; rest=$${rest#*:}; \
	    [ -n "$$dir" ] && [ "$$(cd "$$dir" 2>/dev/null && pwd -P)" = "$$dest" ] && found=1; \
	  done; \
	  if [ -z "$$found" ]; then \
	    shown=$$dest; \
	    [ -n "$$HOME" ] && [ "$$(cd "$$HOME/.local/bin" 2>/dev/null && pwd -P)" = "$$dest" ] && \
	      shown='$$HOME/.local/bin'; \
	    printf '%s is not on your PATH; add this line to your shell start-up file: export PATH="%s:$$PATH"\n' \
	      "$$dest" "$$shown"; \
	  fi

test: configure test-deps
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

check:
	scripts/check-layers.sh
	scripts/check-env-access.sh

# Configures $(BUILD) first when it has no compile_commands.json.
thread-safety: | deps
	@scripts/install-deps.sh --check --thread-safety || scripts/install-deps.sh --thread-safety
	JOBS=$(JOBS) scripts/check-thread-safety.sh $(BUILD)

# Leaks and undefined behaviour fail the run; the slow end-to-end tests are left out, and so is
# the help sweep, which starts the instrumented executable a few thousand times and checks only
# the help text it prints (`make test` runs it).
sanitize: | deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DVELK_SANITIZE=ON -DVELK_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD) --target unit_tests -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  GTEST_FILTER=-HelpTree.EveryCommandPathAnswersEveryHelpWordWithoutSideEffects \
	  ctest --output-on-failure -L unit -j $(JOBS) --timeout 600

# Every data race is reported in the test's output and fails the test program (exit status 66).
tsan: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVELK_TSAN=ON -DVELK_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) --target velk $(tsan_tests:%=velk_%_test) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="second_deadlock_stack=1" \
	  ctest --output-on-failure -L unit -R '^velk_($(subst $(eval) ,|,$(strip $(tsan_tests))))_test_' \
	  -j $(JOBS) --timeout 1800

demo: build
	scripts/demo.sh $(BUILD)/velk

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/velk_bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
