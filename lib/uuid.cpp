// UUID and GUID text checks, parsing and random generation.
#include <vantu/uuid.h>

#include <vantu/ctype.h>
#include <vantu/errno.h>
#include <vantu/random.h>

namespace vmod {

// Checks and parses UUID text and makes random identifiers, in two byte layouts. Parsing validates
// the text first and then walks 16 digit pairs: uuid_text_digit_pos tells where a pair stands, and
// the order table tells which output byte it fills. The GUID layout reverses the bytes within each
// of the first three groups, so its version bits sit in byte 7 instead of 6.
const u8 uuid_text_digit_pos[uuid_size] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
const u8 uuid_byte_order[uuid_size] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Text that starts 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66.
const u8 guid_byte_order[uuid_size] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

constexpr u8 variant_mask = 0x3f;
constexpr u8 variant_rfc4122 = 0x80;
constexpr u8 version_mask = 0x0f;
constexpr u8 version_random = 0x40;
// The byte of the variant, and of the version in each byte order.
constexpr usize variant_byte = 8;
constexpr usize uuid_version_byte = 6;
constexpr usize guid_version_byte = 7;

inline bool hyphen_at(usize i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// 16 random bytes marked as version 4, RFC 4122 variant.
void random_id(u8* out, usize version_byte)
{
    zuv_random_bytes(out, uuid_size);
    // Keeps six random bits and sets the top two to 10: 0xff becomes 0xbf.
    out[variant_byte] = static_cast<u8>((out[variant_byte] & variant_mask) | variant_rfc4122);
    out[version_byte] = static_cast<u8>((out[version_byte] & version_mask) | version_random);
}

}  // namespace

bool uuid_text_valid(const char* text)
{
    // The terminator is neither a hyphen nor a hex digit, so a short text fails before the loop
    // reads past its end. Characters after the last position are not looked at.
    for (usize i = 0; i < uuid_text_length; i++) {
        bool ok = hyphen_at(i) ? text[i] == '-' : char_is_xdigit(text[i]);
        if (!ok)
            return false;
    }
    return true;
}

int uuid_text_parse_ordered(const char* text, u8* out, const u8* order)
{
    if (!uuid_text_valid(text))
        return -EINVAL;
    for (usize i = 0; i < uuid_size; i++) {
        const char* digits = text + uuid_text_digit_pos[i];
        out[order[i]] = static_cast<u8>(hex_digit_value(digits[0]) << 4 | hex_digit_value(digits[1]));
    }
    return 0;
}

int uuid_text_parse(const char* text, u8* out) { return uuid_text_parse_ordered(text, out, uuid_byte_order); }

int guid_text_parse(const char* text, u8* out) { return uuid_text_parse_ordered(text, out, guid_byte_order); }

void uuid_generate(u8* out) { random_id(out, uuid_version_byte); }
void guid_generate(u8* out) { random_id(out, guid_version_byte); }
// The runtime's byte source and its fill are one generator.
void uuid_fill_random(u8* out) { random_id(out, uuid_version_byte); }
void guid_fill_random(u8* out) { random_id(out, guid_version_byte); }

}  // namespace vmod
