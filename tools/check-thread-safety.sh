#!/usr/bin/env bash
# Checks what the endpoint's code says of its locks (GUARDED_BY, REQUIRES, EXCLUDES, the lock order)
# with clang's thread-safety analysis, over the compile commands of a configured build folder.
# The build itself stays with gcc, which ignores the annotations.
# Usage: tools/check-thread-safety.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
db="$dir/compile_commands.json"
clang=${CLANGXX:-clang++-14}
if [ ! -f "$db" ]; then
  echo "check-thread-safety: no $db; configure it first (tools/build.sh $dir)" >&2
  exit 1
fi
command -v "$clang" >/dev/null || { echo "check-thread-safety: $clang not found (tools/setup.sh installs it)" >&2; exit 1; }

# gcc's command for each endpoint source, one a line (CMake writes them without quotes inside).
mapfile -t commands < <(grep -o '"command": "[^"]*/src/endpoint/[^"]*\.cpp"' "$db" | sed 's/^"command": "//; s/"$//')
if [ ${#commands[@]} -eq 0 ]; then
  echo "check-thread-safety: no endpoint sources in $db" >&2
  exit 1
fi

check() {
  # Its include paths, definitions and language, not its warnings, optimisation or output.
  local args=() next="" a words
  read -r -a words <<<"$1"
  for a in "${words[@]:1}"; do
    case "$next" in
      keep) args+=("$a"); next=""; continue ;;
      drop) next=""; continue ;;
    esac
    case "$a" in
      -o) next=drop ;;
      -isystem | -include) args+=("$a"); next=keep ;;
      -I* | -D* | -std=* | -fmacro-prefix-map=*) args+=("$a") ;;
      -*) ;;
      *) args+=("$a") ;;
    esac
  done
  (cd "$dir" && "$clang" -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror "${args[@]}")
}

failed=0
for c in "${commands[@]}"; do
  check "$c" || failed=1
done
if [ $failed -ne 0 ]; then
  echo "check-thread-safety: FAILED" >&2
  exit 1
fi
echo "check-thread-safety: ${#commands[@]} endpoint sources pass"
