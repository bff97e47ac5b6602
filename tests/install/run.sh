#!/usr/bin/env bash
# The SDK as a firmware project consumes it: configure with tests and samples
# off (nothing may look for GoogleTest, Node or mosquitto), install into a
# temporary prefix, check the installed headers and the exported symbols, and
# build and run a plain C consumer with find_package and with pkg-config,
# statically linked. Then the same as a shared library, and cross-built for
# armhf without qemu-arm on the path (the consumer runs under qemu-arm when
# it is installed).
# Also the source tree consumed with add_subdirectory.
#   tests/install/run.sh [native] [subdir] [shared] [armhf]    (default: all four)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=${JOBS:-4}
WORK=$ROOT/build/install-test
CONSUMER=$ROOT/tests/install/consumer
MODES=("$@")
[ ${#MODES[@]} -gt 0 ] || MODES=(native subdir shared armhf)
ARMHF=arm-linux-gnueabihf

fail() { echo "install test: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Expected public headers: the SDK's entry, log and version headers and every layer header.
expected_headers() {
  { echo tarsio_sdk.h; echo tarsio_log.h; echo tarsio_version.h
    for h in "$ROOT"/src/pelora/*/vuro_*.h; do basename "$h"; done; } | sort
}

configure_install() { # build dir, prefix, cmake args...
  local dir=$1 prefix=$2; shift 2
  rm -rf "$dir" "$prefix"
  cmake -S "$ROOT" -B "$dir" -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF -DTARSIO_BUILD_SAMPLES=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; fail "configure of $dir failed"; }
  local looked
  looked=$(grep -Ei 'gtest|gmock|mosquitto|node(js)?_|npm' "$dir/CMakeCache.txt" | grep -v '^CMAKE_DISABLE_FIND_PACKAGE_' || true)
  [ -z "$looked" ] || fail "a build with tests off looked for test-only tools: $looked"
  cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; fail "build of $dir failed"; }
  cmake --install "$dir" >/dev/null
}

check_headers() { # prefix
  local got
  got=$(cd "$1/include" && find . -type f | sed 's|^\./||' | sort)
  [ "$got" = "$(expected_headers | sed 's|^|tarsio/|')" ] ||
    fail "installed headers differ from the public set:$(diff <(echo "$got") <(expected_headers | sed 's|^|tarsio/|') || true)"
}

# Names the installed headers declare: functions from the compiler's own list
# of prototypes (-aux-info), variables from their extern declarations.
declared_names() { # prefix, C compiler
  local prefix=$1 cc=$2 tu=$WORK/all_headers.c aux=$WORK/all_headers.aux
  : >"$tu"
  for h in "$prefix"/include/tarsio/*.h; do echo "#include <tarsio/$(basename "$h")>" >>"$tu"; done
  "$cc" -std=c99 -fsyntax-only -I"$prefix/include" -aux-info "$aux" "$tu"
  # aux-info lines: /* file:line:NC */ extern int32_t vuro_mqtt_init (void);
  { grep -F "$prefix/include/tarsio/" "$aux" | sed -E 's|^/\*[^*]*\*/ *||' |
      sed -E 's/^[^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *\(.*/\1/'
    cat "$prefix"/include/tarsio/*.h | grep -E '^extern [^(]*;' |
      sed -E 's/^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *(\[[^]]*\])? *;.*/\1/'
  } | sort -u
}

check_symbols() { # prefix, library file, nm, C compiler, nm args...
  local prefix=$1 lib=$2 nm=$3 cc=$4; shift 4
  local declared exported extra weak missing
  declared=$(declared_names "$prefix" "$cc")
  exported=$("$nm" "$@" --defined-only --format=posix "$lib" | awk 'NF>=2 && $2 ~ /^[TDBRGS]$/ {print $1}' | sort -u)
  weak=$("$nm" "$@" --defined-only --format=posix "$lib" | awk 'NF>=2 && $2 ~ /^[WVu]$/ {print $1}' | grep -v '^_Z' | sort -u || true)
  extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
  [ -z "$extra" ] || fail "$lib exports names no public header declares: $(echo $extra)"
  [ -z "$weak" ] || fail "$lib exports weak C names: $(echo $weak)"
  missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
  [ -z "$missing" ] || fail "public headers declare names $lib does not define: $(echo $missing)"
  for n in log_init http_get copy_file; do
    ! grep -qx "$n" <<<"$exported" || fail "$lib exports the internal $n"
  done
  echo "$(wc -l <<<"$exported") global names, all declared by the public headers"
}

run_consumer() { # program, runner...
  local prog=$1; shift
  local dir; dir=$(mktemp -d "$WORK/run.XXXXXX")
  mkdir -p "$dir/data" "$dir/logs"
  : >"$dir/data/x_note"
  echo "repaired from its copy" >"$dir/data/x_note.bak"
  "$@" "$prog" "$dir/data" "$dir/logs" >"$dir/out.log" 2>&1 || { cat "$dir/out.log"; fail "$prog failed"; }
  grep -q "consumer ok" "$dir/out.log" || { cat "$dir/out.log"; fail "$prog did not finish"; }
  rm -rf "$dir"
}

consumer_cmake() { # prefix, build dir, cmake args...
  local prefix=$1 dir=$2; shift 2
  rm -rf "$dir"
  cmake -S "$CONSUMER" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "find_package consumer in $dir failed"; }
}

consumer_pkgconfig() { # prefix, output, C compiler, pkg-config
  local prefix=$1 out=$2 cc=$3 pc=$4 pcdir
  pcdir=$(dirname "$(find "$prefix" -name tarsio-sdk.pc)")
  # The C compiler driver links: the C++ runtime must come from Libs.private.
  # shellcheck disable=SC2046
  PKG_CONFIG_PATH=$pcdir "$cc" -std=c99 -Wall -Wextra -Werror -o "$out" "$CONSUMER/consumer.c" \
    $(PKG_CONFIG_PATH=$pcdir "$pc" --cflags tarsio-sdk) $(PKG_CONFIG_PATH=$pcdir "$pc" --static --libs tarsio-sdk) ||
    fail "pkg-config consumer $out failed to build"
}

mkdir -p "$WORK"
for mode in "${MODES[@]}"; do
  case $mode in
    native)
      step "native static: install, headers, symbols"
      configure_install "$WORK/native" "$WORK/native-prefix"
      check_headers "$WORK/native-prefix"
      lib=$(find "$WORK/native-prefix" -name libtarsio-sdk.a)
      check_symbols "$WORK/native-prefix" "$lib" nm cc -g
      step "native static: C consumer with find_package"
      consumer_cmake "$WORK/native-prefix" "$WORK/consumer-cmake"
      run_consumer "$WORK/consumer-cmake/consumer"
      step "native static: C consumer with pkg-config --static"
      consumer_pkgconfig "$WORK/native-prefix" "$WORK/consumer-pc" cc pkg-config
      run_consumer "$WORK/consumer-pc" ;;
    subdir)
      step "source tree with add_subdirectory: defaults, include path, consumer"
      dir=$WORK/consumer-subdir
      rm -rf "$dir"
      cmake -S "$CONSUMER" -B "$dir" -DTARSIO_SDK_SOURCE_DIR="$ROOT" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j "$JOBS" >>"$dir.log" 2>&1 || { tail -40 "$dir.log"; fail "add_subdirectory consumer failed"; }
      grep -Eq '^CMAKE_BUILD_TYPE:[A-Z]+=$' "$dir/CMakeCache.txt" || fail "the SDK set the parent's build type"
      grep -q '^TARSIO_WERROR:BOOL=OFF$' "$dir/CMakeCache.txt" || fail "warnings as errors on for a parent project"
      [ ! -e "$dir/tarsio-sdk/tests" ] && [ ! -e "$dir/tarsio-sdk/sample" ] || fail "tests or samples configured for a parent project"
      cmd=$(grep -F '"command"' "$dir/compile_commands.json" | grep -F 'consumer.c')
      ! grep -qF "$ROOT/src" <<<"$cmd" || fail "the consumer sees the SDK's source directories: $cmd"
      grep -qF -- "-I$dir/tarsio-sdk/include" <<<"$cmd" || fail "the consumer does not see the staged public headers: $cmd"
      run_consumer "$dir/consumer" ;;
    shared)
      step "shared library: install, symbols, consumer"
      configure_install "$WORK/shared" "$WORK/shared-prefix" -DBUILD_SHARED_LIBS=ON
      check_headers "$WORK/shared-prefix"
      lib=$(find "$WORK/shared-prefix" -name 'libtarsio-sdk.so.*' -type f | head -n1)
      [ -n "$lib" ] || fail "no shared library installed"
      check_symbols "$WORK/shared-prefix" "$lib" nm cc -D
      consumer_cmake "$WORK/shared-prefix" "$WORK/consumer-shared"
      run_consumer "$WORK/consumer-shared/consumer" ;;
    armhf)
      if ! command -v $ARMHF-gcc >/dev/null || [ ! -e /usr/lib/$ARMHF/libmbedtls.so ]; then
        echo "armhf cross toolchain or armhf libraries missing: armhf install test skipped"; continue
      fi
      step "armhf static: install without qemu-arm, headers, symbols"
      # A program directory without qemu-arm: the cross build must not need it.
      shim=$WORK/shim-bin
      rm -rf "$shim" && mkdir -p "$shim"
      for p in /usr/bin/* /usr/local/bin/*; do
        case $(basename "$p") in qemu-*) ;; *) ln -sf "$p" "$shim/$(basename "$p")" ;; esac
      done
      noqemu=(env "PATH=$shim")
      "${noqemu[@]}" bash -c '! command -v qemu-arm' >/dev/null || fail "shim path still finds qemu-arm"
      PATH=$shim configure_install "$WORK/armhf" "$WORK/armhf-prefix" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" "-DCMAKE_IGNORE_PATH=/usr/bin;/bin;/usr/local/bin"
      check_headers "$WORK/armhf-prefix"
      lib=$(find "$WORK/armhf-prefix" -name libtarsio-sdk.a)
      check_symbols "$WORK/armhf-prefix" "$lib" $ARMHF-nm $ARMHF-gcc -g
      step "armhf static: C consumer with find_package and with pkg-config"
      consumer_cmake "$WORK/armhf-prefix" "$WORK/consumer-armhf-cmake" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake"
      consumer_pkgconfig "$WORK/armhf-prefix" "$WORK/consumer-armhf-pc" $ARMHF-gcc $ARMHF-pkg-config
      file "$WORK/consumer-armhf-pc" | grep -q 'ARM' || fail "consumer-armhf-pc is not an ARM program"
      if command -v qemu-arm >/dev/null; then
        run_consumer "$WORK/consumer-armhf-cmake/consumer" qemu-arm
        run_consumer "$WORK/consumer-armhf-pc" qemu-arm
      else
        echo "qemu-arm not installed: armhf consumers built, not run"
      fi ;;
    *) fail "unknown mode $mode" ;;
  esac
done
echo "install tests passed: ${MODES[*]}"
