#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite, as CI runs it: installs what is missing, then builds with
# warnings as errors and runs the tests in each configuration.
#   scripts/test.sh                 all stages
#   scripts/test.sh native asan     only the named stages
# Stages: native, asan (AddressSanitizer + UBSan), tsan (threaded tests under
# ThreadSanitizer), soak (the chaos soak: the ASan demo with its outbox on against
# the emulator through fault proxies, TARSIO_SOAK_MINUTES minutes, default 3), armhf
# (unit tests cross-built and run under qemu-arm), fuzz (short libFuzzer runs on the
# committed corpus), install (the SDK built, staged and consumed as firmware builds
# do: the guide's command, static and shared in one prefix, LTO, armhf -Os with the
# MQTT-only/whole-SDK sizes, the Yocto and Buildroot packaging; tests/install/run.sh),
# coverage (line and branch coverage per source directory of a gcc --coverage build;
# a figure, not a gate), thread-safety (the library built with clang -Wthread-safety:
# the lock annotations hold), clang-tidy (the checks of .clang-tidy over the C++
# sources of src/ and sample/, warnings as errors, and C++ headers of the C library in
# C++ files), format (clang-format --dry-run -Werror over the tracked C/C++ sources).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc 2>/dev/null || echo 2)
STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=(native install asan tsan soak armhf fuzz coverage thread-safety clang-tidy format)

./scripts/setup.sh
# The browser tests of the emulator's web console: Debian's chromium, playwright-core.
./tests/browser/setup.sh

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DTARSIO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# From inside the build directory: `ctest --test-dir` needs CMake 3.20, the
# project declares 3.18.
run_ctest() { # dir, ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@")
}

for stage in "${STAGES[@]}"; do
  echo "=== stage: $stage ==="
  case $stage in
    native)
      # With the benchmarks: short runs of them are smoke tests (label bench).
      configure_build build/native -DTARSIO_BUILD_BENCH=ON
      run_ctest build/native ;;
    asan)
      configure_build build/asan -DTARSIO_SANITIZE=asan-ubsan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build/asan ;;
    tsan)
      configure_build build/tsan -DTARSIO_SANITIZE=tsan
      if (cd build/tsan && ctest -N -L threads) | grep -q "Total Tests: [1-9]"; then
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" run_ctest build/tsan -L threads
      else
        echo "no tests labelled threads yet"
      fi ;;
    soak)
      configure_build build/asan -DTARSIO_SANITIZE=asan-ubsan
      # A small quarantine keeps the sanitizer's own memory out of the growth check.
      ASAN_OPTIONS="quarantine_size_mb=16:detect_leaks=1" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        TARSIO_SOAK_MINUTES="${TARSIO_SOAK_MINUTES:-3}" \
        build/asan/tests/e2e/soak_test ;;
    armhf)
      if [ -f cmake/toolchain-armhf.cmake ]; then
        # The toolchain file directly (the armhf preset needs CMake 3.21).
        configure_build build/armhf -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake"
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
    install)
      JOBS=$JOBS ./tests/install/run.sh ;;
    coverage)
      find build/coverage -name '*.gcda' -delete 2>/dev/null || true
      configure_build build/coverage -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage
      run_ctest build/coverage -L 'unit|interop'
      python3 scripts/coverage_report.py build/coverage "$ROOT" ;;
    thread-safety)
      # Compile-only: the annotations of src/pelora/core/core_sync.h checked by clang.
      cmake -S "$ROOT" -B build/thread-safety -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Wthread-safety >/dev/null
      cmake --build build/thread-safety -j "$JOBS" --target tarsio-sdk ;;
    clang-tidy)
      # The compile commands of a clang configuration; nothing is compiled (the C++
      # sources include no generated header but the version header, made at configure time).
      cmake -S "$ROOT" -B build/clang-tidy -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
      mapfile -t TIDY_FILES < <(git ls-files -- 'src/*.cpp' 'sample/*.cpp')
      # run-clang-tidy prints each command line and clang's count of the (suppressed)
      # warnings of system headers: only the findings are shown.
      if ! run-clang-tidy -quiet -j "$JOBS" -p build/clang-tidy "${TIDY_FILES[@]/#/$ROOT/}" \
          >build/clang-tidy/report.txt 2>&1; then
        sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy/report.txt |
          grep -vE '^(\S*clang-tidy\S* |[0-9]+ warnings? generated\.$)' || true
        echo "clang-tidy: findings in the files above (build/clang-tidy/report.txt)"
        exit 1
      fi
      # C++ files include the C library's headers in their C++ form (<cstring>, not
      # <string.h>); headers shared with C code (they test __cplusplus) keep the C form.
      # A grep, since clang-tidy's modernize-deprecated-headers flags those shared headers too.
      mapfile -t CXX_ONLY < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'sample/*.cpp' 'sample/*.h' |
        xargs grep -L __cplusplus)
      if grep -nE '^\s*#\s*include\s*<(assert|ctype|errno|fenv|float|inttypes|limits|locale|math|setjmp|signal|stdarg|stddef|stdint|stdio|stdlib|string|time|uchar|wchar|wctype)\.h>' \
          "${CXX_ONLY[@]}"; then
        echo "clang-tidy: C headers in C++ files above; use <cstring>, <cstdio>, ..."
        exit 1
      fi
      echo "clang-tidy: ${#TIDY_FILES[@]} files checked, no findings" ;;
    format)
      # Every tracked C/C++ source of these directories, checked against .clang-format;
      # `clang-format -i <file>` fixes one.
      mapfile -t FORMAT_FILES < <(git ls-files -- 'src/*.[ch]' 'src/*.cpp' 'tests/*.[ch]' 'tests/*.cpp' \
        'sample/*.[ch]' 'sample/*.cpp' 'bench/*.[ch]' 'bench/*.cpp' 'fuzz/*.[ch]' 'fuzz/*.cpp')
      unformatted=()
      for f in "${FORMAT_FILES[@]}"; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
      done
      echo "clang-format: ${#FORMAT_FILES[@]} files checked, ${#unformatted[@]} differ"
      if [ ${#unformatted[@]} -gt 0 ]; then
        printf '  %s\n' "${unformatted[@]}"
        exit 1
      fi ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${STAGES[*]} ==="
