#!/usr/bin/env bash
# Builds and runs every test: first a check that the sources follow .clang-format, then the GUI-free tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short run of each fuzz harness, then the full build (unit,
# integration and end-to-end tests).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The project's own code builds without a warning in every configuration.
werror=-DKESH_WARNINGS_AS_ERRORS=ON

scripts/check-format.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-sanitize -G Ninja -DKESH_SANITIZE=ON -DKESH_GUI=OFF -DCMAKE_BUILD_TYPE=Debug $werror >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 300
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# A short run of every libFuzzer harness, each from an empty corpus in a temporary folder, so
# runs neither depend on nor leave anything behind; a crash or a hang fails the script, and the
# input that caused it stays in build-fuzz/artifacts.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DKESH_FUZZ=ON -DKESH_GUI=OFF $werror >/dev/null
cmake --build build-fuzz -j "$jobs"
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
mkdir -p build-fuzz/artifacts
for harness in build-fuzz/*_fuzzer; do
  name=$(basename "$harness")
  mkdir -p "$fuzz_work/$name"
  if ! "$harness" -max_total_time=20 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "$fuzz_work/$name" >"$fuzz_work/$name.log" 2>&1; then
    tail -n 60 "$fuzz_work/$name.log"
    echo "fuzzing $name failed"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_work/$name.log")
  echo "fuzzing $name: $runs runs in 20 s, no failure"
done

cmake -S . -B build -G Ninja $werror >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
