// The external encoder chips of the DVO ports: one operations table per
// chip driver, called with the DVO output's copy of the chip's table row,
// which keeps the chip's adapter and private record.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct dvo_chip_ops;
struct i2c_bus_adapter;

// Chip types.
inline constexpr u32 DVO_CHIP_LVDS = 1;          // an LVDS panel transmitter
inline constexpr u32 DVO_CHIP_TMDS = 2;          // a DVI transmitter
inline constexpr u32 DVO_CHIP_LVDS_NO_FIXED = 5; // an LVDS transmitter whose panel has no fixed mode

struct dvo_chip_entry {
    const char* name;
    u32 chip_type;
    u32 dvo_reg;     // the port's control register
    u32 srcdim_reg;  // the port's source-size register
    u32 gmbus_pin;   // 0: the DVO output chooses by chip type
    u32 i2c_addr;    // 7 bits
    const dvo_chip_ops* ops;
    void* chip_priv;               // set by init, freed by destroy
    i2c_bus_adapter* i2c_adapter;  // set by init
};

// Any slot may be empty.
struct dvo_chip_ops {
    bool (*init)(dvo_chip_entry* dvo, i2c_bus_adapter* adapter);
    void (*create_resources)(dvo_chip_entry* dvo);
    void (*power)(dvo_chip_entry* dvo, bool on);
    drm_mode_status (*mode_check)(dvo_chip_entry* dvo, const drm_kms_mode* mode);
    void (*prepare)(dvo_chip_entry* dvo);
    void (*commit)(dvo_chip_entry* dvo);
    void (*mode_set)(dvo_chip_entry* dvo, const drm_kms_mode* mode, const drm_kms_mode* adjusted_mode);
    drm_connector_status (*detect)(dvo_chip_entry* dvo);
    bool (*read_hw_state)(dvo_chip_entry* dvo);
    void (*get_modes)(dvo_chip_entry* dvo);
    void (*destroy)(dvo_chip_entry* dvo);
    void (*dump_regs)(dvo_chip_entry* dvo);
};

extern const dvo_chip_ops sil164_ops;
extern const dvo_chip_ops ch7xxx_ops;
extern const dvo_chip_ops ivch_ops;
extern const dvo_chip_ops tfp410_ops;
extern const dvo_chip_ops ch7017_ops;
extern const dvo_chip_ops ns2501_ops;

// Byte registers behind a register pointer, as all chips but the ivch keep
// them. A failed transfer is reported with the chip driver's text unless
// quiet; a failed read leaves 0 in *val.
struct dvo_reg_texts {
    const char* read_failed;   // register, adapter name, address
    const char* write_failed;  // register, adapter name, address
};
bool dvo_byte_read(dvo_chip_entry* dvo, u8 reg, u8* val, bool quiet, const dvo_reg_texts* texts);
bool dvo_byte_write(dvo_chip_entry* dvo, u8 reg, u8 val, bool quiet, const dvo_reg_texts* texts);
// The power-down register 0x08 of sil164, tfp410 and ns2501: bit 0 powers
// the output up. A failed read leaves it alone (off).
void dvo_pd_power(dvo_chip_entry* dvo, bool on, bool quiet, const dvo_reg_texts* texts);
bool dvo_pd_output_on(dvo_chip_entry* dvo, bool quiet, const dvo_reg_texts* texts);
// The private record of a chip driver: zeroed, kept in the entry with the
// adapter; false without memory.
bool dvo_priv_alloc(dvo_chip_entry* dvo, i2c_bus_adapter* adapter, usize size);
void dvo_priv_free(dvo_chip_entry* dvo);
// The adapter's name for messages.
const char* dvo_adapter_name(const dvo_chip_entry* dvo);

}  // namespace vmod
