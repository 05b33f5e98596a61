// The sign-on callback: its form from any query and body, and the token's Base64
// and AES-CBC decryption, never crash; what decodes re-encodes to the same bytes,
// and a clean path stays clean.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "account/sign_on_token.h"
#include "platform/callback_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // First byte picks the method; the rest splits at the first NUL into query and body.
    static const char* const methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    std::string_view method = methods[size ? data[0] % 6 : 0];
    std::string_view rest = size ? input.substr(1) : input;
    std::size_t split = rest.find('\0');
    std::string_view query = rest.substr(0, split);
    std::string_view body = split == std::string_view::npos ? "" : rest.substr(split + 1);

    brenvik::FormFields form =
        brenvik::callbackForm(method, query, "application/x-www-form-urlencoded", body);
    std::string token = form.count("samlToken") ? form["samlToken"] : std::string(rest);

    brenvik::Result<std::string> bytes = brenvik::base64DecodeStrict(token);
    if (bytes.ok()) {
        brenvik::Result<std::string> again =
            brenvik::base64DecodeStrict(brenvik::base64Encode(*bytes));
        if (!again.ok() || *again != *bytes)
            std::abort();
        brenvik::AesOutcome out = brenvik::aesCbcDecryptBytes(*bytes, "0123456789abcdef");
        if (out.error.empty() && out.plain.size() > bytes->size())
            std::abort();
    } else if (bytes.error().empty()) {
        std::abort();
    }

    std::string clean = brenvik::cleanPath(query);
    if (clean.empty() || clean[0] != '/' || brenvik::cleanPath(clean) != clean)
        std::abort();
    return 0;
}
