#!/usr/bin/env bash
# Prints the path of a cached Debian 13 (trixie) root file system tarball made from Debian's
# packages (tests/package/trixie-packages.txt), building it first when it is missing. The name
# carries a hash of the package list, so editing the list makes a new one. Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
list=$here/tests/package/trixie-packages.txt
mirror=${BRENVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The tarball is unpacked and run as root: the cache must be one that only root can have written,
# as for the guest's kernel (the same check, the same directory).
cache=$(bash "$here/scripts/guest-kernel.sh" --check)

packages=$(sed -e 's/#.*//' "$list" | tr -s ' \t\n' '\n' | sed '/^$/d' | sort -u | paste -sd, -)
hash=$(printf '%s\n%s\n' "$mirror" "$packages" | sha256sum | cut -c1-16)
tarball=$cache/trixie-$hash.tar.zst

if [ ! -s "$tarball" ]; then
    # Only one builder at a time; a second one waits and then finds the tarball.
    exec 9>"$cache/.lock"
    flock 9
    if [ ! -s "$tarball" ]; then
        echo "trixie-root.sh: building $tarball" >&2
        tmp=$cache/.trixie-$hash.$$.tar.zst
        trap 'rm -f "$tmp"' EXIT
        mmdebstrap --variant=apt --include="$packages" --components=main \
            --aptopt='Acquire::Retries "3"' \
            --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
            --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
            trixie "$tmp" "$mirror" >&2
        mv "$tmp" "$tarball"
        trap - EXIT
        # Older roots of an earlier package list are of no further use.
        find "$cache" -maxdepth 1 -name 'trixie-*.tar.zst' ! -name "trixie-$hash.tar.zst" -delete
    fi
fi
echo "$tarball"
