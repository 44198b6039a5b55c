// Register access shared by the DVO encoder chip drivers.
#include "drivers/gpu/drm/vyra/display/intel_dvo_dev.h"

#include <drm/drm_print.h>
#include <vantu/i2c.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Reads and writes one-byte chip registers over I2C for the DVO chip drivers, and manages the
// private record behind chip_priv. dvo_priv_alloc must come first, as it stores the adapter that
// the transfers use. The power helpers change or test bit 0 of register 0x08 through the same
// access methods. A failed transfer returns false, with a message unless the caller asks for
// quiet.
constexpr u8 dvo_pd_reg = 0x08;
constexpr u8 dvo_pd_output_up = 0x01;

}  // namespace

const char* dvo_adapter_name(const dvo_chip_entry* dvo) { return dvo->i2c_adapter->name; }

bool dvo_byte_read(dvo_chip_entry* dvo, u8 reg, u8* val, bool quiet, const dvo_reg_texts* texts)
{
    u8 out = reg;
    u8 in = 0;
    const u16 addr = static_cast<u16>(dvo->i2c_addr);
    // The register number is written and the byte read in one transfer; anything short of both
    // messages is a failure, and the caller then gets 0.
    i2c_xfer_msg msgs[] = {{addr, 0, 1, &out}, {addr, I2C_M_RD, 1, &in}};
    if (i2c_xfer_msgs(dvo->i2c_adapter, msgs, 2) == 2) {
        *val = in;
        return true;
    }
    *val = 0;
    if (!quiet)
        drm_debug_print(DRM_DBG_CAT_KMS, texts->read_failed, reg, dvo_adapter_name(dvo), dvo->i2c_addr);
    return false;
}

bool dvo_byte_write(dvo_chip_entry* dvo, u8 reg, u8 val, bool quiet, const dvo_reg_texts* texts)
{
    u8 out[2] = {reg, val};
    i2c_xfer_msg msg = {static_cast<u16>(dvo->i2c_addr), 0, 2, out};
    if (i2c_xfer_msgs(dvo->i2c_adapter, &msg, 1) == 1)
        return true;
    if (!quiet)
        drm_debug_print(DRM_DBG_CAT_KMS, texts->write_failed, reg, dvo_adapter_name(dvo), dvo->i2c_addr);
    return false;
}

void dvo_pd_power(dvo_chip_entry* dvo, bool on, bool quiet, const dvo_reg_texts* texts)
{
    u8 v;
    if (!dvo_byte_read(dvo, dvo_pd_reg, &v, quiet, texts))
        return;
    // Keeps the other bits: 0x30 becomes 0x31 for on.
    v = on ? v | dvo_pd_output_up : v & ~dvo_pd_output_up;
    (void)dvo_byte_write(dvo, dvo_pd_reg, v, quiet, texts);
}

bool dvo_pd_output_on(dvo_chip_entry* dvo, bool quiet, const dvo_reg_texts* texts)
{
    u8 v;
    return dvo_byte_read(dvo, dvo_pd_reg, &v, quiet, texts) && (v & dvo_pd_output_up);
}

bool dvo_priv_alloc(dvo_chip_entry* dvo, i2c_bus_adapter* adapter, usize size)
{
    dvo->chip_priv = kzalloc(size, ALLOC_KERNEL);
    if (!dvo->chip_priv)
        return false;
    dvo->i2c_adapter = adapter;
    return true;
}

void dvo_priv_free(dvo_chip_entry* dvo)
{
    kfree(dvo->chip_priv);
    // A repeated free then gets null, which kfree accepts.
    dvo->chip_priv = nullptr;
}

}  // namespace vmod
