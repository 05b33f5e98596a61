/*
 * Fills the two OpenSSL tables by symbol name, each on its first request through loadOnce.
 */
#include "platform/openssl_api.h"

#include "platform/library.h"

namespace brenvik {

namespace {

// The trailing && chains the bind calls up to the closing true; the first failure ends the chain,
// so error() names that symbol.
#define BRENVIK_BIND(name) library.bind(#name, &api->name)&&

Result<> loadCrypto(CryptoApi* api) {
    Library library("libcrypto.so.3");
    if (!(BRENVIK_CRYPTO_FUNCTIONS(BRENVIK_BIND) true)) {
        return fail(library.error());
    }
    return {};
}

Result<> loadSsl(SslApi* api) {
    Library library("libssl.so.3");
    if (!(BRENVIK_SSL_FUNCTIONS(BRENVIK_BIND) true)) {
        return fail(library.error());
    }
    return {};
}

#undef BRENVIK_BIND

}  // namespace

Result<const CryptoApi*> cryptoApi() {
    return loadOnce<CryptoApi, loadCrypto>();
}

Result<const SslApi*> sslApi() {
    return loadOnce<SslApi, loadSsl>();
}

}  // namespace brenvik
