#include "tunnel/disconnect.h"

#include "platform/vici_client.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

void bvkDisconnect() {
    echoDebug("- Disconnecting Brenvik VPN");
    ViciChannel channel;
    std::string error = openViciChannel(channel, charonViciSocket);
    if (!error.empty()) {
        echoDebugError("- %s", error);
        echoFail(kDaemonNotRunning);
    }
    ViciMessage message;
    message.setText("name", "brenvik");
    ViciAnswer answer = viciCommand(channel, "unload-conn", message);
    if (!answer.ok()) {
        echoDebugError("- %s", answer.error);
        echoFail(kUnloadRefused);
    }
    echoDebug("Output of disconnect command");
    echoDebug("---------------------------");
    echoDebugViciMessage(answer.message);
    closeViciChannel(channel);
}

}  // namespace brenvik
