#!/usr/bin/env bash
# Checks that firmware code stays in the freestanding subset a firmware image can carry:
#  - every .cpp and .h under the firmware folders compiles with -ffreestanding
#    -fno-exceptions -fno-rtti (syntax only);
#  - every #include <...> names one of the allowed headers;
#  - no #include "..." reaches into a host folder (sim, tests, fuzz, bench, tools).
# With --nm LIB..., also checks that the given static libraries reference no C++ runtime
# or C allocator symbols (operator new/delete, malloc/free, __cxa_*) and initialise no
# global at run time (a firmware image runs nothing before its entry point).
# Prints each offence as file:line and exits non-zero if there is any.
#
# Usage: check_freestanding.sh [--cxx COMPILER] ROOT [--nm LIB...]
set -u

cxx=clang++
if [[ ${1:-} == --cxx ]]; then
  cxx=$2
  shift 2
fi
root=${1:?usage: check_freestanding.sh [--cxx COMPILER] ROOT [--nm LIB...]}
shift
root=$(cd "$root" && pwd)

firmware_dirs=(common secure_erase image_verification capsule_update setup_data)
allowed_system='cstdint|cstddef|climits|type_traits|limits|utility|new'
host_dirs='sim|tests|fuzz|bench|tools'

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

files=()
for dir in "${firmware_dirs[@]}"; do
  [[ -d $root/$dir ]] || continue
  while IFS= read -r -d '' file; do files+=("$file"); done < <(find "$root/$dir" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
done

for file in "${files[@]}"; do
  rel=${file#"$root"/}
  # Includes: strip leading blanks, look at the directive only.
  while IFS=: read -r line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]*)\> ]]; then
      header=${BASH_REMATCH[1]}
      [[ $header =~ ^($allowed_system)$ ]] || fail "$rel:$line: includes <$header>, outside the freestanding subset"
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]]; then
      header=${BASH_REMATCH[1]}
      header=${header#./}
      [[ $header =~ ^($host_dirs)/ ]] && fail "$rel:$line: includes \"$header\" from the host platform"
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include' "$file")

  # A header is compiled as a file that includes it, as its users see it: compilers warn on
  # "#pragma once" in a main file (clang and GCC with different options).
  source=("$file")
  [[ $file == *.h ]] && source=(-x c++ -)
  if ! output=$(printf '#include "%s"\n' "$rel" | "$cxx" -std=c++20 -ffreestanding -fno-exceptions -fno-rtti \
      -fsyntax-only -Wall -Werror -Wno-unused-parameter -I"$root" "${source[@]}" 2>&1); then
    fail "$rel:1: does not compile freestanding"
    printf '%s\n' "$output" | head -20
  fi
done

if [[ ${1:-} == --nm ]]; then
  shift
  for lib in "$@"; do
    [[ -f $lib ]] || continue
    # Undefined symbols only: what the library needs from a runtime it must not have.
    while read -r symbol; do
      fail "$(basename "$lib"): references $symbol"
    done < <(nm -u --demangle "$lib" 2>/dev/null |
             grep -E 'operator new|operator delete|[[:space:]]_?_?(malloc|calloc|realloc|free)$|__cxa_|__gxx_personality' |
             awk '{ $1 = ""; sub(/^ /, ""); print }' | sort -u)
    # Dynamic initialisation: the compiler's per-file initialiser and its per-global parts.
    while read -r symbol; do
      fail "$(basename "$lib"): initialises globals at run time ($symbol)"
    done < <(nm --defined-only "$lib" 2>/dev/null |
             grep -E '[[:space:]](_GLOBAL__sub_I_|__cxx_global_var_init)' |
             awk '{ print $3 }' | sort -u)
  done
fi

if ((failures > 0)); then
  echo "freestanding check: $failures problem(s) in ${#files[@]} firmware files"
  exit 1
fi
echo "freestanding check: ${#files[@]} firmware files clean"
