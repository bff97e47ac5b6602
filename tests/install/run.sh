#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The SDK as firmware builds consume it, each mode in temporary directories
# under build/install-test:
#   native    the guide's install command (prefix /usr, BUILD_TESTING=OFF, DESTDIR
#             staging): multiarch library directory, headers, exported names,
#             licence; C consumers with find_package and pkg-config, also after
#             `cmake --install --prefix` elsewhere (the .pc file relocates)
#   subdir    the source tree with add_subdirectory
#   shared    a shared and a static build installed into one prefix: version
#             node, a consumer of the shared one without pkg-config needing only
#             the SDK, one of the static one, and an application's own log_print
#             not reaching inside the library
#   lto       built with distribution-wide LTO flags: the symbol filter holds and
#             an LTO consumer defining log_init links
#   armhf     cross-built -Os without qemu-arm on the path; consumers (run under
#             qemu-arm when installed); the sizes of an MQTT-only and a
#             whole-SDK program with --gc-sections (fails when the MQTT-only one
#             is not much smaller)
#   yocto     packaging/yocto's recipe: its flags and the cmake class's, a
#             toolchain file without emulator, Ninja, DESTDIR staging
#   buildroot packaging/buildroot's package: its flags and cmake-package's
#             (shared), a toolchain file without emulator, DESTDIR staging
# Nothing may look for GoogleTest, Node or mosquitto.
#   tests/install/run.sh [mode...]    (default: all)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=${JOBS:-4}
WORK=$ROOT/build/install-test
CONSUMER=$ROOT/tests/install/consumer
SIZE_SRC=$ROOT/tests/install/size
MODES=("$@")
[ ${#MODES[@]} -gt 0 ] || MODES=(native subdir shared lto armhf yocto buildroot)
ARMHF=arm-linux-gnueabihf
VERSION=$(sed -nE 's/^project\(tarsio_sdk VERSION ([0-9.]+) .*/\1/p' "$ROOT/CMakeLists.txt")

fail() { echo "install test: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Expected public headers: the SDK's entry, log and version headers and every layer header.
expected_headers() {
  { echo tarsio_sdk.h; echo tarsio_log.h; echo tarsio_version.h
    for h in "$ROOT"/src/pelora/*/vuro_*.h; do basename "$h"; done; } | sort
}

# Configures and builds the SDK alone; the arguments are exactly the caller's
# (a packager's flags, not ours). Fails when the configure looked for a tool
# that only the tests need.
configure_build() { # build dir, cmake args...
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S "$ROOT" -B "$dir" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; fail "configure of $dir failed"; }
  local looked
  looked=$(grep -Ei 'gtest|gmock|mosquitto|node(js)?_|npm' "$dir/CMakeCache.txt" | grep -v '^CMAKE_DISABLE_FIND_PACKAGE_' || true)
  [ -z "$looked" ] || fail "a build with tests off looked for test-only tools: $looked"
  grep -q '^TARSIO_BUILD_TESTS:BOOL=OFF$' "$dir/CMakeCache.txt" || fail "$dir: tests not off by default"
  cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; fail "build of $dir failed"; }
  [ -z "$(find "$dir" -name '*_test' -type f)" ] || fail "$dir built test programs"
}

# Our own library-only build: tests and samples off, warnings as errors.
configure_install() { # build dir, prefix, cmake args...
  local dir=$1 prefix=$2; shift 2
  case $prefix in "$WORK"/*) ;; *) fail "install prefix $prefix outside $WORK" ;; esac
  rm -rf "$prefix"
  configure_build "$dir" -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF -DTARSIO_BUILD_SAMPLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --install "$dir" >/dev/null
}

check_headers() { # include dir
  local got
  got=$(cd "$1" && find . -type f | sed 's|^\./||' | sort)
  [ "$got" = "$(expected_headers | sed 's|^|tarsio/|')" ] ||
    fail "installed headers differ from the public set:$(diff <(echo "$got") <(expected_headers | sed 's|^|tarsio/|') || true)"
}

check_licence() { # data root dir (<prefix>/share)
  cmp -s "$1/doc/tarsio-sdk/LICENSE" "$ROOT/LICENSE" || fail "licence not installed as $1/doc/tarsio-sdk/LICENSE"
}

# Names the installed headers declare: functions from the compiler's own list
# of prototypes (-aux-info), variables from their extern declarations.
declared_names() { # include dir, C compiler
  local inc=$1 cc=$2 tu=$WORK/all_headers.c aux=$WORK/all_headers.aux
  : >"$tu"
  for h in "$inc"/tarsio/*.h; do echo "#include <tarsio/$(basename "$h")>" >>"$tu"; done
  "$cc" -std=c99 -fsyntax-only -I"$inc" -aux-info "$aux" "$tu"
  # aux-info lines: /* file:line:NC */ extern int32_t vuro_mqtt_init (void);
  { grep -F "$inc/tarsio/" "$aux" | sed -E 's|^/\*[^*]*\*/ *||' |
      sed -E 's/^[^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *\(.*/\1/'
    cat "$inc"/tarsio/*.h | grep -E '^extern [^(]*;' |
      sed -E 's/^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *(\[[^]]*\])? *;.*/\1/'
  } | sort -u
}

check_symbols() { # include dir, library file, nm, C compiler, nm args...
  local inc=$1 lib=$2 nm=$3 cc=$4; shift 4
  local declared exported extra weak missing unversioned
  declared=$(declared_names "$inc" "$cc")
  # A shared library's names carry their version node (name@@TARSIO_SDK_4).
  exported=$("$nm" "$@" --defined-only --format=posix "$lib" | awk 'NF>=2 && $2 ~ /^[TDBRGS]$/ {print $1}' |
    sed -E 's/@@TARSIO_SDK_[0-9]+$//' | sort -u)
  weak=$("$nm" "$@" --defined-only --format=posix "$lib" | awk 'NF>=2 && $2 ~ /^[WVu]$/ {print $1}' | grep -v '^_Z' | sort -u || true)
  extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
  [ -z "$extra" ] || fail "$lib exports names no public header declares: $(echo $extra)"
  [ -z "$weak" ] || fail "$lib exports weak C names: $(echo $weak)"
  missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
  [ -z "$missing" ] || fail "public headers declare names $lib does not define: $(echo $missing)"
  for n in log_init http_get copy_file; do
    ! grep -qx "$n" <<<"$exported" || fail "$lib exports the internal $n"
  done
  if [[ $lib == *.so* ]]; then
    unversioned=$("$nm" "$@" --defined-only --format=posix "$lib" | awk 'NF>=2 && $2 ~ /^[TDBRGS]$/ {print $1}' |
      grep -v "@@TARSIO_SDK_${VERSION%%.*}\$" || true)
    [ -z "$unversioned" ] || fail "$lib exports names outside the version node TARSIO_SDK_${VERSION%%.*}: $(echo $unversioned)"
  fi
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

consumer_pkgconfig() { # prefix, output, C compiler, pkg-config, extra compiler flags...
  local prefix=$1 out=$2 cc=$3 pc=$4 pcdir; shift 4
  pcdir=$(dirname "$(find "$prefix" -name tarsio-sdk.pc)")
  # The C compiler driver links: the C++ runtime must come from Libs.private.
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -Werror "$@" -o "$out" "$CONSUMER/consumer.c" \
    $(PKG_CONFIG_PATH=$pcdir "$pc" --cflags tarsio-sdk) $(PKG_CONFIG_PATH=$pcdir "$pc" --static --libs tarsio-sdk) ||
    fail "pkg-config consumer $out failed to build"
}

needed() { # ELF file: its NEEDED entries, one a line, sorted
  readelf -d "$1" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | sort
}

# A cross toolchain file as Yocto and Buildroot generate one: compilers and
# the target's libraries, no emulator. Debian's armhf multiarch directories
# stand in for the recipe sysroot.
cross_toolchain_file() { # output file
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER $ARMHF-gcc)
set(CMAKE_CXX_COMPILER $ARMHF-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $ARMHF)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
EOF
}

have_armhf() {
  command -v $ARMHF-gcc >/dev/null && [ -e /usr/lib/$ARMHF/libmbedtls.so ]
}

# The files a staged install holds, relative to the staging directory, sorted.
staged_files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }

# Checks a staged /usr tree: headers, licence, package files, and that the
# .pc file resolves inside the staging tree under a sysroot-aware pkg-config.
check_staged() { # staging dir, library dir (relative to usr), pkg-config, library files...
  local stage=$1 libdir=$2 pc=$3; shift 3
  check_headers "$stage/usr/include"
  check_licence "$stage/usr/share"
  local f
  for f in "$@" cmake/tarsio-sdk/tarsio-sdk-config.cmake cmake/tarsio-sdk/tarsio-sdk-config-version.cmake \
    pkgconfig/tarsio-sdk.pc; do
    [ -e "$stage/usr/$libdir/$f" ] || fail "staged install lacks usr/$libdir/$f"
  done
  local unexpected
  unexpected=$(staged_files "$stage" | grep -Ev "^usr/include/tarsio/|^usr/$libdir/(libtarsio-sdk\.|cmake/tarsio-sdk/|pkgconfig/tarsio-sdk\.pc$)|^usr/share/doc/tarsio-sdk/LICENSE$" || true)
  [ -z "$unexpected" ] || fail "staged install holds more than the library: $(echo $unexpected)"
  ! grep -q "$stage" "$stage/usr/$libdir/pkgconfig/tarsio-sdk.pc" || fail "the .pc file names the staging directory"
  local flags
  flags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_PATH=$stage/usr/$libdir/pkgconfig "$pc" --cflags-only-I --libs-only-L tarsio-sdk)
  grep -qF -- "-I$stage/usr/include" <<<"$flags" && grep -qF -- "-L$stage/usr/$libdir" <<<"$flags" &&
    ! grep -qF "$stage$stage" <<<"$flags" || fail "pkg-config with the staging tree as sysroot gives: $flags"
}

mkdir -p "$WORK"
for mode in "${MODES[@]}"; do
  case $mode in
    native)
      step "native static, the guide's command: prefix /usr, BUILD_TESTING=OFF, DESTDIR staging"
      multiarch=$(cc -print-multiarch)
      stage=$WORK/native-stage
      rm -rf "$stage"
      configure_build "$WORK/native" -DTARSIO_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DTARSIO_BUILD_SAMPLES=OFF -DCMAKE_INSTALL_PREFIX=/usr
      DESTDIR=$stage cmake --install "$WORK/native" >/dev/null
      [ -f "$stage/usr/lib/$multiarch/libtarsio-sdk.a" ] || fail "library not in the multiarch directory lib/$multiarch"
      check_staged "$stage" "lib/$multiarch" pkg-config libtarsio-sdk.a
      check_symbols "$stage/usr/include" "$stage/usr/lib/$multiarch/libtarsio-sdk.a" nm cc -g
      step "native static: C consumer with find_package"
      consumer_cmake "$stage/usr" "$WORK/consumer-cmake"
      run_consumer "$WORK/consumer-cmake/consumer"
      step "native static: C consumer with pkg-config --static, staged and moved with cmake --install --prefix"
      consumer_pkgconfig "$stage/usr" "$WORK/consumer-pc" cc pkg-config
      run_consumer "$WORK/consumer-pc"
      rm -rf "$WORK/native-moved"
      cmake --install "$WORK/native" --prefix "$WORK/native-moved" >/dev/null
      consumer_pkgconfig "$WORK/native-moved" "$WORK/consumer-pc-moved" cc pkg-config
      run_consumer "$WORK/consumer-pc-moved" ;;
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
      step "static and shared in one prefix"
      # Both configured for /usr (one library directory, multiarch on Debian)
      # and installed into the same other prefix.
      both=$WORK/both-prefix
      blib=$both/lib/$(cc -print-multiarch)
      rm -rf "$both"
      # The native mode's static build when it ran, else one of our own.
      if [ -n "$(find "$WORK/native/src" -maxdepth 1 -name libtarsio-sdk.a 2>/dev/null)" ]; then
        cmake --install "$WORK/native" --prefix "$both" >/dev/null
      else
        configure_build "$WORK/static" -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF -DTARSIO_BUILD_SAMPLES=OFF \
          -DCMAKE_INSTALL_PREFIX=/usr
        cmake --install "$WORK/static" --prefix "$both" >/dev/null
      fi
      configure_build "$WORK/shared" -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF -DTARSIO_BUILD_SAMPLES=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=ON
      cmake --install "$WORK/shared" --prefix "$both" >/dev/null
      check_headers "$both/include"
      lib=$(find "$both" -name 'libtarsio-sdk.so.*' -type f | head -n1)
      [ -n "$lib" ] || fail "no shared library installed"
      [ -f "$blib/libtarsio-sdk.a" ] || fail "the shared install removed the static library"
      check_symbols "$both/include" "$lib" nm cc -D
      readelf -d "$lib" | grep -q "SONAME.*\[libtarsio-sdk.so.${VERSION%%.*}\]" || fail "$lib: no SONAME libtarsio-sdk.so.${VERSION%%.*}"
      step "shared: consumer with find_package, no pkg-config, only the SDK as new NEEDED entry"
      noop=$WORK/no-pkg-config
      consumer_cmake "$both" "$WORK/consumer-shared" -DTARSIO_SDK_SHARED=ON -DPKG_CONFIG_EXECUTABLE="$noop"
      got=$(needed "$WORK/consumer-shared/consumer" | tr '\n' ' ')
      [ "$got" = "libc.so.6 libtarsio-sdk.so.${VERSION%%.*} " ] || fail "shared consumer NEEDED: $got"
      run_consumer "$WORK/consumer-shared/consumer"
      step "shared: an application's own log_print does not replace the SDK's inside the library"
      cc -std=c99 -Wall -Wextra -Werror -o "$WORK/interpose" "$CONSUMER/interpose.c" -I"$both/include" \
        -L"$blib" -ltarsio-sdk -Wl,-rpath,"$blib"
      "$WORK/interpose" >"$WORK/interpose.log" 2>&1 || { cat "$WORK/interpose.log"; fail "interpose failed"; }
      grep -q "interpose ok" "$WORK/interpose.log" &&
        grep -qF "tarsio version: ${VERSION}_v1" "$WORK/interpose.log" &&
        grep -q "linked version $VERSION$" "$WORK/interpose.log" || { cat "$WORK/interpose.log"; fail "interpose output"; }
      step "shared prefix: the static library stays the default"
      consumer_cmake "$both" "$WORK/consumer-both-static"
      ! needed "$WORK/consumer-both-static/consumer" | grep -q tarsio || fail "default consumer linked the shared SDK"
      run_consumer "$WORK/consumer-both-static/consumer" ;;
    lto)
      step "LTO build (distribution-wide flags): symbol filter, LTO consumer defining log_init"
      lto=(-flto=auto -ffat-lto-objects)
      CFLAGS="${lto[*]}" CXXFLAGS="${lto[*]}" LDFLAGS="-flto=auto" \
        configure_install "$WORK/lto" "$WORK/lto-prefix" -DCMAKE_BUILD_TYPE=Release
      grep -q -- '-flto=auto' "$WORK/lto/CMakeCache.txt" || fail "the LTO flags did not reach the build"
      lib=$(find "$WORK/lto-prefix" -name libtarsio-sdk.a)
      check_symbols "$WORK/lto-prefix/include" "$lib" nm cc -g
      consumer_pkgconfig "$WORK/lto-prefix" "$WORK/consumer-lto" cc pkg-config -O2 "${lto[@]}"
      run_consumer "$WORK/consumer-lto" ;;
    armhf)
      have_armhf || { echo "armhf cross toolchain or armhf libraries missing: armhf install test skipped"; continue; }
      step "armhf static -Os: install without qemu-arm, headers, symbols"
      # A program directory without qemu-arm: the cross build must not need it.
      shim=$WORK/shim-bin
      rm -rf "$shim" && mkdir -p "$shim"
      for p in /usr/bin/* /usr/local/bin/*; do
        case $(basename "$p") in qemu-*) ;; *) ln -sf "$p" "$shim/$(basename "$p")" ;; esac
      done
      noqemu=(env "PATH=$shim")
      "${noqemu[@]}" bash -c '! command -v qemu-arm' >/dev/null || fail "shim path still finds qemu-arm"
      PATH=$shim configure_install "$WORK/armhf" "$WORK/armhf-prefix" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" "-DCMAKE_IGNORE_PATH=/usr/bin;/bin;/usr/local/bin"
      check_headers "$WORK/armhf-prefix/include"
      lib=$(find "$WORK/armhf-prefix" -name libtarsio-sdk.a)
      check_symbols "$WORK/armhf-prefix/include" "$lib" $ARMHF-nm $ARMHF-gcc -g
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
      fi
      step "armhf -Os with --gc-sections: an MQTT-only program against one using the whole SDK"
      pcdir=$(dirname "$(find "$WORK/armhf-prefix" -name tarsio-sdk.pc)")
      declare -A total=()
      printf '%-12s %9s %8s %8s\n' program text data bss
      for prog in mqtt_only whole_sdk; do
        # shellcheck disable=SC2046
        $ARMHF-gcc -std=c99 -Os -ffunction-sections -fdata-sections -Wl,--gc-sections -o "$WORK/size-$prog" \
          "$SIZE_SRC/$prog.c" $(PKG_CONFIG_PATH=$pcdir $ARMHF-pkg-config --cflags tarsio-sdk) \
          $(PKG_CONFIG_PATH=$pcdir $ARMHF-pkg-config --static --libs tarsio-sdk) || fail "$prog failed to link"
        read -r text data bss _ < <($ARMHF-size "$WORK/size-$prog" | tail -n1)
        printf '%-12s %9d %8d %8d\n' "$prog" "$text" "$data" "$bss"
        total[$prog]=$((text + data + bss))
      done
      # Measured: about a third. Half is the line between dropping the unused
      # layers and keeping them all.
      [ $((total[mqtt_only] * 2)) -lt "${total[whole_sdk]}" ] ||
        fail "the MQTT-only program (${total[mqtt_only]} bytes) is not much smaller than the whole SDK (${total[whole_sdk]})" ;;
    yocto)
      have_armhf || { echo "armhf cross toolchain or armhf libraries missing: yocto-style test skipped"; continue; }
      step "yocto: the recipe's fields"
      layer=$ROOT/packaging/yocto/meta-tarsio
      recipe=$(ls "$layer"/recipes-*/tarsio-sdk/tarsio-sdk_*.bb)
      [ "$(basename "$recipe")" = "tarsio-sdk_$VERSION.bb" ] || fail "recipe $(basename "$recipe") is not version $VERSION"
      # A small reader of the recipe's assignments (=, ?=, continuation lines)
      # that expands ${VAR} with the values the cmake class sees.
      bbvar() { python3 - "$recipe" "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read().replace("\\\n", " ")
env = {"RECIPE_SYSROOT": "", "datadir": "/usr/share", "WORKDIR": "/work", "PN": "tarsio-sdk",
       "PV": re.search(r"_([0-9.]+)\.bb$", sys.argv[1]).group(1)}
for name, op, value in re.findall(r'^([A-Za-z0-9_:${}]+)\s*(\?=|=)\s*"(.*)"\s*$', text, re.M):
    if op == "=" or name not in env:
        env[name] = value
def expand(v, depth=0):
    return v if depth > 8 else expand(re.sub(r"\$\{([A-Za-z0-9_]+)\}", lambda m: env.get(m.group(1), m.group(0)), v), depth + 1)
print(" ".join(expand(env.get(sys.argv[2], "")).split()))
PY
      }
      [ "$(bbvar LICENSE)" = "Apache-2.0" ] || fail "recipe LICENSE: $(bbvar LICENSE)"
      [ "$(bbvar LIC_FILES_CHKSUM)" = "file://LICENSE;md5=$(md5sum <"$ROOT/LICENSE" | cut -d' ' -f1)" ] ||
        fail "recipe LIC_FILES_CHKSUM does not match LICENSE: $(bbvar LIC_FILES_CHKSUM)"
      [[ $(bbvar SRCREV) =~ ^[0-9a-f]{40}$ ]] || fail "recipe SRCREV is not a commit: $(bbvar SRCREV)"
      [ "$(bbvar S)" = "/work/git" ] || fail "recipe S: $(bbvar S)"
      grep -Eq '^PREFERRED_VERSION_mbedtls \??= "2\.28\.' "$layer/conf/layer.conf" || fail "layer.conf prefers no Mbed TLS 2.28"
      step "yocto: cross-configure as the cmake class does (toolchain file without emulator, Ninja), DESTDIR staging"
      cross_toolchain_file "$WORK/yocto-toolchain.cmake"
      read -ra extra <<<"$(bbvar EXTRA_OECMAKE)"
      gen=(-G Ninja); command -v ninja >/dev/null || gen=()
      PKG_CONFIG=$ARMHF-pkg-config CFLAGS="-O2 -pipe -g -feliminate-unused-debug-types" \
        CXXFLAGS="-O2 -pipe -g -feliminate-unused-debug-types" \
        LDFLAGS="-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -Wl,-z,relro,-z,now" \
        configure_build "$WORK/yocto" "${gen[@]}" -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin \
        -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
        -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
        -DCMAKE_INSTALL_LIBDIR:PATH=lib -DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
        -DCMAKE_INSTALL_SO_NO_EXE=0 -DCMAKE_TOOLCHAIN_FILE:FILEPATH="$WORK/yocto-toolchain.cmake" \
        -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
        "${extra[@]}" -Wno-dev
      rm -rf "$WORK/yocto-image"
      DESTDIR=$WORK/yocto-image cmake --build "$WORK/yocto" --target install >/dev/null
      check_staged "$WORK/yocto-image" lib $ARMHF-pkg-config libtarsio-sdk.a
      check_symbols "$WORK/yocto-image/usr/include" "$WORK/yocto-image/usr/lib/libtarsio-sdk.a" $ARMHF-nm $ARMHF-gcc -g ;;
    buildroot)
      have_armhf || { echo "armhf cross toolchain or armhf libraries missing: buildroot-style test skipped"; continue; }
      step "buildroot: the package's fields"
      pkg=$ROOT/packaging/buildroot/package/tarsio-sdk
      # The .mk file read by make itself, with what Buildroot defines around it.
      brvar() { make -s --no-print-directory -f - "print-$1" <<EOF
qstrip = \$(strip \$(subst ",,\$(1)))
TARGET_DIR =
BR2_PACKAGE_TARSIO_SDK_CA_CERT_FILE = ""
include $pkg/tarsio-sdk.mk
print-%:
	@echo '\$(\$*)'
EOF
      }
      [ "$(brvar TARSIO_SDK_VERSION)" = "v$VERSION" ] || fail "TARSIO_SDK_VERSION $(brvar TARSIO_SDK_VERSION) is not v$VERSION"
      [ "$(brvar TARSIO_SDK_LICENSE)" = "Apache-2.0" ] && [ "$(brvar TARSIO_SDK_LICENSE_FILES)" = "LICENSE" ] ||
        fail "package licence fields"
      grep -q "^sha256  $(sha256sum <"$ROOT/LICENSE" | cut -d' ' -f1)  LICENSE$" "$pkg/tarsio-sdk.hash" ||
        fail "tarsio-sdk.hash does not hold the LICENSE hash"
      [ -n "$(brvar TARSIO_SDK_SITE)" ] || fail "no TARSIO_SDK_SITE"
      for d in $(brvar TARSIO_SDK_DEPENDENCIES); do
        [ "$d" = host-pkgconf ] && continue
        sym=BR2_PACKAGE_$(tr 'a-z-' 'A-Z_' <<<"$d")
        grep -Eq "^[[:space:]]+select $sym\$" "$pkg/Config.in" || fail "Config.in does not select $sym for $d"
      done
      for dep in BR2_INSTALL_LIBSTDCPP BR2_TOOLCHAIN_HAS_THREADS; do
        grep -Eq "^[[:space:]]+depends on $dep\$" "$pkg/Config.in" || fail "Config.in does not depend on $dep"
      done
      step "buildroot: configure as cmake-package does (shared, BUILD_TESTING=OFF, toolchain file without emulator), staging"
      cross_toolchain_file "$WORK/br-toolchain.cmake"
      read -ra extra <<<"$(brvar TARSIO_SDK_CONF_OPTS)"
      PKG_CONFIG=$ARMHF-pkg-config CFLAGS="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0" \
        CXXFLAGS="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0" \
        configure_build "$WORK/buildroot" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$WORK/br-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF \
        -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF \
        -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON "${extra[@]}"
      rm -rf "$WORK/br-staging"
      make -s -C "$WORK/buildroot" DESTDIR="$WORK/br-staging" install >/dev/null
      check_staged "$WORK/br-staging" lib $ARMHF-pkg-config "libtarsio-sdk.so" "libtarsio-sdk.so.${VERSION%%.*}" \
        "libtarsio-sdk.so.$VERSION"
      check_symbols "$WORK/br-staging/usr/include" "$WORK/br-staging/usr/lib/libtarsio-sdk.so.$VERSION" $ARMHF-nm $ARMHF-gcc -D ;;
    *) fail "unknown mode $mode" ;;
  esac
done
echo "install tests passed: ${MODES[*]}"
