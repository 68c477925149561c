# Thin wrapper over CMake.
#   make test            build everything and run every test
#   make run             start touchdesk on the simulated board
#   make cross           build for the board (armhf) in $(CROSS_BUILD)
#   make cross-test      run every test there, the binaries under qemu-arm
#   make dist-armhf      the board's programs, game and pictures as $(DIST)
#   WERROR=1 SANITIZE=1  warnings as errors / address+undefined sanitizers
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= 0
SANITIZE ?= 0
CMAKE_FLAGS ?=

CONFIG = -DBOARD_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) -DBOARD_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) $(CMAKE_FLAGS)

CROSS_BUILD ?= build/armhf
DIST ?= build/touchdesk-armhf.tar.gz
.PHONY: all build test configure clean cross cross-configure cross-test dist-armhf

all: build

configure:
	cmake -S . -B $(BUILD) $(CONFIG)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)

# The toolchain file only counts when the folder is first configured.
cross-configure:
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake $(CONFIG)

cross: cross-configure
	cmake --build $(CROSS_BUILD) -j$(JOBS)

cross-test: cross
	ctest --test-dir $(CROSS_BUILD) --output-on-failure -j$(JOBS)

# Staged under a fixed prefix so the archive holds one folder, touchdesk/.
dist-armhf: cross
	rm -rf $(CROSS_BUILD)/dist
	DESTDIR=$(CURDIR)/$(CROSS_BUILD)/dist cmake --install $(CROSS_BUILD) --prefix /opt
	tar -czf $(DIST) --owner=0 --group=0 -C $(CROSS_BUILD)/dist/opt touchdesk
	@echo "$(DIST)"
