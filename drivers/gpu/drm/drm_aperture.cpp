// The aperture registry: who owns which stretch of physical memory.
#include <drm/drm_aperture.h>

#include <drm/drm_device.h>
#include <vantu/device.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/shims.h>

namespace vmod {

namespace {

// Keeps a list of address ranges held by devices, so that a later claimant can push the present
// holders out. Acquiring refuses a range that meets one on the list, then adds a record tied to
// the device's managed lifetime. Evicting unlinks overlapping records and detaches their owners.
// One mutex guards the list, and a null dev marks a record as evicted.
constexpr const char* aperture_warn_label = "drm_aperture";
constexpr int warn_line_not_platform = 242;
constexpr int warn_line_no_owner = 261;

struct drm_aperture_record {
    drm_dev* dev;
    u32 base;
    u32 size;
    void (*detach)(drm_dev* dev);
    list_head lh;
};

constinit list_head drm_aperture_list = {&drm_aperture_list, &drm_aperture_list};
constinit mutex drm_aperture_lock = {nullptr, {&drm_aperture_lock.waiters, &drm_aperture_lock.waiters}};

// The ends are exclusive: 0 to 0x1000 and 0x1000 to 0x2000 only touch and do not overlap.
bool overlap(u64 base1, u64 end1, u64 base2, u64 end2) { return base1 < end2 && base2 < end1; }

void detach_platform_device(drm_dev* dev)
{
    platform_device_unregister_nop(container_of(dev->dev, &platform_device::dev));
}

void aperture_release(void* data)
{
    auto* ap = static_cast<drm_aperture_record*>(data);
    // An evicted record is off the list already and must not be unlinked twice. Returning before
    // the lock also matters if detach leads here, because the eviction still holds the mutex.
    if (!ap->dev)
        return;
    mutex_guard lock(&drm_aperture_lock);
    list_del(&ap->lh);
}

void drm_aperture_evict_range(u32 base, u32 size)
{
    static bool warned;
    u64 end = static_cast<u64>(base) + size;
    mutex_guard lock(&drm_aperture_lock);
    list_head *pos, *n;
    list_for_each_safe(pos, n, &drm_aperture_list)
    {
        auto* ap = container_of(pos, &drm_aperture_record::lh);
        drm_dev* owner = ap->dev;
        if (!owner) {
            zuv_warn_once(&warned, aperture_warn_label, warn_line_no_owner);
            continue;
        }
        if (!overlap(base, end, ap->base, static_cast<u64>(ap->base) + ap->size))
            continue;
        // Marked and unlinked before detach, so that a release run from there finds nothing left
        // to do.
        ap->dev = nullptr;
        list_del(&ap->lh);
        ap->detach(owner);
    }
}

}  // namespace

int drm_aperture_acquire_managed(drm_dev* dev, u32 base, u32 size)
{
    if (dev->dev->bus != &platform_bus_type) {
        zuv_warn(aperture_warn_label, warn_line_not_platform, taint_warn, "%s %s: drm_WARN_ON(%s)\n",
                 device_driver_label(dev->dev), device_name(dev->dev),
                 "!((dev->dev)->bus == &platform_bus_type)");
        return -EINVAL;
    }
    // In 64 bits base 0xf0000000 with size 0x10000000 ends at 0x100000000 instead of wrapping to
    // 0.
    u64 end = static_cast<u64>(base) + size;
    drm_aperture_record* ap;
    {
        mutex_guard lock(&drm_aperture_lock);
        for (list_head* l = drm_aperture_list.next; l != &drm_aperture_list; l = l->next) {
            auto* other = container_of(l, &drm_aperture_record::lh);
            if (overlap(base, end, other->base, static_cast<u64>(other->base) + other->size))
                return -EBUSY;
        }
        ap = static_cast<drm_aperture_record*>(devm_memory_zalloc(dev->dev, sizeof *ap, ALLOC_KERNEL));
        if (!ap)
            return -ENOMEM;
        ap->dev = dev;
        ap->base = base;
        ap->size = size;
        ap->detach = detach_platform_device;
        list_add(&ap->lh, &drm_aperture_list);
    }
    int err = devm_action_add(dev->dev, aperture_release, ap);
    // The action will not run later, so the record is unlinked by hand; its memory stays managed
    // by the device.
    if (err)
        aperture_release(ap);
    return err;
}

int drm_aperture_evict_framebuffers(u32 base, u32 size, bool, const drm_driver_desc*)
{
    drm_aperture_evict_range(base, size);
    return 0;
}

int drm_aperture_evict_pci_bars(zuv_pci_dev* pdev)
{
    for (u32 bar = 0; bar < pci_bar_count; bar++) {
        if (!(pci_resource_flags(pdev, bar) & ioresource_mem))
            continue;
        u32 start = pci_resource_start(pdev, bar);
        u32 end = pci_resource_end(pdev, bar);
        // The resource end is inclusive: 0x1000 to 0x1fff gives 0x1000. An unset BAR with start
        // and end 0 gives length 0, which overlaps nothing.
        u32 len = end ? end - start + 1 : 0;
        drm_aperture_evict_range(start, len);
    }
    return 0;
}

}  // namespace vmod
