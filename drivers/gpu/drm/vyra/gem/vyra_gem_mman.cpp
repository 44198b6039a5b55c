// User mappings of buffer objects: fake offsets per object and mapping
// type, the device file's mmap operation, the page-fault handlers of CPU
// and aperture mappings, and the revocation of mappings.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_mm.h"
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_ioctl.h>
#include <drm/drm_vma_manager.h>
#include <vantu/cpuinfo.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/rbtree.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>

namespace vmod {

namespace {

// Where the warning of an unexpected fault error says it comes from.
constexpr const char* mman_label = "drivers/gpu/drm/vyra/gem/vyra_gem_mman";
// This number is passed to zuv_warn together with mman_label when vyra_error_to_vmf_fault meets a
// code it has no case for. It is a plain constant and does not follow the position of that call in
// the source.
constexpr int mman_unhandled_line = 220;

// Pages of the smallest partial view a GTT fault binds.
constexpr u32 mman_min_chunk_pages = 256;

// Without PAT the mmap ioctls refuse write-combined and uncached mappings with -ENODEV, and the
// dumb-buffer path goes on to try the aperture instead.
bool mman_has_pat() { return zuv_cpu_has_feature(cpu_feature_pat); }

// The old cache bits are cleared before the new ones go in: a plain OR could leave a mixture that
// selects a different memory type.
u32 mman_wc_prot(u32 prot) { return (prot & ~PROT_CACHE_MASK) | PROT_WRITE_COMBINE; }
u32 mman_uc_prot(u32 prot) { return (prot & ~PROT_CACHE_MASK) | PROT_UNCACHED; }

// Walks the object's tree by mapping type, smaller types to the left, the same order mmo_insert
// builds. The result is used after the lock is dropped; that holds because a linked offset stays
// in the tree until gem_object_free_mmaps tears the whole tree down with the object.
vyra_mmap_offset* mmo_lookup(drm_vyra_gem_object* obj, u32 type)
{
    spin_lock(&obj->mmo_lock);
    rb_tree_node* n = obj->mmo_tree.node;
    vyra_mmap_offset* found = nullptr;
    while (n) {
        vyra_mmap_offset* mmo = rb_entry(n, &vyra_mmap_offset::offset);
        if (mmo->mmap_type == type) {
            found = mmo;
            break;
        }
        n = mmo->mmap_type > type ? n->left : n->right;
    }
    spin_unlock(&obj->mmo_lock);
    return found;
}

// Inserts mmo unless an offset of its type got there first; the one that
// stays.
vyra_mmap_offset* mmo_insert(drm_vyra_gem_object* obj, vyra_mmap_offset* mmo)
{
    // Search and link happen under one hold of the lock. The caller's earlier mmo_lookup let the
    // lock go, so another thread may have linked an offset of the same type since then, and a type
    // must not appear twice in the tree.
    spin_lock(&obj->mmo_lock);
    rb_tree_node** link = &obj->mmo_tree.node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        vyra_mmap_offset* pos = rb_entry(parent, &vyra_mmap_offset::offset);
        if (pos->mmap_type == mmo->mmap_type) {
            // The loser was never linked into the tree, so it can be undone here, and this is done
            // after the spinlock is released. The caller's own pointer is dead from here on: it
            // must go on with the returned one.
            spin_unlock(&obj->mmo_lock);
            drm_vma_offset_release(obj->base.dev->vma_offset_manager, &mmo->vma_node);
            kfree(mmo);
            return pos;
        }
        // Example: with type 0 at the root, a new type 2 goes right because 0 > 2 is false.
        // mmo_lookup takes the same turn, so both must change together.
        link = pos->mmap_type > mmo->mmap_type ? &parent->left : &parent->right;
    }
    rb_link_node(&mmo->offset, parent, link);
    rb_insert_rebalance(&mmo->offset, &obj->mmo_tree);
    spin_unlock(&obj->mmo_lock);
    return mmo;
}

// Finds or creates the object's one offset for a mapping type and lets the file use it. A null
// file skips the grant. If the grant fails, the offset stays linked to the object and is found
// again by the next call.
vyra_mmap_offset* mmo_attach(drm_vyra_gem_object* obj, u32 type, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    drm_mmap_offset_manager* mgr = obj->base.dev->vma_offset_manager;
    vyra_mmap_offset* mmo = mmo_lookup(obj, type);
    if (!mmo) {
        mmo = static_cast<vyra_mmap_offset*>(kzalloc(sizeof(*mmo), ALLOC_KERNEL));
        if (!mmo)
            return ERR_PTR<vyra_mmap_offset>(-ENOMEM);
        mmo->obj = obj;
        mmo->mmap_type = type;
        rb_node_clear(&mmo->offset);
        // The offset manager counts in pages: an object of 65536 bytes takes 16 pages of fake
        // address space.
        u32 pages = obj->base.size >> PAGE_SHIFT;
        int err = drm_mmap_offset_add(mgr, &mmo->vma_node, pages);
        if (err) {
            // Objects on their way out may still hold offsets: let them go
            // and try once more.
            err = intel_gt_retire_requests_wait(to_gt(dev), intel_gt_wait_no_limit, nullptr);
            // If the wait itself fails there is no second try; its error goes back to the caller
            // and the offset, not yet linked anywhere, is freed.
            if (!err) {
                vyra_gem_drain_freed_objects(dev);
                err = drm_mmap_offset_add(mgr, &mmo->vma_node, pages);
            }
            if (err) {
                kfree(mmo);
                return ERR_PTR<vyra_mmap_offset>(err);
            }
        }
        mmo = mmo_insert(obj, mmo);
    }
    // One grant per file: the file's close withdraws it once.
    if (file && !drm_vma_node_allows_file(&mmo->vma_node, file))
        if (int err = drm_vma_node_grant_file(&mmo->vma_node, file))
            return ERR_PTR<vyra_mmap_offset>(err);
    return mmo;
}

// Decides whether the object may be mapped with this type and produces the fake offset. Called
// with the object locked. Backing stores with an mmap_offset operation accept only the FIXED type
// and choose the offset themselves; other objects accept anything but FIXED and get an offset per
// type from mmo_attach.
int mman_assign(drm_vyra_gem_object* obj, u32 type, u64* offset, drm_file_priv* file)
{
    if (obj->ops->flags & OPS_NO_MMAP)
        return -ENODEV;
    if (obj->ops->mmap_offset) {
        if (type != VYRA_MMAP_TYPE_FIXED)
            return -ENODEV;
        *offset = obj->ops->mmap_offset(obj);
        return 0;
    }
    if (type == VYRA_MMAP_TYPE_FIXED)
        return -ENODEV;
    // The CPU fault handler maps the object's pages or device memory directly, so one of the two
    // must exist. An aperture mapping is exempt because it goes through an address in the global
    // GTT.
    if (type != VYRA_MMAP_TYPE_GTT && !vyra_gem_object_backed_by_pages(obj) && !vyra_gem_object_has_iomem(obj))
        return -ENODEV;
    vyra_mmap_offset* mmo = mmo_attach(obj, type, file);
    if (IS_ERR(mmo))
        return PTR_ERR(mmo);
    *offset = drm_vma_node_offset_addr(&mmo->vma_node);
    return 0;
}

// The two tables differ only in the fault handler. Open, close and access work on the
// vyra_mmap_offset in private_data, whatever its type, so vyra_gem_mmap must store one there
// whenever it installs either table.
const zuv_vm_ops vyra_gem_cpu_vm_ops = {vyra_gem_vm_open, vyra_gem_vm_close, vyra_gem_fault_cpu, vyra_gem_vm_access};
const zuv_vm_ops vyra_gem_gtt_vm_ops = {vyra_gem_vm_open, vyra_gem_vm_close, vyra_gem_fault_gtt, vyra_gem_vm_access};

int vyra_mmap_singleton_release(zuv_inode*, zuv_file* file)
{
    auto* dev = static_cast<vyra_device*>(file->private_data);
    if (__atomic_load_n(&dev->mm.mmap_singleton, __ATOMIC_ACQUIRE) == file)
        __atomic_store_n(&dev->mm.mmap_singleton, nullptr, __ATOMIC_RELEASE);
    drm_device_unref(&dev->drm);
    return 0;
}

const drm_file_ops vyra_mmap_singleton_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, vyra_mmap_singleton_release};

// The device's anonymous file with one reference for the caller, or an
// error value.
zuv_file* mmap_singleton(vyra_device* dev)
{
    {
        rcu_reader_enter();
        zuv_file* file = __atomic_load_n(&dev->mm.mmap_singleton, __ATOMIC_ACQUIRE);
        bool got = file && __atomic_load_n(&file->count, __ATOMIC_ACQUIRE) > 0;
        if (got)
            zuv_file_get(file);
        rcu_reader_exit();
        if (got)
            return file;
    }
    zuv_file* file = anon_file_create_stub("vyra.gem", &vyra_mmap_singleton_fops, dev, 0x2 /* read-write */);
    if (IS_ERR(file))
        return file;
    __atomic_store_n(&dev->mm.mmap_singleton, file, __ATOMIC_RELEASE);
    // The file's private data is a bare pointer to the device, so the file holds a device
    // reference of its own, which vyra_mmap_singleton_release gives back.
    drm_device_ref(&dev->drm);
    return file;
}

// The view of a GTT fault at page page_offset that fits the aperture: a
// chunk of whole tile rows around it.
vyra_ggtt_view fault_partial_view(drm_vyra_gem_object* obj, u32 page_offset, u32 chunk)
{
    u32 obj_pages = obj->base.size >> PAGE_SHIFT;
    u32 tiling = vyra_gem_object_get_tiling(obj);
    // A tiled chunk is rounded up to whole tile rows so that the window does not start or end in
    // the middle of one. Example: stride 6144 with 8 rows makes 49152 bytes or 12 pages per row,
    // and a chunk of 256 becomes 267 / 12 * 12 = 264. Rows that come to less than a page leave the
    // chunk as it is.
    if (tiling != VYRA_TILING_NONE) {
        u32 rows = tiling == VYRA_TILING_Y ? 32 : 8;
        u32 row_pages = (vyra_gem_object_get_stride(obj) * rows) >> PAGE_SHIFT;
        if (row_pages)
            chunk = (chunk + row_pages - 1) / row_pages * row_pages;
    }
    vyra_ggtt_view view = {};
    view.type = VYRA_GGTT_VIEW_PARTIAL;
    // The window starts at a multiple of the chunk, so faults within one chunk ask for the same
    // view. With a chunk of 264, page 300 gives offset 264; in an object of 500 pages 236 are
    // left, and the size is cut to that.
    view.partial.offset = page_offset / chunk * chunk;
    u32 left = obj_pages - static_cast<u32>(view.partial.offset);
    view.partial.size = chunk < left ? chunk : left;
    // A chunk that covers the whole object gains nothing from being partial. The partial fields
    // stay filled in, so the fault handler can switch the type back for its last try.
    if (chunk >= obj_pages)
        view.type = VYRA_GGTT_VIEW_NORMAL;
    return view;
}

}  // namespace

u32 vyra_gem_mmap_gtt_version() { return 4; }

u32 vyra_error_to_vmf_fault(int err)
{
    switch (err) {
    // For 0 the handler has already put the page-table entries in place. The other codes of this
    // group count as passing conditions: the access is repeated, and if no entry was installed it
    // simply faults again, after any pending signal was handled.
    case 0:
    case -ERESTARTSYS:
    case -ENOBUFS:
    case -ENOSPC:
    case -EBUSY:
    case -EAGAIN:
    case -EINTR:
        return vm_fault_nopage;
    case -ENODEV:
    case -EFAULT:
    case -ENXIO:
    case -EIO:
        return vm_fault_bus_error;
    case -ENOMEM:
        return vm_fault_oom;
    default: {
        static bool warned;
        // The exchange lets exactly one caller see false, so the warning is printed once even when
        // several CPUs fault together.
        if (!__atomic_exchange_n(&warned, true, __ATOMIC_ACQ_REL))
            zuv_warn(mman_label, mman_unhandled_line, taint_warn, "unhandled error in %s: %i\n",
                     "vyra_error_to_vmf_fault", err);
        return vm_fault_bus_error;
    }
    }
}

int vyra_gem_assign_mmap_offset_handle(drm_file_priv* file, u32 handle, u32 type, u64* offset)
{
    // The lookup returns the object with a reference, which is dropped below whether or not the
    // lock could be taken. The object lock is held across mman_assign, so its checks of the
    // backing store and the creation of the offset see one state of the object.
    drm_gem_obj* gem = drm_gem_handle_to_object(file, handle);
    if (!gem)
        return -ENOENT;
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    int err = vyra_gem_object_lock_interruptible(obj, nullptr);
    if (!err) {
        err = mman_assign(obj, type, offset, file);
        vyra_gem_object_unlock(obj);
    }
    vyra_gem_object_put(obj);
    return err;
}

int vyra_gem_mmap_offset_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_mmap_offset_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    // No extension is known.
    if (int err = vyra_user_ext_chain_walk(args->extensions, nullptr, 0, nullptr))
        return err;
    u32 type;
    // The flags hold one type as a number and are not a bit mask: 1 | 2 is 3 and therefore selects
    // UC, not WC and WB together. Anything above FIXED ends in -EINVAL.
    switch (args->flags) {
    case VYRA_MMAP_TYPE_GTT:
        if (!dev->ggtt.mappable_end)
            return -ENODEV;
        type = VYRA_MMAP_TYPE_GTT;
        break;
    case VYRA_MMAP_TYPE_WC:
        if (!mman_has_pat())
            return -ENODEV;
        type = VYRA_MMAP_TYPE_WC;
        break;
    case VYRA_MMAP_TYPE_WB:
        type = VYRA_MMAP_TYPE_WB;
        break;
    case VYRA_MMAP_TYPE_UC:
        if (!mman_has_pat())
            return -ENODEV;
        type = VYRA_MMAP_TYPE_UC;
        break;
    // Not checked here, because only the object knows: mman_assign refuses this type with -ENODEV
    // unless the backing store has its own mmap_offset operation.
    case VYRA_MMAP_TYPE_FIXED:
        type = VYRA_MMAP_TYPE_FIXED;
        break;
    default:
        return -EINVAL;
    }
    return vyra_gem_assign_mmap_offset_handle(file, args->handle, type, &args->offset);
}

int vyra_gem_dumb_mmap_offset(drm_file_priv* file, drm_dev* drm, u32 handle, u64* offset)
{
    vyra_device* dev = to_vyra_device(drm);
    u32 type;
    // The client of a dumb buffer names no type, so one is chosen by device and CPU. With local
    // memory it is FIXED; otherwise write-combined pages are preferred to the aperture, and
    // without PAT or a mappable aperture there is no way to map at all.
    if (dev->mm.regions[INTEL_REGION_LMEM])
        type = VYRA_MMAP_TYPE_FIXED;
    else if (mman_has_pat())
        type = VYRA_MMAP_TYPE_WC;
    else if (dev->ggtt.mappable_end)
        type = VYRA_MMAP_TYPE_GTT;
    else
        return -ENODEV;
    return vyra_gem_assign_mmap_offset_handle(file, handle, type, offset);
}

// Turns a fake offset into an area: it finds the offset node, takes a reference on its object,
// swaps in the device's anonymous file and picks protection and fault handlers by type. No page is
// mapped here; that is left to the fault handlers.
int vyra_gem_mmap(zuv_file* filp, zuv_vm_area* area)
{
    auto* priv = static_cast<drm_file_priv*>(filp->private_data);
    drm_dev* drm = priv->minor->dev;
    vyra_device* dev = to_vyra_device(drm);
    int idx;
    // Fails once the device has been unplugged. From here on each return has to leave the section
    // again.
    if (!drm_dev_enter_section(drm, &idx))
        return -ENODEV;

    drm_vyra_gem_object* obj = nullptr;
    vyra_mmap_offset* mmo = nullptr;
    drm_mmap_offset_node* node;
    int err = 0;
    // The node is found without holding a reference on its object. The RCU section keeps the
    // object's storage from being given back until the reference below has been taken or refused.
    rcu_reader_enter();
    {
        irq_lock_guard lookup(nullptr);
        node = drm_vma_offset_find_locked(drm->vma_offset_manager, area->pgoff, vma_pages(area));
        // The find may return a node that merely contains the range, so the start is compared too:
        // a new mapping has to begin at the object's first page, and one that begins further in
        // gets -EINVAL.
        if (node && drm_vma_node_start(node) == area->pgoff) {
            if (!drm_vma_node_allows_file(node, priv)) {
                err = -EACCES;
            } else {
                drm_gem_obj* gem;
                // Two kinds of node share the manager. One with an owner is embedded in the GEM
                // object itself; one without belongs to a vyra_mmap_offset, which leads to the
                // object and gives the mapping type used below.
                if (node->owner) {
                    gem = container_of(node, &drm_gem_obj::vma_node);
                } else {
                    mmo = container_of(node, &vyra_mmap_offset::vma_node);
                    gem = &mmo->obj->base;
                }
                // An object being freed keeps its offset a little longer.
                if (refcount_acquire_unless_zero(&gem->refcount))
                    obj = to_vyra_gem_object(gem);
                else
                    err = -EACCES;
            }
        } else {
            err = -EINVAL;
        }
    }
    rcu_reader_exit();
    if (err) {
        drm_dev_exit_section(idx);
        return err;
    }

    // A writable mapping of a read-only object is refused outright. For a readable one VM_MAYWRITE
    // is cleared as well; otherwise a later mprotect could make the area writable.
    if (obj->flags & OBJ_READONLY) {
        if (area->flags & VM_WRITE) {
            vyra_gem_object_put(obj);
            drm_dev_exit_section(idx);
            return -EINVAL;
        }
        area->flags &= ~VM_MAYWRITE;
    }

    zuv_file* anon = mmap_singleton(dev);
    if (IS_ERR(anon)) {
        vyra_gem_object_put(obj);
        drm_dev_exit_section(idx);
        return PTR_ERR(anon);
    }
    area->flags |= VM_IO_PFNMAP_FLAGS;
    vma_set_file_nop(area, anon);
    area->file = anon;
    zuv_file_put(anon);

    u32 prot = vm_page_prot_default(area->flags);
    // Backing stores with their own area operations get the node's owner as private data. The
    // handlers of this driver file expect the vyra_mmap_offset instead, so the two kinds must not
    // be mixed.
    if (obj->ops->mmap_ops) {
        area->page_prot = prot;
        area->ops = obj->ops->mmap_ops;
        area->private_data = node->owner;
    } else {
        // The object reference taken at the lookup is not dropped on success: it now belongs to
        // the area and vyra_gem_vm_close puts it. The error paths above have to put it themselves.
        area->private_data = mmo;
        switch (mmo->mmap_type) {
        case VYRA_MMAP_TYPE_WC:
            area->page_prot = mman_wc_prot(prot);
            area->ops = &vyra_gem_cpu_vm_ops;
            break;
        case VYRA_MMAP_TYPE_UC:
            area->page_prot = mman_uc_prot(prot);
            area->ops = &vyra_gem_cpu_vm_ops;
            break;
        case VYRA_MMAP_TYPE_GTT:
            area->page_prot = mman_wc_prot(prot);
            area->ops = &vyra_gem_gtt_vm_ops;
            break;
        default:
            area->page_prot = prot;
            area->ops = &vyra_gem_cpu_vm_ops;
            break;
        }
    }
    drm_dev_exit_section(idx);
    return 0;
}

// Fills the whole area at once from the object's page list, not just the faulting page. The pages
// are pinned only while the entries are written; the object lock covers the pin, the mapping and
// the dirty mark.
u32 vyra_gem_fault_cpu(zuv_vm_fault* vmf)
{
    zuv_vm_area* area = vmf->vma;
    auto* mmo = static_cast<vyra_mmap_offset*>(area->private_data);
    drm_vyra_gem_object* obj = mmo->obj;
    bool write = area->flags & VM_WRITE;

    if ((obj->flags & OBJ_READONLY) && write)
        return vm_fault_bus_error;
    // The lock wait was interrupted. Answering nopage lets the signal be handled, after which the
    // access faults again.
    if (vyra_gem_object_lock_interruptible(obj, nullptr))
        return vm_fault_nopage;

    int err = vyra_gem_object_pin_pages_locked(obj);
    if (!err) {
        s64 iobase = vyra_remap_struct_pages;
        // Device memory is listed by its address in the region, which the CPU sees elsewhere. With
        // range.start 0x10000000 and io_start 0xD0000000 the base is 0xC0000000, and address
        // 0x10002000 becomes 0xD0002000.
        if (!vyra_gem_object_backed_by_pages(obj) && obj->mm.region)
            iobase = s64{obj->mm.region->io_start} - s64{obj->mm.region->range.start};
        err = vyra_map_io_sg_list(area, area->start, area->end - area->start, obj->mm.pages, iobase);
        // A writable area is filled in one go and later writes cause no fault here, so the object
        // is marked dirty now, even if this access was a read.
        if (write)
            obj->mm.dirty = 1;
        vyra_gem_object_unpin_pages(obj);
    }
    vyra_gem_object_unlock(obj);
    return vyra_error_to_vmf_fault(err);
}

// Binds the object, or a window of it, into the mappable part of the global GTT and points the
// area's entries at the aperture. Taken in order are the runtime power reference, the object lock,
// the page pin, the reset lock and the VMA pin; they are undone in reverse.
u32 vyra_gem_fault_gtt(zuv_vm_fault* vmf)
{
    zuv_vm_area* area = vmf->vma;
    auto* mmo = static_cast<vyra_mmap_offset*>(area->private_data);
    drm_vyra_gem_object* obj = mmo->obj;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    gpu_ggtt* ggtt = &dev->ggtt;
    vyra_gt* gt = to_gt(dev);
    bool write = area->flags & VM_WRITE;
    // The area may begin inside the object.
    u32 area_first = area->pgoff - static_cast<u32>(drm_vma_node_start(&mmo->vma_node));
    // Example: an area that begins 2 pages into the object and faults 0x3000 bytes past its start
    // asks for object page 3 + 2 = 5.
    u32 page_offset = ((vmf->address - area->start) >> PAGE_SHIFT) + area_first;

    // The aperture is reached through the device, so it is kept awake until the entries are
    // written and the VMA is released.
    runtime_pm_record* rpm = &dev->runtime_pm;
    (void)intel_rpm_get_ref(rpm);
    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    int err;
retry:
    err = vyra_gem_object_lock(obj, &ww);
    if (err)
        goto unwind;
    if ((obj->flags & OBJ_READONLY) && write) {
        err = -EFAULT;
        goto unwind;
    }
    err = vyra_gem_object_pin_pages_locked(obj);
    if (err)
        goto unwind;
    {
        int srcu;
        // Held from the pin until the entries are written, so that a GPU reset does not run in
        // between. If it cannot be taken, only the page pin has to be undone.
        err = intel_gt_reset_trylock(gt, &srcu);
        if (err)
            goto unpin_pages;

        vyra_ggtt_view view = {};
        // First try: the whole object, without evicting or waiting for others. -EDEADLK is no lack
        // of room but a lock conflict, so it skips both fallbacks and goes to the back-off at
        // unwind.
        vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, &ww, nullptr, 0, 0, PIN_MAPPABLE | PIN_NONBLOCK | PIN_NOEVICT);
        if (IS_ERR(vma) && PTR_ERR(vma) != -EDEADLK) {
            // No room for the whole object: a window around the fault.
            view = fault_partial_view(obj, page_offset, mman_min_chunk_pages);
            u64 flags = PIN_MAPPABLE | PIN_NOSEARCH;
            if (view.type == VYRA_GGTT_VIEW_NORMAL)
                flags |= PIN_NONBLOCK;
            vma = vyra_gem_object_pin_in_ggtt(obj, &ww, &view, 0, 0, flags);
            if (IS_ERR(vma) && PTR_ERR(vma) != -EDEADLK) {
                // Last try: the type is forced to partial even if the chunk covers the object, and
                // the restricting flags are dropped, leaving only the demand for mappable space.
                view.type = VYRA_GGTT_VIEW_PARTIAL;
                vma = vyra_gem_object_pin_in_ggtt(obj, &ww, &view, 0, 0, PIN_MAPPABLE);
            }
        }
        if (IS_ERR(vma)) {
            err = PTR_ERR(vma);
        } else {
            if (obj->cache_level != VYRA_CACHE_NONE && !INTEL_INFO(dev)->has_llc)
                err = -EFAULT;  // snooped pages through the aperture are incoherent
            if (!err)
                err = vyra_vma_acquire_fence(vma);
            if (!err) {
                // Cuts the bound window to the area, all in pages. Example: an area at pages 1000
                // to 1300 starting at object page 300, with a view of 256 pages at 256. The window
                // would begin at 1000 + 256 - 300 = 956, so first is 1000 and last is 956 + 256 =
                // 1212. The first frame is the VMA's start plus 300 - 256 = 44.
                s64 s = area->start >> PAGE_SHIFT;
                s64 e = area->end >> PAGE_SHIFT;
                s64 p = area_first;
                s64 o = vma->view.type == VYRA_GGTT_VIEW_PARTIAL ? static_cast<s64>(vma->view.partial.offset) : 0;
                s64 z = static_cast<s64>(vma->size >> PAGE_SHIFT);
                s64 first = s > s + o - p ? s : s + o - p;
                s64 last = e < s + o - p + z ? e : s + o - p + z;
                s64 pfn = ((ggtt->iomap.base + vma->node.start) >> PAGE_SHIFT) + p + (first - s) - o;
                err = vyra_map_io_range(area, static_cast<u32>(first << PAGE_SHIFT), static_cast<u32>(pfn),
                                        static_cast<u32>((last - first) << PAGE_SHIFT), &ggtt->iomap);
                if (!err) {
                    intel_rpm_assert_access(rpm);
                    {
                        mutex_guard space(&ggtt->vm.mutex);
                        // The flag marks the VMA as having user entries, and mmap_fault_count
                        // counts such VMAs of the object. Repeated faults on a marked VMA change
                        // neither. The object joins the userfault list with its first marked VMA.
                        // The mutex is the one vyra_gem_object_release_mmap_gtt holds when it
                        // reads the count.
                        u32 was = __atomic_fetch_or(&vma->flags, VYRA_VMA_USERFAULT, __ATOMIC_ACQ_REL);
                        if (!(was & VYRA_VMA_USERFAULT) && !obj->mmap_fault_count++)
                            list_add(&obj->mmap_fault_link, &ggtt->userfault_list);
                    }
                    // Lets the VMA find the fake offset whose user mapping has to be revoked
                    // later.
                    vma->mmo = mmo;
                    intel_wakeref_auto_hold(&ggtt->userfault_wakeref, 26);
                    if (write) {
                        vyra_vma_set_flags(vma, VYRA_VMA_GGTT_WRITE);
                        obj->mm.dirty = 1;
                    }
                }
                // The fence and VMA pins protect only the set-up. Afterwards the VMA may be moved,
                // and the userfault mark is what tells others that user entries must be revoked
                // first.
                vyra_vma_unpin_fence(vma);
            }
            vyra_vma_unpin(vma);
        }
        intel_gt_reset_unlock(gt, srcu);
    }
unpin_pages:
    vyra_gem_object_unpin_pages(obj);
unwind:
    // Another holder of a contended lock goes first: the context backs off, waits for that lock
    // and the whole sequence starts over. By this point the page pin, the reset lock and any VMA
    // pin are released, so the retry starts clean.
    if (err == -EDEADLK) {
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    vyra_gem_ww_end(&ww);
    intel_rpm_put_ref(rpm);
    return vyra_error_to_vmf_fault(err);
}

// Called when an area is duplicated or split. Each copy holds its own object reference; the first
// area uses the one vyra_gem_mmap took, so this is not called for it there.
void vyra_gem_vm_open(zuv_vm_area* area)
{
    auto* mmo = static_cast<vyra_mmap_offset*>(area->private_data);
    vyra_gem_object_get(mmo->obj);
}

void vyra_gem_vm_close(zuv_vm_area* area)
{
    auto* mmo = static_cast<vyra_mmap_offset*>(area->private_data);
    vyra_gem_object_put(mmo->obj);
}

// Lets a debugger read or write the mapping through a temporary kernel mapping of the object,
// without touching the user's page-table entries. Returns len when the copy was done and an error
// code otherwise, never a shorter count.
int vyra_gem_vm_access(zuv_vm_area* area, u32 addr, void* buf, int len, int write)
{
    auto* mmo = static_cast<vyra_mmap_offset*>(area->private_data);
    drm_vyra_gem_object* obj = mmo->obj;
    if ((obj->flags & OBJ_READONLY) && write)
        return -EACCES;
    // The range must lie in the object, without wrapping.
    u64 offset = u64{addr} - area->start;
    // The negative length is caught before len is cast to unsigned. Subtracting the offset instead
    // of adding len avoids the wrap: with a size of 8192 and offset 8190, a length of 4 exceeds
    // the 2 bytes left and is refused.
    if (addr < area->start || len < 0 || offset > obj->base.size || u64(len) > obj->base.size - offset)
        return -EINVAL;

    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    int err;
    void* vaddr;
retry:
    err = vyra_gem_object_lock(obj, &ww);
    if (!err) {
        vaddr = vyra_gem_object_map_pinned(obj, MAP_WC | MAP_OVERRIDE);
        if (IS_ERR(vaddr)) {
            err = PTR_ERR(vaddr);
        } else {
            u8* at = static_cast<u8*>(vaddr) + offset;
            if (write) {
                __builtin_memcpy(at, buf, static_cast<usize>(len));
                // The bytes went through a kernel mapping, so the written range is flushed before
                // the mapping is unpinned.
                vyra_gem_object_flush_mapping(obj, static_cast<u32>(offset), static_cast<u32>(len));
            } else {
                __builtin_memcpy(buf, at, static_cast<usize>(len));
            }
            vyra_gem_object_unpin_map(obj);
        }
    }
    if (err == -EDEADLK) {
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    vyra_gem_ww_end(&ww);
    return err ? err : len;
}

void vyra_gem_object_release_mmap_gtt_locked(drm_vyra_gem_object* obj)
{
    // Every global-GTT VMA leads the object's list.
    list_head* head = &obj->vma_list;
    // The walk stops at the first VMA outside the global GTT, which is right only as long as new
    // VMAs keep that list order. The caller holds the global GTT's mutex.
    for (list_head *l = head->next, *n = l->next; l != head; l = n, n = l->next) {
        vyra_vma* vma = vyra_vma_from_obj_link(l);
        if (!vyra_vma_is_ggtt(vma))
            break;
        vyra_vma_revoke_user_mapping(vma);
    }
}

void vyra_gem_object_release_mmap_gtt(drm_vyra_gem_object* obj)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    runtime_pm_record* rpm = &dev->runtime_pm;
    (void)intel_rpm_get_ref(rpm);
    {
        mutex_guard space(&dev->ggtt.vm.mutex);
        // The count is read under the mutex that the fault handler holds when it raises it, so an
        // object without aperture faults costs no list walk. The fence orders the revocation
        // before whatever the caller does next.
        if (obj->mmap_fault_count) {
            vyra_gem_object_release_mmap_gtt_locked(obj);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        }
    }
    intel_rpm_put_ref(rpm);
}

void vyra_gem_object_release_mmap_offset(drm_vyra_gem_object* obj)
{
    drm_dev* drm = obj->base.dev;
    spin_lock(&obj->mmo_lock);
    for (rb_tree_node* n = rb_postorder_first(&obj->mmo_tree); n; n = rb_postorder_next(n)) {
        vyra_mmap_offset* mmo = rb_entry(n, &vyra_mmap_offset::offset);
        // Aperture mappings have their own path in vyra_gem_object_release_mmap_gtt. A node
        // without an offset was never visible to user space.
        if (mmo->mmap_type == VYRA_MMAP_TYPE_GTT || !drm_vma_node_has_offset(&mmo->vma_node))
            continue;
        // The spinlock is not held across the range call; it is taken again before the walk moves
        // to the next node.
        spin_unlock(&obj->mmo_lock);
        if (drm->anon_inode)
            mapping_unmap_range_nop(drm->anon_inode->mapping,
                                    static_cast<s64>(drm_vma_node_offset_addr(&mmo->vma_node)), obj->base.size, 1);
        spin_lock(&obj->mmo_lock);
    }
    spin_unlock(&obj->mmo_lock);
}

// Maps the object's backing file straight into the caller's address space, bypassing fake offsets
// and the fault handlers above. Newer graphics versions and discrete devices have to use
// vyra_gem_mmap_offset_ioctl.
int vyra_gem_mmap_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_mmap_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    if (INTEL_INFO(dev)->is_dgfx || GRAPHICS_VER_FULL(dev) > IP_VER(12, 0))
        return -EOPNOTSUPP;
    if (args->flags & ~u64{VYRA_MMAP_WC})
        return -EINVAL;
    if ((args->flags & VYRA_MMAP_WC) && !mman_has_pat())
        return -ENODEV;
    drm_gem_obj* gem = drm_gem_handle_to_object(file, args->handle);
    if (!gem)
        return -ENOENT;
    drm_vyra_gem_object* obj = to_vyra_gem_object(gem);
    int err = 0;
    // Only an object with a backing file can be mapped this way. In the range test size is
    // compared first, so the subtraction after it cannot wrap: for an object of 8192 bytes and a
    // size of 4096, offsets up to 4096 pass.
    if (!gem->filp) {
        err = -ENXIO;
    } else if (args->size > gem->size || args->offset > gem->size - args->size) {
        // The whole range inside the object, without wrapping.
        err = -EINVAL;
    }
    if (err) {
        vyra_gem_object_put(obj);
        return err;
    }
    long addr = vm_mmap_stub(gem->filp, 0, static_cast<u32>(args->size), 0x3 /* read, write */, 0x1 /* shared */,
                             static_cast<u32>(args->offset));
    // The call returns an address or an error in one value; -4095 to -1 are the error codes.
    if (addr < 0 && addr >= -4095) {
        vyra_gem_object_put(obj);
        return static_cast<int>(addr);
    }
    if (args->flags & VYRA_MMAP_WC) {
        zuv_vm_area* area = user_vma_find_stub(current_mm_take_stub(), static_cast<u32>(addr));
        if (!area) {
            vyra_gem_object_put(obj);
            return -ENOMEM;
        }
        // The protection is replaced before any page was touched through this ioctl's result,
        // which the client learns only below; pages faulted in later take the write-combined
        // attribute from the area.
        area->page_prot = mman_wc_prot(vm_page_prot_default(area->flags));
    }
    // The mapping was made on the backing file and not on the object, so the lookup's reference is
    // dropped on success too.
    vyra_gem_object_put(obj);
    args->addr_ptr = static_cast<u32>(addr);
    return 0;
}

}  // namespace vmod
