// A small VBT builder for the parser's tests: the 48-byte VBT header, the
// BDB header and blocks given as bytes, each with its stored size (which
// a hostile table may set to anything), little-endian as the firmware
// stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vbt_build {

using bytes = std::vector<uint8_t>;

constexpr size_t vbt_header_size = 48;
constexpr size_t bdb_header_size = 22;
// Where block data starts in a built image: after the headers and the
// first block's 3-byte header.
constexpr size_t first_block_data = vbt_header_size + bdb_header_size + 3;

inline void put8(bytes& b, size_t at, uint8_t v)
{
    if (b.size() < at + 1)
        b.resize(at + 1);
    b[at] = v;
}
inline void put16(bytes& b, size_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    std::memcpy(&b[at], &v, 2);
}
inline void put32(bytes& b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    std::memcpy(&b[at], &v, 4);
}
inline void put64(bytes& b, size_t at, uint64_t v)
{
    if (b.size() < at + 8)
        b.resize(at + 8);
    std::memcpy(&b[at], &v, 8);
}

struct block {
    uint8_t id;
    bytes data;
    // The size the header claims; the data's own by default.
    int64_t stored_size = -1;
};

struct image {
    std::string signature = "$VBT TEST";
    uint16_t version = 221;
    std::vector<block> blocks;
    bytes trailer;  // after the last block, outside the BDB
    int64_t bdb_size = -1;   // the BDB header's size field; the blocks' end by default
    int64_t vbt_size = -1;   // the VBT header's; the image's by default

    image& add(uint8_t id, bytes data, int64_t stored_size = -1)
    {
        blocks.push_back({id, std::move(data), stored_size});
        return *this;
    }
    // The first block with this id (which must be there).
    bytes& data_of(uint8_t id)
    {
        for (block& b : blocks)
            if (b.id == id)
                return b.data;
        throw_missing();
        return blocks.front().data;
    }
    void drop(uint8_t id)
    {
        for (size_t i = 0; i < blocks.size(); i++)
            if (blocks[i].id == id) {
                blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
    }

private:
    static void throw_missing() { std::abort(); }
};

inline bytes build(const image& img)
{
    bytes v(vbt_header_size + bdb_header_size);
    std::memcpy(v.data(), img.signature.data(), std::min<size_t>(img.signature.size(), 20));
    put32(v, 28, vbt_header_size);
    std::memcpy(&v[vbt_header_size], "BIOS_DATA_BLOCK ", 16);
    put16(v, vbt_header_size + 16, img.version);
    put16(v, vbt_header_size + 18, bdb_header_size);
    for (const block& b : img.blocks) {
        v.push_back(b.id);
        uint16_t size = static_cast<uint16_t>(b.stored_size >= 0 ? b.stored_size : static_cast<int64_t>(b.data.size()));
        v.push_back(static_cast<uint8_t>(size));
        v.push_back(static_cast<uint8_t>(size >> 8));
        v.insert(v.end(), b.data.begin(), b.data.end());
    }
    size_t bdb_end = v.size() - vbt_header_size;
    put16(v, vbt_header_size + 20, static_cast<uint16_t>(img.bdb_size >= 0 ? img.bdb_size : static_cast<int64_t>(bdb_end)));
    v.insert(v.end(), img.trailer.begin(), img.trailer.end());
    put16(v, 24, static_cast<uint16_t>(img.vbt_size >= 0 ? img.vbt_size : static_cast<int64_t>(v.size())));
    return v;
}

// The bytes in a heap block of exactly their size, so that a read past the
// end is an overflow the sanitizer reports.
struct exact_copy {
    std::unique_ptr<uint8_t[]> data;
    size_t size;
    explicit exact_copy(const bytes& b) : data(new uint8_t[b.size()]), size(b.size())
    {
        std::memcpy(data.get(), b.data(), b.size());
    }
};

// One child-device entry of `size` bytes (the rest of the fields zero).
struct child {
    uint16_t device_type = 0;
    uint8_t dvo_port = 0;
    uint8_t ddc_pin = 0;
    uint8_t aux_channel = 0;
    uint8_t hdmi_support = 0;  // byte 7
    uint8_t flags = 0;         // byte 23
    uint8_t compression = 0;   // byte 10
    uint8_t compression_index = 0;
    uint8_t typec = 0;         // byte 33
    uint8_t iboost = 0;        // byte 37
    uint8_t dp_max_link_rate = 0;  // byte 38
    uint8_t i2c_pin = 0;
    uint8_t slave_addr = 0;
    uint16_t addin_offset = 0;
};

inline bytes child_entry(const child& c, size_t size)
{
    bytes e(std::max<size_t>(size, 40));
    put16(e, 2, c.device_type);
    e[7] = c.hdmi_support;
    e[10] = c.compression;
    e[11] = c.compression_index;
    put16(e, 14, c.addin_offset);
    e[16] = c.dvo_port;
    e[17] = c.i2c_pin;
    e[18] = c.slave_addr;
    e[19] = c.ddc_pin;
    e[23] = c.flags;
    e[25] = c.aux_channel;
    e[33] = c.typec;
    e[37] = c.iboost;
    e[38] = c.dp_max_link_rate;
    e.resize(size);
    return e;
}

// Block 2: the CRT DDC pin, the entry size and the entries.
inline bytes general_definitions(const std::vector<child>& children, size_t entry_size, uint8_t crt_ddc_pin = 0)
{
    bytes b(5);
    b[0] = crt_ddc_pin;
    b[4] = static_cast<uint8_t>(entry_size);
    for (const child& c : children) {
        bytes e = child_entry(c, entry_size);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// Block 40 with a panel type and the DRRS bits.
inline bytes lfp_options(uint8_t panel_type, uint32_t drrs_modes = 0x55555555)
{
    bytes b(20);
    b[0] = panel_type;
    put32(b, 16, drrs_modes);
    return b;
}

}  // namespace vbt_build
