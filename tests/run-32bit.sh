#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the programs and the pseudo-terminal suite as 32-bit x86 (g++ -m32) and runs the
# suite: other widths of size_t, time_t, pthread_t and rlim_t, as 32-bit ARM boards have.
# Needs g++-12-multilib and GoogleTest's sources (/usr/src/googletest, from libgtest-dev),
# which it builds with -m32 into the build directory.
#
#   tests/run-32bit.sh [BUILD_DIR]     (default: build-32)
#
# g++-12-multilib rather than g++-multilib: the latter conflicts with the arm64 cross
# compiler the vm tier needs. It lacks only the link from /usr/include/asm to the
# kernel's x86 headers (the same for both widths), which the build directory provides.
set -eu
cd "$(dirname "$0")/.."
mkdir -p "${1:-build-32}/include"
build=$(cd "${1:-build-32}" && pwd)
ln -sfn /usr/include/x86_64-linux-gnu/asm "$build/include/asm"
flags="-m32 -isystem $build/include"

cmake -S /usr/src/googletest -B "$build/googletest" -DBUILD_GMOCK=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_INSTALL_PREFIX="$build/googletest-32"
cmake --build "$build/googletest" -j
cmake --install "$build/googletest"

cmake -B "$build" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$build/googletest-32" \
    -DBUILD_TESTING=ON -DWIRE_VM_TIER=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$build" -j
file "$build/wirelisten/wirelisten" | grep -q "ELF 32-bit"
ctest --test-dir "$build" --output-on-failure -j 8
