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

const ServiceCall certificateCall{"1701", "1702", "1703",
                                  "1704", "1706", "Failed to get certificate token"};
const ServiceCall downloadCall{"1721", "1722", "1723", "", "", "Failed to download PFX file"};

}  // namespace

std::string pathSegment(std::string_view id) {
    return percentEncode(id, "-_~");
}

std::string get_pfx_password(const std::string& id, const std::string& token) {
    echoDebug("- Requesting certificate token for server with ID " + id);
    nlohmann::ordered_json body;
    body["clientId"] = clientId;
    body["serverId"] = id;
    HttpRequest request =
        serviceRequest("POST", serverDetailsAPiUrl, compactJson(body), "authorization", token);
    nlohmann::json answer = callService(request, certificateCall);

    auto details = answer.find("certificateDetails");
    if (details == answer.end() || !details->is_object()) {
        echoDebugError("- %s", "the answer has no \"certificateDetails\" object");
        echoFail(certificateCall.badAnswer, certificateCall.message);
    }
    serverListDetails = *details;
    serverName = requireText(serverListDetails, "serverName", certificateCall);
    if (serverListDetails.find("pfxPassword") == serverListDetails.end()) {
        return "";
    }
    return requireText(serverListDetails, "pfxPassword", certificateCall);
}

std::vector<CredentialBlock> read_pfx_file(const std::string& id, const std::string& token) {
    std::string password = get_pfx_password(id, token);
    if (password.empty()) {
        echoDebug("- Failed receive certificate token");
        echoFail("1705", "Failed to get certificate token");
    }
    echoDebug("- Received token, decoding certificates");

    HttpRequest request = serviceRequest("GET", std::string(getPfxFileUrl) + pathSegment(id) + "/",
                                         "", "authorization", token);
    HttpResponse response = sendRequest(request, downloadCall);
    Pkcs12Result bundle = decodePkcs12(response.body, password);
    if (!bundle.ok()) {
        echoDebugError("- %s", bundle.error);
        echoFail("1724", "Failed to decode PFX file");
    }
    return bundle.blocks;
}

}  // namespace brenvik
