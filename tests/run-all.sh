#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every test, in one command, on Debian 12:
#
#   tests/run-all.sh [BUILD_DIR]      (default: build, in this tree)
#
# As root it first sets up what the tests need: the arm64 architecture (the arm64
# guest's kernel and busybox are Debian's arm64 packages), the packages in
# tests/packages.txt, and the vm tier's guests of both machines (the vm-prepare target). Not as root it installs
# nothing: it checks for those, and if any is missing it names it and fails. Then it
# configures BUILD_DIR with -DBUILD_TESTING=ON, builds (the configure and build output is
# kept in BUILD_DIR/build.log too) and runs every test with ctest. There a vm test that
# cannot run fails instead of skipping (WIRE_VM_REQUIRED=1), and the run fails unless
# ctest's own report (its JUnit file, BUILD_DIR/ctest-junit.xml) shows that every test
# ran and passed, the vm tier's on both machines, amd64 and arm64.
#
# It reads no standard input. Needs CMake 3.21 or later (ctest --output-junit).
# CMAKE_BUILD_PARALLEL_LEVEL (default: the number of processors) and
# CTEST_PARALLEL_LEVEL (default: 8) are the jobs it builds and tests with.
set -euo pipefail
exec </dev/null

if [ $# -gt 0 ]; then
    build=$(realpath -m -- "$1")
fi
cd "$(dirname "$0")/.."
build=${build:-$PWD/build}

# What the tests need, one package a line, with comments.
packages_file=tests/packages.txt
if [ ! -r "$packages_file" ]; then
    echo "run-all: cannot read $packages_file" >&2
    exit 1
fi
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$packages_file")

say() {
    echo "run-all: $*" >&2
}

vm_prepared() {
    local arch
    for arch in amd64 arm64; do
        [ -r "$build/vm/$arch/vmlinuz" ] && [ -r "$build/vm/$arch/base.cpio" ] || return 1
    done
}

if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture arm64
    apt-get update
    apt-get install -y --no-install-recommends "${packages[@]}"
    prepare=yes
else
    missing=()
    for package in "${packages[@]}"; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
            missing+=("$package")
        fi
    done
    problems=0
    if [ ${#missing[@]} -gt 0 ]; then
        say "missing packages: ${missing[*]} (apt-get install ${missing[*]})"
        problems=1
    fi
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        say "missing: the arm64 architecture (dpkg --add-architecture arm64 && apt-get update)"
        problems=1
    fi
    if ! vm_prepared; then
        say "missing: the vm tier's guest kernels in $build/vm/amd64 and $build/vm/arm64" \
            "(cmake -B $build -DBUILD_TESTING=ON && cmake --build $build --target vm-prepare)"
        problems=1
    fi
    if [ $problems -ne 0 ]; then
        say "not root, so nothing was installed: run it as root to set all of this up"
        exit 1
    fi
    prepare=no
fi

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-8}

mkdir -p "$build"
cmake -B "$build" -DBUILD_TESTING=ON -DWIRE_VM_TIER=ON 2>&1 | tee "$build/build.log"
if [ $prepare = yes ]; then
    cmake --build "$build" --target vm-prepare
fi
cmake --build "$build" 2>&1 | tee -a "$build/build.log"

junit=$build/ctest-junit.xml
rm -f "$junit"
WIRE_VM_REQUIRED=1 ctest --test-dir "$build" --output-on-failure --no-tests=error \
    --output-junit "$junit"

# Each test's status and name, from the report's <testcase> elements (a parameterized
# test's name goes on with "  # GetParam() = ..."): every one must have run (no skip),
# and the vm tier on both machines: Vm.* on amd64 and VmArm64.* on arm64 alone,
# Machines/VmArch.*/amd64 and .../arm64 on both, Cases/VmEveryPort.*/<case> on the
# machine its case begins with.
sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".* status="\([^"]*\)".*/\2\t\1/p' "$junit" |
    awk -F '\t' -v junit="$junit" '
        { total++; name = $2; sub(/ +#.*/, "", name) }
        $1 != "run" { print "run-all: " name " did not run (" $1 ")"; bad = 1; next }
        name ~ /^Vm\./ { pc++ }
        name ~ /^VmArm64\./ { board++ }
        name ~ /^Machines\/VmArch\..*\/amd64$/ { amd64++ }
        name ~ /^Machines\/VmArch\..*\/arm64$/ { arm64++ }
        name ~ /^Cases\/VmEveryPort\..*\/amd64/ { amd64++ }
        name ~ /^Cases\/VmEveryPort\..*\/arm64/ { arm64++ }
        END {
            if (total == 0) { print "run-all: no test in " junit; bad = 1 }
            if (pc == 0) { print "run-all: no Vm.* test ran (amd64)"; bad = 1 }
            if (board == 0) { print "run-all: no VmArm64.* test ran (arm64)"; bad = 1 }
            if (amd64 == 0) { print "run-all: no Machines/VmArch.*/amd64 test ran"; bad = 1 }
            if (arm64 == 0) { print "run-all: no Machines/VmArch.*/arm64 test ran"; bad = 1 }
            if (bad) { exit 1 }
            printf "run-all: all %d tests ran and passed, %d of the vm tier on amd64 and %d on arm64\n",
                total, pc + amd64, board + arm64
        }' >&2
