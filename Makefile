# Thin wrapper over CMake.
#   make test            build everything and run every test (but the virtual board's)
#   make run             start touchdesk on the simulated board (PROGRAM=slidetrial or
#                        gesturetrial for the others): in a window when there is a display,
#                        else driven from the terminal (WINDOW=0 or 1 to choose; SCALE=N
#                        enlarges the window); VM=1 runs
#                        the armhf build on the virtual board (a real kernel under QEMU),
#                        ARCH=armhf the board's build from $(CROSS_BUILD) under qemu-arm
#   make test-vm         the scenarios on the virtual board (ctest -L vm), installing QEMU
#                        and the rest when missing (see docs/vm.md)
#   make cross           build for the board (armhf; ARCH=armel for ARMv5TE soft-float
#                        boards) in $(CROSS_BUILD), installing the cross compiler and
#                        qemu-user when missing (see .ci/deps)
#   make cross-test      run every test there, the binaries under qemu-arm (armel: on
#                        an ARM926)
#   make dist-armhf      the board's programs (static, stripped), game and pictures as
#                        build/touchdesk-armhf.tar.gz ($(DIST)), built in build/dist-armhf
#   make dist-armel      the same for armel
#   make deb-armhf       the same as a Debian package in $(CROSS_BUILD)/package
#   make test-deb-system that package on a Debian 12 armhf system with systemd in the
#                        virtual board's machine (the system built once into $(VM_CACHE);
#                        see docs/deploy.md)
#   make bench           build the benchmarks optimised in $(BENCH_BUILD) and print their table
#   make bench-board     instruction counts of the same paths on the virtual board (armhf)
#   make fuzz            libFuzzer targets built with clang, each run FUZZ_SECONDS
#   make goldens         rewrite the golden screen pictures and docs/screens.md
#   WERROR=1 SANITIZE=1  warnings as errors / address+undefined sanitizers
BUILD ?= build
# cmake --build's own make would otherwise report every folder it enters.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
WERROR ?= 0
SANITIZE ?= 0
CMAKE_FLAGS ?=

CONFIG = -DBOARD_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) -DBOARD_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) $(CMAKE_FLAGS)

# The cross build's architecture: ARCH=armel, or armhf (also when ARCH is
# make run's host).
CROSS_ARCH = $(if $(filter host,$(ARCH)),armhf,$(ARCH))
CROSS_BUILD ?= build/$(CROSS_ARCH)
# The archives' static builds are $(DIST_BUILD)-ARCH; $* is the architecture.
DIST_BUILD ?= build/dist
# The virtual board's download cache and the Debian system's image.
VM_CACHE ?= build/vm
DIST ?= build/touchdesk-$*.tar.gz
.PHONY: all build test test-vm vm-deps configure clean run-arch run-deps run-build cross-run-build run cross-deps cross cross-configure cross-test dist-armhf dist-armel deb-deps deb-armhf bench bench-board bench-idle

all: build

# A fresh machine lacks some of the build's Debian packages (the DRM UAPI
# headers, libpng): installed when missing and possible (.ci/deps build).
configure:
	@.ci/deps build || echo "build: going on without them"
	cmake -S . -B $(BUILD) $(CONFIG)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The virtual board's scenarios boot QEMU: they run in test-vm, not here.
# A skipped test's reason is printed after ctest's summary, which names it only.
test: build
	@rc=0; ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE vm || rc=$$?; tests/skip-reasons $(BUILD); exit $$rc

vm-deps:
	@.ci/deps build cross vm

# Every test of the virtual board; VM_EXCLUDE=LABEL leaves out those with
# that label (CI: vm_whole, the rest of the other guests' and panels' matrix).
VM_EXCLUDE ?=
test-vm: vm-deps build
	@rc=0; ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L vm $(if $(VM_EXCLUDE),-LE $(VM_EXCLUDE)) || rc=$$?; tests/skip-reasons $(BUILD); exit $$rc

# The screen pictures of tests/golden and their gallery, written from the
# scenarios on purpose (make test only compares); review them with git diff.
.PHONY: goldens
goldens: build
	GOLDEN_UPDATE=1 $(BUILD)/tests/golden/golden_tests

clean:
	rm -rf $(BUILD)

# The program starts in the build's run directory (pictures, game, code files);
# the paths are absolute because boardsim starts it from there.
PROGRAM ?= touchdesk
# The window needs a display and a boardsim built with SDL2.
WINDOW ?= $(if $(DISPLAY)$(WAYLAND_DISPLAY),1,0)
# SCALE=N: the window's pixels per screen pixel (1 to 8), lowered to what fits the display.
SCALE ?=
# What running needs, installed when missing and possible (see .ci/deps).
run-deps:
	@.ci/deps build $(if $(filter 1,$(WINDOW)),window) || echo "run: going on without them"

# VM=1: the programs as they ship (a cross build staged like the deploy
# archive) in the virtual board; the working directory, $(BUILD)/vm/run, starts
# as a copy of the staged folder with the run directory's five remote codes
# (where missing) and keeps the code files learned there.
VM ?= 0
# ARCH=armhf runs the board's own build from $(CROSS_BUILD) instead, under
# qemu-arm (the cross build first, so this build finds the ARM compiler for
# its ARM interposer).
ARCH ?= host
RUN_BUILD = $(if $(filter armhf,$(ARCH)),$(CROSS_BUILD),$(BUILD))
# Only what the run needs is built (make test builds the rest).
run-build: configure
	cmake --build $(BUILD) -j$(JOBS) --target board_run

cross-run-build: cross-configure
	cmake --build $(CROSS_BUILD) -j$(JOBS) --target board_run

# Said before anything is built.
run-arch:
	@case "$(ARCH)" in host|armhf) ;; *) echo "run: ARCH is host or armhf, not $(ARCH)"; exit 2;; esac

run: run-arch $(if $(filter 1,$(VM)),vm-deps,run-deps) $(if $(filter armhf,$(ARCH)),cross-run-build) run-build
	@b=$(abspath $(BUILD)); p=$(abspath $(RUN_BUILD)); \
	if [ "$(VM)" = 1 ]; then \
	  staged=$$(sim/vm/stage-programs . "$$b/vm/armhf" "$$b/vm/programs" $(JOBS)) || exit 1; \
	  [ -d "$$b/vm/run" ] || cp -r "$$staged" "$$b/vm/run"; \
	  for f in "$$b"/remote-codes/ir_recv_*.txt; do [ -e "$$b/vm/run/$${f##*/}" ] || cp "$$f" "$$b/vm/run/"; done; \
	  echo "run: $(PROGRAM) on the virtual board in $$b/vm/run (the first start boots it: some seconds)"; \
	  echo "run: type tap X Y, swipe X1 Y1 X2 Y2, ir B0 B1 B2, shot FILE.png, ...; quit ends"; \
	  exec "$$b/sim/boardsim" run --vm --workdir "$$b/vm/run" -- "$$staged/$(PROGRAM)"; \
	fi; \
	run_dir=$$(sed -n 's/^BOARD_RUN_DIR:PATH=//p' "$$p/CMakeCache.txt"); \
	test -x "$$p/$(PROGRAM)/$(PROGRAM)" || { echo "run: $(PROGRAM) has not been built in $$p"; exit 1; }; \
	if [ "$(WINDOW)" = 1 ] && ! grep -q '^SDL2_DIR:PATH=/' "$$b/CMakeCache.txt"; then \
	  echo "run: boardsim has no window (SDL2 missing): the terminal instead"; \
	elif [ "$(WINDOW)" = 1 ]; then \
	  echo "run: $(PROGRAM) in a window on the simulated board in $$run_dir"; \
	  exec "$$b/sim/boardsim" run --window $(if $(SCALE),--scale $(SCALE)) --workdir "$$run_dir" -- "$$p/$(PROGRAM)/$(PROGRAM)"; \
	fi; \
	echo "run: $(PROGRAM) on the simulated board in $$run_dir"; \
	echo "run: type tap X Y, swipe X1 Y1 X2 Y2, ir B0 B1 B2, shot FILE.png, ...; quit ends"; \
	exec "$$b/sim/boardsim" run --workdir "$$run_dir" -- "$$p/$(PROGRAM)/$(PROGRAM)"

# What the cross build needs, installed when missing and possible (see
# .ci/deps); what is still missing then stops the configure with its name.
cross-deps:
	@case "$(CROSS_ARCH)" in armhf|armel) ;; *) echo "cross: ARCH is armhf or armel, not $(CROSS_ARCH)"; exit 2;; esac
	@.ci/deps build $(if $(filter armel,$(CROSS_ARCH)),armel,cross) || echo "cross: going on without them"

# The toolchain file only counts when the folder is first configured.
cross-configure: cross-deps
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(CROSS_ARCH)-toolchain.cmake $(CONFIG)

cross: cross-configure
	cmake --build $(CROSS_BUILD) -j$(JOBS)

cross-test: cross
	@rc=0; ctest --test-dir $(CROSS_BUILD) --output-on-failure -j$(JOBS) || rc=$$?; tests/skip-reasons $(CROSS_BUILD); exit $$rc

# The archive holds one folder, touchdesk/, its programs static and stripped
# (deploy/check-archive.sh says so) from a build of their own without tests.
dist-armhf dist-armel: dist-%:
	@.ci/deps build $(if $(filter armel,$*),armel,cross) || echo "dist-$*: going on without them"
	deploy/build-archive.sh $* $(DIST_BUILD)-$* $(DIST) $(JOBS) $(CONFIG)
	@echo "$(DIST)"

# The Debian package from the same install rules; lintian, dpkg-shlibdeps and
# apt's armhf lists come through .ci/deps deb.
deb-deps:
	@.ci/deps deb || echo "deb-armhf: going on without them"

deb-armhf: CONFIG += -DBOARD_DEB=ON
deb-armhf: ARCH = armhf
deb-armhf: deb-deps cross
	cpack --config $(CROSS_BUILD)/CPackConfig.cmake

# The package on a real Debian system: the image from Debian's packages (once,
# cached in $(VM_CACHE)/debian12), then install, reboot, screen, touch, journal,
# boardcheck, remove and purge (tests/deb_system).
.PHONY: test-deb-system
test-deb-system:
	@.ci/deps build cross vm deb debsystem
	$(MAKE) deb-armhf
	$(MAKE) build
	@system=$$(tests/deb_system/build-system --cache $(VM_CACHE)) || exit 1; \
	set -- $(CROSS_BUILD)/package/touchdesk_*_armhf.deb; \
	DEB_SYSTEM_DIR="$$system" DEB_SYSTEM_PACKAGE="$$(readlink -f "$$1")" $(BUILD)/tests/deb_system/deb_system_test

# Optimised like the board's build, without sanitizers or tests.
BENCH_BUILD ?= build/bench
bench:
	.ci/deps build bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DBOARD_BENCH=ON -DBOARD_TESTS=OFF -DBOARD_SANITIZE=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target board_bench
	$(BENCH_BUILD)/bench/board_bench $(BENCH_ARGS)

# The programs idle on each screen of the simulated board, the idle wait off
# and on: CPU and wakeups a second (IDLE_SECONDS a screen, 10 by default).
IDLE_SECONDS ?= 10
bench-idle:
	.ci/deps build bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DBOARD_BENCH=ON -DBOARD_TESTS=OFF -DBOARD_SANITIZE=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target idle_bench
	$(BENCH_BUILD)/bench/idle_bench $(IDLE_SECONDS)

# The board's build of the count program, run on the virtual board (docs/vm.md),
# with SDL2 and stb_image as peers (bench/fetch-board-peers).
BENCH_BOARD_BUILD ?= build/bench-armhf
bench-board: vm-deps
	@.ci/deps bench
	bench/fetch-board-peers $(BENCH_BOARD_BUILD)/peers
	cmake -S . -B $(BENCH_BOARD_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DBOARD_BENCH=ON -DBOARD_TESTS=OFF -DBOARD_SANITIZE=OFF -DBENCH_PEERS_ROOT=$(abspath $(BENCH_BOARD_BUILD))/peers/root $(CMAKE_FLAGS)
	cmake --build $(BENCH_BOARD_BUILD) -j$(JOBS) --target board_count
	bench/board-counts --cache $(VM_CACHE) $(BENCH_BOARD_BUILD)/bench/board_count

# Its own clang build folder; FUZZ_JOBS workers per target.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build/fuzz
FUZZ_JOBS ?= 1
.PHONY: fuzz
fuzz:
	JOBS=$(FUZZ_JOBS) fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_BUILD)

# The house style of the C and C++ sources (.clang-format): format rewrites
# them, format-check fails on any file it would change (CI runs it).
FORMAT_SOURCES = $(shell git ls-files '*.c' '*.cpp' '*.h')
.PHONY: format format-check
format:
	@.ci/deps format
	clang-format -i $(FORMAT_SOURCES)
format-check:
	@.ci/deps format
	@clang-format --dry-run --Werror $(FORMAT_SOURCES) && echo "format-check: every source is formatted"
