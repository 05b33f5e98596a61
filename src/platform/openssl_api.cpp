#include "platform/openssl_api.h"

#include "platform/library.h"

namespace brenvik {

namespace {

#define BRENVIK_BIND(name) library.bind(#name, &api->name)&&

bool loadCrypto(CryptoApi* api, std::string* error) {
    Library library("libcrypto.so.3");
    if (!(BRENVIK_CRYPTO_FUNCTIONS(BRENVIK_BIND) true)) {
        *error = library.error();
        return false;
    }
    return true;
}

bool loadSsl(SslApi* api, std::string* error) {
    Library library("libssl.so.3");
    if (!(BRENVIK_SSL_FUNCTIONS(BRENVIK_BIND) true)) {
        *error = library.error();
        return false;
    }
    return true;
}

#undef BRENVIK_BIND

}  // namespace

const CryptoApi* cryptoApi(std::string* error) {
    return loadOnce<CryptoApi, loadCrypto>(error);
}

const SslApi* sslApi(std::string* error) {
    return loadOnce<SslApi, loadSsl>(error);
}

}  // namespace brenvik
