// The ivch LVDS transmitter with its panel scaler. Its registers are 16
// bits wide; the firmware's settings are saved at init and written back
// before every use.
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/i2c.h>

namespace vmod {

namespace {

constexpr u8 ivch_vr00 = 0x00;  // the chip's own address in bits 6:0
constexpr u8 ivch_vr01 = 0x01;
constexpr u16 ivch_vr01_lcd_enable = 1u << 2;
constexpr u16 ivch_vr01_panel_power = 0x0005;  // the LCD and DVO outputs
constexpr u16 ivch_vr01_panel_fit_enable = 1u << 3;
constexpr u16 ivch_vr01_dither_enable = 1u << 4;
constexpr u8 ivch_vr10 = 0x10;
constexpr u16 ivch_vr10_interface_18bit = 1u << 2;  // clear: a 24-bit panel that dithers
constexpr u8 ivch_vr30 = 0x30;
constexpr u16 ivch_vr30_panel_on = 1u << 15;
constexpr u8 ivch_vr40 = 0x40;
constexpr u16 ivch_vr40_no_scaling = 0x3400;
constexpr u16 ivch_vr40_scaling = 0x3500;
constexpr u8 ivch_vr41 = 0x41;  // vertical scaling ratio
constexpr u8 ivch_vr42 = 0x42;  // horizontal scaling ratio
constexpr u8 ivch_vr80 = 0x80;
constexpr int ivch_max_khz = 112000;
constexpr int ivch_power_polls = 100;
constexpr u32 ivch_power_poll_us = 1000;
constexpr u32 ivch_power_settle_us = 16000;

// The registers saved at init and written back by every reset, VR10 last.
constexpr u8 ivch_save_list[] = {0x11, 0x12, 0x18, 0x19, 0x1a, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                 0x26, 0x27, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x8e, 0x8f, 0x10};
constexpr usize ivch_saved_count = sizeof ivch_save_list;

struct ivch_priv {
    bool quiet;
    u16 saved_regs[ivch_saved_count];
};

ivch_priv* ivch_of(dvo_chip_entry* dvo) { return static_cast<ivch_priv*>(dvo->chip_priv); }

// A word read: an empty read addresses the chip, the register number
// follows without a new start, then two bytes low first. A failed read
// leaves 0 in *val.
bool ivch_read(dvo_chip_entry* dvo, u8 reg, u16* val)
{
    u8 out = reg;
    u8 in[2] = {0, 0};
    const u16 addr = static_cast<u16>(dvo->i2c_addr);
    i2c_xfer_msg msgs[] = {{addr, I2C_M_RD, 0, nullptr},
                           {0, I2C_M_NOSTART, 1, &out},
                           {addr, I2C_M_RD | I2C_M_NOSTART, 2, in}};
    if (i2c_xfer_msgs(dvo->i2c_adapter, msgs, 3) == 3) {
        *val = static_cast<u16>(in[1] << 8 | in[0]);
        return true;
    }
    *val = 0;
    if (!ivch_of(dvo)->quiet)
        drm_debug_print(DRM_DBG_CAT_KMS, "Unable to read register 0x%02x from %s:%02x.\n", reg, dvo_adapter_name(dvo),
                        dvo->i2c_addr);
    return false;
}

bool ivch_write(dvo_chip_entry* dvo, u8 reg, u16 val)
{
    u8 out[3] = {reg, static_cast<u8>(val & 0xff), static_cast<u8>(val >> 8)};
    i2c_xfer_msg msg = {static_cast<u16>(dvo->i2c_addr), 0, 3, out};
    if (i2c_xfer_msgs(dvo->i2c_adapter, &msg, 1) == 1)
        return true;
    if (!ivch_of(dvo)->quiet)
        drm_debug_print(DRM_DBG_CAT_KMS, "Unable to write register 0x%02x to %s:%d.\n", reg, dvo_adapter_name(dvo),
                        dvo->i2c_addr);
    return false;
}

u16 ivch_saved(dvo_chip_entry* dvo, u8 reg)
{
    for (usize i = 0; i < ivch_saved_count; i++)
        if (ivch_save_list[i] == reg)
            return ivch_of(dvo)->saved_regs[i];
    return 0;
}

// The firmware's settings back, as the chip may have lost them.
void ivch_reset(dvo_chip_entry* dvo)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "Resetting the IVCH registers\n");
    (void)ivch_write(dvo, ivch_vr10, 0x0000);
    for (usize i = 0; i < ivch_saved_count; i++)
        (void)ivch_write(dvo, ivch_save_list[i], ivch_of(dvo)->saved_regs[i]);
}

void ivch_dump_regs(dvo_chip_entry* dvo)
{
    static constexpr struct {
        u8 reg;
        const char* text;
    } regs[] = {{0x00, "VR00: 0x%04x\n"}, {0x01, "VR01: 0x%04x\n"}, {0x10, "VR10: 0x%04x\n"}, {0x30, "VR30: 0x%04x\n"},
                {0x40, "VR40: 0x%04x\n"}, {0x80, "VR80: 0x%04x\n"}, {0x81, "VR81: 0x%04x\n"}, {0x82, "VR82: 0x%04x\n"},
                {0x83, "VR83: 0x%04x\n"}, {0x84, "VR84: 0x%04x\n"}, {0x85, "VR85: 0x%04x\n"}, {0x86, "VR86: 0x%04x\n"},
                {0x87, "VR87: 0x%04x\n"}, {0x88, "VR88: 0x%04x\n"}, {0x8e, "VR8E: 0x%04x\n"}, {0x8f, "VR8F: 0x%04x\n"}};
    for (const auto& r : regs) {
        u16 v;
        (void)ivch_read(dvo, r.reg, &v);
        drm_debug_print(DRM_DBG_CAT_KMS, r.text, v);
    }
}

bool ivch_init(dvo_chip_entry* dvo, i2c_bus_adapter* adapter)
{
    if (!dvo_priv_alloc(dvo, adapter, sizeof(ivch_priv)))
        return false;
    ivch_priv* priv = ivch_of(dvo);
    priv->quiet = true;
    u16 vr00;
    if (!ivch_read(dvo, ivch_vr00, &vr00))
        goto out;
    priv->quiet = false;
    // Other chips answer at this address too; the ivch knows its own.
    if ((vr00 & 0x7f) != dvo->i2c_addr) {
        drm_debug_print(DRM_DBG_CAT_KMS, "ivch detect failed due to address mismatch (%d vs %d)\n", vr00 & 0x7f,
                        dvo->i2c_addr);
        goto out;
    }
    for (usize i = 0; i < ivch_saved_count; i++)
        (void)ivch_read(dvo, ivch_save_list[i], &priv->saved_regs[i]);
    ivch_dump_regs(dvo);
    return true;
out:
    dvo_priv_free(dvo);
    return false;
}

drm_connector_status ivch_detect(dvo_chip_entry*) { return connector_status_connected; }

drm_mode_status ivch_mode_check(dvo_chip_entry*, const drm_kms_mode* mode)
{
    return mode->clock > ivch_max_khz ? MODE_CLOCK_HIGH : MODE_OK;
}

void ivch_power(dvo_chip_entry* dvo, bool on)
{
    ivch_reset(dvo);
    u16 vr01;
    if (!ivch_read(dvo, ivch_vr01, &vr01))
        return;
    (void)ivch_write(dvo, ivch_vr80, on ? 0x0001 : 0x0000);
    vr01 = on ? vr01 | ivch_vr01_panel_power : vr01 & ~ivch_vr01_panel_power;
    (void)ivch_write(dvo, ivch_vr01, vr01);
    // The panel sequencer takes a while to follow.
    for (int i = 0; i < ivch_power_polls; i++) {
        u16 vr30;
        if (!ivch_read(dvo, ivch_vr30, &vr30))
            break;
        if (((vr30 & ivch_vr30_panel_on) != 0) == on)
            break;
        udelay_us(ivch_power_poll_us);
    }
    udelay_us(ivch_power_settle_us);
}

bool ivch_read_hw_state(dvo_chip_entry* dvo)
{
    ivch_reset(dvo);
    u16 vr01;
    return ivch_read(dvo, ivch_vr01, &vr01) && (vr01 & ivch_vr01_lcd_enable);
}

// 16-bit fixed-point ratio of (source - 1) to (panel - 1); a panel of one
// line or column has no ratio.
bool ivch_scale_ratio(int source, int panel, u16* ratio)
{
    if (panel <= 1 || source < 1)
        return false;
    u32 r = (static_cast<u32>(source - 1) << 16) / static_cast<u32>(panel - 1);
    *ratio = static_cast<u16>(r >> 2);
    return true;
}

void ivch_mode_set(dvo_chip_entry* dvo, const drm_kms_mode* mode, const drm_kms_mode* adjusted)
{
    ivch_reset(dvo);
    u16 vr01 = ivch_saved(dvo, ivch_vr10) & ivch_vr10_interface_18bit ? 0 : ivch_vr01_dither_enable;
    u16 vr40 = ivch_vr40_no_scaling;
    if (mode->hdisplay != adjusted->crtc_hdisplay || mode->vdisplay != adjusted->crtc_vdisplay) {
        u16 x_ratio, y_ratio;
        if (ivch_scale_ratio(mode->hdisplay, adjusted->crtc_hdisplay, &x_ratio) &&
            ivch_scale_ratio(mode->vdisplay, adjusted->crtc_vdisplay, &y_ratio)) {
            vr01 |= ivch_vr01_panel_fit_enable;
            vr40 = ivch_vr40_scaling;
            (void)ivch_write(dvo, ivch_vr42, x_ratio);
            (void)ivch_write(dvo, ivch_vr41, y_ratio);
        }
    }
    (void)ivch_write(dvo, ivch_vr01, vr01);
    (void)ivch_write(dvo, ivch_vr40, vr40);
}

void ivch_destroy(dvo_chip_entry* dvo) { dvo_priv_free(dvo); }

}  // namespace

const dvo_chip_ops ivch_ops = {
    .init = ivch_init,
    .create_resources = nullptr,
    .power = ivch_power,
    .mode_check = ivch_mode_check,
    .prepare = nullptr,
    .commit = nullptr,
    .mode_set = ivch_mode_set,
    .detect = ivch_detect,
    .read_hw_state = ivch_read_hw_state,
    .get_modes = nullptr,
    .destroy = ivch_destroy,
    .dump_regs = ivch_dump_regs,
};

}  // namespace vmod
