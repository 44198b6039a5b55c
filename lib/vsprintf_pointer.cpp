// The pointer extensions of formatted printing ('%p' and the letters after
// it), and the key behind the hashing of plain pointers.
//
// Logs never show a real kernel address through a plain '%p': it prints a
// keyed hash, and "(ptrval)" until the key exists.
#include <vantu/sprintf.h>

#include <vantu/bitmap.h>
#include <vantu/calendar.h>
#include <vantu/ctype.h>
#include <vantu/dcache.h>
#include <vantu/errno.h>
#include <vantu/inet.h>
#include <vantu/ioport.h>
#include <vantu/random.h>
#include <vantu/rcupdate.h>
#include <vantu/runtime.h>
#include <vantu/siphash.h>
#include <vantu/string_helpers.h>
#include <vantu/uuid.h>

namespace vmod {

int ptr_key_not_ready = 1;

namespace {

siphash_key ptr_key;

constexpr int hex_bytes_max = 64;
constexpr usize resource_text_size = 64;

constexpr char pointer_hex_digits[] = "0123456789abcdef";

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
        fmt_put(out, pointer_hex_digits[bytes[i] >> 4]);
        fmt_put(out, pointer_hex_digits[bytes[i] & 0xf]);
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


// A text built in a local buffer, then printed as a string with the
// caller's width and precision.
template <usize N>
struct local_text {
    char buf[N];
    fmt_out out = {buf, N - 1, 0};

    void put(char c) { fmt_put(&out, c); }
    void hex_byte(u8 b)
    {
        put(pointer_hex_digits[b >> 4]);
        put(pointer_hex_digits[b & 0xf]);
    }
    void number(u64 value, fmt_spec spec) { fmt_number(&out, value, spec); }
    const char* text()
    {
        buf[out.pos < out.size ? out.pos : out.size] = '\0';
        return buf;
    }
    void print(fmt_out* dst, fmt_spec spec) { fmt_string_nocheck(dst, text(), spec); }
};

constexpr fmt_spec year_spec = fmt_make_spec(4, fmt_zeropad, 10);
constexpr fmt_spec two_digit_spec = fmt_make_spec(2, fmt_zeropad, 10);
constexpr fmt_spec ip_byte_padded_spec = fmt_make_spec(3, fmt_zeropad, 10);
constexpr fmt_spec hex_word_spec = fmt_make_spec(-1, fmt_small, 16);
constexpr usize ip6_text_size = 64;
constexpr usize sockaddr_text_size = 96;

// '%pE': bytes escaped straight into the output; the width is the count.
void escaped_bytes(fmt_out* out, const u8* bytes, fmt_spec spec, const char* fmt)
{
    if (spec.field_width == 0)
        return;
    if (fmt_check_pointer(out, bytes, spec))
        return;
    u32 classes = 0;
    for (const char* m = fmt + 1;; m++) {
        u32 c;
        switch (*m) {
        case 'a': c = escape_any; break;
        case 'c': c = escape_special; break;
        case 'h': c = escape_hex; break;
        case 'n': c = escape_null; break;
        case 'o': c = escape_octal; break;
        case 'p': c = escape_np; break;
        case 's': c = escape_space; break;
        default: c = 0; break;
        }
        if (!c)
            break;
        classes |= c;
    }
    if (!classes)
        classes = escape_any_np;
    usize count = spec.field_width > 0 ? static_cast<usize>(spec.field_width) : 1;
    bool room = out->pos < out->size;
    out->pos += static_cast<usize>(string_escape_bytes(bytes, count, room ? out->buf + out->pos : nullptr,
                                                       room ? out->size - out->pos : 0, classes, nullptr));
}

// '%p4cc': a four-character code with its byte order and value.
void fourcc(fmt_out* out, const u32* code, fmt_spec spec, const char* fmt)
{
    if (fmt_check_pointer(out, code, spec))
        return;
    if (fmt[1] != 'c' || fmt[2] != 'c') {
        fmt_error_string(out, "(%p4?)", spec);
        return;
    }
    constexpr u32 big_endian_bit = 0x80000000u;
    u32 value = *code;
    u32 chars = value & ~big_endian_bit;
    local_text<32> t;
    for (int i = 0; i < 4; i++) {
        u8 c = static_cast<u8>(chars >> (8 * i));
        t.put(char_is_ascii(c) && char_is_print(c) ? static_cast<char>(c) : '.');
    }
    fmt_string_nocheck(&t.out, value & big_endian_bit ? " big-endian" : " little-endian", fmt_make_spec(-1, 0, 10));
    t.put(' ');
    t.put('(');
    special_hex(&t.out, value, 4);
    t.put(')');
    t.print(out, spec);
}

// '%pM' (':' or, with F, '-'), '%pm' (no separator); R reverses.
void mac_address(fmt_out* out, const u8* addr, fmt_spec spec, const char* fmt)
{
    if (fmt_check_pointer(out, addr, spec))
        return;
    char separator = fmt[1] == 'F' ? '-' : ':';
    bool reversed = fmt[1] == 'R';
    local_text<24> t;
    for (int i = 0; i < 6; i++) {
        t.hex_byte(addr[reversed ? 5 - i : i]);
        if (fmt[0] == 'M' && i != 5)
            t.put(separator);
    }
    t.print(out, spec);
}

// Four bytes in dotted decimal; padded to three digits for '%pi4', and in
// reverse order for the host ('h') and little-endian ('l') forms.
template <usize N>
void ip4_text(local_text<N>* t, const u8* addr, bool padded, char order)
{
    bool reversed = order == 'h' || order == 'l';
    for (int i = 0; i < 4; i++) {
        t->number(addr[reversed ? 3 - i : i], padded ? ip_byte_padded_spec : dec_spec);
        if (i != 3)
            t->put('.');
    }
}

// Eight groups of four digits joined by ':' ('%pI6'), or 32 digits ('%pi6').
template <usize N>
void ip6_full_text(local_text<N>* t, const u8* addr, bool colons)
{
    for (int i = 0; i < 16; i++) {
        t->hex_byte(addr[i]);
        if (colons && i % 2 == 1 && i != 15)
            t->put(':');
    }
}

// The compressed form: the longest run of two or more zero words (the first
// on a tie) becomes "::", the other words lose their leading zeros; mapped
// and ISATAP addresses end in dotted decimal.
template <usize N>
void ip6_compressed_text(local_text<N>* t, const u8* addr)
{
    u16 words[8];
    for (int i = 0; i < 8; i++)
        words[i] = static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]);

    bool zero_prefix = true;
    for (int i = 0; i < 10; i++)
        zero_prefix = zero_prefix && addr[i] == 0;
    bool mapped = zero_prefix && addr[10] == 0xff && addr[11] == 0xff;
    bool isatap = (addr[8] == 0x00 || addr[8] == 0x02) && addr[9] == 0x00 && addr[10] == 0x5e && addr[11] == 0xfe;
    bool dotted_tail = mapped || isatap;
    int range = dotted_tail ? 6 : 8;

    int run_start = -1;
    int run_length = 1;
    for (int i = 0; i < range;) {
        int j = i;
        while (j < range && words[j] == 0)
            j++;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }

    bool need_colon = false;
    for (int i = 0; i < range;) {
        if (i == run_start) {
            t->put(':');
            t->put(':');
            i += run_length;
            need_colon = false;
            continue;
        }
        if (need_colon)
            t->put(':');
        t->number(words[i], hex_word_spec);
        need_colon = true;
        i++;
    }
    if (dotted_tail) {
        if (need_colon)
            t->put(':');
        ip4_text(t, addr + 12, false, 'n');
    }
}

// '%pIS': a socket address, IPv4 or IPv6 by its family.
void socket_address(fmt_out* out, const void* sa, fmt_spec spec, const char* fmt)
{
    bool port = false, flow = false, scope = false, compressed = false;
    char order = 'n';
    for (const char* m = fmt + 2; char_is_alpha(*m); m++) {
        switch (*m) {
        case 'p': port = true; break;
        case 'f': flow = true; break;
        case 's': scope = true; break;
        case 'c': compressed = true; break;
        case 'h':
        case 'l':
        case 'n':
        case 'b': order = *m; break;
        default: break;
        }
    }
    fmt_spec number_spec = spec;
    number_spec.base = 10;

    local_text<sockaddr_text_size> t;
    u16 family = *static_cast<const u16*>(sa);
    if (family == addr_family_inet) {
        const auto* in = static_cast<const sock_addr_in*>(sa);
        ip4_text(&t, in->addr, fmt[0] == 'i', order);
        if (port) {
            t.put(':');
            t.number(__builtin_bswap16(in->port), number_spec);
        }
    } else if (family == addr_family_inet6) {
        const auto* in6 = static_cast<const sock_addr_in6*>(sa);
        bool brackets = port || flow || scope;
        if (brackets)
            t.put('[');
        if (fmt[0] == 'I' && compressed)
            ip6_compressed_text(&t, in6->addr);
        else
            ip6_full_text(&t, in6->addr, fmt[0] == 'I');
        if (brackets)
            t.put(']');
        if (port) {
            t.put(':');
            t.number(__builtin_bswap16(in6->port), number_spec);
        }
        if (flow) {
            constexpr u32 flow_label_mask = 0x0fffffff;
            t.put('/');
            t.number(__builtin_bswap32(in6->flowinfo) & flow_label_mask, number_spec);
        }
        if (scope) {
            t.put('%');
            t.number(in6->scope_id, number_spec);
        }
    } else {
        fmt_error_string(out, "(einval)", spec);
        return;
    }
    t.print(out, spec);
}

// '%pI' and '%pi': IPv4, IPv6 and socket addresses.
void ip_address(fmt_out* out, const u8* addr, fmt_spec spec, const char* fmt)
{
    if (fmt_check_pointer(out, addr, spec))
        return;
    local_text<ip6_text_size> t;
    switch (fmt[1]) {
    case '4':
        ip4_text(&t, addr, fmt[0] == 'i', fmt[2]);
        break;
    case '6':
        if (fmt[0] == 'I' && fmt[2] == 'c')
            ip6_compressed_text(&t, addr);
        else
            ip6_full_text(&t, addr, fmt[0] == 'I');
        break;
    case 'S':
        socket_address(out, addr, spec, fmt);
        return;
    default:
        fmt_error_string(out, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
        return;
    }
    t.print(out, spec);
}

// '%pU': 8-4-4-4-12 digits; B and L upper case, l and L with the first three
// fields little-endian.
void uuid_text(fmt_out* out, const u8* bytes, fmt_spec spec, const char* fmt)
{
    if (fmt_check_pointer(out, bytes, spec))
        return;
    bool upper = fmt[1] == 'B' || fmt[1] == 'L';
    const u8* order = fmt[1] == 'l' || fmt[1] == 'L' ? guid_byte_order : uuid_byte_order;
    local_text<uuid_text_length + 1> t;
    for (usize i = 0; i < uuid_size; i++) {
        u8 b = bytes[order[i]];
        t.put(upper ? char_to_upper(pointer_hex_digits[b >> 4]) : pointer_hex_digits[b >> 4]);
        t.put(upper ? char_to_upper(pointer_hex_digits[b & 0xf]) : pointer_hex_digits[b & 0xf]);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            t.put('-');
    }
    t.print(out, spec);
}

// '%ptR' (a calendar record) and '%ptT' (seconds since 1970): the date,
// the time or both, ISO 8601 unless 's' asks for a space, with the year
// and month as stored under 'r'.
void date_time(fmt_out* out, const void* ptr, fmt_spec spec, const char* fmt)
{
    if (fmt[1] != 'R' && fmt[1] != 'T') {
        fmt_error_string(out, "(%pt?)", spec);
        return;
    }
    if (fmt_check_pointer(out, ptr, spec))
        return;
    calendar_time tm;
    if (fmt[1] == 'T') {
        s64 seconds;
        __builtin_memcpy(&seconds, ptr, sizeof seconds);
        seconds_to_calendar(seconds, 0, &tm);
    } else {
        // The six fields a calendar record starts with.
        __builtin_memcpy(&tm, ptr, 6 * sizeof(s32));
    }

    const char* m = fmt + 2;
    bool date = true, time = true;
    if (*m == 'd') {
        time = false;
        m++;
    } else if (*m == 't') {
        date = false;
        m++;
    }
    bool raw = false, space = false;
    for (;; m++) {
        if (*m == 'r')
            raw = true;
        else if (*m == 's')
            space = true;
        else
            break;
    }

    if (date) {
        fmt_number(out, static_cast<u64>(static_cast<s64>(tm.year) + (raw ? 0 : 1900)), year_spec);
        fmt_put(out, '-');
        fmt_number(out, static_cast<u64>(static_cast<s64>(tm.month) + (raw ? 0 : 1)), two_digit_spec);
        fmt_put(out, '-');
        fmt_number(out, static_cast<u64>(static_cast<s64>(tm.day_of_month)), two_digit_spec);
    }
    if (date && time)
        fmt_put(out, space ? ' ' : 'T');
    if (time) {
        fmt_number(out, static_cast<u64>(static_cast<s64>(tm.hour)), two_digit_spec);
        fmt_put(out, ':');
        fmt_number(out, static_cast<u64>(static_cast<s64>(tm.minute)), two_digit_spec);
        fmt_put(out, ':');
        fmt_number(out, static_cast<u64>(static_cast<s64>(tm.second)), two_digit_spec);
    }
}

// '%pNF': a 64-bit feature word.
void feature_word(fmt_out* out, const void* ptr, fmt_spec spec, const char* fmt)
{
    if (fmt_check_pointer(out, ptr, spec))
        return;
    if (fmt[1] != 'F') {
        fmt_error_string(out, "(%pN?)", spec);
        return;
    }
    u64 value;
    __builtin_memcpy(&value, ptr, sizeof value);
    special_hex(out, value, 8);
}

// '%pG': flag words. No flag has a name here, so they print in hexadecimal;
// page flags add their zone.
void flag_word(fmt_out* out, const u32* flags, fmt_spec spec, const char* fmt)
{
    if (fmt_check_pointer(out, flags, spec))
        return;
    switch (fmt[1]) {
    case 'p': {
        constexpr u32 page_flag_mask = (1u << 22) - 1;
        constexpr u32 zone_shift = 30;
        u32 main = *flags & page_flag_mask;
        if (main) {
            fmt_number(out, main, flag_spec);
            fmt_put(out, '|');
        }
        fmt_string_nocheck(out, "zone=", fmt_make_spec(-1, 0, 10));
        fmt_number(out, *flags >> zone_shift, dec_spec);
        return;
    }
    case 'v':
    case 'g':
        if (*flags)
            fmt_number(out, *flags, flag_spec);
        return;
    default:
        fmt_error_string(out, "(%pG?)", spec);
        return;
    }
}

// '%pd' and '%pD': the last one to four components of an entry's name.
void entry_name(fmt_out* out, const zuv_dentry* entry, fmt_spec spec, const char* fmt)
{
    constexpr int depth_max = 4;
    int depth = fmt[1] >= '2' && fmt[1] <= '4' ? fmt[1] - '0' : 1;
    const char* names[depth_max];
    int count = 0;

    rcu_reader_enter();
    for (const zuv_dentry* d = entry; count < depth; count++) {
        if (fmt_check_pointer(out, d, spec)) {
            rcu_reader_exit();
            return;
        }
        const zuv_dentry* parent = __atomic_load_n(&d->parent, __ATOMIC_RELAXED);
        if (parent == d) {
            // The root has no name of its own.
            names[count++] = "";
            break;
        }
        names[count] = d->name ? d->name : "";
        d = parent;
    }

    // Outermost first, joined by '/', cut at the precision.
    u32 limit = static_cast<u32>(static_cast<s32>(spec.precision));
    usize len = 0;
    for (int i = count; i-- > 0 && limit;) {
        for (const char* s = names[i]; *s && limit; s++, limit--, len++)
            fmt_put(out, *s);
        if (i && limit) {
            fmt_put(out, '/');
            limit--;
            len++;
        }
    }
    rcu_reader_exit();
    fmt_widen(out, len, spec);
}

// '%pfw': the name of a firmware node, always empty here.
void firmware_node(fmt_out* out, const void* node, fmt_spec spec, const char* fmt)
{
    if (fmt[1] != 'w') {
        fmt_error_string(out, "(%pf?)", spec);
        return;
    }
    if (fmt_check_pointer(out, node, spec))
        return;
    usize start = out->pos;
    fmt_spec plain = fmt_make_spec(-1, 0, 10);
    if (fmt[2] != 'P')
        fmt_string_nocheck(out, fwnode_name_prefix_stub(node), plain);
    fmt_string_nocheck(out, fwnode_name_stub(node), plain);
    fmt_widen(out, out->pos - start, spec);
}

// Turns a start-up switch off; a switch counted past 1 stays as it is.
void static_key_disable(int* key)
{
    if (*key == 1)
        *key = 0;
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
    if (zuv_random_fill_len(&ptr_key, sizeof ptr_key) == sizeof ptr_key)
        static_key_disable(&ptr_key_not_ready);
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
    case 'E':
        escaped_bytes(out, static_cast<const u8*>(ptr), spec, fmt);
        return;
    case '4':
        fourcc(out, static_cast<const u32*>(ptr), spec, fmt);
        return;
    case 'M':
    case 'm':
        mac_address(out, static_cast<const u8*>(ptr), spec, fmt);
        return;
    case 'I':
    case 'i':
        ip_address(out, static_cast<const u8*>(ptr), spec, fmt);
        return;
    case 'U':
        uuid_text(out, static_cast<const u8*>(ptr), spec, fmt);
        return;
    case 't':
        date_time(out, ptr, spec, fmt);
        return;
    case 'N':
        feature_word(out, ptr, spec, fmt);
        return;
    case 'G':
        flag_word(out, static_cast<const u32*>(ptr), spec, fmt);
        return;
    case 'k':
    case 'u':
        if (fmt[1] == 's')
            fmt_string(out, static_cast<const char*>(ptr), spec);
        else
            fmt_error_string(out, "(einval)", spec);
        return;
    case 'd':
        entry_name(out, static_cast<const zuv_dentry*>(ptr), spec, fmt);
        return;
    case 'D':
        // File records carry no directory entry here: the name is empty.
        if (!fmt_check_pointer(out, ptr, spec))
            fmt_widen(out, 0, spec);
        return;
    case 'f':
        firmware_node(out, ptr, spec, fmt);
        return;
    case 'C':
        fmt_error_string(out, "(%pC?)", spec);
        return;
    case 'O':
        fmt_error_string(out, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", spec);
        return;
    case 'K':
    default:
        plain_pointer(out, ptr, spec);
        return;
    }
}

}  // namespace vmod
