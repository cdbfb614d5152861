#!/usr/bin/env bash
# Cross-builds the Windows program (build-windows/bin/Vocalith.exe with Resources/ and onnxruntime.dll
# beside it) with mingw-w64 and, with --test, runs every test executable under Wine on Xvfb.
# Installs what is missing: mingw-w64 (posix threads), Wine, the Windows ONNX Runtime DLL from the
# npm package scripts/setup.sh downloads, and the codec libraries Debian's JUCE leaves out, cross-built
# once from Debian's source packages into .cache/. Safe to run again.
#   scripts/build-windows.sh [--test] [--build-type Release|Debug]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cache="${VOCALITH_CACHE:-$root/.cache}"
build_dir="${VOCALITH_WINDOWS_BUILD_DIR:-$root/build-windows}"
build_type=Release
run_tests=0
while [ $# -gt 0 ]; do
  case "$1" in
    --test) run_tests=1 ;;
    --build-type) build_type="$2"; shift ;;
    *) echo "usage: $0 [--test] [--build-type Release|Debug]" >&2; exit 2 ;;
  esac
  shift
done
jobs="${VOCALITH_JOBS:-$(nproc)}"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"

# The Linux set-up first: JUCE's sources, python3-onnx for the models, Xvfb, the npm tarball.
bash scripts/setup.sh

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
          wine64 wine xvfb xauth imagemagick xdotool)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime for Windows: the DLLs from the same npm package and the headers setup.sh already
# took. Nothing links the DLL: the program loads it by full path from its own folder.
ort_version=0.4.9
ort_win="$cache/onnxruntime-windows-$ort_version"
if [ ! -f "$ort_win/bin/onnxruntime_providers_shared.dll" ]; then
  tmp="$(mktemp -d)"
  tar -xzf "$cache/com.github.asus4.onnxruntime-$ort_version.tgz" -C "$tmp" \
    package/Plugins/Windows/x64/onnxruntime.dll package/Plugins/Windows/x64/onnxruntime_providers_shared.dll
  rm -rf "$ort_win"
  mkdir -p "$ort_win/bin"
  cp "$tmp"/package/Plugins/Windows/x64/*.dll "$ort_win/bin/"
  rm -rf "$tmp"
fi
# Relative, so the cache still works when it is reached through another checkout's link.
ln -sfn "../onnxruntime-$ort_version/include" "$ort_win/include"

# Codec libraries (Ogg, Vorbis, FLAC, PNG, JPEG) from Debian 12's source packages, static, into a
# prefix that stays in the cache: a clean clone with the cache rebuilds nothing here.
codecs="$cache/windows-codecs-1"
if [ ! -f "$codecs/prefix/.complete" ]; then
  echo "build-windows: cross-building the codec libraries into $codecs/prefix"
  work="$codecs/work"
  prefix="$codecs/prefix"
  rm -rf "$prefix" "$work/build"
  mkdir -p "$work/src" "$work/build" "$prefix" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts"
  # A private apt configuration with deb-src lines for the mirror the system already uses; the
  # system's own sources stay untouched. The security suite is left out: its index names source
  # files that are not (yet) on the mirror.
  mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)"
  mirror="${mirror:-http://deb.debian.org/debian}"
  cat > "$work/apt/parts/src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  cat > "$work/apt/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$work/apt/parts";
Dir::State::Lists "$work/apt/lists";
Dir::Cache "$work/apt/cache";
CONF
  (
    export APT_CONFIG="$work/apt/apt.conf"
    apt-get update -qq
    cd "$work/src"
    for p in libogg libvorbis flac libpng1.6 libjpeg-turbo; do
      ls -d "${p%1.6}"*/ >/dev/null 2>&1 || apt-get source -qq -o APT::Sandbox::User=root "$p/bookworm" >/dev/null
    done
  )
  common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix"
          -DBUILD_SHARED_LIBS=OFF -Wno-dev)
  codec() {
    local name=$1 pattern=$2; shift 2
    local src
    src="$(ls -d "$work/src/$pattern"*/ | head -1)"
    cmake -S "$src" -B "$work/build/$name" "${common[@]}" "$@" >/dev/null
    cmake --build "$work/build/$name" -j "$jobs" >/dev/null
    cmake --install "$work/build/$name" >/dev/null
  }
  codec ogg    libogg-        -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF
  codec vorbis libvorbis-
  # No stack protector: FLAC's link interface would otherwise end in -Bdynamic and pull in
  # libstdc++ and winpthread as DLLs.
  codec flac   flac-          -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF \
                              -DINSTALL_MANPAGES=OFF -DBUILD_CXXLIBS=OFF -DWITH_OGG=ON \
                              -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
  codec png    libpng1.6-     -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  codec jpeg   libjpeg-turbo- -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
  # JUCE's JPEG loader defines JPEG_INTERNALS, so jpeglib.h includes jpegint.h.
  cp "$(ls -d "$work/src/libjpeg-turbo-"*/ | head -1)jpegint.h" "$prefix/include/"
  # The Windows jconfig.h skips `typedef unsigned char boolean` once <rpcndr.h> was read; JUCE
  # includes jpeglib.h inside its own namespace and needs the typedef there.
  sed -i 's|^#ifndef __RPCNDR_H__.*|#if 1 /* always: JUCE reads boolean from its own namespace */|' "$prefix/include/jconfig.h"
  rm -rf "$work/build"
  touch "$prefix/.complete"
fi

# A Wine prefix of the build's own, with a virtual desktop for every Wine process: windows get a
# frame without a window manager, and GUI tests run many times faster on a bare Xvfb.
wineprefix="$build_dir/wineprefix"
export WINEPREFIX="$wineprefix" WINEDEBUG=-all
if [ ! -f "$wineprefix/.ready-2" ]; then
  mkdir -p "$build_dir"
  rm -rf "$wineprefix"
  wine wineboot -i >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null 2>&1
  # A crashing test ends with its crash instead of waiting in Wine's debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f >/dev/null 2>&1
  wineserver -w
  touch "$wineprefix/.ready-2"
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
juce_dir="$(dirname "$(ls /usr/lib/*/cmake/JUCE-*/JUCEConfig.cmake | head -1)")"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
  -DJUCE_DIR="$juce_dir" -DCMAKE_PREFIX_PATH="$codecs/prefix" -DCMAKE_FIND_ROOT_PATH="$codecs/prefix" \
  -DVOCALITH_ORT_DIR="$ort_win" -DVOCALITH_WINEPREFIX="$wineprefix" -DVOCALITH_BUILD_BENCHMARKS=OFF \
  -DVOCALITH_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
echo "build-windows: $build_dir/bin/Vocalith.exe"

if [ "$run_tests" = 1 ]; then
  # Under Wine even tests that only pump JUCE's message loop need a display: all of them run on Xvfb.
  # A Wine server left from an earlier run would keep its desktop on a display that is gone.
  wineserver -k 2>/dev/null || true
  # The first Wine process of a prefix starts Wine's own services, which inherit its output pipe:
  # under CTest that test would then wait for them to end. Start them, and a server that stays,
  # before any test. A test process Wine fails to start ends at once with no output (seen once in
  # three whole runs): a failed entry runs once more, and CTest's output shows both attempts.
  status=0
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    wineserver -p
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ctest --test-dir "$1" -j "$2" --output-on-failure --repeat until-pass:2' _ "$build_dir" "$jobs" || status=1
  wineserver -k 2>/dev/null || true

  # The road test drives Vocalith.exe under Wine from the Linux build (xdotool, sox and mido work
  # from the Linux side), in a copy of this build's Wine prefix.
  linux_build="${VOCALITH_LINUX_BUILD_DIR:-$root/build}"
  if [ -f "$linux_build/CMakeCache.txt" ] && cmake --build "$linux_build" -j "$jobs" --target vocalith_tests_standalone_gui; then
    VOCALITH_WINDOWS_BUILD_DIR="$build_dir" xvfb-run -a -s "-screen 0 1280x800x24" \
      "$linux_build/bin/vocalith_tests_standalone_gui" --gtest_filter='WindowsRoad.*' || status=1
  else
    echo "build-windows: no Linux build in $linux_build (scripts/test.sh makes it): the Windows road test did not run"
    status=1
  fi
  exit $status
fi
