// Power domains: use counts per domain and per well, the deferred release,
// and the life cycle of the wells from probe to unload.
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Indexed directly by the domain's enum value, so the strings must stay in enum order. A domain
// inserted in the middle of the enum needs its string at the same position here, or each later
// domain is reported under a neighbour's name.
constexpr const char* power_domain_names[POWER_DOMAIN_NUM] = {
    "DISPLAY_CORE",        "PIPE_A",
    "PIPE_B",              "PIPE_C",
    "PIPE_D",              "PIPE_A_PANEL_FITTER",
    "PIPE_B_PANEL_FITTER", "PIPE_C_PANEL_FITTER",
    "PIPE_D_PANEL_FITTER", "TRANSCODER_A",
    "TRANSCODER_B",        "TRANSCODER_C",
    "TRANSCODER_D",        "TRANSCODER_EDP",
    "TRANSCODER_VDSC_PW2", "TRANSCODER_DSI_A",
    "TRANSCODER_DSI_C",    "PORT_DDI_A_LANES",
    "PORT_DDI_B_LANES",    "PORT_DDI_C_LANES",
    "PORT_DDI_D_LANES",    "PORT_DDI_E_LANES",
    "PORT_DDI_F_LANES",    "PORT_DDI_G_LANES",
    "PORT_DDI_H_LANES",    "PORT_DDI_I_LANES",
    "PORT_DDI_A_IO",       "PORT_DDI_B_IO",
    "PORT_DDI_C_IO",       "PORT_DDI_D_IO",
    "PORT_DDI_E_IO",       "PORT_DDI_F_IO",
    "PORT_DDI_G_IO",       "PORT_DDI_H_IO",
    "PORT_DDI_I_IO",       "PORT_DSI",
    "PORT_CRT",            "PORT_OTHER",
    "VGA",                 "AUDIO_MMIO",
    "AUDIO_PLAYBACK",      "AUX_A",
    "AUX_B",               "AUX_C",
    "AUX_D",               "AUX_E",
    "AUX_F",               "AUX_G",
    "AUX_H",               "AUX_I",
    "AUX_IO_A",            "AUX_C_TBT",
    "AUX_D_TBT",           "AUX_E_TBT",
    "AUX_F_TBT",           "AUX_G_TBT",
    "AUX_H_TBT",           "AUX_I_TBT",
    "GMBUS",               "MODESET",
    "GT_IRQ",              "DPLL_DC_OFF",
    "TC_COLD_OFF",         "INIT",
};

// The deferred release waits this long for a re-acquisition.
constexpr s32 power_deferred_release_ms = 100;

power_domains* pwr_domains_of(vyra_device* dev) { return &dev->power_domains; }

bool pwr_well_serves(const power_well* well, power_domain domain)
{
    return (well->desc->domains & power_domain_bit(domain)) != 0;
}

// Two warnings the release path gives with the domain's or the well's name.
void pwr_warn_zero_domain(vyra_device* dev, power_domain domain)
{
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Use count on domain %s is already zero\n",
                  intel_display_power_domain_name(domain));
}

void pwr_warn_zero_well(vyra_device* dev, const power_well* well)
{
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Use count on power well %s is already zero",
                  well->desc->name);
}

// A domain waits in either slot, so both are checked. While it waits, its use count still holds
// the reference that is due to be dropped.
bool pwr_deferred_pending(const power_domains* pd, power_domain domain)
{
    u64 bit = power_domain_bit(domain);
    return ((pd->async_put_pending[0] | pd->async_put_pending[1]) & bit) != 0;
}

// Lock held. Ownership of the raw wakeref passes to async_put_wakeref, where a nonzero value marks
// a run as pending. Both warnings guard the rule of one pending run at a time: no wakeref recorded
// yet, and no work already queued.
void intel_display_power_queue_deferred(vyra_device* dev, intel_wakeref_t wakeref)
{
    power_domains* pd = pwr_domains_of(dev);
    vyra_warn_on(dev, pd->async_put_wakeref, "drm_WARN_ON(power_domains->async_put_wakeref)");
    pd->async_put_wakeref = wakeref;
    vyra_warn_on(dev,
                 !queue_delayed_work(WORK_CPU_ANY, system_unbound_wq, &pd->async_put_work,
                                     zuv_ms_to_jiffies(power_deferred_release_ms)),
                 "drm_WARN_ON(!queue_delayed_work(system_unbound_wq, &power_domains->async_put_work, "
                 "msecs_to_jiffies(100)))");
}

// A pending release of the domain becomes the caller's reference; when
// nothing else is pending the work has nothing left to do.
bool intel_display_power_grab_deferred(vyra_device* dev, power_domain domain)
{
    power_domains* pd = pwr_domains_of(dev);
    if (!pwr_deferred_pending(pd, domain))
        return false;
    // The deferred release left the use count and the well counts as they were, so clearing the
    // bit is all it takes to hand the reference over. With a count of 1 and a pending release, an
    // acquire leaves the count at 1 and does not touch the wells.
    u64 bit = power_domain_bit(domain);
    pd->async_put_pending[0] &= ~bit;
    pd->async_put_pending[1] &= ~bit;
    // The cancel does not wait, because a run that has already started may be blocked on the lock
    // held here. Zeroing async_put_wakeref tells such a run that it has nothing to release, and
    // the raw reference it stood for is dropped here instead.
    if (!pd->async_put_pending[0] && !pd->async_put_pending[1]) {
        cancel_delayed_work_nowait(&pd->async_put_work);
        intel_rpm_put_raw_ref(&dev->runtime_pm);
        pd->async_put_wakeref = 0;
    }
    return true;
}

// Lock held. Taking over a pending release comes first; counting a new reference on top of it
// would leave the pending one to be dropped later under the new holder.
void intel_display_power_get_locked(vyra_device* dev, power_domain domain)
{
    if (!intel_display_power_grab_deferred(dev, domain))
        intel_display_power_acquire_locked(dev, domain);
}

// Lock held. The work's raw wakeref keeps the device awake here.
void intel_display_power_release_deferred_mask(vyra_device* dev, u64 mask)
{
    power_domains* pd = pwr_domains_of(dev);
    runtime_pm_record* rpm = &dev->runtime_pm;
    WARN_ONCE(rpm->suspended, "Device suspended during HW access\n");
    WARN_ONCE(!(rpm->wakeref_count & rpm_raw_mask), "RPM raw-wakeref not held\n");
    intel_rpm_get_ref(rpm);
    for (int n = 0; n < POWER_DOMAIN_NUM; n++) {
        if (!(mask & (1ull << n)))
            continue;
        // The pending bits go before the release, since intel_display_power_release_locked warns
        // about a domain that still has one. The loop tests `mask`, a copy made by the caller, so
        // clearing the slots does not disturb it.
        pd->async_put_pending[0] &= ~(1ull << n);
        pd->async_put_pending[1] &= ~(1ull << n);
        intel_display_power_release_locked(dev, static_cast<power_domain>(n));
    }
    intel_rpm_put_ref(rpm);
}

// Delayed work that drops the references in slot 0 and, if slot 1 has collected more, queues
// itself again for those. The recorded wakeref decides whether there is work at all: 0 means a
// flush or a re-acquisition got to the lock first.
void intel_display_power_deferred_work(work_item* work)
{
    power_domains* pd = container_of(to_delayed_work(work), &power_domains::async_put_work);
    vyra_device* dev = container_of(pd, &vyra_device::power_domains);
    // Taken up front because runtime-PM references are acquired before the lock, and whether a
    // follow-up run needs one is known only under it.
    intel_wakeref_t new_work_wakeref = intel_rpm_get_raw_ref(&dev->runtime_pm);
    intel_wakeref_t old_work_wakeref;
    {
        mutex_guard guard(&pd->lock);
        old_work_wakeref = pd->async_put_wakeref;
        pd->async_put_wakeref = 0;
        if (old_work_wakeref) {
            intel_display_power_release_deferred_mask(dev, pd->async_put_pending[0]);
            if (pd->async_put_pending[1]) {
                // The follow-up batch waits its own 100 ms; the next run owns
                // the new wakeref.
                pd->async_put_pending[0] = pd->async_put_pending[1];
                pd->async_put_pending[1] = 0;
                intel_display_power_queue_deferred(dev, new_work_wakeref);
                new_work_wakeref = 0;
            } else {
                // While this run waited for the lock, the earlier request may have been cancelled
                // and a new one queued. This run has just released that one's domains too, so its
                // timer is no longer needed.
                cancel_delayed_work_nowait(&pd->async_put_work);
            }
        }
    }
    // Both references are given back after the lock is dropped. The old one belonged to the run
    // just finished; the new one is still nonzero here only if no follow-up run took it over.
    if (old_work_wakeref)
        intel_rpm_put_raw_ref(&dev->runtime_pm);
    if (new_work_wakeref)
        intel_rpm_put_raw_ref(&dev->runtime_pm);
}

// On when every well that serves the domain is on or always on.
bool intel_display_power_domain_wells_on(vyra_device* dev, power_domain domain)
{
    // Reads the cached hw_on flags, not the hardware. A domain that no well serves counts as on.
    power_domains* pd = pwr_domains_of(dev);
    for (int i = pd->well_count - 1; i >= 0; i--) {
        const power_well* well = &pd->wells[i];
        if (pwr_well_serves(well, domain) && !well->desc->always_on && !well->hw_on)
            return false;
    }
    return true;
}

}  // namespace

const char* intel_display_power_domain_name(power_domain domain)
{
    int n = power_domain_index(domain);
    // Callers build domains from integers by cast, so a value outside the table is possible and
    // must not index it.
    if (n < 0 || n >= POWER_DOMAIN_NUM) {
        VYRA_MISSING_CASE("domain", n);
        return "?";
    }
    return power_domain_names[n];
}

// Switches the hardware and the flag but leaves ref_count alone; the counting belongs to the
// acquire and release paths, which call this on the 0 to 1 step.
void intel_power_well_enable(vyra_device* dev, power_well* well)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "enabling %s\n", well->desc->name);
    well->desc->ops->enable(dev, well);
    well->hw_on = true;
}

void intel_power_well_disable(vyra_device* dev, power_well* well)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "disabling %s\n", well->desc->name);
    well->hw_on = false;
    well->desc->ops->disable(dev, well);
}

// Wells switch on in table order.
void intel_display_power_acquire_locked(vyra_device* dev, power_domain domain)
{
    power_domains* pd = pwr_domains_of(dev);
    for (int i = 0; i < pd->well_count; i++) {
        power_well* well = &pd->wells[i];
        // The short circuit matters: ref_count goes up only for wells that serve the domain. If
        // two domains share a well, the first acquire takes it from 0 to 1 and enables it, and the
        // second makes it 2 without touching the hardware.
        if (pwr_well_serves(well, domain) && well->ref_count++ == 0)
            intel_power_well_enable(dev, well);
    }
    pd->domain_use_count[power_domain_index(domain)]++;
}

// Wells switch off in reverse table order. A release without a reference
// to give back only warns: dropping the wells' counts too would switch off
// a well that other domains still hold.
void intel_display_power_release_locked(vyra_device* dev, power_domain domain)
{
    power_domains* pd = pwr_domains_of(dev);
    int* use_count = &pd->domain_use_count[power_domain_index(domain)];
    bool unreferenced = *use_count == 0;
    if (unreferenced)
        pwr_warn_zero_domain(dev, domain);
    if (pwr_deferred_pending(pd, domain))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Async disabling of domain %s is pending\n",
                      intel_display_power_domain_name(domain));
    if (unreferenced)
        return;
    (*use_count)--;
    for (int i = pd->well_count - 1; i >= 0; i--) {
        power_well* well = &pd->wells[i];
        if (!pwr_well_serves(well, domain))
            continue;
        // A well already at zero is skipped, as decrementing it would make the count negative and
        // the next acquire would then not see 0 and would leave the well off.
        if (well->ref_count == 0) {
            pwr_warn_zero_well(dev, well);
            continue;
        }
        if (--well->ref_count == 0)
            intel_power_well_disable(dev, well);
    }
}

bool intel_display_power_domain_is_on_locked(vyra_device* dev, power_domain domain)
{
    // The hw_on flags may still say on from before a runtime suspend, so a suspended device
    // answers false without looking at them.
    if (dev->runtime_pm.suspended)
        return false;
    return intel_display_power_domain_wells_on(dev, domain);
}

// The answer holds only for the moment of the call, since no reference is taken. Code that goes on
// to access the domain needs intel_display_power_acquire_if_on.
bool intel_display_power_domain_is_on(vyra_device* dev, power_domain domain)
{
    mutex_guard guard(&pwr_domains_of(dev)->lock);
    return intel_display_power_domain_is_on_locked(dev, domain);
}

intel_wakeref_t intel_display_power_acquire(vyra_device* dev, power_domain domain)
{
    // The device has to be awake before a well is switched, and the runtime-PM reference comes
    // before the lock. It stays with the caller until the matching release.
    intel_wakeref_t wakeref = intel_rpm_get_ref(&dev->runtime_pm);
    mutex_guard guard(&pwr_domains_of(dev)->lock);
    intel_display_power_get_locked(dev, domain);
    return wakeref;
}

// Does not wake the device: if it is not in use, the result is 0 at once. A domain whose deferred
// release is still pending counts as on, and the caller then takes over that reference.
intel_wakeref_t intel_display_power_acquire_if_on(vyra_device* dev, power_domain domain)
{
    intel_wakeref_t wakeref = intel_rpm_get_ref_if_in_use(&dev->runtime_pm);
    if (!wakeref)
        return 0;
    bool on;
    {
        // The check and the acquisition share one hold of the lock, so no release can switch a
        // well off between them.
        mutex_guard guard(&pwr_domains_of(dev)->lock);
        on = intel_display_power_domain_is_on_locked(dev, domain);
        if (on)
            intel_display_power_get_locked(dev, domain);
    }
    if (!on) {
        intel_rpm_put_ref(&dev->runtime_pm);
        return 0;
    }
    return wakeref;
}

void intel_display_power_drop_ref(vyra_device* dev, power_domain domain)
{
    mutex_guard guard(&pwr_domains_of(dev)->lock);
    intel_display_power_release_locked(dev, domain);
}

// The wakeref's value is not used; the call gives back one count. The domain goes first, so that a
// well switched off by it is switched while the device is still held awake.
void intel_display_power_release(vyra_device* dev, power_domain domain, intel_wakeref_t)
{
    intel_display_power_drop_ref(dev, domain);
    intel_rpm_put_ref(&dev->runtime_pm);
}

// Drops the reference at once if the domain has other holders, otherwise leaves it counted and
// marks it pending. The caller's own wakeref is given back either way; a pending run is covered by
// the raw wakeref it owns.
void intel_display_power_release_deferred(vyra_device* dev, power_domain domain, intel_wakeref_t)
{
    power_domains* pd = pwr_domains_of(dev);
    intel_wakeref_t work_wakeref = intel_rpm_get_raw_ref(&dev->runtime_pm);
    bool work_owns_wakeref = false;
    {
        mutex_guard guard(&pd->lock);
        int count = pd->domain_use_count[power_domain_index(domain)];
        // Another reference on the same domain also holds each of its wells, so this release
        // cannot switch one off and there is nothing to gain from delaying it.
        if (count > 1) {
            intel_display_power_release_locked(dev, domain);
        } else {
            vyra_warn_on(dev, count != 1, "drm_WARN_ON(power_domains->domain_use_count[domain] != 1)");
            // A release that arrives while a run is pending goes to slot 1 so that it gets a full
            // delay of its own. If domain A is released at 0 ms and B at 60 ms, the run at 100 ms
            // drops A and moves B to slot 0, and the run at about 200 ms drops B.
            if (!pd->async_put_wakeref) {
                pd->async_put_pending[0] |= power_domain_bit(domain);
                intel_display_power_queue_deferred(dev, work_wakeref);
                work_owns_wakeref = true;
            } else {
                pd->async_put_pending[1] |= power_domain_bit(domain);
            }
        }
    }
    // Still the caller's if the release was immediate or joined slot 1, where the worker brings
    // its own wakeref for the follow-up run.
    if (!work_owns_wakeref && work_wakeref)
        intel_rpm_put_raw_ref(&dev->runtime_pm);
    intel_rpm_put_ref(&dev->runtime_pm);
}

void intel_display_power_flush_deferred(vyra_device* dev)
{
    power_domains* pd = pwr_domains_of(dev);
    intel_wakeref_t work_wakeref;
    {
        mutex_guard guard(&pd->lock);
        work_wakeref = pd->async_put_wakeref;
        // Cleared under the lock, so a run that has already started finds 0 and releases nothing a
        // second time. The cancel below does not wait for such a run.
        pd->async_put_wakeref = 0;
        if (!work_wakeref)
            return;
        intel_display_power_release_deferred_mask(dev, pd->async_put_pending[0] | pd->async_put_pending[1]);
        cancel_delayed_work_nowait(&pd->async_put_work);
    }
    intel_rpm_put_raw_ref(&dev->runtime_pm);
}

// The returned wakeref is not stored; intel_power_domain_set_release_mask gives it back by count.
// One bit can record one reference, so the domain must not be in the set yet.
void intel_power_domain_set_acquire(vyra_device* dev, power_domain_set* set, power_domain domain)
{
    vyra_warn_on(dev, set->mask & power_domain_bit(domain),
                 "drm_WARN_ON(power_domain_set->mask & ((((1ULL))) << (domain)))");
    intel_display_power_acquire(dev, domain);
    set->mask |= power_domain_bit(domain);
}

bool intel_power_domain_set_acquire_if_on(vyra_device* dev, power_domain_set* set, power_domain domain)
{
    vyra_warn_on(dev, set->mask & power_domain_bit(domain),
                 "drm_WARN_ON(power_domain_set->mask & ((((1ULL))) << (domain)))");
    if (!intel_display_power_acquire_if_on(dev, domain))
        return false;
    // The bit is set only after success, so a later release of the set's mask drops exactly what
    // was taken.
    set->mask |= power_domain_bit(domain);
    return true;
}

// The mask must be a subset of the set: a reference is dropped for each bit in it, held or not.
// Passing set->mask itself works, as the argument is a copy that the loop's clearing does not
// change.
void intel_power_domain_set_release_mask(vyra_device* dev, power_domain_set* set, u64 mask)
{
    vyra_warn_on(dev, mask & ~set->mask, "drm_WARN_ON(mask & ~power_domain_set->mask)");
    for (int n = 0; n < POWER_DOMAIN_NUM; n++) {
        if (!(mask & (1ull << n)))
            continue;
        intel_display_power_drop_ref(dev, static_cast<power_domain>(n));
        intel_rpm_put_ref(&dev->runtime_pm);
        set->mask &= ~(1ull << n);
    }
}

power_well* intel_power_well_lookup(vyra_device* dev, int id)
{
    power_domains* pd = pwr_domains_of(dev);
    for (int i = 0; i < pd->well_count; i++)
        if (pd->wells[i].desc->id == id)
            return &pd->wells[i];
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Power well %d not defined for this platform\n", id);
    // For an unknown id the caller gets a different well from the one it asked for, so any state
    // read from it is the first well's.
    return pd->well_count ? &pd->wells[0] : nullptr;
}

// Asks the hardware through the well's ops rather than the cached hw_on, so the result does not
// depend on the counts kept here.
bool intel_power_well_id_is_on(vyra_device* dev, int id)
{
    power_well* well = intel_power_well_lookup(dev, id);
    return well && well->desc->ops->is_enabled(dev, well);
}

// Keeps the table's order, which is the order wells switch on in. Each well points into the table,
// so the table must outlive the wells. Bit n of skip_mask leaves out the wells with id n: 0x200,
// bit 9, drops DISP_PW_2.
int intel_power_wells_build(vyra_device* dev, const power_well_description* table, int count, u64 skip_mask)
{
    power_domains* pd = pwr_domains_of(dev);
    int kept = 0;
    // This pass sizes the array and the later one fills it, so both must use the same skip test.
    // The id is compared with 64 first because a shift by 64 or more is undefined.
    for (int i = 0; i < count; i++)
        if (!(table[i].id < 64 && (skip_mask & (1ull << table[i].id))))
            kept++;
    pd->wells = static_cast<power_well*>(kzalloc(static_cast<usize>(kept) * sizeof(power_well), ALLOC_KERNEL));
    if (!pd->wells)
        return -ENOMEM;
    pd->well_count = kept;
    u64 seen_ids = 0;
    int w = 0;
    for (int i = 0; i < count; i++) {
        int id = table[i].id;
        if (id < 64 && (skip_mask & (1ull << id)))
            continue;
        pd->wells[w++].desc = &table[i];
        // Many wells may share this id, so it is left out of the duplicate check. Other ids must
        // be unique, because the lookup returns the first match and a second well with that id
        // could not be reached.
        if (id == POWER_WELL_NO_ID)
            continue;
        if (vyra_warn_on(dev, id >= 64, "drm_WARN_ON(id >= sizeof(power_well_ids) * 8)"))
            continue;
        vyra_warn_on(dev, seen_ids & (1ull << id), "drm_WARN_ON(power_well_ids & ((((1ULL))) << (id)))");
        seen_ids |= 1ull << id;
    }
    return 0;
}

int intel_power_domains_init(vyra_device* dev)
{
    power_domains* pd = pwr_domains_of(dev);
    // Any nonzero setting, -1 included, becomes 1.
    dev->params.disable_power_well = dev->params.disable_power_well ? 1 : 0;
    intel_dc_states_init(dev);
    // The lock, the work and the empty well list are set up before the display check, so acquire,
    // flush and unload also work on a device without pipes; their loops over the wells then run
    // zero times.
    mutex_setup(&pd->lock, "&power_domains->lock", nullptr);
    delayed_work_setup(&pd->async_put_work, intel_display_power_deferred_work);
    pd->well_count = 0;
    pd->wells = nullptr;
    if (!HAS_DISPLAY(dev))
        return 0;
    power_well_table table = intel_power_well_table_of(dev);
    return intel_power_wells_build(dev, table.wells, table.count, table.skip_ids);
}

void intel_power_domains_cleanup(vyra_device* dev)
{
    power_domains* pd = pwr_domains_of(dev);
    kfree(pd->wells);
    pd->wells = nullptr;
    pd->well_count = 0;
}

// Brings up the platform's display core, takes the INIT references and then reads each well's real
// state. `initializing` is set for the whole of it.
void intel_power_domains_init_hw(vyra_device* dev, bool resume)
{
    power_domains* pd = pwr_domains_of(dev);
    pd->initializing = true;

    // The order of the tests matters: BROXTON is display version 9 as well, so it has to be caught
    // before the general version 9 branch.
    if (DISPLAY_VER(dev) >= 11)
        icl_display_core_init(dev, resume);
    else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        bxt_display_core_init(dev, resume);
    else if (DISPLAY_VER(dev) == 9)
        skl_display_core_init(dev, resume);
    else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        chv_power_domains_init_hw(dev);
    else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        vlv_power_domains_init_hw(dev);
    else if (IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL))
        hsw_assert_cdclk(dev);
    else if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        intel_pch_reset_handshake(dev, dev->pch_type != PCH_NOP);

    // INIT keeps the wells on until the hardware has been read out.
    vyra_warn_on(dev, pd->init_wakeref, "drm_WARN_ON(power_domains->init_wakeref)");
    pd->init_wakeref = intel_display_power_acquire(dev, power_domain::INIT);
    // A second INIT reference that outlasts intel_power_domains_enable. With the parameter at 0
    // the INIT count goes from 2 to 1 there and the wells stay on; with 1 it goes from 1 to 0 and
    // wells without another holder switch off.
    if (!dev->params.disable_power_well) {
        vyra_warn_on(dev, pd->disable_wakeref, "drm_WARN_ON(power_domains->disable_wakeref)");
        pd->disable_wakeref = intel_display_power_acquire(dev, power_domain::INIT);
    }

    {
        mutex_guard guard(&pd->lock);
        for (int i = 0; i < pd->well_count; i++) {
            power_well* well = &pd->wells[i];
            well->desc->ops->sync_hw(dev, well);
            // Read back from the hardware for each well, including those that INIT does not cover
            // and that the acquires above therefore did not enable.
            well->hw_on = well->desc->ops->is_enabled(dev, well);
        }
    }
    pd->initializing = false;
}

// Drops the INIT reference taken at load, at once rather than deferred. Whatever must stay powered
// needs its own domain reference before this call.
void intel_power_domains_enable(vyra_device* dev)
{
    pwr_domains_of(dev)->init_wakeref = 0;
    intel_display_power_drop_ref(dev, power_domain::INIT);
    intel_rpm_put_ref(&dev->runtime_pm);
}

void intel_power_domains_hold_init(vyra_device* dev)
{
    power_domains* pd = pwr_domains_of(dev);
    vyra_warn_on(dev, pd->init_wakeref, "drm_WARN_ON(power_domains->init_wakeref)");
    pd->init_wakeref = intel_display_power_acquire(dev, power_domain::INIT);
}

// The INIT reference of hold_init stays: the wells stay on past unload.
void intel_power_domains_unload(vyra_device* dev)
{
    power_domains* pd = pwr_domains_of(dev);
    pd->init_wakeref = 0;
    // Pairs with the second acquire in intel_power_domains_init_hw, so the parameter must not
    // change between the two calls.
    if (!dev->params.disable_power_well) {
        pd->disable_wakeref = 0;
        intel_display_power_drop_ref(dev, power_domain::INIT);
        intel_rpm_put_ref(&dev->runtime_pm);
    }
    intel_display_power_flush_deferred(dev);
    // The flush cancels without waiting, so this waits for a run still in progress. It is called
    // without the lock, which that run needs in order to finish.
    cancel_delayed_work_sync(&pd->async_put_work);
    vyra_warn_on(dev, pd->async_put_wakeref, "drm_WARN_ON(power_domains->async_put_wakeref)");
    // The runtime-PM half of what intel_power_domains_hold_init took; its INIT count is kept. It
    // comes last so that the device stays awake while the flush switches wells off.
    intel_rpm_put_ref(&dev->runtime_pm);
}

}  // namespace vmod
