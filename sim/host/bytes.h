// Little-endian fields written into byte images (ACPI tables, OpRegion, VBT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::bytes {

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); }

// Appends `from` to `to`. A resize and a copy rather than insert(): GCC 12
// at -O3 sees a bogus out-of-bounds copy in the inlined insert.
inline void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from)
{
    std::size_t at = to.size();
    to.resize(at + from.size());
    if (!from.empty())
        std::memcpy(to.data() + at, from.data(), from.size());
}

}  // namespace sim::bytes
