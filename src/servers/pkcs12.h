// PKCS#12 credential bundles: decoded into an ordered list of DER blocks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brenvik {

// One decoded safe bag.
struct CredentialBlock {
    std::string type;                            // "CERTIFICATE" or "PRIVATE KEY"
    std::map<std::string, std::string> headers;  // not filled; kept for the block's shape
    std::string der;                             // binary DER bytes
};

// Loads OpenSSL's "legacy" (RC2-40 bags) and "default" providers, once per process.
// Safe to call from any thread; decodePkcs12 calls it itself. False when either failed
// or OpenSSL could not be loaded.
bool loadPkcs12Providers();

// Checks the bundle's MAC with the password and decodes every safe bag in order:
// a certificate bag gives a "CERTIFICATE" block with the certificate's DER, a shrouded
// key bag a "PRIVATE KEY" block with the key as PKCS#1 (RSA) or SEC 1 (EC) DER.
// Any other bag, certificate or key kind fails the whole bundle, and so does an OpenSSL
// that cannot be loaded. The blocks in bag order, or a failure whose text never holds the
// password.
Result<std::vector<CredentialBlock>> decodePkcs12(std::string_view bundle,
                                                  std::string_view password);

}  // namespace brenvik
