// The records loaded into the daemon, and the messages made from them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/vici_message.h"

namespace brenvik {

struct cacert {
    std::string Name;
    std::string CACert;
};

struct cert {
    std::string Type;
    std::string Flag;
    std::string Data;
};

struct key {
    std::string Type;
    std::string Data;
};

struct authOpts {
    std::string Auth;
    std::string ID;
};
using localsOpts = authOpts;
using remoteOpts = authOpts;

struct childSA {
    std::vector<std::string> ESPProposals;
    std::vector<std::string> RemoteTs;
    std::string DPDAction;
    std::string CloseAction;  // local only: what the daemon does when the server closes the child
    std::string StartAction;
    std::string Updown;  // local only: the hook the daemon runs as the child comes up and goes down
};

struct connection {
    std::string Name;
    int Version = 0;
    std::vector<std::string> RemoteAddress;
    std::vector<std::string> Proposals;
    std::string Pull;
    std::vector<std::string> Vips;
    std::string DPDDelay;
    std::string Fragmentation;
    std::string KeyingTries;  // local only: how many times the daemon tries to bring the SA up
    std::shared_ptr<localsOpts> Local;
    std::shared_ptr<remoteOpts> Remote;
    std::vector<std::pair<std::string, std::shared_ptr<childSA>>> Children;  // in insertion order
};

// The message the daemon is sent for a record: its fields in declaration order under their keys,
// keyless fields and empty values left out (numbers never are), records and maps as sections.
// Fails when a name or value is too long for the wire.
Result<ViciMessage> messageOf(const cacert& record);
Result<ViciMessage> messageOf(const cert& record);
Result<ViciMessage> messageOf(const key& record);
Result<ViciMessage> messageOf(const connection& record);

// The record for reading (describeViciMessage): every field under its own name, an absent record
// as "<nil>", raw bytes (a certificate's, a key's) by their length only.
ViciMessage readableOf(const cacert& record);
ViciMessage readableOf(const cert& record);
ViciMessage readableOf(const key& record);
ViciMessage readableOf(const connection& record);

}  // namespace brenvik
