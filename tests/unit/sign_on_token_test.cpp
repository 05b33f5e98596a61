/*
 * Checks the pieces of a browser sign-on: the identifier and URL sent out, the form fields that
 * come back, and the strict Base64 and AES-CBC decoding of a token. seal makes the ciphertext for
 * the decryption tests, with key serving as both key and IV.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string>

#include "account/sign_on_token.h"

namespace brenvik {
namespace {

// AES-128-CBC encryption of exactly the given bytes (no padding added), key = IV.
std::string seal(const std::string& plain, const std::string& key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k);
    // With padding off, the caller writes the fill bytes into the plaintext, which lets the tests
    // choose odd or wrong fill. The plaintext must then be a multiple of 16 bytes long, and the
    // ciphertext has the same length, so out needs no extra room.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(plain.size(), '\0');
    int n = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Sixteen bytes, the key size and also the IV size of AES-128-CBC.
const std::string key = "0123456789abcdef";

// The flag comes first as 1 or 0. The comma inside host,a is not escaped, so the eight fields
// decode to nine comma-separated pieces.
TEST(SignOnIdentifier, EightFieldsJoinedUnescapedInStandardBase64) {
    std::string id = signOnIdentifier(true, "1912", "c1d", "linux", "host,a", "20.04",
                                      "ann+x@acme.test", "connect");
    EXPECT_EQ(base64DecodeStrict(id).value(),
              "1,1912,c1d,linux,host,a,20.04,ann+x@acme.test,connect");
    // Bytes that give "+" and "/" in the alphabet, and fill, go into the URL unchanged.
    std::string url = signOnUrl("https://sso.test/p", base64Encode("\xfb\xff"));
    // The bits of fb ff split into the six-bit values 62, 63 and 60, which are +, / and 8, and one
    // = fills the group.
    EXPECT_EQ(url, "https://sso.test/p?id=+/8=");
    // Empty fields keep their commas, so the text still has seven of them.
    EXPECT_EQ(signOnIdentifier(false, "0", "", "", "", "", "", "list"),
              base64Encode("0,0,,,,,,list"));
}

// One byte left over after the groups of three gives two characters and ==, two give three
// characters and =. The zero bytes need an explicit length, or the string would be empty.
TEST(Base64Encode, StandardAlphabetAndFillForEveryTailLength) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {"\xff\xfe\xfd\xfc", "//79/A=="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text) << c.text;
    }
}

TEST(SignOnUrl, OnlyWebAddressesAreOpened) {
    struct Case {
        const char* url;
        bool open;
    } cases[] = {
        {"https://sso.acme.test/login", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://sso.acme.test", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///etc/passwd", false},
        {"https://", false},
        {"ftp://sso.acme.test/", false},
        {"", false},
        {"https://sso.acme.test/a b", false},
        {"https://sso.acme.test/\n", false},
        {"--help", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWebUrl(c.url), c.open) << c.url;
    }
}

TEST(Base64Strict, SkipsLineBreaksOnlyAndChecksTheFill) {
    EXPECT_EQ(base64DecodeStrict("aGVs\r\nbG8=").value(), "hello");
    EXPECT_EQ(base64DecodeStrict("").value(), "");
    EXPECT_EQ(base64DecodeStrict("YQ==").value(), "a");
    // Refused here are missing or short fill, too much fill, data after the fill, fill at the
    // start, blanks and tabs, and the URL alphabet with - and _.
    for (const char* bad : {"aGVsbG8", "aGVs bG8=", "YQ=", "Y===", "YQ==YQ==", "YQ=a",
                            "=YQ=", "aGVsbG8=\t", "a+b/c d==", "-_8="}) {
        Result<std::string> decoded = base64DecodeStrict(bad);
        ASSERT_FALSE(decoded.ok()) << bad;
        EXPECT_NE(decoded.error(), "") << bad;
    }
}

// The last byte says how many bytes to drop: nine token bytes plus seven of value 7 make one
// block, and a token of 16 bytes takes a whole extra block of fill. A last byte of 0 drops
// nothing, and 15 x's ending in 3 leave 13.
TEST(AesCbc, FillCountedByTheLastByteIsRemoved) {
    struct Case {
        std::string plain;
        std::string want;
    } cases[] = {
        {"token-123" + std::string(7, '\x07'), "token-123"},
        {"sixteen-byte-tok" + std::string(16, '\x10'), "sixteen-byte-tok"},
        {"exactly16bytes!" + std::string(1, '\0'), "exactly16bytes!" + std::string(1, '\0')},
        {std::string(15, 'x') + "\x03", std::string(13, 'x')},  // fill bytes not examined
    };
    for (const Case& c : cases) {
        AesOutcome out = aesCbcDecryptBytes(seal(c.plain, key), key);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.plain, c.want);
    }
}

TEST(AesCbc, BadLengthsFillAndKeys) {
    // Eight bytes are both less than a block and not a multiple of one, so both flags are set; 20
    // bytes set just the second. Empty input is too short, yet zero counts as whole blocks.
    AesOutcome out = aesCbcDecryptBytes(std::string(8, 'a'), key);
    EXPECT_TRUE(out.tooShort);
    EXPECT_TRUE(out.notWholeBlocks);
    EXPECT_NE(out.error, "");
    out = aesCbcDecryptBytes(std::string(20, 'a'), key);
    EXPECT_FALSE(out.tooShort);
    EXPECT_TRUE(out.notWholeBlocks);
    EXPECT_NE(out.error, "");
    out = aesCbcDecryptBytes("", key);
    EXPECT_TRUE(out.tooShort);
    EXPECT_FALSE(out.notWholeBlocks);
    // The last byte asks for 17 bytes of fill, but just 16 were decrypted, so there is an error
    // and no plaintext.
    out = aesCbcDecryptBytes(seal(std::string(15, 'x') + "\x11", key), key);
    EXPECT_NE(out.error, "");
    EXPECT_EQ(out.plain, "");
    // The ciphertext is a valid length here, so the five-byte key is what gets refused.
    out = aesCbcDecryptBytes(seal(std::string(16, 'x'), key), "short");
    EXPECT_TRUE(out.keyRejected);
}

TEST(CallbackForm, BodyBeforeQueryFirstValueCounts) {
    FormFields f = callbackForm("POST", "action=list&samlToken=q&x=1&x=2",
                                "application/x-www-form-urlencoded; charset=UTF-8",
                                "action=connect&status=2&status=3");
    // The body's action wins over the query's, samlToken comes from the query because the body
    // lacks it, and of a repeated name the first value is kept.
    EXPECT_EQ(f["action"], "connect");
    EXPECT_EQ(f["samlToken"], "q");
    EXPECT_EQ(f["status"], "2");
    EXPECT_EQ(f["x"], "1");
    // A GET body, a multipart body and another type are not read.
    EXPECT_EQ(callbackForm("GET", "", "application/x-www-form-urlencoded", "action=list").size(),
              0u);
    EXPECT_EQ(callbackForm("POST", "", "multipart/form-data; boundary=x", "action=list").size(),
              0u);
    // A PATCH body is read like a POST body, and the content type is compared without regard to
    // case.
    EXPECT_EQ(callbackForm("PATCH", "", "Application/X-WWW-Form-Urlencoded", "a=1")["a"], "1");
    // "+" is a blank; %-escapes decode; a broken escape drops that pair only.
    f = callbackForm("GET", "samlToken=ab+c%2Bd%3D&bad=%zz&ok=%41&=v&flag", "", "");
    // The + becomes a blank before %2B is decoded, so the decoded plus sign survives.
    EXPECT_EQ(f["samlToken"], "ab c+d=");
    // The dropped pair is checked by count, which tells a missing name from one with an empty
    // value, such as flag.
    EXPECT_EQ(f.count("bad"), 0u);
    EXPECT_EQ(f["ok"], "A");
    EXPECT_EQ(f[""], "v");
    EXPECT_EQ(f["flag"], "");
}

}  // namespace
}  // namespace brenvik
