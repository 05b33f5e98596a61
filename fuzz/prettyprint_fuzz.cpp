// Service answers: the re-indenter never crashes, its output is JSON equal to the
// input's, and re-indenting it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "account/prettyprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    brenvik::Result<std::string> reindented = brenvik::prettyprint(input);
    if (!reindented.ok())
        return 0;
    const std::string& pretty = *reindented;
    brenvik::Result<std::string> again = brenvik::prettyprint(pretty);
    if (!again.ok() || *again != pretty)
        std::abort();
    nlohmann::json a = nlohmann::json::parse(input, nullptr, false);
    nlohmann::json b = nlohmann::json::parse(pretty, nullptr, false);
    if (a.is_discarded() != b.is_discarded())
        std::abort();
    if (!a.is_discarded() && a != b)
        std::abort();
    return 0;
}
