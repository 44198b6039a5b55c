// The pointer extensions of formatted printing ('%p' and the letters after
// it), and the key behind the hashing of plain pointers.
//
// Logs never show a real kernel address through a plain '%p': it prints a
// keyed hash, and "(ptrval)" until the key exists.
#include <vantu/sprintf.h>

#include <vantu/bitmap.h>
#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/random.h>
#include <vantu/siphash.h>

namespace vmod {

int ptr_key_not_ready = 1;

namespace {

siphash_key ptr_key;

constexpr int hex_bytes_max = 64;
constexpr usize resource_text_size = 64;

constexpr char hex_lower[] = "0123456789abcdef";

// Number specs of the extensions.
constexpr fmt_spec io_spec = fmt_make_spec(6, fmt_special | fmt_small | fmt_zeropad, 16);
constexpr fmt_spec mem_spec = fmt_make_spec(10, fmt_special | fmt_small | fmt_zeropad, 16);
constexpr fmt_spec bus_spec = fmt_make_spec(2, fmt_small | fmt_zeropad, 16);
constexpr fmt_spec dec_spec = fmt_make_spec(-1, 0, 10);
constexpr fmt_spec flag_spec = fmt_make_spec(-1, fmt_special | fmt_small, 16);
// Literal words inside a resource.
constexpr fmt_spec word_spec = fmt_make_spec(-1, fmt_left, 10, 10);

// The printed value of a pointer: its low 32 bits, the host address.
inline u32 pointer_value(const void* ptr) { return static_cast<u32>(reinterpret_cast<uptr>(ptr)); }

// The low half of the keyed hash of the address.
u32 hash_address(u32 address) { return static_cast<u32>(siphash_u32x1(address, ptr_key)); }

// '%px': lower-case hexadecimal, 8 digits zero padded unless a width is
// given.
void raw_pointer(fmt_out* out, u32 value, fmt_spec spec)
{
    spec.base = 16;
    spec.flags |= fmt_small;
    if (spec.field_width == -1) {
        spec.field_width = 8;
        spec.flags |= fmt_zeropad;
    }
    fmt_number(out, value, spec);
}

// "0x" and 2 * bytes lower-case hexadecimal digits.
void special_hex(fmt_out* out, u64 value, int bytes)
{
    fmt_number(out, value, fmt_make_spec(2 + 2 * bytes, fmt_special | fmt_small | fmt_zeropad, 16));
}

void plain_pointer(fmt_out* out, const void* ptr, fmt_spec spec)
{
    if (IS_ERR_OR_NULL(ptr)) {
        raw_pointer(out, pointer_value(ptr), spec);
        return;
    }
    u32 hash;
    if (ptr_hash_value(ptr, &hash) < 0) {
        spec.field_width = 8;
        fmt_error_string(out, "(ptrval)", spec);
        return;
    }
    raw_pointer(out, hash, spec);
}

// '%pe': the name of an error value, or its number.
void error_pointer(fmt_out* out, const void* ptr, fmt_spec spec)
{
    if (!IS_ERR(ptr)) {
        plain_pointer(out, ptr, spec);
        return;
    }
    int error = static_cast<int>(PTR_ERR(ptr));
    if (const char* name = err_name(error)) {
        fmt_string_nocheck(out, name, spec);
        return;
    }
    spec.flags |= fmt_sign;
    spec.base = 10;
    fmt_number(out, static_cast<u64>(static_cast<s64>(error)), spec);
}

// '%pa': the 32-bit physical or bus address stored at the pointer.
void address_pointer(fmt_out* out, const void* ptr, fmt_spec spec)
{
    if (fmt_check_pointer(out, ptr, spec))
        return;
    special_hex(out, *static_cast<const u32*>(ptr), 4);
}

// '%ph': bytes in hexadecimal; the width is the count.
void hex_bytes(fmt_out* out, const u8* bytes, fmt_spec spec, char modifier)
{
    if (spec.field_width == 0)
        return;
    if (fmt_check_pointer(out, bytes, spec))
        return;
    char separator;
    switch (modifier) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    int count = spec.field_width > 0 ? spec.field_width : 1;
    if (count > hex_bytes_max)
        count = hex_bytes_max;
    for (int i = 0; i < count; i++) {
        fmt_put(out, hex_lower[bytes[i] >> 4]);
        fmt_put(out, hex_lower[bytes[i] & 0xf]);
        if (separator && i != count - 1)
            fmt_put(out, separator);
    }
}

// '%pV': a nested format, printed into the room that is left.
void nested_format(fmt_out* out, const va_format* vaf, fmt_spec spec)
{
    if (fmt_check_pointer(out, vaf, spec))
        return;
    bool room = out->pos < out->size;
    va_list va;
    va_copy(va, *vaf->va);
    out->pos += static_cast<usize>(vsnprintf(room ? out->buf + out->pos : nullptr, room ? out->size - out->pos : 0,
                                             vaf->fmt, va));
    va_end(va);
}

// '%pb': 32-bit chunks from the highest down, joined by ','. The top chunk
// holds what is left over from whole chunks and prints only the digits its
// bits need; the bits of its word above the map's size are not shown.
void bitmap_chunks(fmt_out* out, const u32* map, u32 nbits)
{
    u32 words = bitmap_words(nbits);
    for (u32 i = words; i-- > 0;) {
        bool top = i == words - 1;
        u32 bits = top && nbits % bits_per_word ? nbits % bits_per_word : bits_per_word;
        u32 value = top ? map[i] & bitmap_last_word_mask(nbits) : map[i];
        if (!top)
            fmt_put(out, ',');
        fmt_number(out, value, fmt_make_spec(static_cast<int>((bits + 3) / 4), fmt_small | fmt_zeropad, 16));
    }
}

// '%pbl': the set bits as decimal ranges "a-b" (or "a" alone), joined by ','.
void bitmap_ranges(fmt_out* out, const u32* map, u32 nbits)
{
    bool first = true;
    for (u32 start = bitmap_find_next_set(map, nbits, 0); start < nbits;) {
        u32 end = bitmap_find_next_clear(map, nbits, start + 1);
        if (!first)
            fmt_put(out, ',');
        first = false;
        fmt_number(out, start, dec_spec);
        if (end - start > 1) {
            fmt_put(out, '-');
            fmt_number(out, end - 1, dec_spec);
        }
        start = bitmap_find_next_set(map, nbits, end);
    }
}

// The width is the map's size in bits; without one there is nothing to print.
void bitmap(fmt_out* out, const u32* map, fmt_spec spec, bool ranges)
{
    if (fmt_check_pointer(out, map, spec))
        return;
    if (spec.field_width < 0)
        return;
    u32 nbits = static_cast<u32>(spec.field_width);
    if (ranges)
        bitmap_ranges(out, map, nbits);
    else
        bitmap_chunks(out, map, nbits);
}

struct resource_kind {
    u32 flag;
    const char* word;
    const fmt_spec* spec;
};

// Tested in this order; the first match names the range.
constexpr resource_kind resource_kinds[] = {
    {ioresource_io, "io  ", &io_spec},     {ioresource_mem, "mem ", &mem_spec}, {ioresource_irq, "irq ", &dec_spec},
    {ioresource_dma, "dma ", &dec_spec},   {ioresource_bus, "bus ", &bus_spec},
};

struct resource_flag_word {
    u32 flag;
    const char* word;
};

constexpr resource_flag_word resource_flag_words[] = {
    {ioresource_mem_64, " 64bit"},
    {ioresource_prefetch, " pref"},
    {ioresource_window, " window"},
    {ioresource_disabled, " disabled"},
};

// '%pR' decodes the flags, '%pr' prints them raw: "[mem 0x...-0x... pref]".
void resource(fmt_out* out, const io_resource* res, fmt_spec spec, bool decode)
{
    if (fmt_check_pointer(out, res, spec))
        return;
    char text[resource_text_size];
    fmt_out t = {text, sizeof text - 1, 0};

    const char* word = "??? ";
    const fmt_spec* number_spec = &mem_spec;
    bool known = false;
    for (const resource_kind& k : resource_kinds) {
        if (res->flags & k.flag) {
            word = k.word;
            number_spec = k.spec;
            known = true;
            break;
        }
    }
    // An unknown kind has nothing to decode.
    if (!known)
        decode = false;

    fmt_put(&t, '[');
    fmt_string_nocheck(&t, word, word_spec);
    if (decode && (res->flags & ioresource_unset)) {
        fmt_string_nocheck(&t, "size ", word_spec);
        // In 64 bits: a range over the whole 32-bit space has size 2^32.
        fmt_number(&t, static_cast<u64>(res->end) - res->start + 1, *number_spec);
    } else {
        fmt_number(&t, res->start, *number_spec);
        if (res->start != res->end) {
            fmt_put(&t, '-');
            fmt_number(&t, res->end, *number_spec);
        }
    }
    if (decode) {
        for (const resource_flag_word& f : resource_flag_words) {
            if (res->flags & f.flag)
                fmt_string_nocheck(&t, f.word, word_spec);
        }
    } else {
        fmt_string_nocheck(&t, " flags ", word_spec);
        fmt_number(&t, res->flags, flag_spec);
    }
    fmt_put(&t, ']');
    text[t.pos < t.size ? t.pos : t.size] = '\0';
    fmt_string_nocheck(out, text, spec);
}

}  // namespace

int ptr_hash_value(const void* ptr, u32* hash)
{
    if (ptr_key_not_ready)
        return -EAGAIN;
    *hash = hash_address(pointer_value(ptr));
    return 0;
}

int ptr_key_setup()
{
    if (zuv_random_fill_len(&ptr_key, sizeof ptr_key) == sizeof ptr_key) {
        if (ptr_key_not_ready == 1)
            ptr_key_not_ready = 0;
    }
    return 0;
}

void fmt_pointer(const char* fmt, fmt_out* out, const void* ptr, fmt_spec spec)
{
    switch (fmt[0]) {
    case 'x':
        raw_pointer(out, pointer_value(ptr), spec);
        return;
    case 'S':
    case 's':
    case 'B':
        // No symbol table: code addresses print as numbers.
        special_hex(out, pointer_value(ptr), 4);
        return;
    case 'a':
        address_pointer(out, ptr, spec);
        return;
    case 'e':
        error_pointer(out, ptr, spec);
        return;
    case 'h':
        hex_bytes(out, static_cast<const u8*>(ptr), spec, fmt[1]);
        return;
    case 'V':
        nested_format(out, static_cast<const va_format*>(ptr), spec);
        return;
    case 'b':
        bitmap(out, static_cast<const u32*>(ptr), spec, fmt[1] == 'l');
        return;
    case 'R':
    case 'r':
        resource(out, static_cast<const io_resource*>(ptr), spec, fmt[0] == 'R');
        return;
    case 'K':
    default:
        plain_pointer(out, ptr, spec);
        return;
    }
}

}  // namespace vmod
