/*
 * Holds the driver's global parameter block with its defaults, and the text form of the
 * mitigations word. A table of name, kind and byte offset describes the block's fields, so that
 * copying, freeing and printing are loops over that table and not code per field. A device's copy
 * is made by the clone function and must be given back through the release function, because its
 * strings are heap duplicates. The mitigations word is separate from the block: parsing builds a
 * new value on the side and stores it only when the whole text was accepted, and formatting turns
 * the stored value back into text.
 */
#include <drivers/gpu/drm/vyra/vyra_params.h>

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

// The designators have to follow the declaration order of vyra_param_block, as C++ demands. The
// strings set here are null or a literal and not heap memory, so this block as initialised must
// not be handed to vyra_params_release.
vyra_param_block vyra_params = {
    .vbt_firmware = nullptr,
    .modeset = -1,
    .lvds_channel_mode = 0,
    .panel_use_ssc = -1,
    .vbt_sdvo_panel_type = -1,
    .enable_dc = -1,
    .enable_fbc = -1,
    .enable_psr = -1,
    .psr_safest_params = false,
    .enable_psr2_sel_fetch = false,
    .disable_power_well = -1,
    .enable_ips = 1,
    .invert_brightness = 0,
    .enable_guc = -1,
    .guc_log_level = -1,
    .guc_firmware_path = nullptr,
    .huc_firmware_path = nullptr,
    .dmc_firmware_path = nullptr,
    .mmio_debug = 0,
    .edp_vswing = 0,
    .reset = 3,
    .inject_probe_failure = 0,
    .fastboot = -1,
    .enable_dpcd_backlight = -1,
    .force_probe = "",
    .fake_lmem_start = 0,
    .request_timeout_ms = 20000,
    .enable_hangcheck = true,
    .load_detect_test = false,
    .force_reset_modeset_test = false,
    .error_capture = true,
    .disable_display = false,
    .verbose_state_checks = true,
    .nuclear_pageflip = false,
    .enable_dp_mst = true,
    .enable_gvt = false,
};

}  // namespace vmod

namespace vmod {

namespace {

// Tells the loops below which C++ type to read at a field's offset. A ulong field is still stored
// as a u32 in the block and differs only in how it is printed.
enum class param_kind : u8 { string, int_, uint, ulong, boolean };

// Describes one field of vyra_param_block. A field added to the block but not to the table is
// still copied by the struct assignment, but it is not printed, and a string among such fields
// would be shared with the source instead of duplicated.
struct param_field {
    const char* name;
    param_kind kind;
    usize offset;
};

// Name and offset both come from the one identifier, so they cannot drift apart. The kind is not
// checked against the field's real type: a wrong one compiles and makes field_of read the bytes as
// something else.
#define VYRA_PARAM(name, kind) {#name, param_kind::kind, __builtin_offsetof(vyra_param_block, name)}

// The block's fields in their order.
constexpr param_field param_fields[] = {
    VYRA_PARAM(vbt_firmware, string),
    VYRA_PARAM(modeset, int_),
    VYRA_PARAM(lvds_channel_mode, int_),
    VYRA_PARAM(panel_use_ssc, int_),
    VYRA_PARAM(vbt_sdvo_panel_type, int_),
    VYRA_PARAM(enable_dc, int_),
    VYRA_PARAM(enable_fbc, int_),
    VYRA_PARAM(enable_psr, int_),
    VYRA_PARAM(psr_safest_params, boolean),
    VYRA_PARAM(enable_psr2_sel_fetch, boolean),
    VYRA_PARAM(disable_power_well, int_),
    VYRA_PARAM(enable_ips, int_),
    VYRA_PARAM(invert_brightness, int_),
    VYRA_PARAM(enable_guc, int_),
    VYRA_PARAM(guc_log_level, int_),
    VYRA_PARAM(guc_firmware_path, string),
    VYRA_PARAM(huc_firmware_path, string),
    VYRA_PARAM(dmc_firmware_path, string),
    VYRA_PARAM(mmio_debug, int_),
    VYRA_PARAM(edp_vswing, int_),
    VYRA_PARAM(reset, uint),
    VYRA_PARAM(inject_probe_failure, uint),
    VYRA_PARAM(fastboot, int_),
    VYRA_PARAM(enable_dpcd_backlight, int_),
    VYRA_PARAM(force_probe, string),
    VYRA_PARAM(fake_lmem_start, ulong),
    VYRA_PARAM(request_timeout_ms, uint),
    VYRA_PARAM(enable_hangcheck, boolean),
    VYRA_PARAM(load_detect_test, boolean),
    VYRA_PARAM(force_reset_modeset_test, boolean),
    VYRA_PARAM(error_capture, boolean),
    VYRA_PARAM(disable_display, boolean),
    VYRA_PARAM(verbose_state_checks, boolean),
    VYRA_PARAM(nuclear_pageflip, boolean),
    VYRA_PARAM(enable_dp_mst, boolean),
    VYRA_PARAM(enable_gvt, boolean),
};

#undef VYRA_PARAM

// T must be the type that the entry's kind stands for, since the cast goes through a raw byte
// offset and the compiler cannot check it.
template <typename T>
T& field_of(vyra_param_block* p, const param_field& f)
{
    return *reinterpret_cast<T*>(reinterpret_cast<u8*>(p) + f.offset);
}

template <typename T>
const T& field_of(const vyra_param_block* p, const param_field& f)
{
    return *reinterpret_cast<const T*>(reinterpret_cast<const u8*>(p) + f.offset);
}

// Size of the buffer that vyra_mitigations_format may fill; its callers have to provide this much.
constexpr usize mitigations_text_size = 4096;

}  // namespace

// All ones has both the automatic bit and the residuals bit set, so the mitigation is on before
// anything is parsed and the word formats as "auto".
u32 vyra_mitigations = ~0u;

// The struct assignment first makes dest share the source's string pointers, then each non-null
// one is replaced by its own duplicate. Strings that dest held before are overwritten without
// being freed, so a used copy has to be released first.
void vyra_params_clone(vyra_param_block* dest, const vyra_param_block* src)
{
    *dest = *src;
    for (const param_field& f : param_fields) {
        if (f.kind != param_kind::string)
            continue;
        // A reference to the pointer inside dest, so that assigning to it below changes the block
        // itself.
        const char*& s = field_of<const char*>(dest, f);
        if (s)
            s = kmalloc_strdup(s, ALLOC_KERNEL);
    }
}

// Takes only a block whose strings are heap duplicates, as vyra_params_clone leaves them. Clearing
// each pointer keeps a later reader or a second release from meeting freed memory.
void vyra_params_release(vyra_param_block* params)
{
    for (const param_field& f : param_fields) {
        if (f.kind != param_kind::string)
            continue;
        const char*& s = field_of<const char*>(params, f);
        kfree(s);
        s = nullptr;
    }
}

void vyra_params_print_all(const vyra_param_block* params, drm_print_sink* p)
{
    for (const param_field& f : param_fields) {
        switch (f.kind) {
        case param_kind::string:
            drm_printer_printf(p, "vyra.%s=%s\n", f.name, field_of<const char*>(params, f));
            break;
        case param_kind::int_:
            drm_printer_printf(p, "vyra.%s=%d\n", f.name, field_of<s32>(params, f));
            break;
        case param_kind::uint:
            drm_printer_printf(p, "vyra.%s=%u\n", f.name, field_of<u32>(params, f));
            break;
        case param_kind::ulong:
            // The field is four bytes wide, so it is read as u32 and only then widened to fit %lu.
            // Reading an unsigned long here would take in the bytes of the next field as well on a
            // 64-bit build.
            drm_printer_printf(p, "vyra.%s=%lu\n", f.name, static_cast<unsigned long>(field_of<u32>(params, f)));
            break;
        case param_kind::boolean:
            drm_printer_printf(p, "vyra.%s=%s\n", f.name, field_of<bool>(params, f) ? "yes" : "no");
            break;
        }
    }
}

// Examples: "auto" gives all ones, "off" gives 0, "residuals" gives 1, and "auto,!residuals" gives
// 0xfffffffe. The result is built in a local word, so a bad word late in the list leaves the
// active setting as it was.
int vyra_mitigations_parse(const char* text)
{
    // The tokenizer cuts the text up in place, so it works on a copy; the caller's text stays
    // whole for the error message.
    char* copy = kmalloc_strdup(text, ALLOC_KERNEL);
    if (!copy)
        return -ENOMEM;
    u32 word = ~0u;
    bool first = true;
    int err = 0;
    char* cursor = copy;
    while (char* tok = string_take_token(&cursor, ",")) {
        tok = string_trim(tok);
        if (first) {
            first = false;
            if (!strcmp(tok, "auto"))
                continue;
            // A list that does not begin with "auto" is an explicit choice and starts from nothing
            // enabled. "auto" and "off" are recognised only in first place; further on they are
            // unknown words and give -EINVAL.
            word = 0;
            if (!strcmp(tok, "off"))
                continue;
        }
        // Each prefix flips the sense, so "!residuals" and "noresiduals" both turn it off, while
        // "!noresiduals" turns it on again.
        bool enable = true;
        if (*tok == '!') {
            enable = !enable;
            tok++;
        }
        if (!strncmp(tok, "no", 2)) {
            enable = !enable;
            tok += 2;
        }
        if (*tok == '\0')
            continue;
        if (strcmp(tok, "residuals")) {
            // tok points into the copy, so the message has to be printed before the copy is freed.
            zuv_printk(KERN_ERR "Bad \"%s.mitigations=%s\", '%s' is unknown\n", "vyra", text, tok);
            err = -EINVAL;
            break;
        }
        if (enable)
            word |= VYRA_MITIGATE_RESIDUALS;
        else
            word &= ~VYRA_MITIGATE_RESIDUALS;
    }
    kfree(copy);
    if (err)
        return err;
    vyra_mitigations = word;
    return 0;
}

// Each word is written with a trailing comma, and the last comma then becomes the line feed. All
// ones gives "auto," and so "auto\n" with 5 returned; 0xfffffffe gives "auto,!residuals\n" with 16
// returned.
int vyra_mitigations_format(char* buf)
{
    u32 word = vyra_mitigations;
    if (!word)
        return str_printf_clamped(buf, mitigations_text_size, "%s\n", "off");
    int count = 0;
    bool listed_enabled = true;  // with "auto", only the words turned off are listed
    if (word & VYRA_MITIGATE_AUTO) {
        count = str_printf_clamped(buf, mitigations_text_size, "%s,", "auto");
        listed_enabled = false;
    }
    // Lists the word only where it departs from the starting point: set when there is no "auto",
    // cleared when there is. This mirrors the starting values that the parser uses, so the output
    // can be parsed back to the same residuals setting.
    if (((word & VYRA_MITIGATE_RESIDUALS) != 0) == listed_enabled)
        count += str_printf_clamped(buf + count, mitigations_text_size - count, "%s%s,", listed_enabled ? "" : "!",
                                    "residuals");
    // A word with neither bit 31 nor bit 0 lists nothing.
    if (count == 0) {
        buf[0] = '\0';
        return 0;
    }
    buf[count - 1] = '\n';
    return count;
}

// Looks at bit 0 alone; the automatic setting counts as enabled because its word has that bit set
// too.
bool vyra_mitigation_residuals_enabled() { return vyra_mitigations & VYRA_MITIGATE_RESIDUALS; }

}  // namespace vmod
