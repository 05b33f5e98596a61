/*
 * Re-indents JSON text in one pass without building a tree, checking the grammar as it goes. A
 * loop in reindent skips whitespace and lets the expected item (a value, a key, or what follows a
 * value) pick the next step. Each step consumes input, appends to the output and sets what is
 * expected next, all through one shared Scan. Strings and numbers are copied as written, so
 * escapes and number spelling survive. The first step to fail stops the loop, and the partial
 * output is then dropped for an error message.
 */
#include "account/prettyprint.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/ascii.h"

namespace brenvik {
namespace {

// One pass over the input; `closers` is the explicit nesting stack, so depth never grows the
// call stack.
struct Scan {
    std::string_view in;
    // Next unread byte. It only moves forward, so after a syntax error it still marks the
    // offending byte.
    std::size_t pos = 0;
    std::string out;
    // Holds the closing character of each open container, innermost last. Its size gives the
    // indentation, and its top tells an object from an array.
    std::vector<char> closers;
    std::string error;
};

enum class Want { value, key, afterValue };

bool atEnd(const Scan& s) {
    return s.pos >= s.in.size();
}

void skipSpace(Scan& s) {
    while (!atEnd(s)) {
        const char c = s.in[s.pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
        }
        ++s.pos;
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Records what was found at the current position and where; always returns false.
bool fail(Scan& s, std::string_view context) {
    if (atEnd(s)) {
        s.error = "unexpected end of JSON input";
        return false;
    }
    // Unsigned, so that byte 0xff prints as \xff and is not sign-extended into a longer number
    // that would not fit the buffer.
    const auto c = static_cast<unsigned char>(s.in[s.pos]);
    char shown[8];
    if (c >= 0x20 && c < 0x7f) {
        std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
        std::snprintf(shown, sizeof shown, "\\x%02x", c);
    }
    s.error = "invalid character " + std::string(shown) + " " + std::string(context) +
              " at offset " + std::to_string(s.pos);
    return false;
}

void newline(Scan& s) {
    s.out += '\n';
    // Two spaces per open level, so callers must push or pop the closer before calling this.
    s.out.append(2 * s.closers.size(), ' ');
}

bool skipEscape(Scan& s) {
    ++s.pos;  // the backslash
    if (atEnd(s)) {
        return fail(s, "in string escape code");
    }
    const char e = s.in[s.pos];
    if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
            // Advancing before each check leaves the position on the last hex digit; the shared
            // increment below then steps past it.
            ++s.pos;
            if (atEnd(s) || hexDigitValue(s.in[s.pos]) < 0) {
                return fail(s, "in \\u hexadecimal character escape");
            }
        }
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail(s, "in string escape code");
    }
    ++s.pos;
    return true;
}

// A string token, copied as written (escapes and all bytes from 0x20 up kept).
bool copyString(Scan& s) {
    // The start includes the opening quote, so the copied slice carries both quotes.
    const std::size_t start = s.pos++;
    while (!atEnd(s)) {
        // As a signed char, bytes from 0x80 up would be negative and be refused below as control
        // characters.
        const auto c = static_cast<unsigned char>(s.in[s.pos]);
        if (c == '"') {
            ++s.pos;
            s.out.append(s.in.substr(start, s.pos - start));
            return true;
        }
        if (c == '\\') {
            if (!skipEscape(s)) {
                return false;
            }
        } else if (c < 0x20) {
            return fail(s, "in string literal");
        } else {
            ++s.pos;
        }
    }
    return fail(s, "in string literal");
}

bool skipDigits(Scan& s, std::string_view context) {
    if (atEnd(s) || !isDigit(s.in[s.pos])) {
        return fail(s, context);
    }
    while (!atEnd(s) && isDigit(s.in[s.pos])) {
        ++s.pos;
    }
    return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied as written.
bool copyNumber(Scan& s) {
    const std::size_t start = s.pos;
    if (s.in[s.pos] == '-') {
        ++s.pos;
    }
    // A leading zero ends the integer part. For 01 the 0 is copied, and the step after the value
    // then refuses the 1.
    if (!atEnd(s) && s.in[s.pos] == '0') {
        ++s.pos;
    } else if (!skipDigits(s, "in numeric literal")) {
        return false;
    }
    if (!atEnd(s) && s.in[s.pos] == '.') {
        ++s.pos;
        if (!skipDigits(s, "after decimal point in numeric literal")) {
            return false;
        }
    }
    if (!atEnd(s) && (s.in[s.pos] == 'e' || s.in[s.pos] == 'E')) {
        ++s.pos;
        if (!atEnd(s) && (s.in[s.pos] == '+' || s.in[s.pos] == '-')) {
            ++s.pos;
        }
        if (!skipDigits(s, "in exponent of numeric literal")) {
            return false;
        }
    }
    s.out.append(s.in.substr(start, s.pos - start));
    return true;
}

bool copyLiteral(Scan& s, std::string_view word) {
    for (const char expected : word) {
        if (atEnd(s) || s.in[s.pos] != expected) {
            return fail(s, "in literal " + std::string(word));
        }
        ++s.pos;
    }
    s.out.append(word);
    return true;
}

bool copyScalar(Scan& s) {
    const char c = s.in[s.pos];
    if (c == '"') {
        return copyString(s);
    }
    if (c == '-' || isDigit(c)) {
        return copyNumber(s);
    }
    if (c == 't') {
        return copyLiteral(s, "true");
    }
    if (c == 'f') {
        return copyLiteral(s, "false");
    }
    if (c == 'n') {
        return copyLiteral(s, "null");
    }
    return fail(s, "looking for beginning of value");
}

// "{" or "[" at the current position: "{}"/"[]" when empty, otherwise opens a level.
bool openContainer(Scan& s, Want& want) {
    const char opener = s.in[s.pos++];
    const char closer = opener == '{' ? '}' : ']';
    skipSpace(s);
    s.out += opener;
    // Tested before the depth limit, so an empty container is still accepted at the deepest level.
    // "[ ]" comes out as "[]".
    if (!atEnd(s) && s.in[s.pos] == closer) {
        ++s.pos;
        s.out += closer;
        want = Want::afterValue;
        return true;
    }
    if (s.closers.size() >= prettyprintMaxDepth) {
        s.error = "JSON nested deeper than " + std::to_string(prettyprintMaxDepth) + " levels";
        return false;
    }
    s.closers.push_back(closer);
    newline(s);
    want = opener == '{' ? Want::key : Want::value;
    return true;
}

bool stepValue(Scan& s, Want& want) {
    if (atEnd(s)) {
        return fail(s, "looking for beginning of value");
    }
    const char c = s.in[s.pos];
    if (c == '{' || c == '[') {
        return openContainer(s, want);
    }
    want = Want::afterValue;
    return copyScalar(s);
}

bool stepKey(Scan& s, Want& want) {
    if (atEnd(s) || s.in[s.pos] != '"') {
        return fail(s, "looking for beginning of object key string");
    }
    if (!copyString(s)) {
        return false;
    }
    skipSpace(s);
    if (atEnd(s) || s.in[s.pos] != ':') {
        return fail(s, "after object key");
    }
    ++s.pos;
    s.out += ": ";
    want = Want::value;
    return true;
}

// After a complete value inside a container: "," or the container's closer.
bool stepAfterValue(Scan& s, Want& want) {
    if (atEnd(s)) {
        return fail(s, "");
    }
    const char c = s.in[s.pos];
    // Needs an open container: reindent handles the empty stack itself before calling this.
    const char closer = s.closers.back();
    if (c == ',') {
        ++s.pos;
        s.out += ',';
        newline(s);
        // A closer is not accepted right after a comma, so [1,] fails looking for a value and
        // {"a":1,} looking for a key.
        want = closer == '}' ? Want::key : Want::value;
        return true;
    }
    if (c == closer) {
        ++s.pos;
        // Popped before the line break so the closer lines up with the line that opened it. The
        // expected item stays afterValue, as the closed container is itself a finished value.
        s.closers.pop_back();
        newline(s);
        s.out += closer;
        return true;
    }
    return fail(s, closer == '}' ? "after object key:value pair" : "after array element");
}

// Ends because every step either consumes at least one byte or fails. Success needs one complete
// top-level value with nothing but whitespace after it.
bool reindent(Scan& s) {
    Want want = Want::value;
    for (;;) {
        skipSpace(s);
        bool ok = true;
        if (want == Want::value) {
            ok = stepValue(s, want);
        } else if (want == Want::key) {
            ok = stepKey(s, want);
        } else if (s.closers.empty()) {
            return atEnd(s) || fail(s, "after top-level value");
        } else {
            ok = stepAfterValue(s, want);
        }
        if (!ok) {
            return false;
        }
    }
}

}  // namespace

Result<std::string> prettyprint(std::string_view json, std::size_t* stopOffset) {
    Scan s;
    s.in = json;
    s.out.reserve(json.size() + json.size() / 2);
    if (!reindent(s)) {
        // Written only on failure; after a success the caller's variable keeps its old value.
        if (stopOffset != nullptr) {
            *stopOffset = std::min(s.pos, json.size());
        }
        return fail(s.error);
    }
    return std::move(s.out);
}

}  // namespace brenvik
