// The texts of browser sign-on that are plain functions: the identifier, the
// sign-on URL, the callback's form and the sealed sign-on token.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brenvik {

// Standard Base64 with "=" fill.
std::string base64Encode(std::string_view bytes);

// Standard Base64 with "=" fill, strictly: line breaks (CR, LF) are skipped;
// any other byte outside the alphabet, a fill in the wrong place or a length
// that is not a whole number of groups is a failure.
Result<std::string> base64DecodeStrict(std::string_view text);

// The eight identifier fields joined by "," (no escaping), Base64-encoded.
std::string signOnIdentifier(bool isVpnSession, std::string_view serverId,
                             std::string_view clientId, std::string_view deviceType,
                             std::string_view hostName, std::string_view osVersion,
                             std::string_view userName, std::string_view action);

// The sign-on page's URL, then "?id=", then the identifier as it is.
std::string signOnUrl(std::string_view orgLoginUrl, std::string_view identifier);

// True for an "http://" or "https://" URL (scheme in any case) with a host part.
bool isWebUrl(std::string_view url);

// The callback's form: the first value of each field. Fields of an urlencoded
// body of POST, PUT or PATCH come before those of the query.
using FormFields = std::map<std::string, std::string>;
FormFields callbackForm(std::string_view method, std::string_view query,
                        std::string_view contentType, std::string_view body);

// Fields of an urlencoded text, first value of each; "+" is a blank. A pair
// with a broken %-escape is left out.
void addUrlencodedFields(std::string_view text, FormFields* fields);

// The outcome of decrypting the sign-on token's ciphertext.
struct AesOutcome {
    bool keyRejected = false;  // the key is not a length AES takes
    bool tooShort = false;     // fewer than 16 bytes
    bool notWholeBlocks = false;
    std::string error;  // empty on success
    std::string plain;  // the plaintext without its fill
};

// AES-CBC with the key's bytes as key and IV, no padding check: the last byte
// counts the fill bytes removed; a count beyond the length is an error, and so
// is an OpenSSL that cannot be loaded.
AesOutcome aesCbcDecryptBytes(std::string_view encryptData, std::string_view key);

}  // namespace brenvik
