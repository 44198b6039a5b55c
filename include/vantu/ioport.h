// Resource ranges: a span of I/O ports, memory, interrupt or DMA numbers or
// bus numbers, as PCI devices describe their windows.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct io_resource {
    u32 start;
    u32 end;  // inclusive
    const char* name;
    u32 flags;
    u32 desc;
    io_resource* parent;
    io_resource* sibling;
    io_resource* child;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(io_resource, 32);
#endif

// Kind of the range.
inline constexpr u32 ioresource_io = 0x100;
inline constexpr u32 ioresource_mem = 0x200;
inline constexpr u32 ioresource_irq = 0x400;
inline constexpr u32 ioresource_dma = 0x800;
inline constexpr u32 ioresource_bus = 0x1000;
// Properties.
inline constexpr u32 ioresource_prefetch = 0x2000;
inline constexpr u32 ioresource_readonly = 0x4000;
inline constexpr u32 ioresource_mem_64 = 0x100000;
inline constexpr u32 ioresource_window = 0x200000;
inline constexpr u32 ioresource_disabled = 0x10000000;
inline constexpr u32 ioresource_unset = 0x20000000;  // not placed yet: only the size is known

// ROM windows carry the memory kind and these bits.
inline constexpr u32 ioresource_rom_enable = 0x1;

struct zuv_device;

// The root of memory ranges, "PCI mem". Nothing is linked under it here.
extern io_resource iomem_resource;

// Links a resource under its parent (only the parent word: there is no
// resource tree to place it in). 0.
int resource_attach(io_resource* parent, io_resource* res);
// Clears the parent word. 0.
int resource_detach(io_resource* res);
// A new zeroed range [start, start + length - 1] with name and flags, linked
// nowhere; null without memory or for a range that is empty or wraps.
[[nodiscard]] io_resource* io_resource_request(io_resource* parent, u32 start, u32 length, const char* name,
                                               u32 flags);
// The same as a managed allocation of dev, under parent and with its kind
// (memory without a parent); freed with the device's resources.
[[nodiscard]] io_resource* devm_io_resource_request(zuv_device* dev, io_resource* parent, u32 start, u32 length,
                                                    const char* name);

}  // namespace vmod
