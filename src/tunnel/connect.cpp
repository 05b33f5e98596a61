#include "tunnel/connect.h"

#include <memory>

#include "account/service.h"
#include "platform/terminal_text.h"
#include "platform/vici_client.h"
#include "run/console.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"
#include "servers/credentials.h"
#include "tunnel/debug_connection.h"
#include "tunnel/records.h"
#include "tunnel/status.h"

namespace brenvik {

namespace {

constexpr std::string_view caFailed = "Failed to load CA certificate";
constexpr std::string_view certFailed = "Failed to load user certificate";
constexpr std::string_view keyFailed = "Failed to load user privatekey";
constexpr std::string_view connFailed = "Failed to initiate VPN connection";

// The details must name both common names as texts.
const ServiceCall detailsCheck{"", "", "", "", "1904", connFailed};

ViciMessage buildOrFail(Result<ViciMessage> built, std::string_view code,
                        std::string_view message) {
    if (!built.ok()) {
        echoDebugError("- %s", built.error());
        echoFail(code, message);
    }
    return std::move(*built);
}

ViciMessage sendOrFail(ViciChannel& channel, std::string_view command, const ViciMessage& request,
                       std::string_view code, std::string_view message) {
    Result<ViciMessage> answer = viciCommand(channel, command, request);
    if (!answer.ok()) {
        echoDebugError("- %s", answer.error());
        echoFail(code, message);
    }
    return std::move(*answer);
}

void debugAnswer(std::string_view title, const ViciMessage& answer, std::size_t closingDashes) {
    echoDebug(title);
    echoDebug(std::string(27, '-'));
    echoDebugViciMessage(answer);
    echoDebug(std::string(closingDashes, '-'));
}

void loadCredentials(ViciChannel& channel, const std::vector<CredentialBlock>& blocks) {
    if (blocks.size() < 2) {
        echoDebugError("- %s", "the bundle holds no CA certificate after the user certificate");
        echoFail("1804", caFailed);
    }
    cacert authority{"bvk", blocks[1].der};
    ViciMessage caMessage = buildOrFail(messageOf(authority), "1801", caFailed);
    ViciMessage caRequest;
    caRequest.setSection(authority.Name, std::move(caMessage));
    ViciMessage answer = sendOrFail(channel, "load-authority", caRequest, "1803", caFailed);
    echoDebug("- Loaded CA certificate successfully");
    debugAnswer("Output of load-authority command", answer, 30);

    cert userCert{"X509", "", blocks[0].der};
    ViciMessage certRequest = buildOrFail(messageOf(userCert), "1811", certFailed);
    answer = sendOrFail(channel, "load-cert", certRequest, "1812", certFailed);
    debugAnswer("Output of load-cert command", answer, 28);

    if (blocks.size() < 3) {
        echoDebugError("- %s", "the bundle holds no private key after the certificates");
        echoFail("1815", keyFailed);
    }
    key userKey{"any", blocks[2].der};
    ViciMessage keyRequest = buildOrFail(messageOf(userKey), "1813", keyFailed);
    answer = sendOrFail(channel, "load-key", keyRequest, "1814", keyFailed);
    writeCyan("Success\n");
    echoDebug("- Loaded user credentials successfully");
    debugAnswer("Output of load-key command", answer, 28);
}

}  // namespace

connection connectionRecord(const std::string& userCn, const std::string& host) {
    auto child = std::make_shared<childSA>();
    child->ESPProposals = {"aes128gcm128-sha256"};
    child->RemoteTs = {"0.0.0.0/0"};
    child->DPDAction = "clear";
    child->StartAction = "start";

    connection conn;
    conn.Name = "brenvik";
    conn.Version = 2;
    conn.RemoteAddress = {host};
    conn.Proposals = {"aes128gcm128-sha256-modp2048"};
    conn.Pull = "yes";
    conn.Vips = {"0.0.0.0", "::"};
    conn.DPDDelay = "15s";
    conn.Fragmentation = "yes";
    conn.Local = std::make_shared<localsOpts>(localsOpts{"pubkey", userCn});
    conn.Remote = std::make_shared<remoteOpts>(remoteOpts{"pubkey", host});
    conn.Children = {{"bvk", child}};
    return conn;
}

std::string serverHostName(std::string_view caCn) {
    return std::string(caCn.substr(0, caCn.find(' '))) + std::string(serverBase);
}

void bvkConnect(const std::string& id, const std::string& token) {
    ViciChannel channel;
    if (Result<> opened = openViciChannel(channel, charonViciSocket); !opened.ok()) {
        echoDebugError("- %s", opened.error());
        echoFail("1800", connFailed);
    }
    std::vector<CredentialBlock> blocks = read_pfx_file(id, token);

    setColour(colourCyan);
    writeOut("\nConnecting to server " + terminalSafe(serverName) + "\n\n" +
             padLabel("Loading VPN credentials", 30) + ": ");
    resetColour();
    loadCredentials(channel, blocks);

    writePrompt("Initiating VPN connection", 30);
    std::string userCn = requireText(serverListDetails, "userCn", detailsCheck);
    echoDebug("- Setting parameter local_id " + userCn);
    std::string host = serverHostName(requireText(serverListDetails, "caCn", detailsCheck));
    echoDebug("- Setting parameter remote_id " + host);

    connection conn = connectionRecord(userCn, host);
    echoDebugConnectionMessage("- Initiating connection with params %s", conn);
    ViciMessage connMessage = buildOrFail(messageOf(conn), "1901", connFailed);
    ViciMessage connRequest;
    connRequest.setSection(conn.Name, std::move(connMessage));

    // Loading an identical connection again starts nothing when its SA is
    // gone, so the old one is unloaded first; "not found" is fine here.
    ViciMessage unload;
    unload.setText("name", conn.Name);
    (void)viciCommand(channel, "unload-conn", unload);
    sendOrFail(channel, "load-conn", connRequest, "1903", connFailed);
    writeCyan("Success\n");

    bvkCheckStatus();
}

}  // namespace brenvik
