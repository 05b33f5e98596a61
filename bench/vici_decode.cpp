// Decoding time of one VICI frame as its number of keys grows. With indexed
// inserts the time per key stays flat; a linear search per key would make it
// grow with the frame.
//
//   cmake --build build --target bench_vici_decode && build/bench/bench_vici_decode
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/vici_message.h"

namespace {

// n distinct keys as empty lists (the smallest element with a name), then the
// first half again as texts.
std::string frameOf(int keys) {
    std::string frame;
    auto name = [&](int i, char type) {
        const std::string key = std::to_string(i);
        frame += type;
        frame += static_cast<char>(key.size());
        frame += key;
    };
    for (int i = 0; i < keys; ++i) {
        name(i, 4);
        frame += '\x06';
    }
    for (int i = 0; i < keys / 2; ++i) {
        name(i, 3);
        frame += std::string("\x00\x00", 2);
    }
    return frame;
}

}  // namespace

int main() {
    std::printf("%8s %10s %12s %10s\n", "keys", "bytes", "decode ms", "ns/key");
    for (int keys : {10000, 20000, 40000, 75000, 150000}) {
        const std::string frame = frameOf(keys);
        double best = 1e300;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const brenvik::Result<brenvik::ViciMessage> decoded = brenvik::decodeViciMessage(frame);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            if (!decoded.ok() || decoded->size() != static_cast<std::size_t>(keys)) {
                std::fprintf(stderr, "decoding failed: %s\n",
                             decoded.ok() ? "wrong number of keys" : decoded.error().c_str());
                return 1;
            }
            best = std::min(best, took.count());
        }
        std::printf("%8d %10zu %12.2f %10.1f\n", keys, frame.size(), best, best * 1e6 / keys);
    }
    return 0;
}
