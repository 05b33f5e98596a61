/*
 * Fetches the server list from the service, checks its shape and prints it as a table.
 * bvkServerList makes the request, serverRows turns the JSON answer into rows of text, with
 * serverIdText writing the ids, and renderServerTable lays them out. The name in the last row is
 * also left in the shared serverName, which bvkConnect shows when it connects.
 */
#include "servers/server_list.h"

#include <cmath>

#include "account/service.h"
#include "run/console.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/state.h"
#include "servers/table.h"

namespace brenvik {

namespace {
const ServiceCall listCall{.cannotForm = kServerListNotFormed,
                           .sendFailed = kServerListNotSent,
                           .readFailed = kServerListNotRead,
                           .badAnswer = kServerListBadAnswer};
}

std::string serverIdText(double id) {
    double whole = std::trunc(id);
    // Below 1e18 the value fits a long long: 12.9 gives "12", and -0.5 gives "0" without a minus
    // sign.
    if (std::fabs(whole) < 1e18) {
        return std::to_string(static_cast<long long>(whole));
    }
    // Room for the longest finite double: 309 digits, a sign and the terminator.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

Result<std::vector<ServerRow>> serverRows(const nlohmann::json& answer) {
    auto list = answer.find("serverList");
    if (list == answer.end() || !list->is_array()) {
        return fail("the answer has no \"serverList\" array");
    }
    std::vector<ServerRow> rows;
    for (const nlohmann::json& server : *list) {
        auto id = server.is_object() ? server.find("serverId") : server.end();
        auto name = server.is_object() ? server.find("serverName") : server.end();
        auto address = server.is_object() ? server.find("ipAddress") : server.end();
        if (!server.is_object() || id == server.end() || !id->is_number() || name == server.end() ||
            !name->is_string() || address == server.end() || !address->is_string()) {
            // Each earlier entry added one row, so rows.size() is the zero-based position of the
            // bad one; a single bad entry fails the whole answer.
            return fail("server " + std::to_string(rows.size()) +
                        " lacks a numeric serverId or a text serverName or ipAddress");
        }
        rows.push_back({serverIdText(id->get<double>()), name->get<std::string>(),
                        address->get<std::string>()});
    }
    return rows;
}

void bvkServerList(const std::string& token) {
    echoDebug("- Requesting server list for " + userDetails.UserName);
    nlohmann::json answer =
        callService(serviceRequest("GET", serverListApiUrl, "", "authorization", token), listCall);
    Result<std::vector<ServerRow>> rows = serverRows(answer);
    if (!rows.ok()) {
        echoFail(listCall.badAnswer, rows.error());
    }
    // An empty list leaves serverName as it was.
    if (!rows->empty()) {
        serverName = rows->back()[1];
    }
    setColour(colourCyan);
    writeOut("\n" + renderServerTable(*rows) + "\n");
    resetColour();
}

}  // namespace brenvik
