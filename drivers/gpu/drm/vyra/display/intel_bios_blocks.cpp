// The VBT blocks of board features, child devices, the LFP panel with its
// backlight and power features, the SDVO panel, and the SDVO device
// mapping that follows them.
#include "drivers/gpu/drm/vyra/display/intel_bios_internal.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Both shorthands are undefined again at the bottom, so the names stay local to this source.
#define vbt_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)
#define vbt_driver_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_DRIVER, __VA_ARGS__)

// The copy goes through memcpy because the fields may sit at odd addresses, such as the backlight
// frequency one byte into its entry. The two bytes are taken in the CPU's own order.
u16 dtd_get_u16(const u8* p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The entry size that block 2's entries have by BDB version.
u32 expected_child_size(vyra_device* dev, u16 version)
{
    if (version < 106)
        return 22;
    if (version < 111)
        return 27;
    if (version < 195)
        return 33;
    // Version 195 has a size to itself: 194 still gives 33, 195 gives 37 and 196 already gives 38.
    if (version == 195)
        return 37;
    if (version <= 215)
        return 38;
    if (version <= 237)
        return 39;
    // For versions above 237 the result is an assumption. The caller only compares it with the
    // size the table states and logs a difference, so a wrong guess doesn't shift the walk over
    // the entries.
    vbt_driver_debug(dev, "Expected child device config size for VBT version %u not known; assuming %u\n", version,
                     VBT_CHILD_KEPT_SIZE);
    return VBT_CHILD_KEPT_SIZE;
}

// A new mode, or null (the mode is then skipped).
drm_kms_mode* vbt_new_mode(vyra_device* dev) { return drm_mode_alloc(&dev->drm); }

// Bit n of a per-panel mask for the chosen panel.
bool panel_bit(u16 mask, u32 panel_type) { return (mask >> panel_type) & 1; }

}  // namespace

// Active and blank are 12-bit values: a low byte, with the high four bits in a nibble of a shared
// byte. With dtd[2] = 0x80 and dtd[4] = 0x70 the active width is 0x780, or 1920. The sync flags
// are ORed in, so bits already in the mode would survive; that is why it must come in zeroed.
void intel_bios_mode_from_dtd(drm_kms_mode* mode, const u8* dtd)
{
    u32 hactive = dtd[2] | (dtd[4] >> 4) << 8;
    u32 hblank = dtd[3] | (dtd[4] & 0xf) << 8;
    u32 vactive = dtd[5] | (dtd[7] >> 4) << 8;
    u32 vblank = dtd[6] | (dtd[7] & 0xf) << 8;
    // Byte 11 holds the top two bits of all four sync values, horizontal ones in its upper half.
    // The vertical values have only six bits: dtd[10] = 0x35 with dtd[11] = 0x04 gives an offset
    // of 3 + 16 = 19 lines and a width of 5.
    u32 hsync_offset = dtd[8] | (dtd[11] >> 6) << 8;
    u32 hsync_width = dtd[9] | (dtd[11] >> 4 & 3) << 8;
    u32 vsync_offset = (dtd[10] >> 4) | (dtd[11] >> 2 & 3) << 4;
    u32 vsync_width = (dtd[10] & 0xf) | (dtd[11] & 3) << 4;

    // The timing stores the clock in units of 10 kHz and the mode wants kHz, so 14850 becomes
    // 148500.
    mode->clock = dtd_get_u16(dtd) * 10;
    mode->hdisplay = static_cast<u16>(hactive);
    mode->hsync_start = static_cast<u16>(hactive + hsync_offset);
    mode->hsync_end = static_cast<u16>(mode->hsync_start + hsync_width);
    mode->htotal = static_cast<u16>(hactive + hblank);
    mode->vdisplay = static_cast<u16>(vactive);
    mode->vsync_start = static_cast<u16>(vactive + vsync_offset);
    mode->vsync_end = static_cast<u16>(mode->vsync_start + vsync_width);
    mode->vtotal = static_cast<u16>(vactive + vblank);
    mode->width_mm = static_cast<u16>(dtd[12] | (dtd[14] >> 4) << 8);
    mode->height_mm = static_cast<u16>(dtd[13] | (dtd[14] & 0xf) << 8);
    mode->type = DRM_MODE_TYPE_PREFERRED;
    mode->flags |= dtd[17] & DTD_FLAG_HSYNC_POSITIVE ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    mode->flags |= dtd[17] & DTD_FLAG_VSYNC_POSITIVE ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    // Some tables give a sync pulse that ends past the total.
    if (mode->hsync_end > mode->htotal)
        mode->htotal = static_cast<u16>(mode->hsync_end + 1);
    if (mode->vsync_end > mode->vtotal)
        mode->vtotal = static_cast<u16>(mode->vsync_end + 1);
    drm_mode_make_name(mode);
}

// Each byte is read and applied on its own, so a block too short for one field leaves that field
// as the defaults set it and still delivers the earlier ones. The BDB version must already be in
// vbt, as two of the fields depend on it.
void vbt_parse_general_features(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_GENERAL_FEATURES);
    if (!b)
        return;
    parsed_vbt& vbt = dev->vbt;
    u8 byte;
    if (b.read(1, &byte)) {
        vbt.lvds_use_ssc = byte >> 1 & 1;
        // The masked bit is passed on as a selector, not as a frequency; the helper turns it into
        // kHz for this device.
        vbt.lvds_ssc_freq = vbt_ssc_freq_khz(dev, byte & 0x04);
        vbt.display_clock_mode = byte >> 6 & 1;
    }
    if (b.read(2, &byte))
        vbt.fdi_rx_polarity_inverted = byte >> 3 & 1;
    // The orientation bit counts only from version 181. For older tables the result is unknown
    // whatever the byte holds.
    if (vbt.version < 181)
        vbt.orientation = PANEL_ORIENTATION_UNKNOWN;
    else if (b.read(2, &byte))
        vbt.orientation = byte & 0x04 ? PANEL_ORIENTATION_BOTTOM_UP : PANEL_ORIENTATION_NORMAL;
    if (b.read(4, &byte)) {
        vbt.int_tv_support = byte >> 1 & 1;
        // The CRT bit is taken only from version 155 on, and only on DDI platforms and Valleyview.
        // Elsewhere int_crt_support keeps its earlier value.
        if (vbt.version >= 155 && (INTEL_INFO(dev)->display.has_ddi || IS_PLATFORM(dev, INTEL_VALLEYVIEW)))
            vbt.int_crt_support = byte & 1;
    }
    vbt_kms_debug(dev,
                  "BDB_GENERAL_FEATURES int_tv_support %d int_crt_support %d lvds_use_ssc %d lvds_ssc_freq %d "
                  "display_clock_mode %d fdi_rx_polarity_inverted %d\n",
                  vbt.int_tv_support, vbt.int_crt_support, vbt.lvds_use_ssc, vbt.lvds_ssc_freq,
                  vbt.display_clock_mode, vbt.fdi_rx_polarity_inverted);
}

// The block starts with five fixed bytes, of which byte 0 is the CRT's DDC pin and byte 4 the size
// of one child entry; the entries follow. Each used entry becomes an allocated record on
// display_devices, so the list head must be initialised and the version set before this runs.
void vbt_parse_general_definitions(vyra_device* dev, const vbt_bdb& bdb)
{
    constexpr u32 fixed_size = 5;
    vbt_block b = intel_bios_block(bdb, BDB_GENERAL_DEFINITIONS);
    if (!b) {
        vbt_kms_debug(dev, "No general definition block is found, no devices defined.\n");
        return;
    }
    if (b.size < fixed_size) {
        vbt_kms_debug(dev, "General definitions block too small (%u)\n", b.size);
        return;
    }
    parsed_vbt& vbt = dev->vbt;
    u8 crt_pin = b.data[0];
    vbt_kms_debug(dev, "crt_ddc_bus_pin: %d\n", crt_pin);
    // A pin that this device doesn't have is dropped, and crt_ddc_pin keeps its default.
    if (intel_gmbus_is_valid_pin(dev, crt_pin))
        vbt.crt_ddc_pin = crt_pin;

    u32 expected = expected_child_size(dev, vbt.version);
    u32 child_size = b.data[4];
    // A mismatch is reported but not fatal: the walk goes on with the size stated in the table,
    // since that is the spacing of its entries.
    if (child_size != expected)
        dev_print_err(&dev->pdev->dev,
                      "[drm] *ERROR* Unexpected child device config size %u (expected %u for VBT version %u)\n",
                      child_size, expected, vbt.version);
    // This check has to come before the division below, which uses the size as its divisor.
    if (child_size < VBT_CHILD_MIN_SIZE) {
        vbt_kms_debug(dev, "Child device config size %u is too small.\n", child_size);
        return;
    }
    // The division drops a partial entry at the end. A block of 100 bytes with 38-byte entries
    // gives 95 / 38 = 2 children, and the last 19 bytes are ignored.
    u32 count = (b.size - fixed_size) / child_size;
    for (u32 i = 0; i < count; i++) {
        const u8* entry = b.data + fixed_size + i * child_size;
        // Starting from zero makes the fields that an older, shorter entry lacks read as 0. For a
        // longer entry the copy is capped, while the stride above still uses the full size.
        vbt_child_device stored = {};
        memcpy(&stored, entry, child_size < VBT_CHILD_KEPT_SIZE ? child_size : VBT_CHILD_KEPT_SIZE);
        // A device type of 0 marks an unused slot, which is skipped without ending the walk.
        if (!stored.device_type)
            continue;
        vbt_kms_debug(dev, "Found VBT child device with type 0x%x\n", stored.device_type);
        auto* child = static_cast<vbt_port_child*>(kzalloc(sizeof(vbt_port_child), ALLOC_KERNEL));
        // When memory runs out the walk stops, and the children already on the list stay usable.
        if (!child)
            break;
        child->dev = dev;
        child->child = stored;
        // Adding at the tail keeps the VBT order, which matters where the first matching child
        // wins, as in vbt_parse_sdvo_device_mapping.
        list_add_tail(&child->node, &vbt.display_devices);
    }
    if (list_empty(&vbt.display_devices))
        vbt_kms_debug(dev, "no child dev is parsed from VBT\n");
}

// The panel type chosen here indexes the per-panel tables of the generic DTD, LFP data, backlight
// and power parsers, so this must run before them. It must also precede the driver features and
// power blocks, because those can only withdraw the DRRS type set here.
void vbt_parse_panel_options(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_LVDS_OPTIONS);
    if (!b)
        return;
    parsed_vbt& vbt = dev->vbt;
    u8 byte;
    if (b.read(2, &byte))
        vbt.lvds_dither = byte >> 5 & 1;
    // Asked first; the firmware's answer is only logged.
    (void)intel_opregion_query_panel_type(dev);
    u8 panel_type;
    if (!b.read(0, &panel_type))
        return;
    // An index out of range falls back to panel 0 and leaves drrs_type untouched, since the mode
    // bits below couldn't be attributed to a panel.
    if (panel_type >= VBT_PANEL_TYPES) {
        vbt_kms_debug(dev, "Invalid VBT panel type 0x%x\n", panel_type);
        vbt.panel_type = 0;
        return;
    }
    vbt.panel_type = panel_type;
    vbt_kms_debug(dev, "Panel type: %d (VBT)\n", panel_type);

    u32 drrs_modes;
    if (!b.read(16, &drrs_modes))
        return;
    // Each panel has two bits, panel 0 in the lowest. For panel 3 the shift is 6, so a word of
    // 0x80 yields 2, which is seamless.
    switch (drrs_modes >> (2 * panel_type) & 3) {
    case 0:
        vbt.drrs_type = DRRS_TYPE_STATIC;
        vbt_kms_debug(dev, "DRRS supported mode is static\n");
        break;
    case 2:
        vbt.drrs_type = DRRS_TYPE_SEAMLESS;
        vbt_kms_debug(dev, "DRRS supported mode is seamless\n");
        break;
    // The remaining values, 1 and 3, both count as no DRRS.
    default:
        vbt.drrs_type = DRRS_TYPE_NONE;
        vbt_kms_debug(dev, "DRRS not supported (VBT input)\n");
        break;
    }
}

// The mode found here takes precedence over the legacy tables, because vbt_parse_lfp_data returns
// at once when lfp_lvds_vbt_mode is set. That holds only if this runs first; afterwards it would
// overwrite the pointer to a mode nobody frees.
void vbt_parse_generic_dtd(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_GENERIC_DTD);
    if (!b)
        return;
    u16 entry_size;
    if (!b.read(0, &entry_size))
        return;
    // A smaller entry can't hold all the fields read below and is refused; a larger one is
    // reported and still used.
    if (entry_size < VBT_GENERIC_DTD_SIZE) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* GDTD size %u is too small.\n", entry_size);
        return;
    }
    if (entry_size != VBT_GENERIC_DTD_SIZE)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unexpected GDTD size %u\n", entry_size);
    u32 panel_type = dev->vbt.panel_type;
    // The two bytes of the entry size come before the table. The successful read of them above
    // means the subtraction can't wrap.
    u32 count = (b.size - 2) / entry_size;
    if (panel_type >= count) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Panel type %d not found in table of %d DTD's\n", panel_type,
                      count);
        return;
    }
    // The entry sits at the standard stride whatever size the table claims.
    const u8* e = b.at(2 + VBT_GENERIC_DTD_SIZE * panel_type, VBT_GENERIC_DTD_SIZE);
    if (!e)
        return;
    drm_kms_mode* mode = vbt_new_mode(dev);
    if (!mode)
        return;
    // The clock here is a 32-bit value already in kHz, so unlike the 18-byte timing it isn't
    // multiplied by ten.
    u32 clock;
    memcpy(&clock, e, sizeof(clock));
    // Each value is a full 16-bit field, with sync offsets counted from the end of the active
    // area. Active 1920, blank 160, offset 48 and width 32 give a sync from 1968 to 2000 and a
    // total of 2080.
    u16 hactive = dtd_get_u16(e + 4), hblank = dtd_get_u16(e + 6);
    u16 hsync_offset = dtd_get_u16(e + 8), hsync_width = dtd_get_u16(e + 10);
    u16 vactive = dtd_get_u16(e + 12), vblank = dtd_get_u16(e + 14);
    u16 vsync_offset = dtd_get_u16(e + 16), vsync_width = dtd_get_u16(e + 18);
    mode->clock = static_cast<int>(clock);
    mode->hdisplay = hactive;
    mode->hsync_start = static_cast<u16>(hactive + hsync_offset);
    mode->hsync_end = static_cast<u16>(mode->hsync_start + hsync_width);
    mode->htotal = static_cast<u16>(hactive + hblank);
    mode->vdisplay = vactive;
    mode->vsync_start = static_cast<u16>(vactive + vsync_offset);
    mode->vsync_end = static_cast<u16>(mode->vsync_start + vsync_width);
    mode->vtotal = static_cast<u16>(vactive + vblank);
    mode->width_mm = dtd_get_u16(e + 20);
    mode->height_mm = dtd_get_u16(e + 22);
    mode->type = DRM_MODE_TYPE_PREFERRED;
    mode->flags |= e[24] & GDTD_HSYNC_POSITIVE ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    mode->flags |= e[24] & GDTD_VSYNC_POSITIVE ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    drm_mode_make_name(mode);
    // The vbt now owns the mode; intel_bios_release_parsed_data frees it.
    dev->vbt.lfp_lvds_vbt_mode = mode;
    vbt_kms_debug(dev, "Found panel mode in BIOS VBT generic dtd table:\n");
    drm_mode_log_modeline(mode);
}

// Fallback source of the panel mode, from two blocks: one holds a record of offsets per panel, the
// other the data they lead to. It also picks up the firmware's LVDS register value, but only after
// the mode has been stored, so a failure in that later part still leaves a usable mode.
void vbt_parse_lfp_data(vyra_device* dev, const vbt_bdb& bdb)
{
    parsed_vbt& vbt = dev->vbt;
    if (vbt.lfp_lvds_vbt_mode)
        return;
    vbt_block ptrs = intel_bios_block(bdb, BDB_LVDS_LFP_DATA_PTRS);
    vbt_block data = intel_bios_block(bdb, BDB_LVDS_LFP_DATA);
    if (!ptrs || !data)
        return;
    u32 panel_type = vbt.panel_type;
    // Gives the place of one field of one panel's record inside the pointer block.
    auto record = [](u32 panel, u32 field) { return LFP_PTRS_FIRST + LFP_PTR_RECORD_SIZE * panel + field; };
    u16 fp_timing0, dtd0, dtd1;
    if (!ptrs.read(record(0, LFP_PTR_FP_TIMING), &fp_timing0) || !ptrs.read(record(0, LFP_PTR_DTD), &dtd0) ||
        !ptrs.read(record(1, LFP_PTR_DTD), &dtd1))
        return;
    // The pointers are the firmware's: the DTD they lead to must lie in the
    // data block, however they are skewed.
    s64 stride = static_cast<s64>(dtd1) - dtd0;
    // The distance between the first two panels' DTDs is the size of a panel's entry, and the
    // DTD's place within it is measured from panel 0's timing. With fp_timing0 = 1000, dtd0 = 1046
    // and dtd1 = 1112 the stride is 66, so panel 2's DTD is at 132 + 46 = 178. Signed 64-bit
    // arithmetic lets a negative result show, and it is then rejected.
    s64 dtd_at = stride * panel_type + (static_cast<s64>(dtd0) - fp_timing0);
    const u8* dtd = dtd_at >= 0 ? data.at(static_cast<u64>(dtd_at), VBT_DTD_SIZE) : nullptr;
    if (!dtd)
        return;
    drm_kms_mode* mode = vbt_new_mode(dev);
    if (!mode)
        return;
    intel_bios_mode_from_dtd(mode, dtd);
    vbt.lfp_lvds_vbt_mode = mode;
    vbt_kms_debug(dev, "Found panel mode in BIOS VBT legacy lfp table:\n");
    drm_mode_log_modeline(mode);

    u16 fp_timing;
    if (!ptrs.read(record(panel_type, LFP_PTR_FP_TIMING), &fp_timing))
        return;
    // The stored offset counts from the start of the BDB, while the lookup wants one inside the
    // data block. If that block's data starts at 1000, an offset of 1132 becomes 132.
    s64 fp_at = static_cast<s64>(fp_timing) - (data.data - bdb.start);
    const u8* fp = fp_at >= 0 ? data.at(static_cast<u64>(fp_at), LFP_FP_TIMING_SIZE) : nullptr;
    if (!fp)
        return;
    // The register value is believed only if this record's resolution equals that of the DTD.
    // Otherwise the two offsets have led to different panels, and bios_lvds_val stays as it was.
    if (dtd_get_u16(fp + FP_TIMING_X_RES) == mode->hdisplay && dtd_get_u16(fp + FP_TIMING_Y_RES) == mode->vdisplay) {
        memcpy(&vbt.bios_lvds_val, fp + FP_TIMING_LVDS_REG, sizeof(vbt.bios_lvds_val));
        vbt_kms_debug(dev, "VBT initial LVDS value %x\n", vbt.bios_lvds_val);
    }
}

// The offsets follow from tables of 16 panels laid end to end: a size byte, 6-byte entries from 1,
// level bytes from 97, control bytes from 113, then two tables with 4 bytes per panel from 129 and
// 193, and precision bytes from 257 to 272. The panel type and version must be known by now.
void vbt_parse_lfp_backlight(vyra_device* dev, const vbt_bdb& bdb)
{
    constexpr u32 entry_size = 6;
    vbt_block b = intel_bios_block(bdb, BDB_LVDS_BACKLIGHT);
    if (!b)
        return;
    parsed_vbt& vbt = dev->vbt;
    u32 panel_type = vbt.panel_type;
    u8 stored_size;
    if (!b.read(0, &stored_size))
        return;
    // The offsets of the later tables are fixed on 6-byte entries, so a block with another size
    // can't be read at all.
    if (stored_size != entry_size) {
        vbt_kms_debug(dev, "Unsupported backlight data entry size %u\n", stored_size);
        return;
    }
    const u8* entry = b.at(1 + entry_size * panel_type, entry_size);
    if (!entry)
        return;
    u32 type = entry[0] & 3;
    // Without a PWM backlight only this flag is written, and the other backlight fields keep their
    // earlier values.
    vbt.backlight.present = type == BACKLIGHT_TYPE_PWM;
    if (!vbt.backlight.present) {
        vbt_kms_debug(dev, "PWM backlight not present in VBT (type %u)\n", type);
        return;
    }
    vbt.backlight.type = BACKLIGHT_TYPE_PWM;
    if (vbt.version >= 191) {
        // The control bytes are used only if the block is as long as its version calls for: 129
        // bytes reach the end of the control table, 257 the end of both level tables and 273 the
        // end of the precision bytes. In a shorter block the type stays PWM and the controller is
        // unchanged.
        u32 needed = vbt.version >= 236 ? 273 : vbt.version >= 234 ? 257 : 129;
        u8 control;
        if (b.size >= needed && b.read(113 + panel_type, &control)) {
            // The low nibble is the type and the high one the controller, so 0x12 means type 2 on
            // controller 1.
            vbt.backlight.type = control & 0xf;
            vbt.backlight.controller = control >> 4;
        }
    }
    vbt.backlight.pwm_freq_hz = dtd_get_u16(entry + 1);
    vbt.backlight.active_low_pwm = entry[0] >> 2 & 1;

    u32 level = 0, min_level = 0;
    // Before version 234 the minimum is a byte in the panel's entry. From 234 on, both level and
    // minimum are 16-bit values in tables of their own, and the entry's byte is no longer used.
    if (vbt.version < 234) {
        min_level = entry[3];
        u8 stored_level;
        if (b.read(97 + panel_type, &stored_level))
            level = stored_level;
    } else {
        u16 stored;
        if (b.read(129 + 4 * panel_type, &stored))
            level = stored;
        if (b.read(193 + 4 * panel_type, &stored))
            min_level = stored;
        // The minimum is on a 16-bit scale when the panel's precision says so.
        bool wide = level > 255;
        // Versions 234 and 235 carry no precision, so a level above 255 is taken as the sign of
        // the wide scale. From 236 the precision byte alone decides, and if it can't be read the
        // minimum is left unscaled.
        if (vbt.version >= 236) {
            u8 precision;
            wide = b.read(257 + panel_type, &precision) && precision == 16;
        }
        if (wide)
            min_level /= 255;
    }
    // The minimum has to fit a u8. Even a scaled value can be too large: 65535 / 255 is 257, which
    // the cast below would turn into 1 without this limit.
    if (min_level > 255) {
        dev_print_warn(&dev->pdev->dev, "[drm] Brightness min level > 255\n");
        min_level = 255;
    }
    vbt.backlight.min_brightness = static_cast<u8>(min_level);
    vbt_kms_debug(dev,
                  "VBT backlight PWM modulation frequency %u Hz, active %s, min brightness %u, level %u, "
                  "controller %u\n",
                  vbt.backlight.pwm_freq_hz, vbt.backlight.active_low_pwm ? "low" : "high",
                  vbt.backlight.min_brightness, level, vbt.backlight.controller);
}

// The module parameter chooses the panel: -2 ignores the VBT's mode, -1 takes the index from the
// options block, and 0 or more is the index itself. Any other negative value finds no timing and
// leaves the mode unset.
void vbt_parse_sdvo_panel_data(vyra_device* dev, const vbt_bdb& bdb)
{
    s32 index = dev->params.vbt_sdvo_panel_type;
    if (index == -2) {
        vbt_kms_debug(dev, "Ignore SDVO panel mode from BIOS VBT tables.\n");
        return;
    }
    if (index == -1) {
        vbt_block options = intel_bios_block(bdb, BDB_SDVO_LVDS_OPTIONS);
        u8 stored;
        if (!options.read(2, &stored))
            return;
        index = stored;
    }
    vbt_block dtds = intel_bios_block(bdb, BDB_SDVO_PANEL_DTDS);
    // The timings start at the block's first byte, so index 2 is at 36. Widening before the
    // multiplication keeps a huge parameter from wrapping round to a valid offset.
    const u8* dtd = index >= 0 ? dtds.at(static_cast<u64>(index) * VBT_DTD_SIZE, VBT_DTD_SIZE) : nullptr;
    if (!dtd)
        return;
    drm_kms_mode* mode = vbt_new_mode(dev);
    if (!mode)
        return;
    intel_bios_mode_from_dtd(mode, dtd);
    dev->vbt.sdvo_lvds_vbt_mode = mode;
    vbt_kms_debug(dev, "Found SDVO panel mode in BIOS VBT tables:\n");
    drm_mode_log_modeline(mode);
}

// These bits only take LVDS support and DRRS away, so the defaults and vbt_parse_panel_options
// must have set them first.
void vbt_parse_driver_features(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_DRIVER_FEATURES);
    if (!b)
        return;
    parsed_vbt& vbt = dev->vbt;
    u8 byte;
    if (DISPLAY_VER(dev) >= 5) {
        // Bits 3-4: 1 means the internal panel is LVDS.
        if (b.read(8, &byte) && (byte >> 3 & 3) != 1)
            vbt.int_lvds_support = 0;
    } else if (vbt.version >= 134) {
        // Older display versions test a single bit of the same byte, and only from BDB version
        // 134; with earlier tables the default stands.
        if (b.read(8, &byte) && !(byte & 0x08))
            vbt.int_lvds_support = 0;
    }
    // From version 228 these two bytes are no longer consulted, and PSR and DRRS are settled by
    // the per-panel masks in the power block.
    if (vbt.version < 228) {
        if (b.read(17, &byte)) {
            vbt_kms_debug(dev, "DRRS State Enabled:%d\n", byte >> 5 & 1);
            // A set bit doesn't turn DRRS on; it lets the type from the panel options stand.
            if (!(byte & 0x20))
                vbt.drrs_type = DRRS_TYPE_NONE;
        }
        if (b.read(18, &byte))
            vbt.psr.enable = byte >> 1 & 1;
    }
}

// Each 16-bit mask has one bit per panel, so 0x0004 turns a feature on for panel 2 only. PSR is
// overwritten either way, while DRRS can only be withdrawn, which is why the panel options must
// come first.
void vbt_parse_power_conservation_features(vyra_device* dev, const vbt_bdb& bdb)
{
    vbt_block b = intel_bios_block(bdb, BDB_LFP_POWER);
    if (!b)
        return;
    parsed_vbt& vbt = dev->vbt;
    u16 mask;
    if (b.read(24, &mask))
        vbt.psr.enable = panel_bit(mask, vbt.panel_type);
    if (b.read(26, &mask) && !panel_bit(mask, vbt.panel_type))
        vbt.drrs_type = DRRS_TYPE_NONE;
    if (vbt.version >= 232 && b.read(54, &mask))
        vbt.edp.hobl = panel_bit(mask, vbt.panel_type);
}

// Works on the child list and not on the image, so vbt_parse_general_definitions must have filled
// it. Display versions outside 3 to 7 are left without mappings.
void vbt_parse_sdvo_device_mapping(vyra_device* dev)
{
    if (DISPLAY_VER(dev) < 3 || DISPLAY_VER(dev) > 7) {
        vbt_kms_debug(dev, "Skipping SDVO device mapping\n");
        return;
    }
    parsed_vbt& vbt = dev->vbt;
    u32 count = 0;
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &vbt.display_devices)
    {
        const vbt_child_device& child = list_entry(pos, &vbt_port_child::node)->child;
        if (child.slave_addr != SDVO_SLAVE_ADDR_B && child.slave_addr != SDVO_SLAVE_ADDR_C)
            continue;
        // Beyond filtering, this check keeps the array index below in range: ports 1 and 2 become
        // slots 0 and 1.
        if (child.dvo_port != DVO_PORT_SDVOB && child.dvo_port != DVO_PORT_SDVOC) {
            vbt_kms_debug(dev, "Incorrect SDVO port. Skip it\n");
            continue;
        }
        vbt_kms_debug(dev, "the SDVO device with slave addr %2x is found on %s port\n", child.slave_addr,
                      child.dvo_port == DVO_PORT_SDVOB ? "SDVOB" : "SDVOC");
        vbt_sdvo_mapping& mapping = vbt.sdvo_mappings[child.dvo_port - 1];
        // The first child in VBT order keeps the slot. A later one on the same port is only
        // logged, so it can't replace the wiring already recorded.
        if (!mapping.initialized) {
            mapping.dvo_port = child.dvo_port;
            mapping.slave_addr = child.slave_addr;
            mapping.dvo_wiring = child.dvo_wiring;
            mapping.ddc_pin = child.ddc_pin;
            mapping.i2c_pin = child.i2c_pin;
            mapping.initialized = 1;
            vbt_kms_debug(dev, "SDVO device: dvo=%x, addr=%x, wiring=%d, ddc_pin=%d, i2c_pin=%d\n", mapping.dvo_port,
                          mapping.slave_addr, mapping.dvo_wiring, mapping.ddc_pin, mapping.i2c_pin);
        } else {
            vbt_kms_debug(dev, "Maybe one SDVO port is shared by two SDVO device.\n");
        }
        // The second slave address shares the AUX channel's byte.
        if (child.aux_channel)
            vbt_kms_debug(dev, "there exists the slave2_addr. Maybe this is a SDVO device with multiple inputs.\n");
        // Counts each child that passed both filters, including one that found its slot taken. It
        // serves only the message below.
        count++;
    }
    if (!count)
        vbt_kms_debug(dev, "No SDVO device info is found in VBT\n");
}

#undef vbt_kms_debug
#undef vbt_driver_debug

}  // namespace vmod
