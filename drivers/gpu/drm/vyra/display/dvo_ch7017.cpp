// The Chrontel ch7017 LVDS transmitter (also ch7018 and ch7019).
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// The driver keeps nothing of its own, but has a record like the others.
struct ch7017_priv {
    u8 unused;
};

constexpr u8 ch7017_device_id = 0x4b;
constexpr u8 ch7017_horizontal_active_pixel_input = 0x5f;
// The top three bits of both sizes: width in bits 2:0, lines in bits 5:3.
constexpr u8 ch7017_active_input_line_output = 0x60;
constexpr u8 ch7017_vertical_active_line_output = 0x61;
constexpr u8 ch7017_horizontal_active_pixel_output = 0x62;
// Shares its byte between the power-down bit and the top three bits of the width.
constexpr u8 ch7017_lvds_power_down = 0x63;
constexpr u8 ch7017_lvds_power_down_enable = 1u << 6;
constexpr u8 ch7017_lvds_power_down_default = 0x08;
constexpr u8 ch7017_power_management = 0x49;
constexpr u8 ch7017_power_management_lvds_on = 0x3e;
constexpr u8 ch7017_lvds_pll_feedback_div = 0x71;
constexpr u8 ch7017_lvds_pll_vco_control = 0x72;
constexpr u8 ch7017_outputs_enable = 0x73;
constexpr u8 ch7017_lvds_control_2 = 0x78;
constexpr u32 ch7017_power_settle_ms = 20;
constexpr int ch7017_max_khz = 160000;
constexpr int ch7017_fast_clock_khz = 100000;

struct ch7017_id {
    u8 id;
    const char* name;
};
// A chip whose ID is not in this table is turned away by init.
constexpr ch7017_id ch7017_ids[] = {{0x1b, "ch7017"}, {0x1a, "ch7018"}, {0x19, "ch7019"}};

// The chip's transfers are never reported.
constexpr dvo_reg_texts ch7017_texts = {nullptr, nullptr};

// Quiet must stay true: dvo_byte_read touches the texts only when it is false, and both are null
// here.
bool ch7017_read(dvo_chip_entry* dvo, u8 reg, u8* val) { return dvo_byte_read(dvo, reg, val, true, &ch7017_texts); }
bool ch7017_write(dvo_chip_entry* dvo, u8 reg, u8 val) { return dvo_byte_write(dvo, reg, val, true, &ch7017_texts); }

// The record comes first because dvo_priv_alloc also stores the adapter that the read goes
// through. dvo->i2c_addr must already be set. Each failure after the allocation frees the record
// again.
bool ch7017_init(dvo_chip_entry* dvo, i2c_bus_adapter* adapter)
{
    if (!dvo_priv_alloc(dvo, adapter, sizeof(ch7017_priv)))
        return false;
    u8 id;
    const char* name = nullptr;
    if (!ch7017_read(dvo, ch7017_device_id, &id))
        goto fail;
    for (const ch7017_id& c : ch7017_ids)
        if (c.id == id)
            name = c.name;
    if (!name) {
        drm_debug_print(DRM_DBG_CAT_KMS, "ch701x not detected, got %d: from %s slave %d.\n", id,
                        dvo_adapter_name(dvo), dvo->i2c_addr);
        goto fail;
    }
    drm_debug_print(DRM_DBG_CAT_KMS, "%s detected on %s, addr %d\n", name, dvo_adapter_name(dvo), dvo->i2c_addr);
    return true;
fail:
    dvo_priv_free(dvo);
    return false;
}

drm_connector_status ch7017_detect(dvo_chip_entry*) { return connector_status_connected; }

drm_mode_status ch7017_mode_check(dvo_chip_entry*, const drm_kms_mode* mode)
{
    // The limit itself passes: 160000 kHz is OK, 160001 is too high.
    return mode->clock > ch7017_max_khz ? MODE_CLOCK_HIGH : MODE_OK;
}

// A failed read of the power-down register changes nothing.
void ch7017_power(dvo_chip_entry* dvo, bool on)
{
    u8 v;
    if (!ch7017_read(dvo, ch7017_lvds_power_down, &v))
        return;
    (void)ch7017_write(dvo, ch7017_power_management, ch7017_power_management_lvds_on);
    // Only bit 6 changes, since mode setting keeps part of the width in the same byte: 0x0c
    // becomes 0x4c for off and 0x0c again for on.
    v = on ? v & ~ch7017_lvds_power_down_enable : v | ch7017_lvds_power_down_enable;
    (void)ch7017_write(dvo, ch7017_lvds_power_down, v);
    // Gives the chip time to follow, so callers must be able to sleep.
    msleep(ch7017_power_settle_ms);
}

void ch7017_dump_regs(dvo_chip_entry* dvo)
{
    static constexpr struct {
        u8 reg;
        const char* text;
    } regs[] = {{0x5f, "CH7017_HORIZONTAL_ACTIVE_PIXEL_INPUT: %02x\n"},
                {0x62, "CH7017_HORIZONTAL_ACTIVE_PIXEL_OUTPUT: %02x\n"},
                {0x61, "CH7017_VERTICAL_ACTIVE_LINE_OUTPUT: %02x\n"},
                {0x60, "CH7017_ACTIVE_INPUT_LINE_OUTPUT: %02x\n"},
                {0x72, "CH7017_LVDS_PLL_VCO_CONTROL: %02x\n"},
                {0x71, "CH7017_LVDS_PLL_FEEDBACK_DIV: %02x\n"},
                {0x78, "CH7017_LVDS_CONTROL_2: %02x\n"},
                {0x73, "CH7017_OUTPUTS_ENABLE: %02x\n"},
                {0x63, "CH7017_LVDS_POWER_DOWN: %02x\n"}};
    // A failed read sets v to 0 and so prints as 00.
    for (const auto& r : regs) {
        u8 v;
        (void)ch7017_read(dvo, r.reg, &v);
        drm_debug_print(DRM_DBG_CAT_KMS, r.text, v);
    }
}

void ch7017_mode_set(dvo_chip_entry* dvo, const drm_kms_mode* mode, const drm_kms_mode*)
{
    drm_debug_print(DRM_DBG_CAT_KMS, "Registers before mode setting\n");
    ch7017_dump_regs(dvo);
    // The LVDS output is down while the size and PLL registers change. The last write below, to
    // the power-down register, leaves bit 6 clear and so powers it up again without a call to
    // ch7017_power.
    ch7017_power(dvo, false);

    // Each size is split over two registers, 11 bits in all, so up to 2047 fits. For 1400x1050,
    // which is 0x578 by 0x41a, the low bytes are 0x78 and 0x1a, the shared byte is 5 | (4 << 3) =
    // 0x25, and the power-down register gets 5 | 0x08 = 0x0d.
    const u32 h = static_cast<u32>(mode->hdisplay), v = static_cast<u32>(mode->vdisplay);
    // The LVDS PLL by the pixel clock's range.
    bool fast = mode->clock >= ch7017_fast_clock_khz;
    // A 108000 kHz mode takes the first value of each pair, a 65000 kHz mode the second; 100000
    // kHz itself counts as fast.
    u8 vco = fast ? 0xad : 0xa3, feedback = fast ? 0xa3 : 0xad, control_2 = fast ? 0x60 : 0x20,
       outputs = fast ? 0x1b : 0x08;
    (void)ch7017_write(dvo, ch7017_horizontal_active_pixel_input, static_cast<u8>(h & 0xff));
    (void)ch7017_write(dvo, ch7017_horizontal_active_pixel_output, static_cast<u8>(h & 0xff));
    (void)ch7017_write(dvo, ch7017_vertical_active_line_output, static_cast<u8>(v & 0xff));
    (void)ch7017_write(dvo, ch7017_active_input_line_output, static_cast<u8>(((h >> 8) & 7) | (((v >> 8) & 7) << 3)));
    (void)ch7017_write(dvo, ch7017_lvds_pll_vco_control, vco);
    (void)ch7017_write(dvo, ch7017_lvds_pll_feedback_div, feedback);
    (void)ch7017_write(dvo, ch7017_lvds_control_2, control_2);
    (void)ch7017_write(dvo, ch7017_outputs_enable, outputs);
    (void)ch7017_write(dvo, ch7017_lvds_power_down, static_cast<u8>(((h >> 8) & 7) | ch7017_lvds_power_down_default));

    drm_debug_print(DRM_DBG_CAT_KMS, "Registers after mode setting\n");
    ch7017_dump_regs(dvo);
}

bool ch7017_read_hw_state(dvo_chip_entry* dvo)
{
    u8 v;
    // A failed read counts as off.
    return ch7017_read(dvo, ch7017_lvds_power_down, &v) && !(v & ch7017_lvds_power_down_enable);
}

void ch7017_destroy(dvo_chip_entry* dvo) { dvo_priv_free(dvo); }

}  // namespace

// init must have succeeded before the hooks that reach the chip are called, as they use the
// adapter it stored.
const dvo_chip_ops ch7017_ops = {
    .init = ch7017_init,
    .create_resources = nullptr,
    .power = ch7017_power,
    .mode_check = ch7017_mode_check,
    .prepare = nullptr,
    .commit = nullptr,
    .mode_set = ch7017_mode_set,
    .detect = ch7017_detect,
    .read_hw_state = ch7017_read_hw_state,
    .get_modes = nullptr,
    .destroy = ch7017_destroy,
    .dump_regs = ch7017_dump_regs,
};

}  // namespace vmod
