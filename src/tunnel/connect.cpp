#include "tunnel/connect.h"

#include <memory>

#include "account/service.h"
#include "platform/files.h"
#include "platform/terminal_text.h"
#include "platform/vici_client.h"
#include "run/console.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"
#include "servers/credentials.h"
#include "tunnel/debug_connection.h"
#include "tunnel/hold.h"
#include "tunnel/records.h"
#include "tunnel/status.h"

namespace brenvik {

namespace {

ViciMessage buildOrFail(Result<ViciMessage> built, const FailureCode& failure) {
    if (!built.ok()) {
        echoFail(failure, built.error());
    }
    return std::move(*built);
}

ViciMessage sendOrFail(ViciChannel& channel, std::string_view command, const ViciMessage& request,
                       const FailureCode& failure) {
    Result<ViciMessage> answer = viciCommand(channel, command, request);
    if (!answer.ok()) {
        echoFail(failure, answer.error());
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
        echoFail(kCaMissing, "the bundle holds no CA certificate after the user certificate");
    }
    cacert authority{"bvk", blocks[1].der};
    ViciMessage caMessage = buildOrFail(messageOf(authority), kCaNotBuilt);
    ViciMessage caRequest;
    caRequest.setSection(authority.Name, std::move(caMessage));
    ViciMessage answer = sendOrFail(channel, "load-authority", caRequest, kCaRefused);
    echoDebug("- Loaded CA certificate successfully");
    debugAnswer("Output of load-authority command", answer, 30);

    cert userCert{"X509", "", blocks[0].der};
    ViciMessage certRequest = buildOrFail(messageOf(userCert), kUserCertNotBuilt);
    answer = sendOrFail(channel, "load-cert", certRequest, kUserCertRefused);
    debugAnswer("Output of load-cert command", answer, 28);

    if (blocks.size() < 3) {
        echoFail(kKeyMissing, "the bundle holds no private key after the certificates");
    }
    key userKey{"any", blocks[2].der};
    ViciMessage keyRequest = buildOrFail(messageOf(userKey), kKeyNotBuilt);
    answer = sendOrFail(channel, "load-key", keyRequest, kKeyRefused);
    writeCyan("Success\n");
    echoDebug("- Loaded user credentials successfully");
    debugAnswer("Output of load-key command", answer, 28);
}

// Writes to the debug log where the daemon runs ESP and why, as its control script decided.
void debugEspBackend() {
    if (!debugEnabled()) {
        return;
    }
    Result<std::string> choice = readSmallRegularFile(std::string(espBackendFile), 1024);
    if (!choice.ok()) {
        echoDebug("- ESP backend: not recorded (" + choice.error() + ")");
        return;
    }
    echoDebug("- " + choice->substr(0, choice->find('\n')));
}

// Writes to the debug log what the tunnel does if it is lost, and what passes beside it.
void debugTunnelSettings(const TunnelSettings& settings) {
    echoDebug(settings.reestablish
                  ? "- A tunnel lost without disconnect is brought back by the daemon: at once, "
                    "then as long as it takes"
                  : "- A tunnel lost without disconnect stays down (reestablish = no)");
    if (settings.hold) {
        echoDebug(
            "- From now until disconnect, traffic is held back beside the tunnel, also while "
            "it is lost or coming back: only the tunnel's device, the daemon's own traffic (IKE "
            "and ESP to wherever the server is), the loopback and what the local link needs "
            "(IPv6 neighbour discovery, router solicitation, DHCP, DHCPv6) pass");
    } else {
        echoDebug(
            "- IPv6 is held back while the tunnel is up (link-local and the server pass); "
            "nothing is held back while it is down (hold = no)");
    }
}

}  // namespace

connection connectionRecord(const std::string& userCn, const std::string& host, bool reestablish) {
    auto child = std::make_shared<childSA>();
    child->ESPProposals = {"aes128gcm128-sha256"};
    child->RemoteTs = {"0.0.0.0/0"};
    child->DPDAction = reestablish ? "restart" : "clear";
    if (reestablish) {
        child->CloseAction = "start";
    }
    child->StartAction = "start";
    child->Updown = tunnelHookScript;

    connection conn;
    conn.Name = "brenvik";
    conn.Version = 2;
    conn.RemoteAddress = {host};
    conn.Proposals = {"aes128gcm128-sha256-modp2048"};
    conn.Pull = "yes";
    conn.Vips = {"0.0.0.0", "::"};
    // A server that forgot the tunnel (a quick restart, a laptop that slept past its timeouts) or
    // died is noticed after this much silence plus the retransmission budget of the check (about
    // 6 s, the layout's strongswan.conf): 8 s. It costs one small exchange each 2 s while
    // nothing comes in, and nothing while traffic flows.
    conn.DPDDelay = "2s";
    conn.Fragmentation = "yes";
    if (reestablish) {
        // Until it is back, however long the server is away; the first connect still ends after
        // the first round of tries (the wait at its end).
        conn.KeyingTries = "0";
    }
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
        echoFail(kDaemonUnreachable, opened.error());
    }
    debugEspBackend();
    std::vector<CredentialBlock> blocks = read_pfx_file(id, token);

    setColour(colourCyan);
    writeOut("\nConnecting to server " + terminalSafe(serverName) + "\n\n" +
             padLabel("Loading VPN credentials", 30) + ": ");
    resetColour();
    loadCredentials(channel, blocks);

    writePrompt("Initiating VPN connection", 30);
    std::string userCn = requireText(serverListDetails, "userCn", kCommonNamesMissing);
    echoDebug("- Setting parameter local_id " + userCn);
    std::string host = serverHostName(requireText(serverListDetails, "caCn", kCommonNamesMissing));
    echoDebug("- Setting parameter remote_id " + host);

    const TunnelSettings settings = readTunnelSettings();
    connection conn = connectionRecord(userCn, host, settings.reestablish);
    echoDebugConnectionMessage("- Initiating connection with params %s", conn);
    debugTunnelSettings(settings);
    ViciMessage connMessage = buildOrFail(messageOf(conn), kConnectionNotBuilt);
    ViciMessage connRequest;
    connRequest.setSection(conn.Name, std::move(connMessage));

    // Loading an identical connection again starts nothing when its SA is
    // gone, so the old one is unloaded first; "not found" is fine here.
    ViciMessage unload;
    unload.setText("name", conn.Name);
    (void)viciCommand(channel, "unload-conn", unload);
    sendOrFail(channel, "load-conn", connRequest, kConnectionRefused);
    writeCyan("Success\n");

    bvkCheckStatus(StatusRoad::ConnectWait);
}

}  // namespace brenvik
