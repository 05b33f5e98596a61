#include "tunnel/disconnect.h"

#include "platform/vici_client.h"
#include "run/debug_vici.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

void bvkDisconnect() {
    echoDebug("- Disconnecting Brenvik VPN");
    ViciChannel channel;
    if (Result<> opened = openViciChannel(channel, charonViciSocket); !opened.ok()) {
        echoFail(kDaemonNotRunning, opened.error());
    }
    ViciMessage message;
    message.setText("name", "brenvik");
    Result<ViciMessage> answer = viciCommand(channel, "unload-conn", message);
    if (!answer.ok()) {
        echoFail(kUnloadRefused, answer.error());
    }
    echoDebug("Output of disconnect command");
    echoDebug("---------------------------");
    echoDebugViciMessage(*answer);
    closeViciChannel(channel);
}

}  // namespace brenvik
