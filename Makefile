# Thin wrapper over CMake.
#   make test            build everything and run every test
#   make run             start touchdesk on the simulated board
#   WERROR=1 SANITIZE=1  warnings as errors / address+undefined sanitizers
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= 0
SANITIZE ?= 0
CMAKE_FLAGS ?=

CONFIG = -DBOARD_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) -DBOARD_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) $(CMAKE_FLAGS)

.PHONY: all build test configure clean

all: build

configure:
	cmake -S . -B $(BUILD) $(CONFIG)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)
