// Fixed settings: values decided at build time, read-only for the whole run.
#pragma once

#include <string_view>

namespace brenvik {

#ifndef BRENVIK_BASE_DOMAIN
#define BRENVIK_BASE_DOMAIN "https://api.brenvik.example/"
#endif
#ifndef BRENVIK_SERVER_BASE
#define BRENVIK_SERVER_BASE ".vpn.brenvik.example"
#endif

inline constexpr std::string_view baseDomain = BRENVIK_BASE_DOMAIN;
inline constexpr std::string_view serverBase = BRENVIK_SERVER_BASE;

inline constexpr std::string_view configFilePath = "/usr/local/brenvik/.brenvik.conf";
inline constexpr std::string_view charonPidFile = "/usr/local/brenvik/strongswan/run/charon.pid";
inline constexpr std::string_view charonViciSocket =
    "/usr/local/brenvik/strongswan/run/charon.vici";
inline constexpr std::string_view ipsecControlScript = "/usr/local/brenvik/strongswan/sbin/ipsec";
// The layout's tunnel hook: while the child is up it refuses IPv6 beside the tunnel, which
// carries IPv4 only. The daemon runs it; the server never sees it.
inline constexpr std::string_view tunnelHookScript = "/usr/local/brenvik/strongswan/sbin/updown";
// The administrator's choice of what the tunnel does when it is lost without the user asking:
// "hold = yes|no" (traffic held back until it is back or the user disconnects) and
// "reestablish = yes|no" (the daemon brings it back by itself); both yes by default.
inline constexpr std::string_view tunnelSettingsFile =
    "/usr/local/brenvik/strongswan/etc/tunnel.conf";
// Present, written by the tunnel hook, while traffic is held back for the tunnel.
inline constexpr std::string_view holdStateFile = "/usr/local/brenvik/strongswan/run/hold";
// The tunnel hook's verdict each time the tunnel comes up: whether all it protects the tunnel with
// is in place, for which IKE_SA.
inline constexpr std::string_view tunnelVerdictFile = "/usr/local/brenvik/strongswan/run/verdict";
// Present while the tunnel hook's watch brings a lost tunnel back: its pid, and why the last
// attempt failed.
inline constexpr std::string_view reestablishFile =
    "/usr/local/brenvik/strongswan/run/reestablishing";
// Where the control script records, at each daemon start, where ESP runs and why (one line).
inline constexpr std::string_view espBackendFile = "/usr/local/brenvik/strongswan/run/esp-backend";
// The layout's run directory (pid file, control socket, the lock of the runs that change the
// daemon), the daemon's binary and the settings file the control script starts it with.
inline constexpr std::string_view daemonRunDir = "/usr/local/brenvik/strongswan/run";
inline constexpr std::string_view charonBinary = "/usr/lib/ipsec/charon";
inline constexpr std::string_view charonConfFile =
    "/usr/local/brenvik/strongswan/etc/strongswan.conf";
inline constexpr std::string_view logFilePath = "/var/log/brenvik.log";
inline constexpr std::string_view osReleasePath = "/etc/os-release";
inline constexpr std::string_view deviceType = "linux";

inline constexpr std::string_view orgVerifyUrl = "api/user/v2/user/verifyorg/";
inline constexpr std::string_view loginApiUrl = "api/user/v2/user/login/";
inline constexpr std::string_view twoFactorVerifyUrl = "api/user/v2/user/verify2ftoken/";
inline constexpr std::string_view samlVerifyUrl = "api/user/v2/user/sso/saml/auth/validate/";
inline constexpr std::string_view serverListApiUrl = "api/user/v2/user/serverlist/";
inline constexpr std::string_view serverDetailsAPiUrl = "api/user/v2/user/get-certificate/";
inline constexpr std::string_view getPfxFileUrl = "api/bvkserver/v2/user/ipsec/download/pfx/";

}  // namespace brenvik
