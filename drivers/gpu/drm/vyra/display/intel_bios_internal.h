// What the VBT parser's files share: a bounded view of one block, and the
// block parsers that intel_bios_load_and_parse runs in its fixed order.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_bios.h"

#include <vantu/string.h>

namespace vmod {

// One block's data as the BDB holds it. Every field is read through it:
// a field that does not lie wholly inside the block is missing.
struct vbt_block {
    const u8* data;  // null: the block is absent
    u32 size;        // by the block-size rule (block 53 from version 3: its u32)

    explicit operator bool() const { return data != nullptr; }
    bool holds(u64 offset, u64 len) const { return offset <= size && len <= size - offset; }
    // False, leaving *out alone, when the field is missing.
    template <typename T>
    [[nodiscard]] bool read(u64 offset, T* out) const
    {
        if (!data || !holds(offset, sizeof(T)))
            return false;
        memcpy(out, data + offset, sizeof(T));
        return true;
    }
    // The field's bytes, or null when missing.
    const u8* at(u64 offset, u64 len) const { return data && holds(offset, len) ? data + offset : nullptr; }
};

// A BDB inside its VBT image. Its blocks should end at the BDB size, but
// many boards' firmware stores a BDB size a byte short of the last block's
// end: a block may run past the BDB size while it stays inside the image.
struct vbt_bdb {
    const u8* start;  // the BDB header
    u32 image_left;   // bytes from there to the image's end
};

// The first block with this id of a BDB, sized; {null, 0} when absent.
vbt_block intel_bios_block(const vbt_bdb& bdb, u8 id);

// Block parsers, in the order the load runs them. Each stops at its first
// inconsistency and keeps what it stored before.
void vbt_parse_general_features(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_general_definitions(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_panel_options(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_generic_dtd(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_lfp_data(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_lfp_backlight(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_sdvo_panel_data(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_driver_features(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_power_conservation_features(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_edp(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_psr(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_mipi_config(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_mipi_sequence(vyra_device* dev, const vbt_bdb& bdb);
void vbt_parse_compression_parameters(vyra_device* dev, const vbt_bdb& bdb);
// After every block parser, and after the defaults when no VBT was found.
void vbt_parse_sdvo_device_mapping(vyra_device* dev);
void vbt_parse_ddi_ports(vyra_device* dev);

// The SSC frequency in kHz by display version and PCH, for a set or clear
// choice bit.
int vbt_ssc_freq_khz(const vyra_device* dev, bool alternate);

// The DSI port of a MIPI child, or PORT_NONE for a code no DSI port has.
port vbt_dsi_port_of_code(const vyra_device* dev, u8 dvo_port);

}  // namespace vmod
