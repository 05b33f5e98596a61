#!/usr/bin/env bash
# Configures and builds brenvik with warnings as errors into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DBRENVIK_WERROR=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"
