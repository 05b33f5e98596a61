#!/usr/bin/env bash
# Builds brenvik and runs every test: formatting, unit tests, end-to-end tests, a short fuzz pass.
# The end-to-end tests need root (namespaces, daemons); nothing may be skipped in CI.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "run-tests.sh: run it as root; the end-to-end tests need it" >&2
        exit 1
    fi
    echo "run-tests.sh: the end-to-end tests need root; asking sudo" >&2
    exec sudo -- bash "$0" "$@"
fi

cd "$(dirname "$0")/.."

echo "== format check"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== shellcheck"
# Every shell script: *.sh, a file whose first line runs sh or bash, and a file that names its shell
# to shellcheck (the bash completion).
mapfile -d '' -t shell_scripts < <(git grep -lzE '^# shellcheck shell=(ba)?sh$')
while IFS= read -r -d '' file; do
    first=
    if [[ -f $file ]]; then
        IFS= read -r first <"$file" || true # a one-line file without its newline still counts
    fi
    if [[ $file == *.sh || $first =~ ^\#!(/usr)?/bin/(env\ )?(ba)?sh($|\ ) ]]; then
        shell_scripts+=("$file")
    fi
done < <(git ls-files -z)
# a file may count both ways (the layout's sourced *.sh name their shell): each is checked once
mapfile -d '' -t shell_scripts < <(printf '%s\0' "${shell_scripts[@]}" | sort -zu)
shellcheck -- "${shell_scripts[@]}"

echo "== only the reporting module ends the process"
if git grep -nE '\b(std::)?(exit|_exit|_Exit|quick_exit|abort)\s*\(' -- src ':!src/run/report.cpp'; then
    echo "a file other than src/run/report.cpp ends the process" >&2
    exit 1
fi

echo "== includes point down only"
# The folders each folder of src/ may include (its own and those below it).
declare -A allowed=(
    [cli]="cli tunnel servers account host run platform"
    [tunnel]="tunnel servers account host run platform"
    [servers]="servers account host run platform"
    [account]="account run platform"
    [host]="host run platform"
    [run]="run platform"
    [platform]="platform"
)
layering=0
while IFS=: read -r file _ line; do
    folder=${file#src/}
    folder=${folder%%/*}
    target=$(sed -nE 's/^#include "([a-z_]+)\/.*/\1/p' <<<"$line")
    if [[ -z ${allowed[$folder]+set} || " ${allowed[$folder]} " != *" $target "* ]]; then
        echo "$file includes $target/, which is not below $folder/: $line" >&2
        layering=1
    fi
done < <(git grep -nE '^#include "[a-z_]+/' -- 'src/*/*')
[ "$layering" -eq 0 ] || exit 1

echo "== build"
scripts/build.sh

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run_ctest() {
    ctest --test-dir "$1" --output-on-failure -j2 --timeout 900 2>&1 | tee -a "$log" || status=1
}

echo "== tests"
run_ctest build

echo "== the same tests against an AddressSanitizer/UBSan build"
cmake -S . -B build-asan -DBRENVIK_WERROR=ON -DBRENVIK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
run_ctest build-asan

echo "== every fuzz target for 20 s, from the committed corpus"
scripts/fuzz.sh --short || status=1

if grep -q -- '\*\*\*Skipped' "$log"; then
    echo "some tests were skipped; every prerequisite must be installed (scripts/setup.sh)" >&2
    status=1
fi
exit $status
