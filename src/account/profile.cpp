/*
 * Keeps the portal name and user name in a small JSON file and moves them between that file, the
 * terminal and userDetails. createConfFile asks for both names, lets isEmailValid judge the second
 * and writes the text built by profileText. In the other direction readConfFile loads the file and
 * applyProfileText runs ProfileReader over a copy of the settings, which replaces the caller's
 * values once the text has parsed. getPreferences ends the run when the file does not exist.
 */
#include "account/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "account/prettyprint.h"
#include "account/service.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "run/console.h"
#include "run/report.h"
#include "run/settings.h"

namespace brenvik {

namespace {

bool isLowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The e-mail shape `^[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,4}$`, matched directly: a regular
// expression engine would map the C++ locale machinery into every run for this one check.
bool matchesEmailShape(std::string_view text) {
    std::size_t at = text.find('@');
    if (at == 0 || at == std::string_view::npos) {
        return false;
    }
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    for (char c : local) {
        if (!isLowerOrDigit(c) && std::string_view("._%+-").find(c) == std::string_view::npos) {
            return false;
        }
    }
    // The top-level label has letters only, so it starts after the last dot.
    std::size_t dot = domain.rfind('.');
    if (dot == 0 || dot == std::string_view::npos) {
        return false;
    }
    for (char c : domain.substr(0, dot)) {
        if (!isLowerOrDigit(c) && c != '.' && c != '-') {
            return false;
        }
    }
    std::string_view top = domain.substr(dot + 1);
    if (top.size() < 2 || top.size() > 4) {
        return false;
    }
    for (char c : top) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return true;
}

std::string escapeMarkup(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reads one answer; a failed read prints the reader's error and leaves `answer` as it was.
bool askWord(std::string* answer) {
    Result<std::string> word = readWord();
    if (!word.ok()) {
        writeOut(word.error() + "\n");
        return false;
    }
    *answer = *word;
    return true;
}

// Takes the top-level "orgName" and "userName" keys, in document order, in any letter case.
struct ProfileReader : nlohmann::json_sax<nlohmann::json> {
    userConf* conf;
    std::string* error;
    // Number of objects and arrays open around the current token: 0 is the document itself, 1 the
    // members of a top-level object. Keys deeper than 1 are passed over, so a nested "userName"
    // changes nothing.
    int depth = 0;
    bool notObject = false;  // the document is a value other than an object (or null)
    // Field that the value after the latest top-level key goes to, null for an unknown key. The
    // value handlers clear it, so one key never feeds two values.
    std::string* target = nullptr;
    std::string targetKey;

    ProfileReader(userConf* c, std::string* e) : conf(c), error(e) {}

    // A document that is not an object cannot be a profile: nothing is taken from it.
    bool topLevel(const char* kind) {
        notObject = true;
        *error = std::string("json: cannot read the profile: the document is ") + kind +
                 ", not an object";
        // Returning true keeps the parser going, so a syntax error further on can still replace
        // this message through parse_error.
        return true;
    }
    bool value(const char* kind) {
        if (depth == 0)
            return topLevel(kind);
        // The first mistyped field keeps the message; later ones are skipped without a report, and
        // parsing goes on so that the other name is still taken.
        if (depth == 1 && target != nullptr && error->empty()) {
            *error = std::string("json: cannot read ") + targetKey + ": the value is " + kind +
                     ", not a text";
        }
        target = nullptr;
        return true;
    }
    // A null is no error: the field keeps its value, and a document that is just null succeeds
    // without changing anything.
    bool null() override {
        target = nullptr;
        return true;
    }
    bool boolean(bool) override { return value("a boolean"); }
    bool number_integer(number_integer_t) override { return value("a number"); }
    bool number_unsigned(number_unsigned_t) override { return value("a number"); }
    bool number_float(number_float_t, const string_t&) override { return value("a number"); }
    bool binary(binary_t&) override { return value("binary"); }
    bool string(string_t& s) override {
        if (depth == 0)
            return topLevel("a text");
        if (depth == 1 && target != nullptr) {
            *target = s;
        }
        target = nullptr;
        return true;
    }
    bool start_object(std::size_t) override {
        // Must run before depth rises, while the object still counts as the value of a top-level
        // key. At depth 0 the object is the profile itself and needs no report.
        if (depth == 1)
            value("an object");
        ++depth;
        return true;
    }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override {
        // Unlike an object, an array is refused at depth 0 too. Its elements then sit at depth 1,
        // but no key has set target, so none is stored.
        if (depth <= 1)
            value("an array");
        ++depth;
        return true;
    }
    bool end_array() override {
        --depth;
        return true;
    }
    bool key(string_t& k) override {
        if (depth != 1)
            return true;
        target = equalsIgnoringAsciiCase(k, "orgname")    ? &conf->PortalName
                 : equalsIgnoringAsciiCase(k, "username") ? &conf->UserName
                                                          : nullptr;
        targetKey = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        *error = e.what();
        return false;
    }
};

}  // namespace

bool isEmailValid(std::string_view emailId) {
    if (emailId.size() < 3 || emailId.size() > 254) {
        return false;
    }
    return matchesEmailShape(emailId);
}

std::string profileText(const userConf& conf) {
    nlohmann::ordered_json object;
    object["orgName"] = conf.PortalName;
    object["userName"] = conf.UserName;
    Result<std::string> pretty = prettyprint(escapeMarkup(compactJson(object)));
    return pretty.ok() ? std::move(*pretty) : std::string();
}

Result<> applyProfileText(std::string_view text, userConf* conf) {
    std::string error;
    // The reader fills a copy, because a syntax error may come after a name has already been
    // stored; returning early then leaves the caller's settings untouched.
    userConf read = *conf;
    ProfileReader reader(&read, &error);
    if (!nlohmann::json::sax_parse(text, &reader) || reader.notObject) {
        return fail(error);  // not a JSON object: nothing is taken
    }
    *conf = read;
    // Here the text was well-formed but a field had the wrong type: the names that could be read
    // are already in *conf, and the failure is reported as well.
    if (!error.empty()) {
        return fail(error);
    }
    return {};
}

void createConfFile() {
    userConf conf;
    writeOut("\n");
    writePrompt("Enter Org\u2019s portal name", 30);
    askWord(&conf.PortalName);

    setColour(colourCyan);
    writeOut(padLabel("Enter Username", 28));
    for (;;) {
        writeOut(": ");
        resetColour();
        bool answered = askWord(&conf.UserName);
        // Checked before `answered`, because a failed read leaves the previous text in place: that
        // text was refused in an earlier round or is the initial value, so it normally leads on to
        // the end of the run below.
        if (isEmailValid(conf.UserName)) {
            break;
        }
        if (!answered) {
            // Input has ended: no valid answer can come any more.
            echoFail(kNoUserName);
        }
        // The red stays on for the ": " that opens the next round, and resetColour then returns
        // the typed answer to the normal colour.
        setColour(colourRed);
        writeOut("Please enter correct email id");
    }

    if (Result<> written = writeFileReplacing(configFilePath, profileText(conf)); !written.ok()) {
        writeOut(written.error() + "\n");
    }
}

void readConfFile() {
    Result<std::string> text = readWholeFile(configFilePath);
    if (!text.ok()) {
        writeOut(text.error() + "\n");
        endRun(1);
    }
    // Text that cannot be applied is printed but does not end the run, unlike a file that cannot
    // be read. userDetails then keeps its earlier values for whatever was not taken.
    if (Result<> applied = applyProfileText(*text, &userDetails); !applied.ok()) {
        writeOut(applied.error() + "\n");
    }
}

void getPreferences() {
    std::string path(configFilePath);
    struct stat st {};
    // Only a missing file is reported here. Other stat errors, such as denied access, pass, and
    // readConfFile prints its own error if reading then fails.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        echoFail(kProfileMissing);
    }
}

}  // namespace brenvik
