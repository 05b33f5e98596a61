/*
 * Turns the credential and connection records into ViciMessage values, in a wire form or in a
 * readable form for debug output. Each record type has a writeFields overload that names its
 * fields once, and FieldWriter decides for the form at hand which key a field goes under or
 * whether it is left out. Nested records come back through formOf with the same form, so one
 * choice holds all the way down. messageOf also tries the encoding and can fail; readableOf skips
 * that check.
 */
#include "tunnel/records.h"

#include <optional>
#include <string_view>

namespace brenvik {

namespace {

// Declared ahead because FieldWriter calls it for nested records, while its body needs the
// writeFields overloads that follow the class.
template <typename Record>
ViciMessage formOf(const Record& record, bool readable);

// Writes a record's fields into a message, in one of the two forms of records.h.
class FieldWriter {
  public:
    explicit FieldWriter(bool readable) : readable_(readable) {}

    void text(std::string_view key, std::string_view name, const std::string& value) {
        if (auto at = slot(key, name, value.empty())) {
            out_.setText(*at, value);
        }
    }
    // Raw bytes, which may be a secret.
    void bytes(std::string_view key, std::string_view name, const std::string& value) {
        if (auto at = slot(key, name, value.empty())) {
            // The readable form gives only the length, which keeps key material out of it: 1200
            // bytes become "<1200 bytes>", an empty value "<0 bytes>".
            out_.setText(*at, readable_ ? "<" + std::to_string(value.size()) + " bytes>" : value);
        }
    }
    void number(std::string_view key, std::string_view name, int value) {
        // A number never counts as empty, so 0 still goes onto the wire as "0".
        if (auto at = slot(key, name, false)) {
            out_.setText(*at, std::to_string(value));
        }
    }
    void list(std::string_view key, std::string_view name, const std::vector<std::string>& value) {
        if (auto at = slot(key, name, value.empty())) {
            out_.setList(*at, value);
        }
    }
    template <typename Record>
    void record(std::string_view key, std::string_view name, const std::shared_ptr<Record>& value) {
        if (auto at = slot(key, name, !value)) {
            if (value) {
                out_.setSection(*at, formOf(*value, readable_));
            } else {
                // Reached in the readable form only; on the wire, slot has already left a null
                // record out.
                out_.setText(*at, "<nil>");
            }
        }
    }
    template <typename Record>
    void map(std::string_view key, std::string_view name,
             const std::vector<std::pair<std::string, std::shared_ptr<Record>>>& value) {
        if (auto at = slot(key, name, value.empty())) {
            ViciMessage entries;
            for (const auto& [entryName, entry] : value) {
                // A null entry keeps its name and gets an empty section, in both forms.
                entries.setSection(entryName, entry ? formOf(*entry, readable_) : ViciMessage{});
            }
            out_.setSection(*at, std::move(entries));
        }
    }

    // Moves the message out, so it comes last and a writer serves one record.
    ViciMessage done() { return std::move(out_); }

  private:
    // The key a field is written under, or nothing when this form leaves it out.
    std::optional<std::string_view> slot(std::string_view key, std::string_view name,
                                         bool empty) const {
        // Empty fields are kept here, so a reader sees what was left unset.
        if (readable_) {
            return name;
        }
        // An empty key marks a field without a place on the wire: a connection's Name shows when
        // read but is not sent.
        if (key.empty() || empty) {
            return std::nullopt;
        }
        return key;
    }

    bool readable_;
    ViciMessage out_;
};

void writeFields(const cacert& r, FieldWriter& out) {
    out.text("", "Name", r.Name);
    out.bytes("cacert", "CACert", r.CACert);
}

void writeFields(const cert& r, FieldWriter& out) {
    out.text("type", "Type", r.Type);
    out.text("flag", "Flag", r.Flag);
    out.bytes("data", "Data", r.Data);
}

void writeFields(const key& r, FieldWriter& out) {
    out.text("type", "Type", r.Type);
    out.bytes("data", "Data", r.Data);
}

void writeFields(const authOpts& r, FieldWriter& out) {
    out.text("auth", "Auth", r.Auth);
    out.text("id", "ID", r.ID);
}

void writeFields(const childSA& r, FieldWriter& out) {
    out.list("esp_proposals", "ESPProposals", r.ESPProposals);
    out.list("remote_ts", "RemoteTs", r.RemoteTs);
    out.text("dpd_action", "DPDAction", r.DPDAction);
    out.text("close_action", "CloseAction", r.CloseAction);
    out.text("start_action", "StartAction", r.StartAction);
    out.text("updown", "Updown", r.Updown);
}

void writeFields(const connection& r, FieldWriter& out) {
    out.text("", "Name", r.Name);
    out.number("version", "Version", r.Version);
    out.list("remote_addrs", "RemoteAddress", r.RemoteAddress);
    out.list("proposals", "Proposals", r.Proposals);
    out.text("pull", "Pull", r.Pull);
    out.list("vips", "Vips", r.Vips);
    out.text("dpd_delay", "DPDDelay", r.DPDDelay);
    out.text("fragmentation", "Fragmentation", r.Fragmentation);
    out.text("keyingtries", "KeyingTries", r.KeyingTries);
    out.record("local", "Local", r.Local);
    out.record("remote", "Remote", r.Remote);
    // Each child goes through formOf to the childSA overload and becomes a section under its own
    // name within "children".
    out.map("children", "Children", r.Children);
}

template <typename Record>
ViciMessage formOf(const Record& record, bool readable) {
    FieldWriter out(readable);
    writeFields(record, out);
    return out.done();
}

// The wire's limits are checked here, so that a credential too large for them fails its own step.
template <typename Record>
Result<ViciMessage> checked(const Record& record) {
    ViciMessage message = formOf(record, false);
    // The encoded bytes are dropped; only a failure matters, and the caller gets the message
    // itself.
    if (Result<std::string> bytes = encodeViciMessage(message); !bytes.ok()) {
        return fail(bytes.error());
    }
    return message;
}

}  // namespace

Result<ViciMessage> messageOf(const cacert& record) {
    return checked(record);
}

Result<ViciMessage> messageOf(const cert& record) {
    return checked(record);
}

Result<ViciMessage> messageOf(const key& record) {
    return checked(record);
}

// Local, remote and children are sections of the one message, so the encoding check covers them
// too.
Result<ViciMessage> messageOf(const connection& record) {
    return checked(record);
}

ViciMessage readableOf(const cacert& record) {
    return formOf(record, true);
}

ViciMessage readableOf(const cert& record) {
    return formOf(record, true);
}

ViciMessage readableOf(const key& record) {
    return formOf(record, true);
}

ViciMessage readableOf(const connection& record) {
    return formOf(record, true);
}

}  // namespace brenvik
