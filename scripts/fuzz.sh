#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, with ASan and UBSan) into build-fuzz/ and runs
# each in turn, at the lowest CPU priority and one at a time.
#
#   scripts/fuzz.sh [seconds] [target...]
#       A long run (default 1800 s, at most FUZZ_RUNS executions, default 10 million) that starts
#       from fuzz/corpus/<target>/ and writes the grown corpus back there, minimized. Logs and
#       any crash inputs are kept in build-fuzz/runs/<target>/.
#   scripts/fuzz.sh --short [seconds] [target...]
#       A check (default 20 s each) that reads fuzz/corpus/ without changing it; fails on any crash.
#
# Targets are every fuzz/<name>_fuzz.cpp; a target without a corpus directory starts empty.
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
if [ "${1:-}" = --short ]; then
    short=1
    shift
fi
seconds=${1:-}
[ $# -eq 0 ] || shift
[ -n "$seconds" ] || seconds=$((short ? 20 : 1800))
runs=${FUZZ_RUNS:-10000000}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/*_fuzz.cpp; do
        name=${source##*/}
        targets+=("${name%_fuzz.cpp}")
    done
fi

CXX=clang++ cmake -S . -B build-fuzz -DBRENVIK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

# A slow input is a fault too (a bundle's key derivation must stay bounded), but the CPU may be
# shared, so the per-input limit is generous.
options=(-rss_limit_mb=4096 -timeout=120 -print_final_stats=1)
status=0
for target in "${targets[@]}"; do
    binary=$PWD/build-fuzz/fuzz/${target}_fuzz
    corpus=$PWD/fuzz/corpus/$target
    work=$PWD/build-fuzz/runs/$target
    rm -rf "$work"
    mkdir -p "$work/new" "$corpus"
    if [ "$short" -eq 1 ]; then
        # New inputs go to the first directory, which is thrown away.
        echo "== $target for ${seconds}s"
        if ! nice -n 19 "$binary" "${options[@]}" -max_total_time="$seconds" \
            -artifact_prefix="$work/" "$work/new" "$corpus" >"$work/log" 2>&1; then
            tail -n 40 "$work/log" >&2
            echo "$target found a fault: see $work/log and $work/crash-*" >&2
            status=1
        fi
    else
        echo "== $target for at most ${seconds}s or $runs executions"
        cp -r "$corpus/." "$work/new/"
        if ! nice -n 19 "$binary" "${options[@]}" -max_total_time="$seconds" -runs="$runs" \
            -artifact_prefix="$work/" "$work/new" >"$work/log" 2>&1; then
            tail -n 40 "$work/log" >&2
            echo "$target found a fault: see $work/log and $work/crash-*" >&2
            status=1
        fi
        # Keep only the inputs that add coverage.
        mkdir -p "$work/minimized"
        nice -n 19 "$binary" -merge=1 -rss_limit_mb=4096 "$work/minimized" "$work/new" \
            >"$work/merge.log" 2>&1
        rm -rf "$corpus"
        cp -r "$work/minimized" "$corpus"
        echo "corpus: $(find "$corpus" -type f | wc -l) files, $(cat "$corpus"/* | wc -c) bytes"
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true
    grep -E '^Done [0-9]+ runs' "$work/log" || true
done
exit $status
