// The records loaded into the daemon and the builder that turns them into messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
    std::string StartAction;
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
    std::shared_ptr<localsOpts> Local;
    std::shared_ptr<remoteOpts> Remote;
    std::vector<std::pair<std::string, std::shared_ptr<childSA>>> Children;  // in insertion order
};

// One field of a record as the builder sees it: its key ("" for a field that
// only names the enclosing section), its display name, and its value.
struct RecordField;
using RecordFields = std::vector<RecordField>;
struct AbsentRecord {};
using RecordMap = std::vector<std::pair<std::string, RecordFields>>;
using FieldValue = std::variant<std::string, long, std::vector<std::string>, RecordFields,
                                AbsentRecord, RecordMap>;
struct RecordField {
    std::string key;
    std::string name;
    FieldValue value;
};

RecordFields fieldsOf(const cacert& record);
RecordFields fieldsOf(const cert& record);
RecordFields fieldsOf(const key& record);
RecordFields fieldsOf(const authOpts& record);
RecordFields fieldsOf(const childSA& record);
RecordFields fieldsOf(const connection& record);

// Fields in declaration order; keyless fields and empty values left out
// (numbers never are); records and maps become sections. False with the
// reason when a name or value cannot be carried by the wire format.
bool buildMessage(const RecordFields& fields, ViciMessage* message, std::string* error);

// "{Name: brenvik, Version: 2, RemoteAddress: [a b], Local: {Auth: pubkey, ID: x}, ...}";
// byte values are shown by their length only.
std::string describeRecord(const RecordFields& fields);

}  // namespace brenvik
