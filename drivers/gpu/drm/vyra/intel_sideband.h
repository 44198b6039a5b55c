// Message channels that live in the register window: the IOSF sideband of
// VALLEYVIEW and CHERRYVIEW (power unit, clock units, display and DSI PHYs)
// and the PCH sideband interface (SBI) of the south bridge's clock and PHY
// units.
//
// Both are serialised by the device's sb_lock. IOSF accessors run between
// vlv_iosf_sb_acquire and vlv_iosf_sb_release; SBI callers take sb_lock
// themselves. Neither channel retries: a failed read gives 0, a failed
// write is lost (both after a debug or error message).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// IOSF units, as bits of the acquire mask.
enum vlv_iosf_sb_unit : u32 {
    VLV_IOSF_SB_BUNIT,
    VLV_IOSF_SB_CCK,
    VLV_IOSF_SB_CCU,
    VLV_IOSF_SB_DPIO,
    VLV_IOSF_SB_FLISDSI,
    VLV_IOSF_SB_GPIO,
    VLV_IOSF_SB_NC,
    VLV_IOSF_SB_PUNIT,
};

// IOSF ports.
inline constexpr u32 IOSF_PORT_BUNIT = 0x03;
inline constexpr u32 IOSF_PORT_PUNIT = 0x04;
inline constexpr u32 IOSF_PORT_NC = 0x11;
inline constexpr u32 IOSF_PORT_DPIO = 0x12;
inline constexpr u32 IOSF_PORT_CCK = 0x14;
inline constexpr u32 IOSF_PORT_DPIO_2 = 0x1a;
inline constexpr u32 IOSF_PORT_FLISDSI = 0x1b;
inline constexpr u32 IOSF_PORT_CCU = 0xa9;

// Takes sb_lock; with the power unit in the mask on VALLEYVIEW, first
// wakes every processor once.
void vlv_iosf_sb_acquire(vyra_device* dev, u32 ports);
void vlv_iosf_sb_release(vyra_device* dev, u32 ports);

u32 vlv_punit_reg_read(vyra_device* dev, u32 reg);
int vlv_punit_reg_write(vyra_device* dev, u32 reg, u32 value);
u32 vlv_bunit_reg_read(vyra_device* dev, u32 reg);
void vlv_bunit_reg_write(vyra_device* dev, u32 reg, u32 value);
u32 vlv_nc_reg_read(vyra_device* dev, u32 reg);
u32 vlv_cck_reg_read(vyra_device* dev, u32 reg);
void vlv_cck_reg_write(vyra_device* dev, u32 reg, u32 value);
u32 vlv_ccu_reg_read(vyra_device* dev, u32 reg);
void vlv_ccu_reg_write(vyra_device* dev, u32 reg, u32 value);
// The display PHY of a pipe (port 0x1a for CHERRYVIEW's pipes A and B).
u32 vlv_dpio_reg_read(vyra_device* dev, u32 pipe, u32 reg);
void vlv_dpio_reg_write(vyra_device* dev, u32 pipe, u32 reg, u32 value);
u32 vlv_flisdsi_reg_read(vyra_device* dev, u32 reg);
void vlv_flisdsi_reg_write(vyra_device* dev, u32 reg, u32 value);
// Any port, e.g. a GPIO community the VBT names.
u32 vlv_iosf_port_read(vyra_device* dev, u8 port, u32 reg);
void vlv_iosf_port_write(vyra_device* dev, u8 port, u32 reg, u32 value);

// SBI destinations.
enum intel_sbi_destination : u32 {
    SBI_ICLK,
    SBI_MPHY,
};

// Caller holds sb_lock.
u32 pch_sbi_reg_read(vyra_device* dev, u16 reg, intel_sbi_destination dest);
void pch_sbi_reg_write(vyra_device* dev, u16 reg, u32 value, intel_sbi_destination dest);

}  // namespace vmod
