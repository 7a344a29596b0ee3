// The news host's reply: any bytes must give either a list of items or a refusal, never a crash.
#include "News.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::unique_ptr<qv::TNewsData>> items;
    const bool read = qv::ParseNewsReply(std::string(reinterpret_cast<const char*>(data), size), items);
    if (!read && !items.empty()) __builtin_trap();
    return 0;
}
