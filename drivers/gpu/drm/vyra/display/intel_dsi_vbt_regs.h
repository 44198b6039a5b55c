// The SoC GPIO pads that the VBT's MIPI sequences drive, reached over the
// IOSF sideband (VALLEYVIEW, CHERRYVIEW): sideband ports and the pads'
// configuration registers within them.
#pragma once

#include <vantu/types.h>

namespace vmod {

// VALLEYVIEW: the north-core GPIO unit. Each pad has a configuration
// register and, 8 bytes above, its value register.
inline constexpr u8 VLV_IOSF_PORT_GPIO_NC = 0x13;
inline constexpr u32 VLV_GPIO_PAD_COUNT = 12;
inline constexpr u16 VLV_GPIO_PAD_BASE[VLV_GPIO_PAD_COUNT] = {0x4130, 0x4120, 0x4110, 0x4140, 0x4150, 0x4160,
                                                              0x4180, 0x4190, 0x4170, 0x4100, 0x40e0, 0x40f0};
inline constexpr u32 VLV_GPIO_PAD_VAL = 0x8;        // value register, from the pad's base
inline constexpr u32 VLV_GPIO_PCONF0_OUTPUT = 0x2000cc00;  // an output pad
inline constexpr u32 VLV_GPIO_VAL_OUTPUT = 0x4;     // with the level in bit 0

// CHERRYVIEW: four communities, each numbering its pads from its own first
// GPIO; 15 pads a family, two configuration registers a pad.
struct chv_gpio_community {
    u8 port;
    u16 first;  // the first GPIO number of the community
};
inline constexpr chv_gpio_community CHV_GPIO_COMMUNITIES[] = {
    {0x13, 0},    // north
    {0xa8, 73},   // east
    {0xb2, 100},  // south-west
    {0x48, 198},  // south-east
};
inline constexpr u8 CHV_IOSF_PORT_GPIO_N = 0x13;
inline constexpr u32 CHV_GPIO_N_LAST = 72;  // the old sequences reach only the north community
inline constexpr u32 CHV_GPIO_PADS_PER_FAMILY = 15;
constexpr u32 CHV_GPIO_PAD_CFG0(u32 family, u32 pad) { return 0x4400 + family * 0x400 + pad * 8; }
constexpr u32 CHV_GPIO_PAD_CFG1(u32 family, u32 pad) { return CHV_GPIO_PAD_CFG0(family, pad) + 4; }
inline constexpr u32 CHV_GPIO_CFG0_OUTPUT = 0x8100;  // GPIO mode, TX enabled
inline constexpr u32 CHV_GPIO_CFG0_TX_SHIFT = 1;     // the level

}  // namespace vmod
