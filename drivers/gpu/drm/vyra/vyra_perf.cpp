// The OA unit of a device: its per-generation operations chosen at probe,
// the report formats, the metrics directory, and the metrics
// configurations clients add and remove with their register allow lists.
#include "drivers/gpu/drm/vyra/vyra_perf.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf_internal.h"
#include "drivers/gpu/drm/vyra/vyra_perf_regs.h"

#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/device.h>
#include <vantu/kobject.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>
#include <vantu/uuid.h>

namespace vmod {

// Ids 1 to 7 are Haswell's formats, 7 to 10 those of version 8 on.
const vyra_oa_format vyra_oa_format_table[VYRA_OA_FORMAT_MAX] = {
    {0, 0}, {0, 64}, {1, 128}, {2, 128}, {4, 64}, {5, 256}, {6, 128}, {7, 64}, {0, 64}, {2, 128}, {5, 256},
};

namespace {

// Bit n stands for format id n, the index into vyra_oa_format_table. Id 7 (0x80) is in both masks,
// and bit 0 is in neither, so id 0 is not offered as a format.
constexpr u32 hsw_format_mask = 0xfe;   // ids 1 to 7
constexpr u32 gen8_format_mask = 0x780;  // ids 7 to 10

// Both ends of a range are included, so a single register is written with first equal to last. The
// array's length is deduced from the argument, which only works with the real array and not with a
// pointer to it.
template <usize N>
bool in_ranges(const oa_reg_range (&ranges)[N], u32 addr)
{
    for (const oa_reg_range& r : ranges)
        if (addr >= r.first && addr <= r.last)
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Register allow lists.

bool gen7_b_counter_reg_allowed(vyra_perf_unit*, u32 addr) { return in_ranges(gen7_oa_b_counters, addr); }
// The lists are constants, so the unit goes unused here; the parameter is there to fit the
// function pointer type that vyra_oa_regs_import calls.
bool gen12_b_counter_reg_allowed(vyra_perf_unit*, u32 addr) { return in_ranges(gen12_oa_b_counters, addr); }
bool hsw_mux_reg_allowed(vyra_perf_unit*, u32 addr) { return in_ranges(hsw_oa_mux_regs, addr); }
bool gen8_mux_reg_allowed(vyra_perf_unit*, u32 addr) { return in_ranges(gen8_oa_mux_regs, addr); }
bool chv_mux_reg_allowed(vyra_perf_unit*, u32 addr) { return in_ranges(chv_oa_mux_regs, addr); }
// Accepts what the version 8 check accepts plus a list of its own, so a range added to
// gen8_oa_mux_regs also opens up here. The version 12 check below does not build on that list.
bool gen11_mux_reg_allowed(vyra_perf_unit* perf, u32 addr)
{
    return gen8_mux_reg_allowed(perf, addr) || in_ranges(gen11_oa_mux_regs, addr);
}
bool gen12_mux_reg_allowed(vyra_perf_unit*, u32 addr) { return in_ranges(gen12_oa_mux_regs, addr); }
// Flex registers are listed one by one and compared exactly, so an address between two listed ones
// is refused.
bool gen8_flex_reg_allowed(vyra_perf_unit*, u32 addr)
{
    for (u32 r : gen8_flex_regs)
        if (addr == r)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Set-up.

namespace {

// The operations of each generation, and where its context images keep
// the OA values. A row is chosen once at probe.
struct oa_generation {
    // Copied into the device's unit at set-up, so a device can change one of its hooks without
    // touching the shared row.
    vyra_oa_hooks hooks;
    u32 ctx_oa_control_index;
    u32 ctx_flex_eu0_index;
    // Zero in the Haswell and version 12 rows, which define no such bit.
    u32 valid_ctx_bit;
};

// The hooks are filled by position, so their order must match the declaration of vyra_oa_hooks.
// The null is the flex register check: config_add refuses flex registers below version 8 before it
// would be needed, and vyra_oa_regs_import answers a null check with -EINVAL.
const oa_generation hsw_generation = {
    {gen7_b_counter_reg_allowed, hsw_mux_reg_allowed, nullptr, hsw_metric_set_enable, hsw_metric_set_disable,
     gen7_oa_unit_enable, gen7_oa_unit_disable, gen7_oa_reports_read, gen7_oa_hw_tail_read},
    0, 0, 0,
};
const oa_generation gen8_generation = {
    {gen7_b_counter_reg_allowed, gen8_mux_reg_allowed, gen8_flex_reg_allowed, gen8_metric_set_enable,
     gen8_metric_set_disable, gen8_oa_unit_enable, gen8_oa_unit_disable, gen8_oa_collect_reports,
     gen8_oa_hw_tail_read},
    GEN8_CTX_OACTXCONTROL_INDEX, GEN8_CTX_FLEX_EU0_INDEX, GEN8_OAREPORT_CTX_VALID,
};
// Uses the version 8 hooks unchanged and differs only in the context offsets and the valid bit. It
// copies them from gen8_generation, which therefore has to stay defined above this row.
const oa_generation gen9_generation = {
    gen8_generation.hooks, GEN9_CTX_OACTXCONTROL_INDEX, GEN9_CTX_FLEX_EU0_INDEX, GEN9_OAREPORT_CTX_VALID,
};
// Differs from version 8 in the mux check and in how a metric set is disabled; the valid bit is
// the one of version 9.
const oa_generation gen11_generation = {
    {gen7_b_counter_reg_allowed, gen11_mux_reg_allowed, gen8_flex_reg_allowed, gen8_metric_set_enable,
     gen11_metric_set_disable, gen8_oa_unit_enable, gen8_oa_unit_disable, gen8_oa_collect_reports,
     gen8_oa_hw_tail_read},
    GEN11_CTX_OACTXCONTROL_INDEX, GEN11_CTX_FLEX_EU0_INDEX, GEN9_OAREPORT_CTX_VALID,
};
// Shares the flex check and the report reader with version 8 and brings its own functions for the
// other hooks. The flex index and the valid bit are left at zero.
const oa_generation gen12_generation = {
    {gen12_b_counter_reg_allowed, gen12_mux_reg_allowed, gen8_flex_reg_allowed, gen12_metric_set_enable,
     gen12_metric_set_disable, gen12_oa_unit_enable, gen12_oa_unit_disable, gen8_oa_collect_reports,
     gen12_oa_hw_tail_read},
    GEN12_CTX_OACTXCONTROL_INDEX, 0, 0,
};

// Gives null for a device without OA support here, which makes vyra_perf_unit_setup leave the unit
// unavailable. Haswell is matched by platform before the other tests, because the switch has no
// case for its version 7.
const oa_generation* oa_generation_of(vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        return &hsw_generation;
    if (!INTEL_INFO(dev)->has_logical_ring_contexts)
        return nullptr;
    switch (GRAPHICS_VER(dev)) {
    case 8:
        return &gen8_generation;
    case 9:
        return &gen9_generation;
    case 11:
        return &gen11_generation;
    case 12:
        return &gen12_generation;
    default:
        return nullptr;
    }
}

}  // namespace

// Fills in the unit once at probe. With no matching generation only the format table is set and
// perf->device is not assigned, so vyra_perf_unit_available keeps the other entry points out.
void vyra_perf_unit_setup(vyra_device* dev)
{
    vyra_perf_unit* perf = &dev->perf;
    perf->formats = vyra_oa_format_table;
    const oa_generation* g = oa_generation_of(dev);
    if (!g)
        return;
    perf->hooks = g->hooks;
    // Cherryview is a version 8 device and keeps that row's hooks except for the mux check, as its
    // mux registers have a list of their own.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        perf->hooks.mux_reg_allowed = chv_mux_reg_allowed;
    perf->ctx_oa_control_index = g->ctx_oa_control_index;
    perf->ctx_flex_eu0_index = g->ctx_flex_eu0_index;
    perf->valid_ctx_bit = g->valid_ctx_bit;

    mutex_setup(&perf->lock, "&perf->lock", nullptr);
    mutex_setup(&perf->metrics_lock, "&perf->metrics_lock", nullptr);
    perf->config_ids = idr_map_initial(1);
    constexpr ratelimit_window window = {ratelimit_default_interval, ratelimit_default_burst, 0, 0, 0,
                                         ratelimit_quiet};
    // Each limiter gets its own copy of the window, so a burst of one message does not use up the
    // allowance of the other.
    perf->spurious_report_limit = window;
    perf->tail_race_limit = window;
    atomic64_assign(&perf->noa_delay_ns, 500000);
    // This pointer doubles as the flag that vyra_perf_unit_available tests, so it is set only
    // after the hooks, the locks and the id map are ready.
    perf->device = dev;

    // The range test relies on the order of the intel_platform enumerators: one inserted between
    // Broadwell and Alderlake P gets the version 8 formats without further notice. A platform
    // outside both branches only warns, and its format mask stays as it was.
    intel_platform platform = INTEL_INFO(dev)->platform;
    if (platform == INTEL_HASWELL)
        perf->format_mask = hsw_format_mask;
    else if (platform >= INTEL_BROADWELL && platform <= INTEL_ALDERLAKE_P)
        perf->format_mask = gen8_format_mask;
    else
        WARN(true, "Missing case (%s == %ld)\n", "platform", static_cast<long>(platform));
}

// Has to run after vyra_perf_unit_setup, which prepares the lock taken here, and once the primary
// node exists if the directory is to sit below it. If metrics_dir ends up null, config_add refuses
// new configurations with -EINVAL.
void vyra_perf_publish_metrics_dir(vyra_device* dev)
{
    vyra_perf_unit* perf = &dev->perf;
    if (!vyra_perf_unit_available(dev))
        return;
    mutex_guard guard(&perf->lock);
    zuv_kobject* parent = dev->drm.primary && dev->drm.primary->kdev ? &dev->drm.primary->kdev->kobj : nullptr;
    perf->metrics_dir = kobject_create_named("metrics", parent);
}

// Does nothing if no directory was published. Clearing the pointer makes a second call harmless
// and makes config_add turn new configurations away from here on.
void vyra_perf_withdraw_metrics_dir(vyra_device* dev)
{
    vyra_perf_unit* perf = &dev->perf;
    if (!perf->metrics_dir)
        return;
    kobject_ref_drop(perf->metrics_dir);
    perf->metrics_dir = nullptr;
}

namespace {

// Drops the map's own reference to one entry; returning 0 lets the walk go on to the next.
int vyra_oa_config_unref_entry(int, void* p, void*)
{
    vyra_oa_config_unref(static_cast<vyra_oa_config*>(p));
    return 0;
}

}  // namespace

// A configuration that is still referenced elsewhere outlives this and is freed by its last
// vyra_oa_config_unref. Once device is null, the ioctls answer -ENOTSUPP.
void vyra_perf_unit_teardown(vyra_device* dev)
{
    vyra_perf_unit* perf = &dev->perf;
    if (!vyra_perf_unit_available(dev))
        return;
    (void)idr_iterate(&perf->config_ids, vyra_oa_config_unref_entry, nullptr);
    // Releases the map's own storage and not the entries, so it has to follow the walk above; the
    // other way round the pointers to the configurations would be lost.
    idr_teardown(&perf->config_ids);
    perf->hooks = {};
    perf->device = nullptr;
}

int vyra_perf_module_init_step() { return 0; }
void vyra_perf_module_exit_step() {}

// ---------------------------------------------------------------------------
// Configurations.

namespace {

void oa_config_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &vyra_oa_config::rcu));
}

// Runs when the last reference is gone. The register lists can go at once, because lookups without
// a reference read only the struct itself: its count and its uuid. The struct has to wait for a
// grace period, as such a reader may still be looking at it. Lists that were not imported are null
// from kzalloc, which kfree accepts.
void vyra_oa_config_free(vyra_oa_config* config)
{
    kfree(config->flex_regs);
    kfree(config->b_counter_regs);
    kfree(config->mux_regs);
    call_rcu(&config->rcu, oa_config_free_rcu);
}

// The attribute is embedded in the configuration, so its address leads back to the configuration
// without a separate pointer.
s32 vyra_oa_config_show_id(vyra_oa_config_attr* attr, char* buf)
{
    vyra_oa_config* config = container_of(attr, &vyra_oa_config::sysfs_metric_id);
    return str_printf(buf, sysfs_page_size, "%d\n", config->id);
}

void perf_debug(vyra_perf_unit* perf, const char* fmt, const char* arg = nullptr)
{
    drm_device_debug(&perf->device->drm, DRM_DBG_CAT_DRIVER, fmt, arg);
}

// Masked registers whose protection bits a configuration may not change.
u32 oa_reg_value_mask(u32 addr)
{
    // These two registers keep only the bits in their mask; for other addresses the mask is all
    // ones and the value passes unchanged.
    if (addr == NOA_WRITE_REG)
        return NOA_WRITE_VALUE_MASK;
    if (addr == NOA_POWER_REG)
        return NOA_POWER_VALUE_MASK;
    return ~0u;
}

}  // namespace

// Fails once the count has reached zero, when the configuration is already on its way to being
// freed. Call it inside an RCU read section, or with something else that keeps the memory in
// place.
bool vyra_oa_config_get_unless_zero(vyra_oa_config* config) { return refcount_acquire_unless_zero(&config->ref); }

// Accepts null, so callers can pass on the result of a failed lookup.
void vyra_oa_config_unref(vyra_oa_config* config)
{
    if (config && refcount_release_test(&config->ref))
        vyra_oa_config_free(config);
}

// The caller gets a reference of its own and must drop it with vyra_oa_config_unref. Null means
// that the id is unknown or that its configuration is being freed.
vyra_oa_config* vyra_oa_config_lookup(vyra_perf_unit* perf, u32 id)
{
    // Keeps the struct readable between finding it in the map and taking the reference; without
    // it, a concurrent removal could free it in between.
    rcu_reader_enter();
    auto* config = static_cast<vyra_oa_config*>(idr_lookup(&perf->config_ids, id));
    if (config && !vyra_oa_config_get_unless_zero(config))
        config = nullptr;
    rcu_reader_exit();
    return config;
}

// There are three outcomes: null for an empty list, which is not an error, an error pointer, or a
// kmalloc'ed array that the caller owns. Callers must therefore test with IS_ERR and not for null.
oa_reg* vyra_oa_regs_import(vyra_perf_unit* perf, bool (*allowed)(vyra_perf_unit*, u32), u64 user_list, u32 count)
{
    if (!count)
        return nullptr;
    if (!allowed)
        return ERR_PTR<oa_reg>(-EINVAL);
    u32 bytes;
    // The byte size is kept in 32 bits, so a large count could wrap to a small allocation that the
    // loop below would run past.
    if (__builtin_mul_overflow(count, static_cast<u32>(sizeof(oa_reg)), &bytes))
        return ERR_PTR<oa_reg>(-ENOMEM);
    // One checked copy of the whole list: the client cannot change an
    // entry between its check and its use. A list too long to allocate is
    // -ENOMEM, whatever its address.
    auto* regs = static_cast<oa_reg*>(kmalloc(bytes, ALLOC_KERNEL));
    if (!regs)
        return ERR_PTR<oa_reg>(-ENOMEM);
    if (copy_from_user_checked(regs, user_ptr_from_u64(user_list), bytes)) {
        kfree(regs);
        return ERR_PTR<oa_reg>(-EFAULT);
    }
    for (u32 i = 0; i < count; i++) {
        // One register outside the allow list rejects the whole list, so a configuration is not
        // stored with entries left out.
        if (!allowed(perf, regs[i].addr)) {
            drm_device_debug(&perf->device->drm, DRM_DBG_CAT_DRIVER, "Invalid oa_reg address: %X\n", regs[i].addr);
            kfree(regs);
            return ERR_PTR<oa_reg>(-EINVAL);
        }
        // Bits outside the mask are cleared silently and the entry is kept; the caller is not told
        // that its value was changed.
        regs[i].value &= oa_reg_value_mask(regs[i].addr);
    }
    return regs;
}

namespace {

// One class of registers: a list counts only with both an address and a
// count.
bool oa_class_given(u32 count, u64 ptr) { return count && ptr; }

// A class with a count but no address would otherwise read as "none".
bool oa_class_inconsistent(u32 count, u64 ptr) { return count && !ptr; }

// *out is written only on success, so an error pointer does not end up in the configuration, where
// vyra_oa_config_free would pass it to kfree. *len is set even on failure, which does not matter
// because config_add then discards the configuration.
int import_class(vyra_perf_unit* perf, bool (*allowed)(vyra_perf_unit*, u32), u64 ptr, u32 count,
                 const oa_reg** out, u32* len, const char* what)
{
    *len = count;
    oa_reg* regs = vyra_oa_regs_import(perf, allowed, ptr, count);
    if (IS_ERR(regs)) {
        perf_debug(perf, what);
        return static_cast<int>(PTR_ERR(regs));
    }
    *out = regs;
    return 0;
}

// Returns the new id or a negative error. The arguments are checked and the register lists
// imported without a lock; metrics_lock is taken only for the uuid check and the insertion into
// the map. The configuration starts with one reference, which belongs to the map on success and is
// dropped at err_free on failure.
int config_add(vyra_perf_unit* perf, const drm_vyra_oa_config_param* args)
{
    if (!perf->metrics_dir) {
        perf_debug(perf, "OA metrics weren't advertised via sysfs\n");
        return -EINVAL;
    }
    // At least one class must have both a count and an address. This test alone lets a half-given
    // class through when another one is complete.
    if (!oa_class_given(args->n_mux_regs, args->mux_regs_ptr) &&
        !oa_class_given(args->n_boolean_regs, args->boolean_regs_ptr) &&
        !oa_class_given(args->n_flex_regs, args->flex_regs_ptr)) {
        perf_debug(perf, "No OA registers given\n");
        return -EINVAL;
    }
    // Catches that case: with 3 mux registers at address 0 and a complete flex list, the test
    // above passes and this one returns -EINVAL.
    if (oa_class_inconsistent(args->n_mux_regs, args->mux_regs_ptr) ||
        oa_class_inconsistent(args->n_boolean_regs, args->boolean_regs_ptr) ||
        oa_class_inconsistent(args->n_flex_regs, args->flex_regs_ptr))
        return -EINVAL;

    // Zeroed memory leaves the three list pointers null, so the error path can free the
    // configuration no matter how many lists were imported.
    auto* config = static_cast<vyra_oa_config*>(kzalloc(sizeof(vyra_oa_config), ALLOC_KERNEL));
    if (!config) {
        perf_debug(perf, "Failed to allocate memory for the OA config\n");
        return -ENOMEM;
    }
    config->perf = perf;
    refcount_set_to(&config->ref, 1);

    int err;
    char uuid[uuid_text_length + 1] = {};
    // The client's uuid comes without a terminator; the zeroed extra byte in the local array turns
    // it into a string for the check and for the later strcmp.
    memcpy(uuid, args->uuid, uuid_text_length);
    if (!uuid_text_valid(uuid)) {
        perf_debug(perf, "Invalid uuid format for OA config\n");
        err = -EINVAL;
        goto err_free;
    }
    memcpy(config->uuid, uuid, sizeof(uuid));

    err = import_class(perf, perf->hooks.mux_reg_allowed, args->mux_regs_ptr, args->n_mux_regs, &config->mux_regs,
                       &config->mux_regs_len, "Failed to create OA config for mux_regs\n");
    if (err)
        goto err_free;
    err = import_class(perf, perf->hooks.b_counter_reg_allowed, args->boolean_regs_ptr, args->n_boolean_regs,
                       &config->b_counter_regs, &config->b_counter_regs_len,
                       "Failed to create OA config for b_counter_regs\n");
    if (err)
        goto err_free;
    // Units below version 8 have no flex check, so a flex list is refused outright rather than
    // dropped unnoticed.
    if (GRAPHICS_VER(perf->device) < 8) {
        if (args->n_flex_regs) {
            err = -EINVAL;
            goto err_free;
        }
    } else {
        err = import_class(perf, perf->hooks.flex_reg_allowed, args->flex_regs_ptr, args->n_flex_regs,
                           &config->flex_regs, &config->flex_regs_len, "Failed to create OA config for flex_regs\n");
        if (err)
            goto err_free;
    }

    {
        // Makes the uuid check and the insertion one step; otherwise two clients adding the same
        // uuid could both find it unused.
        mutex_guard guard(&perf->metrics_lock);
        // The lookup returns a reference, which is dropped at once because only the existence of
        // the other configuration matters.
        if (vyra_oa_config* other = vyra_perf_config_get_by_uuid(perf->device, config->uuid)) {
            vyra_oa_config_unref(other);
            perf_debug(perf, "OA config already exists with this uuid\n");
            err = -EADDRINUSE;
            goto err_free;
        }
        // The attribute, its null-terminated list and the group point at one another inside this
        // same allocation, and the group's name is the uuid stored there. The configuration must
        // therefore not be moved or copied while they are in use.
        config->sysfs_metric_id = {{"id", 0444}, vyra_oa_config_show_id, nullptr};
        config->attrs[0] = &config->sysfs_metric_id.attr;
        config->attrs[1] = nullptr;
        config->sysfs_metric = {config->uuid, config->attrs, nullptr};
        // Client ids are asked for from 2 upwards, so 0 does not name a configuration; the remove
        // ioctl uses it to mean "no such id".
        int id = idr_alloc_in_range(&perf->config_ids, config, 2, 0, ALLOC_KERNEL);
        if (id < 0) {
            perf_debug(perf, "Failed to create sysfs entry for OA config\n");
            err = id;
            goto err_free;
        }
        config->id = id;
        drm_device_debug(&perf->device->drm, DRM_DBG_CAT_DRIVER, "Added config %s id=%i\n", config->uuid, id);
        return id;
    }

err_free:
    // Drops the only reference, which frees the configuration and whatever lists it has. A jump
    // from inside the locked block has already released metrics_lock by leaving the guard's scope,
    // and the configuration is not in the map on any path that gets here.
    vyra_oa_config_unref(config);
    perf_debug(perf, "Failed to add new OA config\n");
    return err;
}

}  // namespace

// On success the return value is the new configuration's id. The parameter block is read directly
// through data; only the register lists it points to are copied from user memory.
int vyra_perf_config_add_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    vyra_perf_unit* perf = &to_vyra_device(drm)->perf;
    if (!vyra_perf_unit_available(to_vyra_device(drm)))
        return -ENOTSUPP;
    return config_add(perf, static_cast<const drm_vyra_oa_config_param*>(data));
}

// Takes the configuration out of the map, so that it can no longer be looked up, and drops the
// map's reference. A user that already holds a reference keeps a working configuration until it
// lets go.
int vyra_perf_config_remove_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    vyra_perf_unit* perf = &to_vyra_device(drm)->perf;
    if (!vyra_perf_unit_available(to_vyra_device(drm)))
        return -ENOTSUPP;
    u64 wanted = *static_cast<const u64*>(data);
    // An id past the map's range names nothing; cut to 32 bits it would
    // name another configuration.
    u32 id = wanted <= IDR_ID_MAX ? static_cast<u32>(wanted) : 0;
    vyra_oa_config* config;
    {
        mutex_guard guard(&perf->metrics_lock);
        // An id of 0x100000002 became 0 above and ends in -ENOENT here, instead of removing
        // configuration 2.
        config = id ? static_cast<vyra_oa_config*>(idr_lookup(&perf->config_ids, id)) : nullptr;
        if (!config) {
            perf_debug(perf, "Failed to remove unknown OA config\n");
            return -ENOENT;
        }
        // From here on this call owns the reference that the map held, which is why config can
        // still be used after the lock is released.
        idr_remove_id(&perf->config_ids, id);
    }
    // Reads the configuration, so it has to come before the unref, which may free it.
    drm_device_debug(&perf->device->drm, DRM_DBG_CAT_DRIVER, "Removed config %s id=%i\n", config->uuid, config->id);
    vyra_oa_config_unref(config);
    return 0;
}

// ---------------------------------------------------------------------------
// The query's view of the metrics table.

bool vyra_perf_unit_available(vyra_device* dev) { return dev->perf.device != nullptr; }

// Returns how many configurations there are, which can be more than were written. With ids 2, 3
// and 5 and max 2, ids receives 2 and 3 and the result is 3. A max of 0 only counts and leaves ids
// untouched.
u32 vyra_perf_config_ids(vyra_device* dev, u64* ids, u32 max)
{
    u32 n = 0;
    int id = 0;
    rcu_reader_enter();
    // The search starts at id and stores the id it found there, so the increment at the end of the
    // loop is what moves it past that entry.
    while (idr_next_entry(&dev->perf.config_ids, &id)) {
        if (n < max)
            ids[n] = static_cast<u64>(id);
        n++;
        id++;
    }
    rcu_reader_exit();
    return n;
}

// Ids beyond the map's range are turned away before the cast, which would otherwise cut them down
// to some other id. A non-null result carries a reference that the caller must drop.
vyra_oa_config* vyra_perf_config_get(vyra_device* dev, u64 id)
{
    if (id > static_cast<u32>(IDR_ID_MAX))
        return nullptr;
    return vyra_oa_config_lookup(&dev->perf, static_cast<u32>(id));
}

// Walks the whole map, as it is keyed by id and not by uuid. A hit carries a reference for the
// caller to drop. config_add calls this with metrics_lock held; the walk itself needs only the RCU
// read section.
vyra_oa_config* vyra_perf_config_get_by_uuid(vyra_device* dev, const char* uuid)
{
    vyra_oa_config* found = nullptr;
    int id = 0;
    rcu_reader_enter();
    while (auto* c = static_cast<vyra_oa_config*>(idr_next_entry(&dev->perf.config_ids, &id))) {
        // The search ends at the first match even if its reference cannot be taken, because
        // config_add does not let two entries in the map share a uuid. A match that is being freed
        // thus counts as not found.
        if (!strcmp(c->uuid, uuid)) {
            if (vyra_oa_config_get_unless_zero(c))
                found = c;
            break;
        }
        id++;
    }
    rcu_reader_exit();
    return found;
}

// The string lives inside the configuration, so it is valid only while the caller holds a
// reference.
const char* vyra_oa_config_uuid(const vyra_oa_config* config) { return config->uuid; }

// The array stays owned by the configuration and lasts only as long as the caller's reference. For
// a class that was not given, the result is null with a count of 0, so go by the count before
// reading it.
const oa_reg* vyra_oa_config_regs(const vyra_oa_config* config, oa_reg_list list, u32* count)
{
    switch (list) {
    case oa_reg_list::mux:
        *count = config->mux_regs_len;
        return config->mux_regs;
    case oa_reg_list::boolean:
        *count = config->b_counter_regs_len;
        return config->b_counter_regs;
    case oa_reg_list::flex:
    default:
        *count = config->flex_regs_len;
        return config->flex_regs;
    }
}

}  // namespace vmod
