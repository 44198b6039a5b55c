// Temporary stand-ins for forcewake, until the domains with their request
// and acknowledge registers and release timers are built: every domain of
// the platform exists and wakes at once, and stays awake until released.
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

namespace {

// Tracks forcewake purely as bit masks in the uncore, without touching a register. Init fills
// fw_domains with the domains the platform has; gets and puts filter their request against it and
// go through uncore->funcs, and the functions near the end set or clear bits in fw_domains_awake.
// Domains in fw_domains_timed outlast an ordinary put and are released by a reset.
constexpr u32 engine_vdbox_shift = 2;  // engine_mask bits 2-9: video decode 0-7
constexpr u32 engine_vebox_shift = 10;  // bits 10-13: video enhancement 0-3

u32 platform_domains(const vyra_device* dev)
{
    const u32 ver = GRAPHICS_VER(dev);
    // Tested before the version, since these are version 7 and 8 parts and would otherwise lose
    // the media domain.
    if (IS_VLV_OR_CHV(dev))
        return FORCEWAKE_RENDER | FORCEWAKE_MEDIA;
    if (ver <= 8)
        return FORCEWAKE_RENDER;
    if (ver <= 10)
        return FORCEWAKE_RENDER | FORCEWAKE_BLITTER | FORCEWAKE_MEDIA;
    u32 domains = FORCEWAKE_RENDER | FORCEWAKE_BLITTER;
    const u32 engines = dev->__info.engine_mask;
    // Each video engine present brings its own domain: bit 4 of the mask gives n = 2, so
    // FORCEWAKE_MEDIA_VDBOX(2).
    for (u32 n = 0; n < 8; n++)
        if (engines & (1u << (engine_vdbox_shift + n)))
            domains |= FORCEWAKE_MEDIA_VDBOX(n);
    for (u32 n = 0; n < 4; n++)
        if (engines & (1u << (engine_vebox_shift + n)))
            domains |= FORCEWAKE_MEDIA_VEBOX(n);
    return domains;
}

}  // namespace

int intel_uncore_fw_domains_init(intel_uncore_unit* uncore)
{
    uncore->fw_domains = platform_domains(uncore->dev);
    return 0;
}

void uncore_fw_domains_remove_all(intel_uncore_unit* uncore) { uncore->fw_domains = 0; }

// Calls fw_put directly because intel_uncore_fw_put_nolock would skip the timed domains. The mask
// is read before the put and returned, so a caller can hand it to intel_uncore_fw_sanitize as
// restore.
u32 intel_uncore_fw_reset_all(intel_uncore_unit* uncore)
{
    u32 awake = uncore->fw_domains_awake;
    if (awake)
        uncore->funcs.fw_put(uncore, awake);
    uncore->fw_domains_timed = 0;
    return awake;
}

void intel_uncore_fw_sanitize(intel_uncore_unit* uncore, u32 restore)
{
    intel_uncore_fw_reset_all(uncore);
    if (restore)
        uncore->funcs.fw_get(uncore, restore);
}

// Marking the domains as timed makes later puts leave them awake until intel_uncore_fw_reset_all.
void uncore_fw_auto_get(intel_uncore_unit* uncore, u32 domains)
{
    uncore->fw_domains_timed |= domains;
    uncore->funcs.fw_get(uncore, domains);
}

// A domain is one bit, not a count: a get of an awake domain does nothing, and a single put ends
// it however many gets came before. With domains 011 and awake 001, a request for 111 wakes 010.
void intel_uncore_fw_get_nolock(intel_uncore_unit* uncore, u32 domains)
{
    domains &= uncore->fw_domains & ~uncore->fw_domains_awake;
    if (domains && uncore->funcs.fw_get)
        uncore->funcs.fw_get(uncore, domains);
}

void intel_uncore_fw_put_nolock(intel_uncore_unit* uncore, u32 domains)
{
    domains &= uncore->fw_domains & ~uncore->fw_domains_timed;
    if (domains && uncore->funcs.fw_put)
        uncore->funcs.fw_put(uncore, domains);
}

void intel_uncore_fw_get(intel_uncore_unit* uncore, u32 domains)
{
    // The lock makes the filtering and the mask update one step; a caller already holding it needs
    // the nolock form.
    spin_guard locked(&uncore->lock);
    intel_uncore_fw_get_nolock(uncore, domains);
}

void intel_uncore_fw_put(intel_uncore_unit* uncore, u32 domains)
{
    spin_guard locked(&uncore->lock);
    intel_uncore_fw_put_nolock(uncore, domains);
}

void uncore_fw_get_with_ack_fallback(intel_uncore_unit* uncore, u32 domains) { uncore->fw_domains_awake |= domains; }
void uncore_fw_get_plain(intel_uncore_unit* uncore, u32 domains) { uncore->fw_domains_awake |= domains; }
void uncore_fw_get_thread_wait(intel_uncore_unit* uncore, u32 domains) { uncore->fw_domains_awake |= domains; }
void uncore_fw_put_domains(intel_uncore_unit* uncore, u32 domains) { uncore->fw_domains_awake &= ~domains; }

int uncore_pmic_bus_notifier(intel_uncore_unit*, u32) { return 1; }

}  // namespace vmod
