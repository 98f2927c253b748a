#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer (clang 14 and its run-time,
# Debian's clang-14 and libclang-rt-14-dev), under the address and
# undefined-behaviour sanitizers, into build-fuzz/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target (default: all) runs SECONDS (default 60) from a copy of its
# seed corpus; new inputs land in build-fuzz/corpus/<target>/, findings in
# build-fuzz/findings/. CTest's bounded runs need none of this.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(hpack_decode frame_data frame_headers frame_priority frame_rst_stream frame_push_promise
           frame_ping frame_goaway frame_window_update frame_continuation)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQZV_FUZZ=ON -DQZV_SANITIZE=ON -DQZV_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

mkdir -p build-fuzz/findings
for T in "${TARGETS[@]}"; do
  mkdir -p "build-fuzz/corpus/$T"
  build-fuzz/fuzz/"fuzz_$T" -max_total_time="$SECONDS_PER_TARGET" -artifact_prefix="build-fuzz/findings/$T-" \
    "build-fuzz/corpus/$T" "fuzz/corpus/$T"
done
