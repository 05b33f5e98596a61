// The profile file and os-release: readers never crash on any text, and a profile
// written from what was read reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account/profile.h"
#include "host/platform_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)brenvik::parseOsRelease(text);
    brenvik::userConf conf;
    if (brenvik::applyProfileText(text, &conf).ok()) {
        brenvik::userConf back;
        if (!brenvik::applyProfileText(brenvik::profileText(conf), &back).ok())
            std::abort();
        // Invalid UTF-8 is replaced when written, so compare only valid round trips.
        if (brenvik::profileText(back) != brenvik::profileText(conf))
            std::abort();
    }
    return 0;
}
