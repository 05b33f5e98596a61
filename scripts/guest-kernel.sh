#!/usr/bin/env bash
# Prints the path of a cached directory holding Debian's own generic kernel, unmodified, and a small
# initramfs that boots it under QEMU on this machine's root file system; builds it first when it is
# missing. The directory holds:
#   vmlinuz                        the kernel, from Debian's linux-image package
#   initrd.img                     busybox and the modules that mount the root (below)
#   lib/modules/VERSION/           every module of the package, indexed by depmod
#   version                        VERSION
# Its name carries a hash of the package's name and version and of this script, so a new kernel in
# the archive or an edit here makes a new one. Run as root. tests/world/guest_vm.py boots it.
#
# What is in the cache boots as root with the machine's whole file system shared to the guest, so
# the cache directory (BRENVIK_TEST_CACHE, or /var/cache/brenvik-tests) must be one only root can
# have written: it and every directory above it, symlinks followed, must be root's and writable by
# no one else. The one exception is a sticky directory writable by all (/tmp, /var/tmp) above it:
# there no one but root can rename or replace the root's directory below it. Any other cache is
# refused before anything in it is read or built. `guest-kernel.sh --check` checks the cache only,
# making it (0755, root's) when missing, and prints its real path; it downloads and builds nothing.
#
# The guest's root: the host's / shared read-only over 9p (virtio), with a tmpfs on top through
# overlayfs, so the guest sees every program and file of the machine and writes only to memory.
# Its /lib/modules is the package's (bound in from this cache), so the kernel loads what it needs
# on demand with the machine's modprobe, and at boot those for the processor's features, as udev
# would. The initramfs's /init mounts all that, then runs, as the
# guest's init, the file `command` of a second, writable 9p share (tag "result"): its output goes
# to `output` there, its exit status to `status`, and the guest powers off.
set -euo pipefail

cache=${BRENVIK_TEST_CACHE:-/var/cache/brenvik-tests}
meta=linux-image-amd64 # the generic flavour: the cloud one has no 9p modules
busybox=/bin/busybox
umask 022 # what is made here is root's alone, whatever the caller's umask

case ${1-} in
--check) check_only=1 ;;
'') check_only= ;;
*) echo "usage: guest-kernel.sh [--check]" >&2; exit 2 ;;
esac

[ "$(id -u)" = 0 ] || { echo "guest-kernel.sh: run it as root" >&2; exit 1; }

refuse() {
    echo "guest-kernel.sh: refusing the cache $cache: $1; the cache and every directory above it" \
        "must be root's and writable by no one else (BRENVIK_TEST_CACHE names another)" >&2
    exit 1
}

# Checks the directories of the real path $1 from / down, as far as they exist.
check_path() {
    local real=$1 path=/ rest=${1#/} owner mode type who
    while :; do
        [ -e "$path" ] || [ -L "$path" ] || return 0 # mkdir makes the rest, root's
        IFS=: read -r owner mode type < <(stat -c '%u:%a:%F' -- "$path")
        [ "$type" = directory ] || refuse "$path is a $type, not a directory"
        [ "$owner" = 0 ] || refuse "$path belongs to uid $owner, not root"
        if (((8#$mode & 8#022) != 0)) && { [ "$path" = "$real" ] || (((8#$mode & 8#1000) == 0)); }; then
            who=others
            (((8#$mode & 8#002) != 0)) || who="its group"
            refuse "$path is writable by $who (mode $mode)"
        fi
        [ -n "$rest" ] || return 0
        path=${path%/}/${rest%%/*}
        case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
    done
}

check_path "$(realpath -m -- "$cache")"
mkdir -p -- "$cache"
# Once more on what exists now: another user may have put something where a missing part was.
real=$(realpath -e -- "$cache")
check_path "$real"
cache=$real
if [ -n "$check_only" ]; then
    echo "$cache"
    exit 0
fi

for tool in apt-get apt-cache dpkg-deb depmod file "$busybox"; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "guest-kernel.sh: $tool is missing (scripts/setup.sh installs it)" >&2
        exit 1
    }
done
case $(file -b "$busybox" 2>/dev/null || echo unknown) in
*static*) ;;
*) echo "guest-kernel.sh: $busybox is not static: apt-get install busybox-static" >&2; exit 1 ;;
esac

# The package the meta-package points at now (linux-image-6.1.0-NN-amd64) and its version.
package=$(apt-cache depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
[ -n "$package" ] || { echo "guest-kernel.sh: apt knows no $meta (apt-get update?)" >&2; exit 1; }
pkg_version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
hash=$( (printf '%s %s\n' "$package" "$pkg_version"; cat "$0") | sha256sum | cut -c1-16)
dir=$cache/guest-$hash

if [ ! -s "$dir/initrd.img" ]; then
    # Only one builder at a time; a second one waits and then finds the directory.
    exec 9>"$cache/.guest-lock"
    flock 9
    if [ ! -s "$dir/initrd.img" ]; then
        echo "guest-kernel.sh: building $dir from $package $pkg_version" >&2
        tmp=$cache/.guest-$hash.$$
        trap 'rm -rf "$tmp"' EXIT
        rm -rf "$tmp"
        mkdir -p "$tmp/deb" "$tmp/initramfs"
        (cd "$tmp/deb" && apt-get download -q "$package=$pkg_version" >&2)
        dpkg-deb -x "$tmp"/deb/*.deb "$tmp/tree"
        version=${package#linux-image-}
        [ -d "$tmp/tree/lib/modules/$version" ] || {
            echo "guest-kernel.sh: $package holds no modules for $version" >&2
            exit 1
        }
        depmod -b "$tmp/tree" "$version"
        mkdir -p "$tmp/out/lib"
        mv "$tmp/tree/boot/vmlinuz-$version" "$tmp/out/vmlinuz"
        mv "$tmp/tree/lib/modules" "$tmp/out/lib/modules"
        echo "$version" >"$tmp/out/version"

        # The modules that mount the root, each after the ones it needs (modules.dep).
        moddir=$tmp/out/lib/modules/$version
        order=
        add_module() {
            local deps
            deps=$(sed -n "s|^\\([^:]*/$1\\.ko\\): *||p" "$moddir/modules.dep")
            local dep
            for dep in $(echo "$deps" | tr ' ' '\n' | tac); do
                case " $order " in *" $dep "*) ;; *) order="$order $dep" ;; esac
            done
            local self
            self=$(sed -n "s|^\\([^:]*/$1\\.ko\\):.*|\\1|p" "$moddir/modules.dep")
            [ -n "$self" ] || { echo "guest-kernel.sh: no module $1 in $package" >&2; exit 1; }
            case " $order " in *" $self "*) ;; *) order="$order $self" ;; esac
        }
        # tun too: /dev/net/tun appears only once it is loaded (no udev here to make the node)
        for module in virtio_pci virtio-rng 9pnet_virtio 9p overlay tun; do
            add_module "$module"
        done
        root=$tmp/initramfs
        mkdir -p "$root/bin" "$root/modules" "$root/proc" "$root/sys" "$root/dev" "$root/lower" \
            "$root/rw" "$root/newroot"
        cp "$busybox" "$root/bin/busybox"
        ln -s busybox "$root/bin/sh"
        n=0
        for module in $order; do
            n=$((n + 1))
            cp "$moddir/$module" "$root/modules/$(printf '%02d' "$n")-${module##*/}"
        done
        cat >"$root/init" <<'INIT'
#!/bin/sh
# The guest's first process: the machine's root over 9p, read-only, under a tmpfs; then the command.
export PATH=/bin
b() { /bin/busybox "$@"; }
fail() {
    echo "guest init: $*" >/dev/console
    b poweroff -f
}
b mount -t proc proc /proc
b mount -t sysfs sysfs /sys
b mount -t devtmpfs devtmpfs /dev
for m in /modules/*.ko; do
    b insmod "$m" || fail "cannot load $m"
done
# The kernel finds the virtio devices a moment after their driver loads.
i=0
while ! b grep -q hostroot /sys/bus/virtio/drivers/9pnet_virtio/*/mount_tag 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "no 9p device"
    b sleep 0.1
done
b mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
    fail "cannot mount the host's root"
b mount -t tmpfs -o mode=0755 tmpfs /rw
b mkdir -p /rw/upper /rw/work
b mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
    fail "cannot put the writable layer over the root"
cache=$(b sed -n 's/.*brenvik.cache=\([^ ]*\).*/\1/p' /proc/cmdline)
version=$(b cat "/lower$cache/version")
b mkdir -p "/newroot/lib/modules/$version"
b mount --bind "/lower$cache/lib/modules/$version" "/newroot/lib/modules/$version"
b mount -t proc proc /newroot/proc
b mount -t sysfs sysfs /newroot/sys
b mount -t devtmpfs devtmpfs /newroot/dev
b mkdir -p /newroot/dev/pts /newroot/dev/shm
b mount -t devpts -o newinstance,ptmxmode=0666 devpts /newroot/dev/pts
b mount -t tmpfs tmpfs /newroot/dev/shm
b mount -t tmpfs -o mode=0755 tmpfs /newroot/run
b mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
b mkdir -p /newroot/run/guest
b mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 result /newroot/run/guest ||
    fail "cannot mount the result share"
b hostname brenvik-guest
echo /sbin/modprobe >/proc/sys/kernel/modprobe
b umount /proc /sys
b umount /dev
exec /bin/busybox switch_root /newroot /bin/sh -c '
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    ip link set lo up
    # what udev loads at a Debian boot for this processor (AES-NI, CLMUL...)
    modprobe -qa $(cat /sys/devices/system/cpu/modalias) 2>/dev/null
    /bin/sh /run/guest/command >/run/guest/output 2>&1 </dev/null
    echo $? >/run/guest/status
    sync
    echo o >/proc/sysrq-trigger
    sleep 10 2>/dev/null'
INIT
        chmod 0755 "$root/init"
        (cd "$root" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$tmp/out/initrd.img"
        rm -rf "$dir"
        mv "$tmp/out" "$dir"
        rm -rf "$tmp"
        trap - EXIT
        # Older kernels of an earlier package or script are of no further use.
        find "$cache" -maxdepth 1 -name 'guest-*' ! -name "guest-$hash" -exec rm -rf {} +
    fi
fi
echo "$dir"
