/*
 * Builds the sign-on answer page by escaping the text byte by byte and placing it in a fixed
 * frame. Each input byte is escaped once, so "a & b" becomes "a &amp; b", and UTF-8 sequences pass
 * through unchanged.
 */
#include "platform/answer_page.h"

namespace brenvik {

std::string answerPage(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Brenvik</title></head>\n"
           "<body><p id=\"brenvik-result\">" +
           escaped + "</p></body></html>\n";
}

}  // namespace brenvik
