#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy over the sources of a build's
# compile_commands.json (a clang build reads best: its flags are clang's).
#   scripts/tidy.sh BUILD_DIR               every source file of the tree
#   scripts/tidy.sh BUILD_DIR --base REF    only the files changed since REF
# Prints each finding once and fails when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/tidy.sh BUILD_DIR [--base REF]}
shift
[[ -f $build/compile_commands.json ]] || { echo "tidy.sh: no $build/compile_commands.json" >&2; exit 2; }

if [[ ${1:-} == --base ]]; then
  base=$(git merge-base "${2:?--base needs a ref}" HEAD)
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp')
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp')
fi
# Only files the build compiles (fuzz targets of a build without fuzzers,
# for example, have no compile command).
mapfile -t files < <(python3 - "$build/compile_commands.json" "${files[@]}" <<'PY'
import json, os, sys
known = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sys.argv[2:]:
    if os.path.realpath(f) in known:
        print(f)
PY
)
if ((${#files[@]} == 0)); then
  echo "tidy.sh: no files to check"
  exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\0' "${files[@]}" | xargs -0 -r -P"${JOBS:-$(nproc)}" -n 4 \
  clang-tidy -p "$build" --quiet 2>/dev/null >"$out" || true
# A finding: "path:line:col: warning: text [check]" in a file of this tree
# (the analyzer's messages run on over more lines, the check's name last);
# headers are reported by every file that includes them, so once each.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out" |
  sed "s|^$PWD/||" | grep -E '^(src|tools|tests)/' | sort -u || true)
if [[ -n $findings ]]; then
  echo "$findings"
  echo "tidy.sh: $(echo "$findings" | wc -l) findings in ${#files[@]} files" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files, no findings"
