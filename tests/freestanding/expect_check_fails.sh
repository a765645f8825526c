#!/usr/bin/env bash
# Proves the freestanding check bites: builds a small firmware-looking tree in WORKDIR with
# one offence of each kind, runs the check on it and expects it to fail and name each one.
# Usage: expect_check_fails.sh CHECK_SCRIPT WORKDIR [COMPILER]
set -u
check=${1:?check script}
work=${2:?work directory}
cxx=${3:-clang++}

rm -rf "$work"
mkdir -p "$work/common/lib" "$work/secure_erase" "$work/setup_data" "$work/sim/core"

cat > "$work/common/lib/clean.h" <<'SRC'
#pragma once
#include <cstdint>
inline uint32_t Twice(uint32_t Value) { return Value * 2; }
SRC
cat > "$work/secure_erase/uses_vector.cpp" <<'SRC'
#include <cstdint>
#include <vector>
int Count() { return 0; }
SRC
cat > "$work/sim/core/platform.h" <<'SRC'
#pragma once
SRC
cat > "$work/setup_data/reaches_sim.cpp" <<'SRC'
#include "common/lib/clean.h"
#include "sim/core/platform.h"
SRC
cat > "$work/setup_data/throws.cpp" <<'SRC'
void Fail() { throw 1; }
SRC
cat > "$work/allocates.cpp" <<'SRC'
#include <cstdlib>
void *Grab() { return malloc(4); }
SRC
cat > "$work/dynamic_init.cpp" <<'SRC'
int Compute();
int gComputed = Compute();
SRC
"$cxx" -c "$work/allocates.cpp" -o "$work/allocates.o" && ar rcs "$work/liballocates.a" "$work/allocates.o" || exit 2
"$cxx" -std=c++20 -c "$work/dynamic_init.cpp" -o "$work/dynamic_init.o" &&
  ar rcs "$work/libdynamic_init.a" "$work/dynamic_init.o" || exit 2

output=$(bash "$check" --cxx "$cxx" "$work" --nm "$work/liballocates.a" "$work/libdynamic_init.a" 2>&1)
status=$?
printf '%s\n' "$output"

missing=0
for expected in 'secure_erase/uses_vector.cpp:2: includes <vector>' \
                'setup_data/reaches_sim.cpp:2: includes "sim/core/platform.h"' \
                'setup_data/throws.cpp:1: does not compile freestanding' \
                'liballocates.a: references malloc' \
                'libdynamic_init.a: initialises globals at run time'; do
  if ! grep -qF "$expected" <<<"$output"; then
    echo "MISSING: $expected"
    missing=1
  fi
done
if grep -q 'clean.h' <<<"$output"; then
  echo "UNEXPECTED: the clean header was reported"
  missing=1
fi
if ((status == 0)); then
  echo "the check passed a tree with offences"
  exit 1
fi
exit $missing
