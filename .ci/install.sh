#!/usr/bin/env bash
# Installs the library and builds the tiny C and C++ consumer against it three ways: the CMake
# package, pkg-config, and add_subdirectory of the checkout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
rm -rf "$work" && mkdir -p "$work"
cmake -S "$root" -B "$work/build" -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCHMARKS=OFF \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/prefix"
cmake --build "$work/build" -j"$(nproc)"
cmake --install "$work/build"

cmake -S "$root/tests/consumer" -B "$work/package" -DCMAKE_PREFIX_PATH="$work/prefix"
cmake --build "$work/package"
"$work/package/consumer_c" && "$work/package/consumer_cpp"

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc -std=c99 -Wall -Werror "$root/tests/consumer/consumer.c" $(pkg-config --cflags --libs QuarvelAHRS) -o "$work/pc_c"
c++ -std=c++17 -Wall -Werror "$root/tests/consumer/consumer.cpp" $(pkg-config --cflags --libs QuarvelAHRS) -o "$work/pc_cpp"
"$work/pc_c" && "$work/pc_cpp"

cmake -S "$root/tests/consumer" -B "$work/subdir" -DQUARVEL_SOURCE_DIR="$root"
cmake --build "$work/subdir" -j"$(nproc)"
"$work/subdir/consumer_c" && "$work/subdir/consumer_cpp"
