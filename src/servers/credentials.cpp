/*
 * Fetches a server's certificate details and then its credential bundle, which it decodes with the
 * password from those details. read_pfx_file calls get_pfx_password first, so serverListDetails
 * and serverName are set before the download starts. Both requests carry the same token, and an
 * answer that does not fit ends the run through echoFail.
 */
#include "servers/credentials.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "account/service.h"
#include "platform/https.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"

namespace brenvik {

namespace {

const ServiceCall certificateCall{.cannotForm = kCertificateNotFormed,
                                  .sendFailed = kCertificateNotSent,
                                  .readFailed = kCertificateNotRead,
                                  .badStatus = kCertificateBadStatus,
                                  .badAnswer = kCertificateBadAnswer};
// Only sent: the body is the bundle itself.
const ServiceCall downloadCall{
    .cannotForm = kBundleNotFormed, .sendFailed = kBundleNotSent, .readFailed = kBundleNotRead};

}  // namespace

// '.' and '/' are not in the kept set, so "a/b" stays one segment.
std::string pathSegment(std::string_view id) {
    return percentEncode(id, "-_~");
}

std::string get_pfx_password(const std::string& id, const std::string& token) {
    echoDebug("- Requesting certificate token for server with ID " + id);
    // ordered_json keeps the fields in insertion order, clientId before serverId.
    nlohmann::ordered_json body;
    body["clientId"] = clientId;
    body["serverId"] = id;
    HttpRequest request =
        serviceRequest("POST", serverDetailsAPiUrl, compactJson(body), "authorization", token);
    nlohmann::json answer = callService(request, certificateCall);

    auto details = answer.find("certificateDetails");
    // An answer that is not an object also lands here, as find then gives end(). echoFail does not
    // return, so the dereference below needs no further check.
    if (details == answer.end() || !details->is_object()) {
        echoFail(certificateCall.badAnswer, "the answer has no \"certificateDetails\" object");
    }
    serverListDetails = *details;
    serverName = requireText(serverListDetails, "serverName", certificateCall.badAnswer);
    // A missing password returns "" and becomes 1705 in read_pfx_file; a present one goes through
    // requireText with 1706.
    if (serverListDetails.find("pfxPassword") == serverListDetails.end()) {
        return "";
    }
    return requireText(serverListDetails, "pfxPassword", certificateCall.badAnswer);
}

std::vector<CredentialBlock> read_pfx_file(const std::string& id, const std::string& token) {
    std::string password = get_pfx_password(id, token);
    if (password.empty()) {
        echoDebug("- Failed receive certificate token");
        echoFail(kBundlePasswordMissing);
    }
    echoDebug("- Received token, decoding certificates");

    HttpRequest request = serviceRequest("GET", std::string(getPfxFileUrl) + pathSegment(id) + "/",
                                         "", "authorization", token);
    HttpResponse response = sendRequest(request, downloadCall);
    Result<std::vector<CredentialBlock>> bundle = decodePkcs12(response.body, password);
    if (!bundle.ok()) {
        echoFail(kBundleUndecodable, bundle.error());
    }
    // Moves the blocks out of the Result instead of copying them.
    return std::move(*bundle);
}

}  // namespace brenvik
