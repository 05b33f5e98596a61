#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 60 s).
# Usage: scripts/fuzz.sh [seconds] [target...]   (targets: vici prettyprint profile table pkcs12 signon)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(vici prettyprint profile table pkcs12 signon)

CXX=clang++ cmake -S . -B build-fuzz -DBRENVIK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

work=build-fuzz/runs
mkdir -p "$work"
seeds="$work/seeds-pkcs12"
if [ ! -d "$seeds" ]; then
    # Real bundles to start from, both encodings, with the password the target uses.
    mkdir -p "$seeds"
    tmp=$(mktemp -d)
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=seed -days 1 \
        -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
    openssl pkcs12 -export -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -certfile "$tmp/cert.pem" \
        -passout pass:password -out "$seeds/current.p12"
    openssl pkcs12 -export -legacy -in "$tmp/cert.pem" -inkey "$tmp/key.pem" \
        -passout pass:password -out "$seeds/legacy.p12"
    rm -rf "$tmp"
fi

status=0
for target in "${targets[@]}"; do
    corpus="$work/corpus-$target"
    mkdir -p "$corpus"
    extra=()
    [ "$target" = pkcs12 ] && extra=("$seeds")
    echo "== $target for ${seconds}s"
    if ! (cd "$work" && "../fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 \
            "corpus-$target" "${extra[@]/#$work\//}" > "$target.log" 2>&1); then
        echo "$target found a fault: see $work/$target.log and $work/crash-*" >&2
        status=1
    fi
    grep -E '^Done [0-9]+ runs' "$work/$target.log" || true
done
exit $status
