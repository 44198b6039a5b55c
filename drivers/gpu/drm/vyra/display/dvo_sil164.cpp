// The sil164 DVI transmitter.
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>

namespace vmod {

namespace {

// Probes a DVI transmitter over i2c and reports whether a receiver is attached. Init allocates the
// private data, checks one vendor byte and one device byte, and frees the data again on a
// mismatch. Modes are neither limited nor programmed here, and power and state readout go to the
// shared dvo_pd helpers. The other operations read the quiet flag from the private data, so they
// may run only between a successful init and destroy.
struct sil164_priv {
    bool quiet;
};

constexpr u8 sil164_vid_lo = 0x00;
constexpr u8 sil164_did_lo = 0x02;
constexpr u8 sil164_vid = 0x01;
constexpr u8 sil164_did = 0x06;
constexpr u8 sil164_reg9 = 0x09;
constexpr u8 sil164_reg9_rsen = 1u << 1;  // a receiver is attached

constexpr dvo_reg_texts sil164_texts = {"Unable to read register 0x%02x from %s:%02x.\n",
                                        "Unable to write register 0x%02x to %s:%d.\n"};

// Follows chip_priv without a check, so dvo_priv_alloc must have succeeded first.
bool sil164_quiet(dvo_chip_entry* dvo) { return static_cast<sil164_priv*>(dvo->chip_priv)->quiet; }

bool sil164_read(dvo_chip_entry* dvo, u8 reg, u8* val) { return dvo_byte_read(dvo, reg, val, sil164_quiet(dvo), &sil164_texts); }

bool sil164_init(dvo_chip_entry* dvo, i2c_bus_adapter* adapter)
{
    if (!dvo_priv_alloc(dvo, adapter, sizeof(sil164_priv)))
        return false;
    auto* priv = static_cast<sil164_priv*>(dvo->chip_priv);
    // Set before the first read, because sil164_read already looks the flag up and the chip may be
    // absent.
    priv->quiet = true;
    u8 ch;
    // A failed read ends the probe without the "not detected" message; only a wrong byte prints
    // it.
    if (!sil164_read(dvo, sil164_vid_lo, &ch))
        goto out;
    if (ch != sil164_vid) {
        drm_debug_print(DRM_DBG_CAT_KMS, "sil164 not detected got %d: from %s Slave %d.\n", ch, dvo_adapter_name(dvo),
                        dvo->i2c_addr);
        goto out;
    }
    if (!sil164_read(dvo, sil164_did_lo, &ch))
        goto out;
    if (ch != sil164_did) {
        drm_debug_print(DRM_DBG_CAT_KMS, "sil164 not detected got %d: from %s Slave %d.\n", ch, dvo_adapter_name(dvo),
                        dvo->i2c_addr);
        goto out;
    }
    priv->quiet = false;
    drm_debug_print(DRM_DBG_CAT_KMS, "init sil164 dvo controller successfully!\n");
    return true;
out:
    // Each failure after the allocation comes through here, so a false return leaves no private
    // data behind.
    dvo_priv_free(dvo);
    return false;
}

drm_connector_status sil164_detect(dvo_chip_entry* dvo)
{
    u8 v;
    // A failed read finds no receiver.
    if (sil164_read(dvo, sil164_reg9, &v) && (v & sil164_reg9_rsen))
        return connector_status_connected;
    // Reached both when the read fails and when the bit is clear: 0x02 in the register means
    // connected, 0x04 does not.
    return connector_status_disconnected;
}

drm_mode_status sil164_mode_check(dvo_chip_entry*, const drm_kms_mode*) { return MODE_OK; }

// Nothing to program for a mode; the chip is only switched on and off.
void sil164_mode_set(dvo_chip_entry*, const drm_kms_mode*, const drm_kms_mode*) {}

void sil164_power(dvo_chip_entry* dvo, bool on) { dvo_pd_power(dvo, on, sil164_quiet(dvo), &sil164_texts); }

bool sil164_read_hw_state(dvo_chip_entry* dvo) { return dvo_pd_output_on(dvo, sil164_quiet(dvo), &sil164_texts); }

void sil164_dump_regs(dvo_chip_entry* dvo)
{
    // The texts serve directly as format strings, so each must take exactly one byte value.
    static constexpr struct {
        u8 reg;
        const char* text;
    } regs[] = {{0x06, "SIL164_FREQ_LO: 0x%02x\n"},
                {0x07, "SIL164_FREQ_HI: 0x%02x\n"},
                {0x08, "SIL164_REG8: 0x%02x\n"},
                {0x09, "SIL164_REG9: 0x%02x\n"},
                {0x0c, "SIL164_REGC: 0x%02x\n"}};
    for (const auto& r : regs) {
        u8 v;
        (void)sil164_read(dvo, r.reg, &v);
        drm_debug_print(DRM_DBG_CAT_KMS, r.text, v);
    }
}

void sil164_destroy(dvo_chip_entry* dvo) { dvo_priv_free(dvo); }

}  // namespace

const dvo_chip_ops sil164_ops = {
    .init = sil164_init,
    .create_resources = nullptr,
    .power = sil164_power,
    .mode_check = sil164_mode_check,
    .prepare = nullptr,
    .commit = nullptr,
    .mode_set = sil164_mode_set,
    .detect = sil164_detect,
    .read_hw_state = sil164_read_hw_state,
    .get_modes = nullptr,
    .destroy = sil164_destroy,
    .dump_regs = sil164_dump_regs,
};

}  // namespace vmod
