// The daemon's frames: decoding never crashes, and what decodes re-encodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/vici_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    brenvik::ViciDecodedPacket packet = brenvik::decodeViciSegment(bytes);
    brenvik::ViciDecodedMessage message = brenvik::decodeViciMessage(bytes);
    if (message.ok()) {
        (void)brenvik::dumpViciMessage(message.message);
        brenvik::ViciBytes again = brenvik::encodeViciMessage(message.message);
        if (again.ok()) {
            brenvik::ViciDecodedMessage back = brenvik::decodeViciMessage(again.bytes);
            if (!back.ok() || !(back.message == message.message))
                std::abort();
        }
    }
    (void)packet;
    return 0;
}
