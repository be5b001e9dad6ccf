#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the outside consumer against it with
# find_package(fm_trapfaultapi) and with pkg-config, and runs both without LD_LIBRARY_PATH: the
# installed libraries find one another through their own run path.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
# The pkg-config file names the same libraries; the consumer records where it found them.
export PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name fm_trapfaultapi.pc)")"
pkg-config --exists --print-errors fm_trapfaultapi
flags=$(pkg-config --cflags --libs fm_trapfaultapi)
libdir=$(pkg-config --variable=libdir fm_trapfaultapi)
# shellcheck disable=SC2086
c++ -std=c++17 "$src/main.cpp" -o "$work/consumer_pc" $flags -Wl,-rpath,"$libdir"
"$work/consumer_pc"
echo "consumer built and ran against the installed package"
