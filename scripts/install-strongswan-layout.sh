#!/bin/sh
# Installs brenvik's private IKE daemon layout on top of Debian's strongSwan packages.
#
# Usage: install-strongswan-layout.sh [PREFIX]      (as root; default /usr/local/brenvik/strongswan)
#
# Creates PREFIX/etc/strongswan.conf (only the plugins brenvik needs, the control socket
# PREFIX/run/charon.vici), PREFIX/sbin/ipsec (start|stop|status; layout/ipsec.in beside this script
# with PREFIX filled in), the tunnel hook PREFIX/sbin/updown, the files of PREFIX/lib they source and
# PREFIX/run/. Running it again rewrites those files to the same content, so it is safe to repeat.
# PREFIX/etc/esp.conf, where ESP runs (auto, kernel or userspace), is written only when it is
# missing, so an administrator's choice stays; each start writes PREFIX/run/esp.conf from it.
set -eu

PREFIX=${1:-/usr/local/brenvik/strongswan}
CHARON=/usr/lib/ipsec/charon
# The layout's templates, beside this script in the source tree and in the package alike.
TEMPLATES=$(dirname -- "$0")/layout
# The control script's template.
CONTROL_SCRIPT=$TEMPLATES/ipsec.in
# The tunnel hook's template: the daemon's updown plugin runs PREFIX/sbin/updown as the tunnel comes
# up and goes down, to hold IPv6 back while it is up.
TUNNEL_HOOK=$TEMPLATES/updown.in
# The files the control script and the tunnel hook source from PREFIX/lib, one concern each: the
# names they share, the daemon's start and stop, DNS, the kernel's ESP, the hold, and the watch that
# brings a lost tunnel back.
LIBRARIES="common daemon dns kernel-esp hold reestablish"
# Picks out what a killed daemon left in the kernel's IPsec tables (lib/kernel-esp.sh runs it).
KERNEL_OURS=$TEMPLATES/kernel-ours.awk
PLUGIN_DIR=/usr/lib/ipsec/plugins

# openssl does the cryptography (AES-GCM, SHA-2, MODP, RSA, ECDSA, random numbers) and kdf the
# IKE key derivation; pem is needed even for DER data (without it the daemon refuses a DER CA
# certificate on its control socket); pkcs1 and pkcs8 parse public and private keys,
# x509 certificates, constraints checks CA chains. kernel-libipsec runs ESP in user space on a
# TUN device, which works on kernels without ESP or GCM support; kernel-netlink installs its
# routes and the virtual address. updown runs the tunnel hook (sbin/updown); with its dns_handler it
# asks the server for its DNS servers along with the virtual address and hands them to the hook,
# which installs them for as long as the user wants the tunnel (lib/dns.sh).
# strongSwan 6 has no kdf plugin (openssl derives the keys itself there), so kdf is loaded where
# it exists (strongSwan 5.9) and not required.
PLUGINS="openssl nonce pem pkcs1 pkcs8 x509 constraints kernel-libipsec kernel-netlink socket-default vici updown"
if [ -f "$PLUGIN_DIR/libstrongswan-kdf.so" ]; then
    PLUGINS="openssl kdf ${PLUGINS#openssl }"
fi

fail() {
    echo "install-strongswan-layout: $*" >&2
    exit 1
}

case $PREFIX in
/*) ;;
*) fail "the prefix must be an absolute path: $PREFIX" ;;
esac
case $PREFIX in
*[!A-Za-z0-9/._-]*) fail "the prefix may hold only letters, digits and / . _ -: $PREFIX" ;;
esac

[ "$(id -u)" = 0 ] || fail "run this as root"
[ -f "$CONTROL_SCRIPT" ] || fail "the control script's template is missing: $CONTROL_SCRIPT"
[ -f "$TUNNEL_HOOK" ] || fail "the tunnel hook's template is missing: $TUNNEL_HOOK"
[ -f "$KERNEL_OURS" ] || fail "the kernel clean-up's program is missing: $KERNEL_OURS"
for library in $LIBRARIES; do
    [ -f "$TEMPLATES/$library.sh" ] ||
        fail "a file that the control script or the tunnel hook sources is missing: $TEMPLATES/$library.sh"
done
[ -x "$CHARON" ] || fail "$CHARON is missing: apt-get install strongswan-charon"
for plugin in $PLUGINS; do
    [ -f "$PLUGIN_DIR/libstrongswan-$plugin.so" ] || fail \
        "plugin $plugin is missing: apt-get install libstrongswan-standard-plugins libcharon-extra-plugins"
done
for tool in unshare setsid setpriv nsenter mount; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing: apt-get install util-linux mount"
done
# the tunnel hook asks the daemon again for a lost tunnel that the daemon gave up on
command -v swanctl >/dev/null 2>&1 || fail "swanctl is missing: apt-get install strongswan-swanctl"

# ESP in the kernel where it can (sbin/ipsec decides at each start): the same plugins without
# kernel-libipsec, so kernel-netlink installs the SAs and policies in the kernel. The setting
# PREFIX/etc/esp.conf forces one or the other; it is written once and then left to the
# administrator. sbin/ipsec probes with ip(8) and makes a dummy interface for the virtual address.
install_esp_files() {
    command -v ip >/dev/null 2>&1 || fail "ip is missing: apt-get install iproute2"
    kernel_plugins=
    for plugin in $PLUGINS; do
        [ "$plugin" = kernel-libipsec ] || kernel_plugins="$kernel_plugins $plugin"
    done
    echo "${kernel_plugins# }" | install_file "$PREFIX/etc/kernel-esp-plugins" 0644
    [ -e "$PREFIX/etc/esp.conf" ] && return 0
    install_file "$PREFIX/etc/esp.conf" 0644 <<'SETTING'
# Where brenvik's private IKE daemon runs ESP, read at each start of the daemon:
#   auto       the kernel's IPsec stack when the running kernel can install an AES-GCM ESP
#              state, user space otherwise (the default)
#   kernel     always the kernel's IPsec stack (kernel-netlink)
#   userspace  always user space, on a TUN device (kernel-libipsec)
# The daemon's log (run/charon.log) says at each start which one it took and why.
esp = auto
SETTING
}

# What the tunnel does when it is lost without the user asking, written once and then left to the
# administrator, as esp.conf is. The tunnel hook (sbin/updown) holds traffic back with nft(8).
install_tunnel_settings() {
    command -v nft >/dev/null 2>&1 || fail "nft is missing: apt-get install nftables"
    # brenvik's own runs (a `list` while traffic is held) pass the hold under this group; no user
    # is ever in it
    getent group brenvik-hold >/dev/null 2>&1 || groupadd --system brenvik-hold ||
        fail "cannot make the group brenvik-hold (groupadd)"
    [ -e "$PREFIX/etc/tunnel.conf" ] && return 0
    install_file "$PREFIX/etc/tunnel.conf" 0644 <<'SETTING'
# What brenvik's tunnel does from "Connected to" until `brenvik disconnect`, read at each connect
# (reestablish) and each time the tunnel comes up (hold):
#   reestablish = yes  a tunnel lost without disconnect (the server gone or restarted, the network
#                      away for a while) is brought back by the daemon: at once, then again and
#                      again until the server answers. no: it stays down.
#   hold = yes         until disconnect, nothing leaves the machine beside the tunnel, also while it
#                      is lost or coming back: only IKE and ESP to the VPN server, the loopback and
#                      the local link pass. no: only IPv6 is held back, and only while it is up.
reestablish = yes
hold = yes
SETTING
}

umask 022
mkdir -p "$PREFIX/etc" "$PREFIX/sbin" "$PREFIX/lib" "$PREFIX/run"
chmod 0700 "$PREFIX/run" # private keys travel over the control socket

# install_file PATH MODE: writes standard input to PATH through a temporary file, so a reader
# never sees half a file.
install_file() {
    cat >"$1.new"
    chmod "$2" "$1.new"
    mv -f "$1.new" "$1"
}

install_file "$PREFIX/etc/strongswan.conf" 0644 <<EOF
# brenvik's private IKE daemon; written by install-strongswan-layout.sh.
charon {
    load = $PLUGINS

    # How long an IKE exchange is retried before the daemon gives up: the first try and each of
    # the 4 retransmissions wait retransmit_timeout * retransmit_base^n seconds, so
    # 0.8 * (1 + 1.2 + 1.44 + 1.73 + 2.07) = about 6 s in all. That is how long a first connect to a
    # server that does not answer takes to fail, and, after the connection's 2 s dead-peer delay,
    # how long a server that died or forgot the tunnel (a quick restart) takes to be noticed: 8 s,
    # so that traffic flows again within 10 s of a restarted server's return. The costs: a link
    # that drops everything for longer (a Wi-Fi roam) loses the tunnel, which comes back at once on
    # new SAs; an answer slower than 0.8 s (a satellite link) is asked for twice. Five tries ride
    # out a lossy link: with 5 % lost each way, a check fails once in about 110,000 tries, once in
    # some 60 hours of an idle tunnel, which then comes back at once. The daemon's own default (4 s,
    # 5 retransmissions, base 1.8) is 165 s, which a user sees as a hang.
    retransmit_tries = 4
    retransmit_timeout = 0.8
    retransmit_base = 1.2

    plugins {
        vici {
            socket = unix://$PREFIX/run/charon.vici
        }
        updown {
            dns_handler = yes
        }
    }

    # Only this file; no syslog.
    filelog {
        charon {
            path = $PREFIX/run/charon.log
            time_format = %b %e %T
            default = 1
            append = yes
            flush_line = yes
            # each line about an IKE_SA names it: the clean-up after a killed daemon tells by it
            # which IKE_SA, and so which endpoints, each CHILD_SA had
            ike_name = yes
        }
    }
}


# Where ESP runs for this start (sbin/ipsec): in the kernel, this replaces the plugin list above.
include $PREFIX/run/esp.conf
EOF

# What the programs source goes first: a program is never newer than the files it sources.
for library in $LIBRARIES; do
    sed "s|@PREFIX@|$PREFIX|" "$TEMPLATES/$library.sh" | install_file "$PREFIX/lib/$library.sh" 0644
done
sed "s|@PREFIX@|$PREFIX|" "$CONTROL_SCRIPT" | install_file "$PREFIX/sbin/ipsec" 0755
sed "s|@PREFIX@|$PREFIX|" "$TUNNEL_HOOK" | install_file "$PREFIX/sbin/updown" 0755
install_file "$PREFIX/lib/kernel-ours.awk" 0644 <"$KERNEL_OURS"
install_esp_files
install_tunnel_settings

echo "installed the private IKE daemon layout in $PREFIX"
