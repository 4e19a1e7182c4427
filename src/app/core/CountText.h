// A number of things as every message says it: "1 file", "30 files",
// "0 changes". Locale-free; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qm {

inline std::string countText(int64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace qm
