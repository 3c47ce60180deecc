#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then builds the libFuzzer targets with clang and runs each for a bounded time.
# Any test failure, sanitizer report or fuzzer crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
  # The unprivileged system user the user-switch tests drop to.
  id orn-test-user >/dev/null 2>&1 || useradd --system --no-create-home orn-test-user
fi

jobs=$(nproc)
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== build (ASan+UBSan)"
# -O0 with line tables: the coroutine-heavy sources cost a third less to compile than at -O1,
# which keeps the whole run within its budget on a two-core machine; reports keep file:line.
# The benchmarks are not compiled here: they would add about 4 minutes on two cores, which the
# budget no longer has; scripts/bench.sh builds them (ORN_BENCH=ON in any build does too).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DORN_SANITIZE=ON -DORN_WERROR=ON -DORN_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests"
# Each test program's time limit is set where it is declared (orn_test in cmake/orn.cmake).
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== common tests, optimised build"
# Without sanitizers: the value storage keeps freed blocks per thread only there (the sanitizers
# need every block to go back to the allocator), so that path is tested in a build of its own.
cmake -S . -B build-check -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-check -j "$jobs" --target orn-common-tests
ctest --test-dir build-check -R '^orn-common-tests$' --output-on-failure

echo "== fuzz targets"
# Line tables only: a fuzzer's report still names file and line, and the build takes a sixth less.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
fuzz_seconds=${ORN_FUZZ_SECONDS:-20}
export fuzz_seconds root
# One fuzz target per core at a time; each prints its own summary or its failure.
run_fuzz() {
  t=$1
  name=$(basename "$t")
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  if ! "$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -print_final_stats=0 -artifact_prefix="$work/" "$work" >"$work/log" 2>&1; then
    echo "FUZZ FAILURE in $name:"; tail -60 "$work/log"; rm -rf "$work"; return 1
  fi
  echo "-- $name: $(grep -E '^Done' "$work/log" | tail -1)"
  rm -rf "$work"
}
export -f run_fuzz
status=0
find build-fuzz/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort |
  xargs -r -P "$jobs" -I{} bash -c 'run_fuzz "$@"' _ {} || status=1
[ "$status" = 0 ] || exit 1
echo "== all tests passed"
