// Microcontroller firmware images of the simulated GPU: the file layout the
// loader reads (a 128-byte CSS header, the code, a 256-byte signature) and
// the signature this model's boot ROM and GuC accept, a digest of the
// header and code. Tests and machines write images with uc_image(); no
// vendor file is ever used.
#pragma once

#include "host/records.h"

#include <array>
#include <vector>

namespace sim::gpu {

constexpr u32 uc_css_bytes = 128;
constexpr u32 uc_rsa_bytes = 256;

// CSS header dwords the loader reads.
namespace css {
constexpr u32 header_dwords = 1;    // header, key, modulus and exponent
constexpr u32 total_dwords = 6;     // header_dwords plus the code
constexpr u32 key_dwords = 7;
constexpr u32 modulus_dwords = 8;
constexpr u32 exponent_dwords = 9;
constexpr u32 version = 16;         // minor 15:8, major 23:16
constexpr u32 private_bytes = 30;
}  // namespace css

struct uc_image_spec {
    u8 major = 62;
    u8 minor = 0;
    u32 code_bytes = 0x4000;
    u32 private_bytes = 0;
    bool good_signature = true;
    u32 seed = 1;                   // varies the code bytes
};

// A whole firmware file.
std::vector<u8> uc_image(const uc_image_spec& s);

// The signature of `bytes` (the header and code as uploaded).
std::array<u8, uc_rsa_bytes> uc_signature(const u8* bytes, u32 size);

}  // namespace sim::gpu
