// The daemon's frames: decoding never crashes, and what decodes re-encodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/vici_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // as the channel reads a segment: its header, then the packet
    (void)brenvik::parseViciSegmentLength(bytes.substr(0, 4));
    (void)brenvik::decodeViciPacket(bytes.substr(bytes.size() < 4 ? bytes.size() : 4));
    brenvik::Result<brenvik::ViciMessage> message = brenvik::decodeViciMessage(bytes);
    if (message.ok()) {
        (void)brenvik::dumpViciMessage(*message);
        (void)brenvik::describeViciMessage(*message);
        brenvik::Result<std::string> again = brenvik::encodeViciMessage(*message);
        if (again.ok()) {
            brenvik::Result<brenvik::ViciMessage> back = brenvik::decodeViciMessage(*again);
            if (!back.ok() || !(*back == *message))
                std::abort();
        }
    }
    return 0;
}
