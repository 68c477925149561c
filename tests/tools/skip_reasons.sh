#!/usr/bin/env bash
# tests/skip-reasons on a ctest log where one GoogleTest case ran under three
# ctest names and skipped each time: one line a ctest name, with its own name.
set -euo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/Testing/Temporary"
for name in scenario_desktop vm.scenario_desktop nolibc.armhf.scenario_desktop; do
  cat <<LOG
1/3 Testing: $name
1/3 Test: $name
Output:
----------------------------------------------------------
[ RUN      ] Scenarios.Run
tests/vm/scenario_run.cpp:40: Skipped
no guest image
[  SKIPPED ] Scenarios.Run (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Scenarios.Run
<end of output>
LOG
done > "$dir/Testing/Temporary/LastTest.log"
want='skipped: scenario_desktop: no guest image
skipped: vm.scenario_desktop: no guest image
skipped: nolibc.armhf.scenario_desktop: no guest image'
got=$("$script" "$dir")
[ "$got" = "$want" ] || { printf 'expected:\n%s\ngot:\n%s\n' "$want" "$got"; exit 1; }
