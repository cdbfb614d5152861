#!/usr/bin/env bash
# Sets up the machine, builds the program and the plug-ins (Release) and starts the program.
# Tests and benchmarks are left to scripts/test.sh and scripts/bench.sh.
set -euo pipefail

# The program reads no command line: files are opened from its File menu.
if [ $# -gt 0 ]; then
  echo "run.sh takes no arguments (the program reads none; open files from its File menu)" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" \
  --target Vocalith VocalithPlugin_VST3 VocalithPlugin_LV2 VocalithPlugin_Standalone

exec build-release/bin/Vocalith
