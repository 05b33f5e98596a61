#include "tunnel/records.h"

namespace brenvik {

namespace {

constexpr std::size_t maxNameBytes = 255;
constexpr std::size_t maxValueBytes = 65535;

FieldValue optionalValue(const std::shared_ptr<authOpts>& opts) {
    if (!opts)
        return AbsentRecord{};
    return fieldsOf(*opts);
}

bool tooLong(const std::string& name, const std::string& value, std::string* error) {
    if (name.size() > maxNameBytes) {
        *error = "vici: key name too long: " + name.substr(0, 32) + "...";
        return true;
    }
    if (value.size() > maxValueBytes) {
        *error = "vici: value of " + name + " is " + std::to_string(value.size()) +
                 " bytes, more than one value can carry";
        return true;
    }
    return false;
}

bool isBytes(const std::string& name) {
    return name == "CACert" || name == "Data";
}

}  // namespace

RecordFields fieldsOf(const cacert& r) {
    return {{"", "Name", r.Name}, {"cacert", "CACert", r.CACert}};
}

RecordFields fieldsOf(const cert& r) {
    return {{"type", "Type", r.Type}, {"flag", "Flag", r.Flag}, {"data", "Data", r.Data}};
}

RecordFields fieldsOf(const key& r) {
    return {{"type", "Type", r.Type}, {"data", "Data", r.Data}};
}

RecordFields fieldsOf(const authOpts& r) {
    return {{"auth", "Auth", r.Auth}, {"id", "ID", r.ID}};
}

RecordFields fieldsOf(const childSA& r) {
    return {{"esp_proposals", "ESPProposals", r.ESPProposals},
            {"remote_ts", "RemoteTs", r.RemoteTs},
            {"dpd_action", "DPDAction", r.DPDAction},
            {"start_action", "StartAction", r.StartAction}};
}

RecordFields fieldsOf(const connection& r) {
    RecordMap children;
    for (const auto& [name, child] : r.Children) {
        children.emplace_back(name, child ? fieldsOf(*child) : RecordFields{});
    }
    return {{"", "Name", r.Name},
            {"version", "Version", static_cast<long>(r.Version)},
            {"remote_addrs", "RemoteAddress", r.RemoteAddress},
            {"proposals", "Proposals", r.Proposals},
            {"pull", "Pull", r.Pull},
            {"vips", "Vips", r.Vips},
            {"dpd_delay", "DPDDelay", r.DPDDelay},
            {"fragmentation", "Fragmentation", r.Fragmentation},
            {"local", "Local", optionalValue(r.Local)},
            {"remote", "Remote", optionalValue(r.Remote)},
            {"children", "Children", children}};
}

bool buildMessage(const RecordFields& fields, ViciMessage* message, std::string* error) {
    for (const RecordField& field : fields) {
        if (field.key.empty()) {
            continue;
        }
        if (const auto* text = std::get_if<std::string>(&field.value)) {
            if (text->empty())
                continue;
            if (tooLong(field.key, *text, error))
                return false;
            message->setText(field.key, *text);
        } else if (const auto* number = std::get_if<long>(&field.value)) {
            message->setText(field.key, std::to_string(*number));
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&field.value)) {
            if (list->empty())
                continue;
            for (const std::string& item : *list) {
                if (tooLong(field.key, item, error))
                    return false;
            }
            message->setList(field.key, *list);
        } else if (const auto* record = std::get_if<RecordFields>(&field.value)) {
            ViciMessage section;
            if (!buildMessage(*record, &section, error))
                return false;
            message->setSection(field.key, std::move(section));
        } else if (const auto* map = std::get_if<RecordMap>(&field.value)) {
            if (map->empty())
                continue;
            ViciMessage section;
            for (const auto& [name, entry] : *map) {
                ViciMessage inner;
                if (tooLong(name, "", error) || !buildMessage(entry, &inner, error))
                    return false;
                section.setSection(name, std::move(inner));
            }
            message->setSection(field.key, std::move(section));
        }
        // An absent record is left out.
    }
    return true;
}

std::string describeRecord(const RecordFields& fields) {
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const RecordField& field = fields[i];
        out += (i ? ", " : "") + field.name + ": ";
        if (const auto* text = std::get_if<std::string>(&field.value)) {
            out += isBytes(field.name) ? "<" + std::to_string(text->size()) + " bytes>" : *text;
        } else if (const auto* number = std::get_if<long>(&field.value)) {
            out += std::to_string(*number);
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&field.value)) {
            out += "[";
            for (std::size_t j = 0; j < list->size(); ++j)
                out += (j ? " " : "") + (*list)[j];
            out += "]";
        } else if (const auto* record = std::get_if<RecordFields>(&field.value)) {
            out += describeRecord(*record);
        } else if (const auto* map = std::get_if<RecordMap>(&field.value)) {
            out += "map[";
            for (std::size_t j = 0; j < map->size(); ++j) {
                out += (j ? " " : "") + (*map)[j].first + ":" + describeRecord((*map)[j].second);
            }
            out += "]";
        } else {
            out += "<nil>";
        }
    }
    return out + "}";
}

}  // namespace brenvik
