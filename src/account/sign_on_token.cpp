/*
 * Holds the text and byte conversions behind the browser sign-on. For the way out,
 * signOnIdentifier packs the session's details into base64 and signOnUrl attaches them to the
 * organisation's login address. For the way back, callbackForm collects the fields of the
 * browser's request, while base64DecodeStrict and aesCbcDecryptBytes turn encoded and encrypted
 * data into plain bytes. The functions keep no state between calls and hand bad input back as a
 * result, without ending the run.
 */
#include "account/sign_on_token.h"

#include "platform/ascii.h"
#include "platform/http_request.h"
#include "platform/openssl_api.h"

#include <memory>
#include <optional>

namespace brenvik {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A symbol's position in the alphabet is its value, from 0 for "A" to 63 for "/". "=" is not in
// the alphabet and gives -1, so the decoder has to handle it first.
int base64Value(unsigned char c) {
    std::size_t at = alphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::optional<std::string> unescapeFormText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two digits must follow the percent sign; "%4" at the end fails the whole text
            // instead of being copied as it stands.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hexDigitValue(text[i + 1]);
            int lo = hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            // For "%2B" this gives 2 * 16 + 11 = 43, a plus sign. That is how a real plus arrives,
            // since a bare one means a blank.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool isUrlencoded(std::string_view contentType) {
    // Parameters are cut off before comparing, so "Application/X-WWW-Form-Urlencoded;
    // charset=utf-8" matches. Without a ";" find gives npos and the whole text is kept.
    std::string_view media = contentType.substr(0, contentType.find(';'));
    return lowerAscii(trimBlanks(media)) == "application/x-www-form-urlencoded";
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t left = bytes.size() - i;
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended and flooding
        // the higher bits. Missing bytes of the last group stay zero: "M" (0x4D) gives the values
        // 19 and 16, hence "TQ==".
        unsigned long group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1)
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

Result<std::string> base64DecodeStrict(std::string_view text) {
    std::string out;
    int group[4];
    // filled and fill together count the places used in the current group of four, and both return
    // to 0 when it is complete. Line ends are skipped without counting, though error positions do
    // include them.
    int filled = 0;  // symbols in the current group
    int fill = 0;    // "=" seen in the current group
    bool ended = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            continue;
        }
        std::string where = "illegal base64 data at input byte " + std::to_string(i);
        // Once a group with "=" is complete, nothing but line ends may follow.
        if (ended) {
            return fail(where);
        }
        if (c == '=') {
            // Fill may only complete a group that has two or three symbols.
            if (filled + fill < 2) {
                return fail(where);
            }
            ++fill;
        } else {
            int value = base64Value(c);
            // A symbol after "=" in the same group is refused, so "QQ=Q" fails at byte 3.
            if (value < 0 || fill > 0) {
                return fail(where);
            }
            group[filled++] = value;
        }
        if (filled + fill == 4) {
            // Two symbols give one byte, three give two and four give three. In "QQ==" both values
            // are 16, so the byte is 64 | 1 = 65, the letter "A".
            out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
            if (filled > 2)
                out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
            if (filled > 3)
                out += static_cast<char>(((group[2] & 3) << 6) | group[3]);
            ended = fill > 0;
            filled = fill = 0;
        }
    }
    // The text stopped inside a group, as "QQ=" does with three places used; the reported position
    // is the end of the input. An empty text never opens a group and decodes to nothing.
    if (filled + fill != 0) {
        return fail("illegal base64 data at input byte " + std::to_string(text.size()));
    }
    return out;
}

std::string signOnIdentifier(bool isVpnSession, std::string_view serverId,
                             std::string_view clientId, std::string_view deviceType,
                             std::string_view hostName, std::string_view osVersion,
                             std::string_view userName, std::string_view action) {
    // Fields are told apart by position alone, so their order is part of the format, and an empty
    // field still keeps its comma.
    std::string joined = isVpnSession ? "1" : "0";
    for (std::string_view field :
         {serverId, clientId, deviceType, hostName, osVersion, userName, action}) {
        joined += ",";
        joined += field;
    }
    return base64Encode(joined);
}

std::string signOnUrl(std::string_view orgLoginUrl, std::string_view identifier) {
    return std::string(orgLoginUrl) + "?id=" + std::string(identifier);
}

bool isWebUrl(std::string_view url) {
    // Blanks and control characters are refused anywhere in the text. Reading bytes as unsigned
    // matters: with a signed char, those from 0x80 up would be negative and fail the first test.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    std::string lower = lowerAscii(url.substr(0, 8));
    std::size_t rest = 0;
    if (lower.rfind("https://", 0) == 0) {
        rest = 8;
    } else if (lower.rfind("http://", 0) == 0) {
        rest = 7;
    } else {
        return false;
    }
    return url.size() > rest && url[rest] != '/';
}

void addUrlencodedFields(std::string_view text, FormFields* fields) {
    std::size_t start = 0;
    // When no "&" is left, end is the text's size and start moves one past it, which ends the
    // loop. An empty text makes one pass with an empty pair and adds nothing.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits, so a value may contain more of them. Without one, the whole
        // pair is the name and the value is empty.
        std::size_t equals = pair.find('=');
        std::optional<std::string> name = unescapeFormText(pair.substr(0, equals));
        std::optional<std::string> value = unescapeFormText(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        // A pair with a broken escape is dropped by itself: "a=1&b=%zz&c" adds a with "1" and c
        // with an empty value.
        if (name && value) {
            fields->emplace(*name, *value);
        }
    }
}

FormFields callbackForm(std::string_view method, std::string_view query,
                        std::string_view contentType, std::string_view body) {
    FormFields fields;
    // The body counts only for these methods and this media type; the query is read in any case.
    // Body fields go in first, and swapping the two calls can change the outcome for a name found
    // in both.
    if ((method == "POST" || method == "PUT" || method == "PATCH") && isUrlencoded(contentType)) {
        addUrlencodedFields(body, &fields);
    }
    addUrlencodedFields(query, &fields);
    return fields;
}

AesOutcome aesCbcDecryptBytes(std::string_view encryptData, std::string_view key) {
    AesOutcome outcome;
    Result<const CryptoApi*> loaded = cryptoApi();
    if (!loaded.ok()) {
        outcome.error = loaded.error();
        return outcome;
    }
    const CryptoApi* crypto = *loaded;
    const EVP_CIPHER* cipher = nullptr;
    // The key's length in bytes picks the AES variant. Other lengths set keyRejected, which lets
    // the caller tell them from trouble with the data.
    switch (key.size()) {
        case 16:
            cipher = crypto->EVP_aes_128_cbc();
            break;
        case 24:
            cipher = crypto->EVP_aes_192_cbc();
            break;
        case 32:
            cipher = crypto->EVP_aes_256_cbc();
            break;
        default:
            outcome.keyRejected = true;
            outcome.error = "invalid key size " + std::to_string(key.size());
            return outcome;
    }
    // The two flags are set independently: an empty input is just tooShort, 10 bytes set both, and
    // 20 bytes only notWholeBlocks. Past this check there is at least one whole block, which
    // plain.back() below depends on.
    outcome.tooShort = encryptData.size() < 16;
    outcome.notWholeBlocks = encryptData.size() % 16 != 0;
    if (outcome.tooShort || outcome.notWholeBlocks) {
        outcome.error = "the ciphertext's length is invalid";
        return outcome;
    }
    // The context is released on every return through the loaded library's own free function.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(crypto->EVP_CIPHER_CTX_free)> ctx(
        crypto->EVP_CIPHER_CTX_new(), crypto->EVP_CIPHER_CTX_free);
    std::string plain(encryptData.size(), '\0');
    int written = 0;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    // Padding is switched off so that a single update call yields all blocks. With it on, OpenSSL
    // would hold back the last block and `written` would fall 16 short of the buffer's size.
    if (!ctx || crypto->EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, keyBytes, keyBytes) != 1 ||
        crypto->EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        crypto->EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                  &written,
                                  reinterpret_cast<const unsigned char*>(encryptData.data()),
                                  static_cast<int>(encryptData.size())) != 1 ||
        static_cast<std::size_t>(written) != plain.size()) {
        outcome.error = "the cipher failed";
        return outcome;
    }
    std::size_t fill = static_cast<unsigned char>(plain.back());
    // Must come before the subtraction, which would wrap around for a larger count: 16 bytes
    // ending in 0x20 are refused because 32 exceeds 16.
    if (fill > plain.size()) {
        outcome.error = "the fill count exceeds the plaintext";
        return outcome;
    }
    plain.resize(plain.size() - fill);
    outcome.plain = std::move(plain);
    return outcome;
}

}  // namespace brenvik
