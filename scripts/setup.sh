#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the local lab need.
# Used by the README's commands and by CI. Run as root.
set -euo pipefail

packages=(
    # build
    build-essential cmake pkg-config clang-format shellcheck
    libcurl4-openssl-dev ca-certificates libssl-dev openssl
    nlohmann-json3-dev libutf8proc-dev
    # tests
    libgtest-dev libgmock-dev python3 python3-pytest
    util-linux iproute2 iputils-ping procps sudo
    dnsmasq-base # the DNS server behind the lab's VPN server
    # the DNS tests' systemd-resolved (unpacked from Debian's package): its library and busctl, of
    # the same release; a private system bus for it
    systemd dbus-daemon
    chromium-headless-shell # the real browser of the sign-on test
    # what brenvik runs at run time
    dmidecode net-tools nftables
    # the IKE daemon, from Debian's packages
    strongswan-charon strongswan-swanctl libstrongswan-standard-plugins libcharon-extra-plugins
    # benchmarks and fuzzing
    hyperfine time valgrind clang libclang-rt-14-dev
    # the Debian package, its man page and completion, and their tests
    git dpkg-dev file lintian scdoc man-db bash-completion
    # the Debian 13 test world's root file system (scripts/trixie-root.sh)
    mmdebstrap zstd
    # the guest with Debian's own kernel for the kernel's ESP (scripts/guest-kernel.sh), and the
    # throughput benchmark in it
    qemu-system-x86 busybox-static kmod iperf3
)

# Root: at once in a root shell (a fresh image has no sudo yet), otherwise through sudo.
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "setup.sh: run it as root" >&2
        exit 1
    fi
    echo "setup.sh: installing packages needs root; asking sudo" >&2
    exec sudo -- bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "setup.sh: all packages installed"
