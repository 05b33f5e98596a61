// Every failure a run can end with: its code and the message printed with it. The README's
// failure-code table and the man page list the same codes; a package test reads this file to
// keep them in step, so each constant stays on one line of the form
//   inline constexpr FailureCode kName{"code", "message"};
#pragma once

#include <string_view>

namespace brenvik {

// Both members are views that own nothing. The constants below point at string literals, which
// live as long as the process; a value built from a temporary string would dangle.
struct FailureCode {
    // Joined into the output as text. It is not the exit status, which failWith sets to 1 whatever
    // the code.
    std::string_view code;
    // Printed word for word, with no placeholders filled in; echoFailSaying adds ": " and its
    // detail after it.
    std::string_view message;
};

// One constant a line, however long, so the table reads (and is read) as a table.
// clang-format off

// Platform and identity.
inline constexpr FailureCode kUnknownOs{"1502", "Unknown Operating System"};
inline constexpr FailureCode kUnsupportedDistribution{"1503", "Unsupported Operating System"};
// Same message as 1503, so only the code tells the two apart.
inline constexpr FailureCode kUnsupportedVersion{"1504", "Unsupported Operating System"};
inline constexpr FailureCode kServerIdRequired{"1601", "Server ID is required"};
// 1601 is also the code of kServerIdRequired and kServerListNotFormed; here the message makes the
// difference, so both parts are needed to identify a failure.
inline constexpr FailureCode kClientIdFailed{"1601", "Failed to generate client ID"};
// 1602 is shared with kServerListNotSent, under another message.
inline constexpr FailureCode kHostNameFailed{"1602", "Unable to obtain hostname"};

// The server list.
inline constexpr FailureCode kServerListNotFormed{"1601", "Failed to fetch server list"};
// The four list failures print one message, so the code alone shows which step failed.
inline constexpr FailureCode kServerListNotSent{"1602", "Failed to fetch server list"};
inline constexpr FailureCode kServerListNotRead{"1603", "Failed to fetch server list"};
inline constexpr FailureCode kServerListBadAnswer{"1604", "Failed to fetch server list"};

// The organisation check.
inline constexpr FailureCode kOrgCheckNotFormed{"1621", "Org verification failure"};
// As with the list, one message covers all five codes, 1621 to 1625.
inline constexpr FailureCode kOrgCheckNotSent{"1622", "Org verification failure"};
inline constexpr FailureCode kOrgCheckNotRead{"1623", "Org verification failure"};
inline constexpr FailureCode kOrgCheckBadStatus{"1624", "Org verification failure"};
inline constexpr FailureCode kOrgCheckBadAnswer{"1625", "Org verification failure"};

// The profile.
inline constexpr FailureCode kProfileMissing{"1631", "Login credentials not initialized"};
inline constexpr FailureCode kNoUserName{"1632", "No valid username entered"};

// Sign-in and its second factor.
inline constexpr FailureCode kSignInNotFormed{"1651", "Authentication failure"};
inline constexpr FailureCode kSignInNotSent{"1652", "Authentication failure"};
inline constexpr FailureCode kSignInNotRead{"1653", "Authentication failure"};
// The leading "- " is part of the message, so the console line reads " - ERROR 1654: -
// Authentication failure".
inline constexpr FailureCode kSignInEmptyToken{"1654", "- Authentication failure"};
// Has the sign-in message too, so a second-factor failure shows only as 1655.
inline constexpr FailureCode kTwoFactorBadStatus{"1655", "Authentication failure"};
inline constexpr FailureCode kSignInBadStatus{"1656", "Authentication failure"};
inline constexpr FailureCode kSignInBadAnswer{"1657", "Authentication failure"};

// The daemon's sockets and lock.
inline constexpr FailureCode kSocketsInUse{"1700", "No usable network sockets"};
// Groups follow the subject, not the numbers: 1710 and 1711 stand before 1701.
inline constexpr FailureCode kLockTimedOut{"1710", "Timed out waiting for another brenvik run"};
inline constexpr FailureCode kLockUnsafe{"1711", "Failed to lock the VPN daemon"};

// The certificate details and the bundle.
inline constexpr FailureCode kCertificateNotFormed{"1701", "Failed to get certificate token"};
inline constexpr FailureCode kCertificateNotSent{"1702", "Failed to get certificate token"};
inline constexpr FailureCode kCertificateNotRead{"1703", "Failed to get certificate token"};
inline constexpr FailureCode kCertificateBadStatus{"1704", "Failed to get certificate token"};
// Raised by read_pfx_file when get_pfx_password gives back an empty string, which is why
// certificateCall does not hold it.
inline constexpr FailureCode kBundlePasswordMissing{"1705", "Failed to get certificate token"};
// Also used for an answer that parses but lacks the certificateDetails object.
inline constexpr FailureCode kCertificateBadAnswer{"1706", "Failed to get certificate token"};
// downloadCall carries 1721 to 1723 only; it sets no bad-status or bad-answer failure.
inline constexpr FailureCode kBundleNotFormed{"1721", "Failed to download PFX file"};
inline constexpr FailureCode kBundleNotSent{"1722", "Failed to download PFX file"};
inline constexpr FailureCode kBundleNotRead{"1723", "Failed to download PFX file"};
// Its own message separates a bundle that arrived but could not be decoded from one that was not
// downloaded; the decoder's reason goes to the debug log.
inline constexpr FailureCode kBundleUndecodable{"1724", "Failed to decode PFX file"};

// The tunnel's status and its end.
inline constexpr FailureCode kListingFailed{"1752", "Failed to check connection status."};
inline constexpr FailureCode kListingRefused{"1754", "Failed to check connection status."};
inline constexpr FailureCode kListingMalformed{"1755", "Failed to check connection status."};
inline constexpr FailureCode kTunnelNotEstablished{"1756", "Failed to establish VPN tunnel"};
inline constexpr FailureCode kHoldNotInPlace{"1757", "Traffic cannot be held back beside the tunnel"};
inline constexpr FailureCode kAddressTaken{"1758", "The VPN server handed out an address this machine already has"};
// 1761, 1763 and 1764 print the same text, so a report needs the code to tell them apart.
inline constexpr FailureCode kDaemonNotRunning{"1761", "Failed to disconnect VPN connection"};
inline constexpr FailureCode kUnloadRefused{"1763", "Failed to disconnect VPN connection"};
inline constexpr FailureCode kHoldNotReleased{"1764", "Failed to disconnect VPN connection"};

// Loading the credentials and the connection into the daemon.
inline constexpr FailureCode kDaemonUnreachable{"1800", "Failed to initiate VPN connection"};
inline constexpr FailureCode kCaNotBuilt{"1801", "Failed to load CA certificate"};
inline constexpr FailureCode kCaRefused{"1803", "Failed to load CA certificate"};
inline constexpr FailureCode kCaMissing{"1804", "Failed to load CA certificate"};
inline constexpr FailureCode kUserCertNotBuilt{"1811", "Failed to load user certificate"};
inline constexpr FailureCode kUserCertRefused{"1812", "Failed to load user certificate"};
// The 181x codes cover two messages: 1811 and 1812 the certificate, 1813 to 1815 the private key.
inline constexpr FailureCode kKeyNotBuilt{"1813", "Failed to load user privatekey"};
inline constexpr FailureCode kKeyRefused{"1814", "Failed to load user privatekey"};
inline constexpr FailureCode kKeyMissing{"1815", "Failed to load user privatekey"};
inline constexpr FailureCode kConnectionNotBuilt{"1901", "Failed to initiate VPN connection"};
inline constexpr FailureCode kConnectionRefused{"1903", "Failed to initiate VPN connection"};
inline constexpr FailureCode kCommonNamesMissing{"1904", "Failed to initiate VPN connection"};

// Sign-on through the browser.
inline constexpr FailureCode kBrowserNotOpened{"1821", "Failed to open browser"};
inline constexpr FailureCode kSignOnPageNotWeb{"1822", "Sign-on page is not a web address"};
inline constexpr FailureCode kCallbackNotListening{"1823", "Failed to listen for the sign-on callback"};
inline constexpr FailureCode kSignOnWhileHeld{"1824", "The sign-on page cannot load while traffic is held back"};
inline constexpr FailureCode kCallbackNoAction{"1911", "Failed to receive action"};
inline constexpr FailureCode kCallbackNoToken{"1921", "Failed to receive samltoken"};
// The trailing space belongs to the message and is printed before the line end.
inline constexpr FailureCode kTokenNotBase64{"1922", "base64 decode failure "};
inline constexpr FailureCode kTokenNotDecrypted{"1923", "aes decryption failure "};
inline constexpr FailureCode kValidationNotFormed{"1925", "Failed to get access token"};
inline constexpr FailureCode kValidationNotSent{"1926", "Failed to get access token"};
inline constexpr FailureCode kValidationNotRead{"1927", "Failed to get access token"};
// Unlike its neighbours 1927 and 1932, this prints the sign-in text, so 1928 is what separates it
// from 1656.
inline constexpr FailureCode kValidationBadStatus{"1928", "Authentication failure"};
// Same text as 1654, leading dash included.
inline constexpr FailureCode kValidationEmptyToken{"1929", "- Authentication failure"};
inline constexpr FailureCode kTokenKeyTooShort{"1930", "Decryption error"};
inline constexpr FailureCode kUnexpectedAction{"1931", "- Unexpected action"};
inline constexpr FailureCode kValidationBadAnswer{"1932", "Failed to get access token"};
inline constexpr FailureCode kEmailMismatch{"1951", "Login emailid used in linux client and sso doesn't match"};
// clang-format on

}  // namespace brenvik
