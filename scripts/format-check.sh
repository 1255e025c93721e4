#!/bin/sh
# Fails when a C or C++ source of the tree differs from what clang-format makes
# of it under .clang-format; `sh scripts/format-check.sh --fix` rewrites them.
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || sh scripts/install-deps.sh clang-format

files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
    # shellcheck disable=SC2086
    clang-format -i $files
    exit 0
fi
# shellcheck disable=SC2086
if ! clang-format --dry-run --Werror $files; then
    echo "format-check: run sh scripts/format-check.sh --fix" >&2
    exit 1
fi
echo "format-check: the sources are formatted"
