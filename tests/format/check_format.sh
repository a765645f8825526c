#!/usr/bin/env bash
# Fails when a C++ file of the repository departs from the root .clang-format, naming each
# such file and the first lines clang-format would change. The files are those git tracks
# (all of them under the root when the tree is not a git checkout).
# Usage: check_format.sh ROOT [CLANG_FORMAT]
set -u
root=${1:?usage: check_format.sh ROOT [CLANG_FORMAT]}
clang_format=${2:-clang-format}
cd "$root" || exit 2

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' file; do [[ -f $file ]] && files+=("$file"); done \
    < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
else
  while IFS= read -r -d '' file; do files+=("$file"); done \
    < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) -print0)
fi

bad=0
for file in "${files[@]}"; do
  if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
    echo "$file: departs from .clang-format (run: clang-format -i $file)"
    "$clang_format" --style=file "$file" | diff -u "$file" - | sed -n '3,12p'
    bad=$((bad + 1))
  fi
done
if ((bad > 0)); then
  echo "format check: $bad of ${#files[@]} files depart from the format"
  exit 1
fi
echo "format check: ${#files[@]} files formatted"
