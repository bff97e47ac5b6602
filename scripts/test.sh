#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, then builds with
# warnings as errors and runs the tests in each configuration.
#   scripts/test.sh                 all stages
#   scripts/test.sh native asan     only the named stages
# Stages: native, asan (AddressSanitizer + UBSan), tsan (threaded tests under
# ThreadSanitizer), armhf (unit tests cross-built and run under qemu-arm), fuzz
# (short libFuzzer runs on the committed corpus), coverage (line and branch
# coverage per source directory of a gcc --coverage build; a figure, not a gate).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc 2>/dev/null || echo 2)
STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=(native asan tsan armhf fuzz coverage)

./scripts/setup.sh
# The browser tests of the emulator's web console: Debian's chromium, playwright-core.
./tests/browser/setup.sh

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DTARSIO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() { # dir, ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

for stage in "${STAGES[@]}"; do
  echo "=== stage: $stage ==="
  case $stage in
    native)
      configure_build build/native
      run_ctest build/native ;;
    asan)
      configure_build build/asan -DTARSIO_SANITIZE=asan-ubsan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build/asan ;;
    tsan)
      configure_build build/tsan -DTARSIO_SANITIZE=tsan
      if ctest --test-dir build/tsan -N -L threads | grep -q "Total Tests: [1-9]"; then
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" run_ctest build/tsan -L threads
      else
        echo "no tests labelled threads yet"
      fi ;;
    armhf)
      if [ -f cmake/toolchain-armhf.cmake ]; then
        configure_build build/armhf --preset armhf
        run_ctest build/armhf -L unit
      else
        echo "armhf toolchain not present yet"
      fi ;;
    fuzz)
      if [ -f fuzz/CMakeLists.txt ]; then
        configure_build build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DTARSIO_BUILD_FUZZ=ON -DTARSIO_BUILD_TESTS=OFF
        ./fuzz/run.sh build/fuzz 10
      else
        echo "no fuzz targets yet"
      fi ;;
    coverage)
      find build/coverage -name '*.gcda' -delete 2>/dev/null || true
      configure_build build/coverage -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage
      run_ctest build/coverage -L 'unit|interop'
      python3 scripts/coverage_report.py build/coverage "$ROOT" ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${STAGES[*]} ==="
