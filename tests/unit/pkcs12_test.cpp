/*
 * Checks decoding PKCS#12 bundles into certificate and key blocks, and the refusal of bundles that
 * are damaged, unsupported or too costly. One shared Fixtures object runs the openssl command line
 * to make keys, certificates and DER reference files, and then packs a new bundle for each case.
 * Successful results are compared byte for byte with the reference files; failures are compared by
 * message. For iteration counts the command line isn't used: helpers parse a finished bundle, swap
 * its parameters and write it out again. Tests must look at the fixtures' error text first, as a
 * failed command yields empty data and no exception.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "servers/pkcs12.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;

// The failure tests also search each message for the first five characters of this password, so it
// has to stay a text that no error message would contain by chance.
const std::string kPassword = "k9#Zq-bundle";

// A file that can't be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys, certificates and their reference DER forms, made once with the openssl CLI:
// a CA, an RSA and an EC user certificate signed by it, a self-signed Ed25519 one.
struct Fixtures {
    fs::path dir;
    std::string error;  // why making them failed; empty when all are there

    // A constructor can't return a failure, so the reason goes into `error`, which the tests
    // assert to be empty.
    Fixtures() {
        std::string pattern = (fs::temp_directory_path() / "brenvik-pkcs12-XXXXXX").string();
        // mkdtemp writes the random letters over the XXXXXX in place, so `pattern` holds the real
        // directory name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir = pattern;
        if (!make() && error.empty()) {
            error = "fixtures incomplete";
        }
    }
    ~Fixtures() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // The destructor removes the directory, so a copy would delete the files under the other
    // object.
    Fixtures(const Fixtures&) = delete;
    Fixtures& operator=(const Fixtures&) = delete;

    std::string file(const std::string& name) const { return (dir / name).string(); }

    // Runs openssl; false (and `error` set) when it fails.
    bool openssl(const std::vector<std::string>& args) {
        // A later success doesn't clear `error`, so one check after several commands covers them
        // all. Only the subcommand is named in the text, not the other arguments, among which may
        // be a password.
        ProcessResult run = runProcess("openssl", args, Capture::Separate, true);
        if (!run.ok()) {
            error = "openssl " + args.front() + ": " + run.error + " " + run.err;
        }
        return run.ok();
    }

    bool genkey(const std::string& name, const std::vector<std::string>& algorithm) {
        std::vector<std::string> args = {"genpkey", "-out", file(name)};
        args.insert(args.end(), algorithm.begin(), algorithm.end());
        return openssl(args);
    }

    // Each step reads the file of the one before: key, signing request, certificate signed by the
    // CA, DER copy. The && chain stops at the first failure, which leaves its message in `error`.
    // ca.pem and ca.key must exist by then.
    bool userCert(const std::string& name, const std::vector<std::string>& algorithm) {
        return genkey(name + ".key", algorithm) &&
               openssl({"req", "-new", "-key", file(name + ".key"), "-subj", "/CN=user-" + name,
                        "-out", file(name + ".csr")}) &&
               openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey",
                        file("ca.key"), "-set_serial", "2", "-days", "2", "-out",
                        file(name + ".pem")}) &&
               openssl({"x509", "-in", file(name + ".pem"), "-outform", "DER", "-out",
                        file(name + ".der")});
    }

    // The CA comes first because userCert signs with it. The .keyder files hold the keys in their
    // traditional forms, PKCS#1 for RSA and SEC1 for EC, and these are the bytes the decoder has
    // to return. The Ed25519 certificate gets no DER files, as it is used only where decoding must
    // fail.
    bool make() {
        return genkey("ca.key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}) &&
               openssl({"req", "-x509", "-new", "-key", file("ca.key"), "-subj", "/CN=Test CA",
                        "-days", "2", "-out", file("ca.pem")}) &&
               openssl(
                   {"x509", "-in", file("ca.pem"), "-outform", "DER", "-out", file("ca.der")}) &&
               userCert("rsa", {"-algorithm", "RSA"}) &&
               userCert("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}) &&
               openssl({"rsa", "-in", file("rsa.key"), "-traditional", "-outform", "DER", "-out",
                        file("rsa.keyder")}) &&
               openssl(
                   {"ec", "-in", file("ec.key"), "-outform", "DER", "-out", file("ec.keyder")}) &&
               genkey("ed.key", {"-algorithm", "ED25519"}) &&
               openssl({"req", "-x509", "-new", "-key", file("ed.key"), "-subj", "/CN=ed", "-days",
                        "2", "-out", file("ed.pem")});
    }

    // A bundle of the user certificate `name` and its key, protected by `password`.
    std::string bundle(const std::string& name, const std::vector<std::string>& extra,
                       const std::string& password = kPassword) {
        // Numbers the output files, so bundles of the same user with different options don't
        // overwrite each other.
        static int serial = 0;
        std::string out = file("bundle" + std::to_string(++serial) + ".p12");
        std::vector<std::string> args = {"pkcs12",   "-export",
                                         "-in",      file(name + ".pem"),
                                         "-inkey",   file(name + ".key"),
                                         "-passout", "pass:" + password,
                                         "-out",     out};
        args.insert(args.end(), extra.begin(), extra.end());
        // An empty string stands for failure; the reason is then in `error`.
        return openssl(args) ? readFile(out) : std::string();
    }
};

// Built on first use and shared by the tests of this process, so the keys are generated once. The
// directory is removed when the program exits.
Fixtures& fixtures() {
    static Fixtures made;
    return made;
}

// For assertion messages: the error text, or type and size of each block, such as " [CERTIFICATE
// 800]". The bytes themselves are left out, so no key ends up in the test output.
std::string describe(const Result<std::vector<CredentialBlock>>& result) {
    if (!result.ok()) {
        return result.error();
    }
    std::string text;
    for (const CredentialBlock& block : *result) {
        text += " [" + block.type + " " + std::to_string(block.der.size()) + "]";
    }
    return text;
}

// The expected order is user certificate, then CA, then key, in older and current encryption
// alike. Without -certfile the CA is missing and two blocks remain. An empty password is a valid
// one and must decode as well.
TEST(Pkcs12, DecodesBlocksInBagOrder) {
    Fixtures& f = fixtures();
    ASSERT_EQ(f.error, "");
    const std::string ca = readFile(f.dir / "ca.der");
    struct Case {
        const char* label;
        std::string user;
        std::vector<std::string> extra;  // -certfile adds the CA after the user certificate
        std::string password;
        std::vector<std::string> expectedDer;  // reference files, in block order
    } cases[] = {
        {"legacy RSA",
         "rsa",
         {"-legacy", "-certfile", f.file("ca.pem")},
         kPassword,
         {"rsa.der", "ca.der", "rsa.keyder"}},
        {"legacy EC",
         "ec",
         {"-legacy", "-certfile", f.file("ca.pem")},
         kPassword,
         {"ec.der", "ca.der", "ec.keyder"}},
        {"current RSA",
         "rsa",
         {"-certfile", f.file("ca.pem")},
         kPassword,
         {"rsa.der", "ca.der", "rsa.keyder"}},
        {"current EC",
         "ec",
         {"-certfile", f.file("ca.pem")},
         kPassword,
         {"ec.der", "ca.der", "ec.keyder"}},
        {"plain certificate safe",
         "rsa",
         {"-certpbe", "NONE", "-certfile", f.file("ca.pem")},
         kPassword,
         {"rsa.der", "ca.der", "rsa.keyder"}},
        {"empty password", "ec", {"-legacy"}, "", {"ec.der", "ec.keyder"}},
        {"certificate and key only", "rsa", {}, kPassword, {"rsa.der", "rsa.keyder"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bundle = f.bundle(c.user, c.extra, c.password);
        // Checked right after packing, so that a failed command shows up as such and not as a
        // decoding error on an empty bundle.
        ASSERT_EQ(f.error, "");
        Result<std::vector<CredentialBlock>> result = decodePkcs12(bundle, c.password);
        ASSERT_TRUE(result.ok()) << result.error();
        // Fatal, because the loop below indexes the result by the expected count.
        ASSERT_EQ(result->size(), c.expectedDer.size()) << describe(result);
        for (size_t i = 0; i < c.expectedDer.size(); ++i) {
            // The suffix of the reference file decides the type: "rsa.keyder" stands for a key,
            // "ca.der" for a certificate.
            bool isKey = c.expectedDer[i].ends_with(".keyder");
            EXPECT_EQ((*result)[i].type, isKey ? "PRIVATE KEY" : "CERTIFICATE") << i;
            EXPECT_EQ((*result)[i].der, readFile(f.dir / c.expectedDer[i])) << i;
            EXPECT_TRUE((*result)[i].headers.empty());
        }
    }
}

TEST(Pkcs12, FailuresGiveNoBlocks) {
    Fixtures& f = fixtures();
    ASSERT_EQ(f.error, "");
    const std::string good = f.bundle("rsa", {"-certfile", f.file("ca.pem")});
    ASSERT_FALSE(good.empty()) << f.error;
    // A certificate safe that is not encrypted: only the MAC tells that one byte of the
    // user certificate (in its signature, so it still reads as a certificate) was changed.
    std::string altered = f.bundle("rsa", {"-certpbe", "NONE", "-certfile", f.file("ca.pem")});
    const std::string userCert = readFile(f.dir / "rsa.der");
    // Works because this certificate safe isn't encrypted, so the DER bytes of the certificate
    // appear in the bundle as they are.
    const std::size_t at = altered.find(userCert);
    ASSERT_NE(at, std::string::npos);
    // Flips one bit of the eighth byte from the certificate's end. The signature is the last
    // element, so no length or tag changes; in a certificate of 800 bytes it is byte 792.
    altered[at + userCert.size() - 8] ^= 0x01;
    // A wrong password and altered content give the same message, because both show up as a MAC
    // that doesn't match. The last three rows are about length: a lone tag, half a bundle and one
    // byte after a complete bundle are each refused as not being a bundle.
    struct Case {
        const char* label;
        std::string bundle;
        std::string password;
        std::string expectedError;
    } cases[] = {
        {"wrong password", good, "not-" + kPassword, "pkcs12: decryption password incorrect"},
        {"password prefix", good, kPassword.substr(0, 5), "pkcs12: decryption password incorrect"},
        {"certificate altered under the right password", altered, kPassword,
         "pkcs12: decryption password incorrect"},
        {"unencrypted key bag", f.bundle("rsa", {"-keypbe", "NONE"}), kPassword,
         "unsupported bag kind"},
        {"Ed25519 key", f.bundle("ed", {}), kPassword, "unsupported private key kind"},
        {"no MAC", f.bundle("rsa", {"-nomac"}), kPassword, "no integrity MAC"},
        {"empty body", "", kPassword, "not a PKCS#12 bundle"},
        {"HTML error page", "<html><body><h1>502 Bad Gateway</h1></body></html>\n", kPassword,
         "not a PKCS#12 bundle"},
        {"JSON error", R"({"status":404,"message":"Not found"})", kPassword,
         "not a PKCS#12 bundle"},
        {"lone SEQUENCE tag", std::string("\x30", 1), kPassword, "not a PKCS#12 bundle"},
        {"truncated bundle", good.substr(0, good.size() / 2), kPassword, "not a PKCS#12 bundle"},
        {"trailing byte", good + '\n', kPassword, "not a PKCS#12 bundle"},
    };
    // The table above packs more bundles while it is built. If one had failed, its empty string
    // would be decoded and give a misleading message.
    ASSERT_EQ(f.error, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<CredentialBlock>> result = decodePkcs12(c.bundle, c.password);
        ASSERT_FALSE(result.ok()) << describe(result);
        EXPECT_NE(result.error().find(c.expectedError), std::string::npos) << result.error();
        // No part of the password may reach an error message, since such texts get logged.
        EXPECT_EQ(result.error().find(kPassword.substr(0, 5)), std::string::npos) << result.error();
        // Leftover entries would mislead the next TLS call on this thread.
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// Lets unique_ptr release OpenSSL objects through their own free functions, also on an early
// return.
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct AlgorFree {
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, AlgorFree>;

// d2i moves the pointer it is given past what it has read, so it gets a local one. Bytes that
// don't parse give a null pointer, which the callers check.
Pkcs12Ptr readPkcs12(const std::string& bundle) {
    const auto* in = reinterpret_cast<const unsigned char*>(bundle.data());
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &in, static_cast<long>(bundle.size())));
}

// The first call, without a buffer, only measures; the second writes. An object that can't be
// encoded gives an empty string.
std::string writePkcs12(PKCS12* p12) {
    int length = i2d_PKCS12(p12, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(length), '\0');
    // i2d advances this pointer as it writes, so it must be separate from the string's own.
    auto* at = reinterpret_cast<unsigned char*>(out.data());
    i2d_PKCS12(p12, &at);
    return out;
}

// The bundle with the key derivation of its encrypted safe (inSafe) or of its shrouded key
// replaced by `algorithm`, and its MAC made again with the password. Only parameters are
// written: nothing is derived with them, so a huge count costs nothing here.
std::string withKeyDerivation(const std::string& bundle, bool inSafe, const X509_ALGOR* algorithm) {
    Pkcs12Ptr p12 = readPkcs12(bundle);
    if (!p12 || algorithm == nullptr) {
        return {};
    }
    // The unpacked safes are copies, so changes reach the bundle only when they are packed again
    // below.
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    for (int i = 0; safes != nullptr && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* item = sk_PKCS7_value(safes, i);
        // Certificates sit in the encrypted safe, whose algorithm can be replaced from outside
        // without decrypting it. The ciphertext stays as it was.
        if (inSafe && PKCS7_type_is_encrypted(item)) {
            X509_ALGOR_copy(item->d.encrypted->enc_data->algorithm, algorithm);
        } else if (!inSafe && PKCS7_type_is_data(item)) {
            STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(item);
            for (int j = 0; bags != nullptr && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
                PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                    X509_ALGOR* own = nullptr;
                    // `own` points into the bag and isn't a copy, so writing to it changes the
                    // bag. The cast is needed because the getter returns a const object.
                    X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &own,
                                  nullptr);
                    X509_ALGOR_copy(own, algorithm);
                }
            }
            // Setting a stack entry doesn't free the old one, hence the PKCS7_free that follows;
            // `item` must not be used after it.
            sk_PKCS7_set(safes, i, PKCS12_pack_p7data(bags));
            PKCS7_free(item);
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
    }
    // The MAC covers the packed safes, so packing has to come first. The -1 makes OpenSSL measure
    // the password, and the single iteration keeps the MAC's own count below the limit, so a
    // refusal can only concern the key derivation.
    bool packed = safes != nullptr && PKCS12_pack_authsafes(p12.get(), safes) == 1 &&
                  PKCS12_set_mac(p12.get(), kPassword.c_str(), -1, nullptr, 0, 1, nullptr) == 1;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return packed ? writePkcs12(p12.get()) : std::string();
}

// The bundle with a MAC that names `iterations` (its value is not made again).
std::string withMacIterations(const std::string& bundle, int iterations) {
    Pkcs12Ptr p12 = readPkcs12(bundle);
    // Writes a new salt and count without computing a digest, so the MAC wouldn't match. The test
    // therefore gets its message only if the count is judged before the MAC is compared.
    if (!p12 || PKCS12_setup_mac(p12.get(), iterations, nullptr, 0, EVP_sha256()) != 1) {
        return {};
    }
    return writePkcs12(p12.get());
}

// A bundle's counts are what one decoding costs: above ten million it is refused unread.
TEST(Pkcs12, IterationCountsAboveTheLimitAreRefused) {
    Fixtures& f = fixtures();
    ASSERT_EQ(f.error, "");
    const std::string current = f.bundle("rsa", {"-certfile", f.file("ca.pem")});
    const std::string legacy = f.bundle("ec", {"-legacy", "-certfile", f.file("ca.pem")});
    ASSERT_EQ(f.error, "");
    // One above the highest count allowed, 10000000, to hit the edge exactly.
    constexpr int tooMany = 10'000'001;
    const std::string tooManyText = "iteration count 10000001 is above 10000000";
    // With no salt or IV given, OpenSSL fills in random ones. The four other algorithms cover the
    // older and current schemes, for both keys and certificates.
    AlgorPtr pbes2(
        PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), tooMany, nullptr, 0, nullptr, NID_hmacWithSHA256));
    AlgorPtr tripleDes(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, tooMany, nullptr, 0));
    AlgorPtr rc2(PKCS5_pbe_set(NID_pbe_WithSHA1And40BitRC2_CBC, tooMany, nullptr, 0));
    // scrypt has cost parameters and no iteration count, so it must be refused by its kind and not
    // by the limit.
    AlgorPtr scrypt(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 16384, 8, 1));
    AlgorPtr fewPbes2(
        PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256));
    // The first word of the message, "MAC" or "key", tells which count was refused; certificate
    // safes report "key" as well, since their key is derived from the password.
    struct Case {
        const char* label;
        std::string bundle;
        std::string expectedError;
    } cases[] = {
        {"MAC", withMacIterations(current, tooMany), "MAC " + tooManyText},
        {"MAC of a legacy bundle", withMacIterations(legacy, tooMany), "MAC " + tooManyText},
        {"key, PBKDF2", withKeyDerivation(current, false, pbes2.get()), "key " + tooManyText},
        {"key, 3DES", withKeyDerivation(legacy, false, tripleDes.get()), "key " + tooManyText},
        {"certificate safe, PBKDF2", withKeyDerivation(current, true, pbes2.get()),
         "key " + tooManyText},
        {"certificate safe, RC2-40", withKeyDerivation(legacy, true, rc2.get()),
         "key " + tooManyText},
        {"key, scrypt", withKeyDerivation(current, false, scrypt.get()),
         "unsupported key derivation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty string means that a helper failed. Without this check it would be refused too,
        // but for another reason.
        ASSERT_FALSE(c.bundle.empty());
        Result<std::vector<CredentialBlock>> result = decodePkcs12(c.bundle, kPassword);
        ASSERT_FALSE(result.ok()) << describe(result);
        EXPECT_NE(result.error().find(c.expectedError), std::string::npos) << result.error();
        // A refusal must leave OpenSSL's error queue of this thread empty, as in the failure test
        // above.
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }

    // The rewriting itself keeps a bundle readable: the same change with a small count decodes.
    Result<std::vector<CredentialBlock>> rewritten =
        decodePkcs12(withKeyDerivation(current, false, fewPbes2.get()), kPassword);
    // A count of 2048 passes the limit and the new MAC matches, so decoding gets as far as the
    // key. It stops there because the random salt and IV no longer belong to the old ciphertext.
    // This message shows that the refusals above come from the count and not from damage done by
    // rewriting.
    ASSERT_FALSE(rewritten.ok());
    EXPECT_NE(rewritten.error().find("cannot decrypt private key"), std::string::npos)
        << rewritten.error();
}

}  // namespace
}  // namespace brenvik
