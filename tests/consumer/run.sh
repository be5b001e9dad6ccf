#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the outside consumer against it with
# find_package(fm_trapfaultapi) and pkg-config, and runs it.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/x86_64-linux-gnu" "$work/build/consumer"
# The pkg-config file names the same libraries.
PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name fm_trapfaultapi.pc)")" \
  pkg-config --exists --print-errors fm_trapfaultapi
flags=$(PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name fm_trapfaultapi.pc)")" pkg-config --cflags --libs fm_trapfaultapi)
# shellcheck disable=SC2086
c++ -std=c++17 "$src/main.cpp" -o "$work/consumer_pc" $flags
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/x86_64-linux-gnu" "$work/consumer_pc"
echo "consumer built and ran against the installed package"
