// Downloaded bundles: decoding never crashes and never leaks, whatever the bytes.
#include <cstdint>
#include <string_view>

#include "servers/pkcs12.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brenvik::loadPkcs12Providers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)brenvik::decodePkcs12(bytes, "password");
    return 0;
}
