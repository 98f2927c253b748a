#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the tests.
#   QZV_BUILD_DIR   build folder (default: build)
#   QZV_CMAKE_ARGS  extra CMake arguments (for example -DQZV_SANITIZE=ON)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD_DIR=${QZV_BUILD_DIR:-build}
JOBS=$(nproc)

# Set before the build too: test discovery runs the test programs. A test
# of a sanitizer build run by hand wants the same options.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1:second_deadlock_stack=1:suppressions='$PWD/scripts/tsan-suppressions.txt'"}

# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja ${QZV_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS"

ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 300
