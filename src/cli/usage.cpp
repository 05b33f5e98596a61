/*
 * Prints the usage text in cyan, one table entry at a time; the dispatcher calls it when the
 * action word is missing or unknown. The entries carry their own line breaks and tabs.
 */
#include "cli/dispatch.h"
#include "run/console.h"

namespace brenvik {

void brenvikHelp() {
    static constexpr std::string_view lines[] = {
        "\nUsage: brenvik [action] [options]\n",
        "\nActions\n",
        "   init\t\t\t- Prompts for login credentials\n",
        "   connect\t\t- Connects to VPN server\n",
        "   disconnect\t\t- Disconnects VPN connection.\n",
        "   status\t\t- Checks connection status\n",
        "   list\t\t\t- Lists VPN servers\n",
        "\nExamples\n",
        " - To get ID of a server\n",
        "   brenvik list\n",
        "\n - To connect to the server with ID 1912\n",
        "   brenvik connect 1912\n",
        "\n - To initialize\n",
        "   brenvik init\n",
        "\n - To disconnect VPN\n",
        "   brenvik disconnect\n\n",
    };
    setColour(colourCyan);
    for (std::string_view line : lines) {
        writeErr(line);
    }
    // Without this, later terminal output could stay cyan.
    resetColour();
}

}  // namespace brenvik
