// The short page the sign-on listener answers a browser with.
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

// The text, HTML-escaped, as the one paragraph (id "brenvik-result") of a small UTF-8 page.
std::string answerPage(std::string_view text);

}  // namespace brenvik
