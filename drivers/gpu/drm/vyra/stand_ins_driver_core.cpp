// Temporary stand-ins for services of the driver core that are not built
// yet: module init and probe, the driver's description record with its
// hooks until the load code exists, and what GPU memory needs of the
// driver utilities (the extension-chain walker and scatter-table
// compaction), of software fences, of virtual-GPU ballooning and of the
// oldest chipsets' GTT. Each is replaced by its real implementation.
#include <drivers/gpu/drm/vyra/gem/vyra_gem_object.h>
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drivers/gpu/drm/vyra/intel_gtt_legacy.h>
#include <drivers/gpu/drm/vyra/vyra_active.h>
#include <drivers/gpu/drm/vyra/vyra_drv.h>
#include <drivers/gpu/drm/vyra/vyra_pci_ids.h>
#include <drivers/gpu/drm/vyra/vyra_reg.h>
#include <drivers/gpu/drm/vyra/vyra_sw_fence.h>
#include <drivers/gpu/drm/vyra/vyra_vgpu.h>
#include <drivers/gpu/drm/vyra/vyra_vma.h>
#include <drivers/gpu/drm/vyra/vyra_drm_requests.h>
#include <drivers/gpu/drm/vyra/vyra_module.h>
#include <drivers/gpu/drm/vyra/vyra_scatterlist.h>
#include <drivers/gpu/drm/vyra/vyra_user_extensions.h>
#include <vyra515/zuv_glue.h>

#include <drm/drm_file.h>
#include <drm/drm_prime.h>
#include <vantu/dma-fence.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/spinlock.h>
#include <vantu/errno.h>
#include <vantu/uaccess.h>

namespace vmod {

// The caches of the init table that exist; no PCI driver is registered
// yet, so no device is probed.
int vyra_module_init()
{
    if (int err = vyra_gem_object_module_init())
        return err;
    if (int err = vyra_active_module_init())
        return err;
    return vyra_vma_module_init();
}

vyra_probe_summary vyra_device_probe_summary(drm_dev*) { return {}; }

// Nothing detects a hypervisor yet: the flag stays as probe left it.
bool vyra_running_as_vgpu(const vyra_device* dev) { return dev->vgpu_active; }

// No per-client state yet: no contexts to open or close.
int vyra_client_open(drm_dev*, drm_file_priv*) { return 0; }
void vyra_client_close(drm_dev*, drm_file_priv*) {}
void vyra_last_client_closed(drm_dev*) {}
// Nothing of the driver's device is set up yet, so nothing is torn down.
void vyra_driver_final_release(drm_dev*) {}

const drm_driver_desc vyra_drm_driver_desc = {
    .load = nullptr,
    .open = vyra_client_open,
    .postclose = vyra_client_close,
    .lastclose = vyra_last_client_closed,
    .unload = nullptr,
    .release = vyra_driver_final_release,
    .master_set = nullptr,
    .master_drop = nullptr,
    .reserved_hook_9 = nullptr,
    .reserved_hook_10 = nullptr,
    .prime_handle_to_fd = drm_gem_prime_handle_to_descriptor,
    .prime_fd_to_handle = drm_gem_prime_descriptor_to_handle,
    .gem_prime_import = vyra_gem_prime_import,
    .gem_prime_import_sg_table = nullptr,
    .gem_prime_mmap = nullptr,
    .dumb_create = vyra_gem_dumb_create,
    .dumb_map_offset = vyra_gem_dumb_mmap_offset,
    .dumb_destroy = nullptr,
    .major = 1,
    .minor = 6,
    .patchlevel = 0,
    .name = "vyra",
    .desc = "Intel Graphics",
    .date = "20201103",
    .driver_features = DRIVER_GEM | DRIVER_MODESET | DRIVER_RENDER | DRIVER_ATOMIC | DRIVER_SYNCOBJ |
                       DRIVER_SYNCOBJ_TIMELINE,
    .ioctls = vyra_ioctls,
    .num_ioctls = vyra_ioctl_count,
    .fops = &drm_core_file_ops,
};

// ---------------------------------------------------------------------------
// Extension chains and scatter tables.

namespace {

constexpr u32 user_ext_max_records = 512;

}  // namespace

int vyra_user_ext_chain_walk(u64 first, const vyra_user_extension_fn* table, u32 count, void* data)
{
    u64 next = first;
    for (u32 records = 0; next; records++) {
        if (records == user_ext_max_records)
            return -E2BIG;
        // Only the low half is an address here; anything else is refused
        // rather than cut down to some other address.
        void* ext = vyra_user_ptr(next);
        vyra_user_extension head;
        if (!ext || copy_from_user_checked(&head, ext, sizeof(head)))
            return -EFAULT;
        if (head.flags || head.reserved[0] || head.reserved[1] || head.reserved[2] || head.reserved[3])
            return -EINVAL;
        if (head.name >= count || !table[head.name])
            return -EINVAL;
        if (int err = table[head.name](ext, data))
            return err;
        next = head.next_extension;
    }
    return 0;
}

bool vyra_sg_table_compact(sg_list_table* table)
{
    u32 used = table->mapped_count;
    if (used == table->entry_count)
        return false;
    sg_list_table tight;
    if (sg_table_alloc(&tight, used, ALLOC_KERNEL | ALLOC_NOWARN))
        return false;
    sg_entry* to = tight.first;
    sg_entry* from = table->first;
    for (u32 i = 0; i < used; i++, from = sg_next_entry(from), to = sg_next_entry(to)) {
        sg_assign_page(to, sg_entry_page(from));
        to->offset = from->offset;
        to->length = from->length;
        to->dma_address = from->dma_address;
    }
    sg_table_free(table);
    *table = tight;
    return true;
}

// ---------------------------------------------------------------------------
// Software fences: the pending count, completion with its notify and
// wake-up, and waits for DMA fences (no time-out here).

namespace {

sw_fence_notify_fn stand_in_sw_fence_notify(const sw_fence_rec* fence)
{
    return reinterpret_cast<sw_fence_notify_fn>(fence->notify & ~3ul);
}

void stand_in_sw_fence_complete(sw_fence_rec* fence)
{
    {
        irq_lock_guard count;
        if (--fence->pending != 0)
            return;
    }
    sw_fence_notify_fn notify = stand_in_sw_fence_notify(fence);
    if (notify(fence, 0))
        return;
    __atomic_store_n(&fence->pending, -1, __ATOMIC_RELEASE);
    wake_up_all(&fence->wait);
    notify(fence, 1);
}

void stand_in_sw_fence_set_error(sw_fence_rec* fence, int error)
{
    irq_lock_guard first;
    if (error < 0 && !fence->error)
        fence->error = error;
}

struct stand_in_sw_dma_wait {
    dma_fence_callback base;
    sw_fence_rec* fence;
};

void stand_in_sw_dma_signaled(dma_fence_base* dma, dma_fence_callback* cb)
{
    auto* wait = container_of(cb, &stand_in_sw_dma_wait::base);
    stand_in_sw_fence_set_error(wait->fence, dma->error);
    stand_in_sw_fence_complete(wait->fence);
    kfree(wait);
}

}  // namespace

void vyra_sw_fence_setup(sw_fence_rec* fence, sw_fence_notify_fn notify)
{
    BUG_ON(!notify || (reinterpret_cast<uptr>(notify) & 3));
    wait_queue_head_setup(&fence->wait, "sw_fence", nullptr);
    fence->notify = reinterpret_cast<unsigned long>(notify);
    fence->pending = 1;
    fence->error = 0;
}

void vyra_sw_fence_finalize(sw_fence_rec* fence) { vyra_sw_fence_drop_pending(fence); }

bool vyra_sw_fence_add_pending(sw_fence_rec* fence)
{
    irq_lock_guard count;
    if (fence->pending < 1)
        return false;
    fence->pending++;
    return true;
}

void vyra_sw_fence_drop_pending(sw_fence_rec* fence)
{
    if (WARN_ON(__atomic_load_n(&fence->pending, __ATOMIC_ACQUIRE) < 0))
        return;
    stand_in_sw_fence_complete(fence);
}

int vyra_sw_fence_depend_on_dma_fence(sw_fence_rec* fence, dma_fence_base* dma, u32, alloc_flags)
{
    if (dma_fence_test_signaled(dma)) {
        stand_in_sw_fence_set_error(fence, dma->error);
        return 0;
    }
    auto* wait = static_cast<stand_in_sw_dma_wait*>(kmalloc(sizeof(stand_in_sw_dma_wait), ALLOC_KERNEL));
    if (!wait)
        return -ENOMEM;
    if (!vyra_sw_fence_add_pending(fence)) {
        kfree(wait);
        return 0;
    }
    wait->fence = fence;
    int err = dma_fence_attach_callback(dma, &wait->base, stand_in_sw_dma_signaled);
    if (err) {
        stand_in_sw_dma_signaled(dma, &wait->base);
        return err == -ENOENT ? 0 : err;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Virtual-GPU ballooning: nothing detects a hypervisor yet, so no range of
// the global GTT belongs to another guest.

int vyra_vgpu_balloon(gpu_ggtt*) { return 0; }
void vyra_vgpu_deballoon(gpu_ggtt*) {}

// ---------------------------------------------------------------------------
// The oldest chipsets' GTT, for the I965 and G4X families and IRONLAKE
// only: the register window of BAR 0, the table behind it (at 512 KiB on
// I965, at 2 MiB on the later two) sized by the page-table control's size
// code, the aperture of BAR 2 and a scratch page. There is no flush page on
// this host, so a chipset flush is a barrier.

namespace {

struct stand_in_gmch_state {
    u32 refs;
    volatile u8* mmio;  // the register window
    volatile u8* gtt;
    u32 entries;
    u32 mappable_entries;
    u32 aperture;
    page* scratch;
    u32 scratch_phys;
    u32 pgetbl;
    bool has_pgetbl_enable;  // the I965 family
};

stand_in_gmch_state stand_in_gmch;

constexpr u32 stand_in_gmch_regs_size = 512u << 10;
constexpr u32 stand_in_gmch_gtt_offset_i965 = 512u << 10;
constexpr u32 stand_in_gmch_gtt_offset_g4x = 2u << 20;
constexpr u32 stand_in_gmch_pte_valid = 1u << 0;
constexpr u32 stand_in_gmch_pte_cached = 3u << 1;

// The table's size by the size code of the page-table control.
u32 stand_in_gmch_table_bytes(u32 code)
{
    switch (code) {
    case 2: return 256u << 10;
    case 4: return 128u << 10;
    case 6: return 1u << 20;
    case 8: return 2u << 20;
    case 10: return 1536u << 10;
    default: return 512u << 10;
    }
}

void stand_in_gmch_write(u32 entry, u32 pte)
{
    if (entry < stand_in_gmch.entries)
        cpu_mmio_write32(stand_in_gmch.gtt + 4 * entry, pte);
}

u32 stand_in_gmch_pte(u32 addr, u32 type)
{
    return addr | stand_in_gmch_pte_valid | (type == AGP_USER_CACHED_MEMORY ? stand_in_gmch_pte_cached : 0);
}

void stand_in_gmch_release()
{
    if (stand_in_gmch.gtt)
        iounmap_area(stand_in_gmch.gtt);
    if (stand_in_gmch.mmio)
        iounmap_area(stand_in_gmch.mmio);
    if (stand_in_gmch.scratch)
        pages_put_order(stand_in_gmch.scratch, 0);
    stand_in_gmch = {};
}

}  // namespace

int intel_gtt_legacy_probe(zuv_pci_dev*, zuv_pci_dev* gpu, zuv_pci_dev*)
{
    if (stand_in_gmch.refs) {
        stand_in_gmch.refs++;
        return 1;
    }
    const pci_id_row* row = gpu ? pci_id_table_match(vyra_pci_id_table, gpu) : nullptr;
    if (!row)
        return 0;
    const auto* info = reinterpret_cast<const device_info_record*>(row->driver_data);
    bool i965 = info->platform == INTEL_I965G || info->platform == INTEL_I965GM;
    bool g4x = info->platform == INTEL_G45 || info->platform == INTEL_GM45 || info->platform == INTEL_IRONLAKE;
    if (!i965 && !g4x)
        return 0;

    stand_in_gmch.refs = 1;
    stand_in_gmch.has_pgetbl_enable = i965;
    stand_in_gmch.mmio = static_cast<volatile u8*>(pci_bar_map(gpu, 0, stand_in_gmch_regs_size));
    stand_in_gmch.scratch = alloc_pages(ALLOC_KERNEL | ALLOC_ZERO, 0);
    if (!stand_in_gmch.mmio || !stand_in_gmch.scratch) {
        stand_in_gmch_release();
        return 0;
    }
    u32 ctl = cpu_mmio_read32(stand_in_gmch.mmio + I810_PGETBL_CTL.offset);
    stand_in_gmch.entries = stand_in_gmch_table_bytes(ctl & I965_PGETBL_SIZE.mask) / 4;
    stand_in_gmch.pgetbl = (ctl & ~I810_PGETBL_ENABLED) | (i965 ? I810_PGETBL_ENABLED : 0);
    stand_in_gmch.mappable_entries = static_cast<u32>(pci_resource_len(gpu, 2) / PAGE_SIZE);
    stand_in_gmch.aperture = pci_resource_start(gpu, 2);
    u32 gtt = pci_resource_start(gpu, 0) + (i965 ? stand_in_gmch_gtt_offset_i965 : stand_in_gmch_gtt_offset_g4x);
    stand_in_gmch.gtt = static_cast<volatile u8*>(ioremap_write_combine(gtt, stand_in_gmch.entries * 4));
    if (!stand_in_gmch.gtt) {
        stand_in_gmch_release();
        return 0;
    }
    (void)pages_set_uncached(stand_in_gmch.scratch, 1);
    stand_in_gmch.scratch_phys = zuv_page_to_phys(stand_in_gmch.scratch);
    return 1;
}

void intel_gtt_legacy_sizes(u64* total, u32* aperture_base, u32* mappable_end)
{
    *total = u64{stand_in_gmch.entries} * PAGE_SIZE;
    *aperture_base = stand_in_gmch.aperture;
    *mappable_end = stand_in_gmch.mappable_entries * PAGE_SIZE;
}

bool intel_gtt_legacy_enable()
{
    volatile u8* ctl = stand_in_gmch.mmio + I810_PGETBL_CTL.offset;
    cpu_mmio_write32(ctl, stand_in_gmch.pgetbl);
    if (stand_in_gmch.has_pgetbl_enable) {
        u32 reg = cpu_mmio_read32(ctl);
        if (!(reg & I810_PGETBL_ENABLED)) {
            drm_error_print("failed to enable the GTT: PGETBL=%x [expected %x]\n", reg, stand_in_gmch.pgetbl);
            return false;
        }
    }
    return true;
}

void intel_gtt_legacy_insert_page(u32 addr, u32 entry, u32 type)
{
    if (entry >= stand_in_gmch.entries)
        return;
    stand_in_gmch_write(entry, stand_in_gmch_pte(addr, type));
    (void)cpu_mmio_read32(stand_in_gmch.gtt + 4 * entry);
    intel_gtt_flush_chipset_writes();
}

void intel_gtt_legacy_insert_sg(sg_list_table* st, u32 first, u32 type)
{
    u32 entry = first;
    for (sg_entry* e = st ? st->first : nullptr; e; e = sg_next_entry(e))
        for (u32 off = 0; off < e->length; off += PAGE_SIZE)
            stand_in_gmch_write(entry++, stand_in_gmch_pte(e->dma_address + off, type));
    if (entry > first && entry - 1 < stand_in_gmch.entries)
        (void)cpu_mmio_read32(stand_in_gmch.gtt + 4 * (entry - 1));
    intel_gtt_flush_chipset_writes();
}

void intel_gtt_legacy_clear_range(u32 first, u32 count)
{
    for (u32 i = 0; i < count; i++)
        stand_in_gmch_write(first + i, stand_in_gmch_pte(stand_in_gmch.scratch_phys, 0));
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void intel_gtt_flush_chipset_writes() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void intel_gtt_legacy_remove()
{
    if (stand_in_gmch.refs && !--stand_in_gmch.refs)
        stand_in_gmch_release();
}

}  // namespace vmod
