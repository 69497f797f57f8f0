#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   BM_SANITIZERS=address,undefined BUILD_DIR=build-asan scripts/test.sh
#   BM_WERROR=ON                 warnings as errors (CI and developers)
#   BM_FUZZERS=ON CC=clang CXX=clang++   also the libFuzzer programs
#   STEPS=build | STEPS=test     only build, or only run the tests of a build
#   TARGETS="a b"                build only these targets (default: all)
#   TESTS=REGEX                  run only the tests whose names match
#   JOBS=N                       parallel build and test jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

STEPS=${STEPS:-all}
JOBS=${JOBS:-$(nproc)}
BUILD_DIR=${BUILD_DIR:-build}

if [[ $STEPS != test ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    scripts/install-deps.sh
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DBM_SANITIZERS="${BM_SANITIZERS:-}" -DBM_BENCHMARKS="${BM_BENCHMARKS:-ON}" -DBM_WERROR="${BM_WERROR:-OFF}" \
    -DBM_FUZZERS="${BM_FUZZERS:-OFF}" >/dev/null
  # shellcheck disable=SC2086 # TARGETS is a list of names
  cmake --build "$BUILD_DIR" -j"$JOBS" ${TARGETS:+--target $TARGETS}
fi
if [[ $STEPS != build ]]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" ${TESTS:+-R "$TESTS"}
fi
