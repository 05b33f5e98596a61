#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "servers/pkcs12.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "k9#Zq-bundle";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys, certificates and their reference DER forms, made once with the openssl CLI:
// a CA, an RSA and an EC user certificate signed by it, a self-signed Ed25519 one.
struct Fixtures {
    fs::path dir;
    std::string error;  // why making them failed; empty when all are there

    Fixtures() {
        std::string pattern = (fs::temp_directory_path() / "brenvik-pkcs12-XXXXXX").string();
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
    Fixtures(const Fixtures&) = delete;
    Fixtures& operator=(const Fixtures&) = delete;

    std::string file(const std::string& name) const { return (dir / name).string(); }

    // Runs openssl; false (and `error` set) when it fails.
    bool openssl(const std::vector<std::string>& args) {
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
        static int serial = 0;
        std::string out = file("bundle" + std::to_string(++serial) + ".p12");
        std::vector<std::string> args = {"pkcs12",   "-export",
                                         "-in",      file(name + ".pem"),
                                         "-inkey",   file(name + ".key"),
                                         "-passout", "pass:" + password,
                                         "-out",     out};
        args.insert(args.end(), extra.begin(), extra.end());
        return openssl(args) ? readFile(out) : std::string();
    }
};

Fixtures& fixtures() {
    static Fixtures made;
    return made;
}

std::string describe(const Pkcs12Result& result) {
    std::string text = result.error;
    for (const CredentialBlock& block : result.blocks) {
        text += " [" + block.type + " " + std::to_string(block.der.size()) + "]";
    }
    return text;
}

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
        ASSERT_EQ(f.error, "");
        Pkcs12Result result = decodePkcs12(bundle, c.password);
        ASSERT_TRUE(result.ok()) << result.error;
        ASSERT_EQ(result.blocks.size(), c.expectedDer.size()) << describe(result);
        for (size_t i = 0; i < c.expectedDer.size(); ++i) {
            bool isKey = c.expectedDer[i].ends_with(".keyder");
            EXPECT_EQ(result.blocks[i].type, isKey ? "PRIVATE KEY" : "CERTIFICATE") << i;
            EXPECT_EQ(result.blocks[i].der, readFile(f.dir / c.expectedDer[i])) << i;
            EXPECT_TRUE(result.blocks[i].headers.empty());
        }
    }
}

TEST(Pkcs12, FailuresGiveNoBlocks) {
    Fixtures& f = fixtures();
    ASSERT_EQ(f.error, "");
    const std::string good = f.bundle("rsa", {"-certfile", f.file("ca.pem")});
    ASSERT_FALSE(good.empty()) << f.error;
    struct Case {
        const char* label;
        std::string bundle;
        std::string password;
        std::string expectedError;
    } cases[] = {
        {"wrong password", good, "not-" + kPassword, "pkcs12: decryption password incorrect"},
        {"password prefix", good, kPassword.substr(0, 5), "pkcs12: decryption password incorrect"},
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
    ASSERT_EQ(f.error, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pkcs12Result result = decodePkcs12(c.bundle, c.password);
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.blocks.empty()) << describe(result);
        EXPECT_NE(result.error.find(c.expectedError), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find(kPassword.substr(0, 5)), std::string::npos) << result.error;
        // Leftover entries would mislead the next TLS call on this thread.
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

}  // namespace
}  // namespace brenvik
