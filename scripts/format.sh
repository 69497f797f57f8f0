#!/usr/bin/env bash
# clang-format over the project's C++ sources (src/, tools/, tests/, cmake/).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   lists the files that differ and fails if any do
#   scripts/format.sh [--check] FILE...   only these files
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'src/*.inc' 'tools/*.cpp' 'tools/*.h' \
    'tests/*.cpp' 'tests/*.h' 'cmake/*.cpp')
fi

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -r -P"$(nproc)" -n 16 clang-format -i --style=file
  exit 0
fi

# Each file that differs prints its own name; the files are checked in
# parallel.
mapfile -t differ < <(printf '%s\0' "${files[@]}" | xargs -0 -r -P"$(nproc)" -n 8 sh -c '
  for f; do clang-format --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh | sort)
if ((${#differ[@]})); then
  printf '%s\n' "${differ[@]}"
  echo "format.sh: ${#differ[@]} of ${#files[@]} files differ from .clang-format (run scripts/format.sh)" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files match .clang-format"
