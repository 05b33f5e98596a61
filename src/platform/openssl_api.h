// OpenSSL, loaded on first use: only the bundle, the sign-on token and the
// trust store of a request need it. Each entry point keeps its OpenSSL name
// and the type its header gives it. The headers' macros and inline helpers
// that call into the library (the sk_* stacks, OPENSSL_free, ASN1_ITEM_rptr,
// PKCS7_type_is_*) must not be used: their callees are here instead.
#pragma once

#include <openssl/asn1.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string>

#include "platform/result.h"

namespace brenvik {

#define BRENVIK_CRYPTO_FUNCTIONS(F)      \
    F(ERR_clear_error)                   \
    F(ERR_peek_last_error)               \
    F(ERR_reason_error_string)           \
    F(CRYPTO_clear_free)                 \
    F(OPENSSL_sk_num)                    \
    F(OPENSSL_sk_value)                  \
    F(OPENSSL_sk_pop_free)               \
    F(OSSL_PROVIDER_load)                \
    F(OSSL_PROVIDER_unload)              \
    F(OBJ_obj2nid)                       \
    F(ASN1_INTEGER_get_int64)            \
    F(ASN1_TYPE_unpack_sequence)         \
    F(PBEPARAM_it)                       \
    F(PBEPARAM_free)                     \
    F(PBE2PARAM_it)                      \
    F(PBE2PARAM_free)                    \
    F(PBKDF2PARAM_it)                    \
    F(PBKDF2PARAM_free)                  \
    F(d2i_PKCS12)                        \
    F(PKCS12_free)                       \
    F(PKCS12_mac_present)                \
    F(PKCS12_get0_mac)                   \
    F(PKCS12_verify_mac)                 \
    F(PKCS12_unpack_authsafes)           \
    F(PKCS12_unpack_p7data)              \
    F(PKCS12_unpack_p7encdata)           \
    F(PKCS7_free)                        \
    F(PKCS12_SAFEBAG_free)               \
    F(PKCS12_SAFEBAG_get_nid)            \
    F(PKCS12_SAFEBAG_get_bag_nid)        \
    F(PKCS12_SAFEBAG_get1_cert)          \
    F(PKCS12_SAFEBAG_get0_pkcs8)         \
    F(PKCS12_decrypt_skey)               \
    F(X509_SIG_get0)                     \
    F(X509_free)                         \
    F(i2d_X509)                          \
    F(PKCS8_PRIV_KEY_INFO_free)          \
    F(EVP_PKCS82PKEY)                    \
    F(EVP_PKEY_is_a)                     \
    F(EVP_PKEY_free)                     \
    F(OSSL_ENCODER_CTX_new_for_pkey)     \
    F(OSSL_ENCODER_CTX_get_num_encoders) \
    F(OSSL_ENCODER_to_data)              \
    F(OSSL_ENCODER_CTX_free)             \
    F(EVP_aes_128_cbc)                   \
    F(EVP_aes_192_cbc)                   \
    F(EVP_aes_256_cbc)                   \
    F(EVP_CIPHER_CTX_new)                \
    F(EVP_CIPHER_CTX_free)               \
    F(EVP_CIPHER_CTX_set_padding)        \
    F(EVP_DecryptInit_ex)                \
    F(EVP_DecryptUpdate)                 \
    F(X509_STORE_new)                    \
    F(X509_STORE_free)                   \
    F(X509_STORE_up_ref)                 \
    F(X509_STORE_load_file)              \
    F(X509_STORE_load_path)              \
    F(X509_STORE_set_default_paths)

#define BRENVIK_SSL_FUNCTIONS(F) F(SSL_CTX_set_cert_store)

#define BRENVIK_ENTRY_POINT(name) decltype(&::name) name;

struct CryptoApi {
    BRENVIK_CRYPTO_FUNCTIONS(BRENVIK_ENTRY_POINT)
};

struct SslApi {
    BRENVIK_SSL_FUNCTIONS(BRENVIK_ENTRY_POINT)
};

#undef BRENVIK_ENTRY_POINT

// libcrypto.so.3, loaded once, or the loader's failure when it cannot be loaded.
Result<const CryptoApi*> cryptoApi();

// libssl.so.3 likewise (libcurl has loaded it already when a request needs it).
Result<const SslApi*> sslApi();

}  // namespace brenvik
