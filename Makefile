# Front doors: `make` builds build/velk, `make install` puts it in $(PREFIX)/bin,
# `make test` builds and runs every test, `make check` checks that every package includes only
# packages below it that it declares, `make demo` walks the main road in a throwaway home.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build install test check demo bench clean

all: build

deps:
	@scripts/install-deps.sh --check || scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) --target velk -j $(JOBS)

install: build
	install -d "$(PREFIX)/bin"
	install -m 0755 "$(BUILD)/velk" "$(PREFIX)/bin/velk"

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

check:
	scripts/check-layers.sh

demo: build
	scripts/demo.sh $(BUILD)/velk

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/velk_bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
