#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD and runs each for SECONDS,
# seeded from the test fixtures and fuzz/seeds. Corpora grow in BUILD/corpus;
# a finding stops with the input saved in BUILD/findings (copy it into
# tests/robustness/regressions/<target>/ to keep it as a test).
#   fuzz/run.sh [SECONDS] [BUILD] [TARGETS...]     JOBS=n runs n workers each
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
seconds="${1:-60}"
build="$(realpath -m "${2:-$top/build/fuzz}")"
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bmp code_file touch ir)
jobs="${JOBS:-1}"

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  case "$t" in
    bmp) cp -n "$top"/tests/fixtures/bmp/*.bmp "$corpus"/ ;;
    *) cp -n "$here/seeds/$t"/* "$corpus"/ ;;
  esac
  # Everything that ever failed starts the run too.
  if [ -d "$top/tests/robustness/regressions/$t" ]; then
    cp -n "$top/tests/robustness/regressions/$t"/* "$corpus"/ 2>/dev/null || true
  fi
  log="$build/$t.log"
  echo "== fuzz_$t for ${seconds}s ($jobs worker(s))"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
        -artifact_prefix="$build/findings/$t-" -print_final_stats=1)
  if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  status=0
  (cd "$build" && "$build/fuzz_$t" "${args[@]}" "$corpus") >"$log" 2>&1 || status=$?
  # With workers, each job's statistics are in its own log.
  logs=("$log")
  if [ "$jobs" -gt 1 ]; then logs=("$build"/fuzz-*.log); fi
  runs=$(cat "${logs[@]}" | grep -ao 'stat::number_of_executed_units: *[0-9]*' | awk '{s+=$2} END {print s+0}')
  if [ "$jobs" -gt 1 ]; then cat "$build"/fuzz-*.log >>"$log"; rm -f "$build"/fuzz-*.log; fi
  echo "   inputs run: $runs"
  if [ "$status" -ne 0 ] || [ "$runs" -eq 0 ]; then
    grep -E 'ERROR|SUMMARY|^[a-z].*\(' "$log" | head -20 || true
    echo "fuzz_$t found a failure; see $log and $build/findings" >&2
    exit 1
  fi
done
