// The tfp410 DVI transmitter.
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>

namespace vmod {

namespace {

// Probes a DVI transmitter over i2c and reports whether a receiver is attached. Init allocates the
// private data, compares a 16-bit vendor id and a 16-bit device id, and frees the data again on a
// mismatch. Modes are neither limited nor programmed here, and power and state readout go to the
// shared dvo_pd helpers. The register helpers read the quiet flag from the private data, so the
// other operations need a successful init before them.
struct tfp410_priv {
    bool quiet;
};

constexpr u8 tfp410_vid_lo = 0x00, tfp410_vid_hi = 0x01;
constexpr u8 tfp410_did_lo = 0x02, tfp410_did_hi = 0x03;
constexpr u32 tfp410_vid = 0x014c;
constexpr u32 tfp410_did = 0x0410;
// Cannot be mistaken for a real id, since two bytes give at most 0xffff.
constexpr u32 tfp410_id_unread = 0xffffffff;
constexpr u8 tfp410_ctl2 = 0x09;
constexpr u8 tfp410_ctl2_rsen = 1u << 2;  // a receiver is attached

constexpr dvo_reg_texts tfp410_texts = {"Unable to read register 0x%02x from %s:%02x.\n",
                                        "Unable to write register 0x%02x to %s:%d.\n"};

// Follows chip_priv without a check, so dvo_priv_alloc must have succeeded first.
bool tfp410_quiet(dvo_chip_entry* dvo) { return static_cast<tfp410_priv*>(dvo->chip_priv)->quiet; }

bool tfp410_read(dvo_chip_entry* dvo, u8 reg, u8* val) { return dvo_byte_read(dvo, reg, val, tfp410_quiet(dvo), &tfp410_texts); }

// A 16-bit id from two registers; all ones when either read fails.
u32 tfp410_read_id(dvo_chip_entry* dvo, u8 lo_reg, u8 hi_reg)
{
    u8 lo, hi;
    // The high byte is not read when the low one fails, and lo and hi are used only after both
    // reads succeed.
    if (!tfp410_read(dvo, lo_reg, &lo) || !tfp410_read(dvo, hi_reg, &hi))
        return tfp410_id_unread;
    // For example 0x4c in the low register and 0x01 in the high one give 0x014c, the expected
    // vendor id.
    return static_cast<u32>(hi) << 8 | lo;
}

bool tfp410_init(dvo_chip_entry* dvo, i2c_bus_adapter* adapter)
{
    if (!dvo_priv_alloc(dvo, adapter, sizeof(tfp410_priv)))
        return false;
    auto* priv = static_cast<tfp410_priv*>(dvo->chip_priv);
    // Set before the first read, because tfp410_read already looks the flag up and the chip may be
    // absent.
    priv->quiet = true;
    u32 id = tfp410_read_id(dvo, tfp410_vid_lo, tfp410_vid_hi);
    // A failed read also lands here, as the all-ones value differs from the expected id; the
    // message then shows FFFFFFFF.
    if (id != tfp410_vid) {
        drm_debug_print(DRM_DBG_CAT_KMS, "tfp410 not detected got VID %X: from %s Slave %d.\n", id,
                        dvo_adapter_name(dvo), dvo->i2c_addr);
        goto out;
    }
    id = tfp410_read_id(dvo, tfp410_did_lo, tfp410_did_hi);
    if (id != tfp410_did) {
        drm_debug_print(DRM_DBG_CAT_KMS, "tfp410 not detected got DID %X: from %s Slave %d.\n", id,
                        dvo_adapter_name(dvo), dvo->i2c_addr);
        goto out;
    }
    priv->quiet = false;
    return true;
out:
    // Both mismatches come through here, so a false return leaves no private data behind.
    dvo_priv_free(dvo);
    return false;
}

drm_connector_status tfp410_detect(dvo_chip_entry* dvo)
{
    u8 v;
    // v is looked at only after a successful read; a failed one counts as no receiver. The bit is
    // 0x04, so 0x04 means connected and 0x02 does not.
    if (tfp410_read(dvo, tfp410_ctl2, &v) && (v & tfp410_ctl2_rsen))
        return connector_status_connected;
    return connector_status_disconnected;
}

drm_mode_status tfp410_mode_check(dvo_chip_entry*, const drm_kms_mode*) { return MODE_OK; }

// Nothing to program for a mode; the chip is only switched on and off.
void tfp410_mode_set(dvo_chip_entry*, const drm_kms_mode*, const drm_kms_mode*) {}

void tfp410_power(dvo_chip_entry* dvo, bool on) { dvo_pd_power(dvo, on, tfp410_quiet(dvo), &tfp410_texts); }

bool tfp410_read_hw_state(dvo_chip_entry* dvo) { return dvo_pd_output_on(dvo, tfp410_quiet(dvo), &tfp410_texts); }

void tfp410_dump_regs(dvo_chip_entry* dvo)
{
    static constexpr struct {
        u8 reg;
        const char* text;
    } bytes[] = {{0x04, "TFP410_REV: 0x%02X\n"},     {0x08, "TFP410_CTL1: 0x%02X\n"},
                 {0x09, "TFP410_CTL2: 0x%02X\n"},    {0x0a, "TFP410_CTL3: 0x%02X\n"},
                 {0x0b, "TFP410_USERCFG: 0x%02X\n"}, {0x32, "TFP410_DE_DLY: 0x%02X\n"},
                 {0x33, "TFP410_DE_CTL: 0x%02X\n"},  {0x34, "TFP410_DE_TOP: 0x%02X\n"}};
    // Register pairs, printed high byte first.
    static constexpr struct {
        // The high byte is read from the register after this one.
        u8 lo;
        const char* text;
    } pairs[] = {{0x36, "TFP410_DE_CNT: 0x%02X%02X\n"},
                 {0x38, "TFP410_DE_LIN: 0x%02X%02X\n"},
                 {0x3a, "TFP410_H_RES: 0x%02X%02X\n"},
                 {0x3c, "TFP410_V_RES: 0x%02X%02X\n"}};
    for (const auto& r : bytes) {
        u8 v;
        (void)tfp410_read(dvo, r.reg, &v);
        drm_debug_print(DRM_DBG_CAT_KMS, r.text, v);
    }
    for (const auto& p : pairs) {
        u8 lo, hi;
        (void)tfp410_read(dvo, p.lo, &lo);
        (void)tfp410_read(dvo, static_cast<u8>(p.lo + 1), &hi);
        // Each pair's text takes two bytes, high first: lo 0x20 and hi 0x03 print as 0x0320.
        drm_debug_print(DRM_DBG_CAT_KMS, p.text, hi, lo);
    }
}

void tfp410_destroy(dvo_chip_entry* dvo) { dvo_priv_free(dvo); }

}  // namespace

const dvo_chip_ops tfp410_ops = {
    .init = tfp410_init,
    .create_resources = nullptr,
    .power = tfp410_power,
    .mode_check = tfp410_mode_check,
    .prepare = nullptr,
    .commit = nullptr,
    .mode_set = tfp410_mode_set,
    .detect = tfp410_detect,
    .read_hw_state = tfp410_read_hw_state,
    .get_modes = nullptr,
    .destroy = tfp410_destroy,
    .dump_regs = tfp410_dump_regs,
};

}  // namespace vmod
