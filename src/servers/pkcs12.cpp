#include "servers/pkcs12.h"

#include "platform/openssl_api.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

namespace brenvik {
namespace {

// The library, once decodePkcs12 or loadPkcs12Providers has loaded it: nothing below runs
// before that, and no OpenSSL object exists without it.
const CryptoApi& crypto() {
    return **cryptoApi();
}

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        (crypto().*Free)(p);
    }
};

// The stacks' own helpers in OpenSSL's headers call the library directly.
template <typename Stack>
int stackSize(const Stack* stack) {
    return crypto().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(stack));
}

template <typename Item, typename Stack>
Item* stackItem(const Stack* stack, int at) {
    return static_cast<Item*>(
        crypto().OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(stack), at));
}

// The stack calls its free function through OPENSSL_sk_freefunc, void(void*): calling
// PKCS7_free, say, through that type would be undefined, so it gets a function of that
// very type that calls the item's own.
template <typename Item, void (*CryptoApi::*Free)(Item*)>
void freeItem(void* item) {
    (crypto().*Free)(static_cast<Item*>(item));
}

template <typename Item, void (*CryptoApi::*Free)(Item*), typename Stack>
void freeStack(Stack* stack) {
    crypto().OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(stack), freeItem<Item, Free>);
}

struct StackDeleter {
    void operator()(STACK_OF(PKCS7) * safes) const {
        freeStack<PKCS7, &CryptoApi::PKCS7_free>(safes);
    }
    void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const {
        freeStack<PKCS12_SAFEBAG, &CryptoApi::PKCS12_SAFEBAG_free>(bags);
    }
};

using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<&CryptoApi::PKCS12_free>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), StackDeleter>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), StackDeleter>;
using X509Ptr = std::unique_ptr<X509, Deleter<&CryptoApi::X509_free>>;
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<&CryptoApi::PKCS8_PRIV_KEY_INFO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&CryptoApi::EVP_PKEY_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<&CryptoApi::OSSL_ENCODER_CTX_free>>;
using PbeParamPtr = std::unique_ptr<PBEPARAM, Deleter<&CryptoApi::PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, Deleter<&CryptoApi::PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, Deleter<&CryptoApi::PBKDF2PARAM_free>>;

// Each derivation of a key from the password repeats its hash this many times at most: the
// bundle names the count, and a count in the billions would keep the run busy for hours.
constexpr std::int64_t maxIterations = 10'000'000;

// The password as OpenSSL takes it. An explicit length, so no terminator is relied on.
struct Pass {
    const char* data;
    int len;
};

// OpenSSL's per-thread error queue is left empty, so stale entries never mislead
// later TLS code on the same thread.
struct ErrorQueueReset {
    ErrorQueueReset() { crypto().ERR_clear_error(); }
    ~ErrorQueueReset() { crypto().ERR_clear_error(); }
    ErrorQueueReset(const ErrorQueueReset&) = delete;
    ErrorQueueReset& operator=(const ErrorQueueReset&) = delete;
};

// Our own text plus OpenSSL's fixed reason text, if it left one (never its data
// strings, so nothing the caller passed in can show up).
std::string failure(std::string_view what) {
    std::string text = "pkcs12: " + std::string(what);
    const char* reason = crypto().ERR_reason_error_string(crypto().ERR_peek_last_error());
    if (reason != nullptr) {
        text += " (" + std::string(reason) + ")";
    }
    return text;
}

// Success when the count (absent: 1) is within the limit, otherwise why not.
Result<> checkIterations(const ASN1_INTEGER* count, std::string_view what) {
    std::int64_t value = 1;
    if (count != nullptr && crypto().ASN1_INTEGER_get_int64(&value, count) != 1) {
        return fail("pkcs12: unreadable " + std::string(what) + " iteration count");
    }
    if (value > maxIterations) {
        return fail("pkcs12: " + std::string(what) + " iteration count " + std::to_string(value) +
                    " is above " + std::to_string(maxIterations));
    }
    return {};
}

// The same for the key derivation of a password-based encryption: PBES2 with PBKDF2, or the
// older schemes whose parameters are a salt and a count. Any other derivation is refused, as
// its cost cannot be told.
Result<> checkEncryptionIterations(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr || algorithm->parameter == nullptr) {
        return fail("pkcs12: encryption without parameters");
    }
    if (crypto().OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
        PbeParamPtr pbe(static_cast<PBEPARAM*>(
            crypto().ASN1_TYPE_unpack_sequence(crypto().PBEPARAM_it(), algorithm->parameter)));
        return pbe ? checkIterations(pbe->iter, "key")
                   : fail("pkcs12: unreadable encryption parameters");
    }
    Pbe2ParamPtr pbes2(static_cast<PBE2PARAM*>(
        crypto().ASN1_TYPE_unpack_sequence(crypto().PBE2PARAM_it(), algorithm->parameter)));
    if (!pbes2 || pbes2->keyfunc == nullptr || pbes2->keyfunc->parameter == nullptr) {
        return fail("pkcs12: unreadable encryption parameters");
    }
    if (crypto().OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) {
        return fail("pkcs12: unsupported key derivation");
    }
    Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
        crypto().ASN1_TYPE_unpack_sequence(crypto().PBKDF2PARAM_it(), pbes2->keyfunc->parameter)));
    return kdf ? checkIterations(kdf->iter, "key")
               : fail("pkcs12: unreadable encryption parameters");
}

std::optional<std::string> certDer(X509* cert) {
    int len = crypto().i2d_X509(cert, nullptr);
    if (len <= 0) {
        return std::nullopt;
    }
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (crypto().i2d_X509(cert, &out) != len) {
        return std::nullopt;
    }
    return der;
}

// PKCS#1 RSAPrivateKey or SEC 1 ECPrivateKey: the keys' "type-specific" structure.
std::optional<std::string> keyDer(const EVP_PKEY* key) {
    EncoderPtr ctx(crypto().OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER",
                                                          "type-specific", nullptr));
    if (!ctx || crypto().OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return std::nullopt;
    }
    unsigned char* data = nullptr;
    size_t len = 0;
    if (crypto().OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
        return std::nullopt;
    }
    std::string der(reinterpret_cast<const char*>(data), len);
    crypto().CRYPTO_clear_free(data, len, OPENSSL_FILE, OPENSSL_LINE);
    return der;
}

Result<CredentialBlock> certBlock(const PKCS12_SAFEBAG* bag) {
    if (crypto().PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
        return fail(failure("unsupported certificate kind"));
    }
    X509Ptr cert(crypto().PKCS12_SAFEBAG_get1_cert(bag));
    std::optional<std::string> der = cert ? certDer(cert.get()) : std::nullopt;
    if (!der) {
        return fail(failure("malformed certificate"));
    }
    return CredentialBlock{"CERTIFICATE", {}, std::move(*der)};
}

Result<CredentialBlock> keyBlock(const PKCS12_SAFEBAG* bag, Pass pass) {
    const X509_SIG* shrouded = crypto().PKCS12_SAFEBAG_get0_pkcs8(bag);
    const X509_ALGOR* algorithm = nullptr;
    if (shrouded != nullptr) {
        crypto().X509_SIG_get0(shrouded, &algorithm, nullptr);
    }
    if (Result<> affordable = checkEncryptionIterations(algorithm); !affordable.ok()) {
        return fail(affordable.error());
    }
    Pkcs8Ptr info(crypto().PKCS12_decrypt_skey(bag, pass.data, pass.len));
    if (!info) {
        return fail(failure("cannot decrypt private key"));
    }
    PkeyPtr key(crypto().EVP_PKCS82PKEY(info.get()));
    if (!key) {
        return fail(failure("malformed private key"));
    }
    if (!crypto().EVP_PKEY_is_a(key.get(), "RSA") && !crypto().EVP_PKEY_is_a(key.get(), "EC")) {
        return fail(failure("unsupported private key kind"));
    }
    std::optional<std::string> der = keyDer(key.get());
    if (!der) {
        return fail(failure("cannot encode private key"));
    }
    return CredentialBlock{"PRIVATE KEY", {}, std::move(*der)};
}

Result<CredentialBlock> bagBlock(const PKCS12_SAFEBAG* bag, Pass pass) {
    switch (crypto().PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_certBag:
            return certBlock(bag);
        case NID_pkcs8ShroudedKeyBag:
            return keyBlock(bag, pass);
        default:
            return fail(failure("unsupported bag kind"));
    }
}

// The safe bags of one content item of the authenticated safe.
Result<BagsPtr> unpackContent(PKCS7* item, Pass pass) {
    BagsPtr bags;
    if (crypto().OBJ_obj2nid(item->type) == NID_pkcs7_data) {
        bags.reset(crypto().PKCS12_unpack_p7data(item));
    } else if (crypto().OBJ_obj2nid(item->type) == NID_pkcs7_encrypted) {
        const X509_ALGOR* algorithm = nullptr;
        if (item->d.encrypted != nullptr && item->d.encrypted->enc_data != nullptr) {
            algorithm = item->d.encrypted->enc_data->algorithm;
        }
        if (Result<> affordable = checkEncryptionIterations(algorithm); !affordable.ok()) {
            return fail(affordable.error());
        }
        bags.reset(crypto().PKCS12_unpack_p7encdata(item, pass.data, pass.len));
    } else {
        return fail(failure("unsupported content kind"));
    }
    if (!bags) {
        return fail(failure("cannot read safe contents"));
    }
    return bags;
}

Result<> appendContent(PKCS7* item, Pass pass, std::vector<CredentialBlock>& blocks) {
    Result<BagsPtr> bags = unpackContent(item, pass);
    if (!bags.ok()) {
        return fail(bags.error());
    }
    for (int i = 0; i < stackSize(bags->get()); ++i) {
        Result<CredentialBlock> block = bagBlock(stackItem<PKCS12_SAFEBAG>(bags->get(), i), pass);
        if (!block.ok()) {
            return fail(block.error());
        }
        blocks.push_back(std::move(*block));
    }
    return {};
}

// A whole PFX structure with nothing after it.
Pkcs12Ptr parsePfx(std::string_view bundle) {
    if (bundle.empty() || bundle.size() > static_cast<size_t>(LONG_MAX)) {
        return nullptr;
    }
    const auto* start = reinterpret_cast<const unsigned char*>(bundle.data());
    const unsigned char* next = start;
    Pkcs12Ptr p12(crypto().d2i_PKCS12(nullptr, &next, static_cast<long>(bundle.size())));
    if (p12 && static_cast<size_t>(next - start) != bundle.size()) {
        return nullptr;
    }
    return p12;
}

// An empty password is tried as the empty BMPString first, then as no password at all.
std::optional<Pass> verifiedPass(PKCS12* p12, std::string_view password) {
    if (!password.empty()) {
        Pass pass{password.data(), static_cast<int>(password.size())};
        return crypto().PKCS12_verify_mac(p12, pass.data, pass.len) == 1 ? std::optional(pass)
                                                                         : std::nullopt;
    }
    for (Pass pass : {Pass{"", 0}, Pass{nullptr, 0}}) {
        if (crypto().PKCS12_verify_mac(p12, pass.data, pass.len) == 1) {
            return pass;
        }
    }
    return std::nullopt;
}

// Loading one provider explicitly switches off the implicit default one, so both are
// loaded: "legacy" for RC2-40 bags, "default" for everything else.
struct Providers {
    OSSL_PROVIDER* legacy = crypto().OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = crypto().OSSL_PROVIDER_load(nullptr, "default");

    Providers() { crypto().ERR_clear_error(); }
    ~Providers() {
        if (standard != nullptr) {
            crypto().OSSL_PROVIDER_unload(standard);
        }
        if (legacy != nullptr) {
            crypto().OSSL_PROVIDER_unload(legacy);
        }
    }
    Providers(const Providers&) = delete;
    Providers& operator=(const Providers&) = delete;
};

}  // namespace

bool loadPkcs12Providers() {
    if (!cryptoApi().ok()) {
        return false;
    }
    // Made once, thread-safely, on first use; unloaded at exit, before OpenSSL's own
    // clean-up, which was registered when the first load initialised the library.
    static const Providers providers;
    return providers.legacy != nullptr && providers.standard != nullptr;
}

Result<std::vector<CredentialBlock>> decodePkcs12(std::string_view bundle,
                                                  std::string_view password) {
    if (Result<const CryptoApi*> loaded = cryptoApi(); !loaded.ok()) {
        return fail("pkcs12: " + loaded.error());
    }
    loadPkcs12Providers();
    ErrorQueueReset queueReset;
    if (password.size() > static_cast<size_t>(INT_MAX)) {
        return fail("pkcs12: password too long");
    }
    Pkcs12Ptr p12 = parsePfx(bundle);
    if (!p12) {
        return fail(failure("not a PKCS#12 bundle"));
    }
    if (crypto().PKCS12_mac_present(p12.get()) != 1) {
        return fail("pkcs12: bundle has no integrity MAC");
    }
    const ASN1_INTEGER* macIterations = nullptr;
    crypto().PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12.get());
    if (Result<> affordable = checkIterations(macIterations, "MAC"); !affordable.ok()) {
        return fail(affordable.error());
    }
    std::optional<Pass> pass = verifiedPass(p12.get(), password);
    if (!pass) {
        // A mismatch leaves OpenSSL's queue empty; other MAC errors leave a reason.
        return fail(crypto().ERR_peek_last_error() == 0 ? "pkcs12: decryption password incorrect"
                                                        : failure("cannot verify MAC"));
    }
    SafesPtr safes(crypto().PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        return fail(failure("cannot read authenticated safe"));
    }
    std::vector<CredentialBlock> blocks;
    for (int i = 0; i < stackSize(safes.get()); ++i) {
        Result<> appended = appendContent(stackItem<PKCS7>(safes.get(), i), *pass, blocks);
        if (!appended.ok()) {
            return fail(appended.error());
        }
    }
    return blocks;
}

}  // namespace brenvik
