// Helpers for drivers whose GEM objects are TTM buffer objects.
#include <drm/drm_gem.h>
#include <drm/drm_gem_ttm_helper.h>
#include <drm/drm_print.h>
#include <drm/ttm/ttm_bo.h>
#include <vantu/errno.h>
#include <vantu/fs.h>

namespace vmod {

namespace {

// Names of the place flag bits.
constexpr const char* gem_ttm_placement_names[] = {"contiguous", "topdown", "temporary"};
constexpr u32 gem_ttm_placement_name_count = sizeof(gem_ttm_placement_names) / sizeof(gem_ttm_placement_names[0]);

// Five tabs and a visible X. The precision in the format cuts the string, so indent 2 prints two
// tabs, while 6 or more prints all six characters and the X shows that the depth ran out.
constexpr const char gem_ttm_indent[] = "\t\t\t\t\tX";

// Valid only for an object embedded in a ttm_buffer as its base member; for other objects the
// computed address is meaningless.
ttm_buffer* gem_ttm_bo(const drm_gem_obj* gem) { return container_of(const_cast<drm_gem_obj*>(gem), &ttm_buffer::base); }

}  // namespace

void drm_gem_ttm_describe(drm_print_sink* p, u32 indent, const drm_gem_obj* gem)
{
    ttm_buffer* bo = gem_ttm_bo(gem);
    int width = indent < sizeof(gem_ttm_indent) - 1 ? static_cast<int>(indent) : static_cast<int>(sizeof(gem_ttm_indent) - 1);
    drm_printer_printf(p, "%.*splacement=", width, gem_ttm_indent);
    // A buffer without a resource prints as having no flags set.
    drm_print_bit_names(p, bo->resource ? bo->resource->placement : 0, gem_ttm_placement_names, gem_ttm_placement_name_count);
    drm_printer_printf(p, "\n");
    if (bo->resource && bo->resource->bus.is_iomem)
        drm_printer_printf(p, "%.*sbus.offset=%lx\n", width, gem_ttm_indent,
                           static_cast<unsigned long>(bo->resource->bus.offset));
}

int drm_gem_ttm_kernel_map(drm_gem_obj* gem, drm_kernel_map* map)
{
    ttm_buffer* bo = gem_ttm_bo(gem);
    int ret = ww_mutex_acquire(&gem->resv->lock, nullptr);
    if (ret)
        return ret;
    // Runs under the object's reservation lock, which is released whether or not the mapping
    // succeeds.
    ret = ttm_bo_map_whole(bo, map);
    ww_mutex_release(&gem->resv->lock);
    return ret;
}

void drm_gem_ttm_kernel_unmap(drm_gem_obj* gem, drm_kernel_map* map)
{
    ttm_buffer* bo = gem_ttm_bo(gem);
    if (ww_mutex_acquire(&gem->resv->lock, nullptr))
        return;
    ttm_bo_unmap_whole(bo, map);
    ww_mutex_release(&gem->resv->lock);
}

int drm_gem_ttm_user_map(drm_gem_obj* gem, zuv_vm_area* area)
{
    int ret = ttm_bo_user_map_setup(area, gem_ttm_bo(gem));
    if (ret)
        return ret;
    // As an object's mmap hook this runs after drm_gem_user_map_object has taken a reference. That
    // function drops it itself if the hook fails, so it is dropped here only on success.
    drm_gem_object_unref(gem);
    return 0;
}

int drm_gem_ttm_offset_of_handle(drm_file_priv* file, drm_dev*, u32 handle, u64* offset)
{
    drm_gem_obj* gem = drm_gem_handle_to_object(file, handle);
    if (!gem)
        return -ENOENT;
    *offset = drm_vma_node_offset_addr(&gem->vma_node);
    // The lookup's reference is needed just while the node is read.
    drm_gem_object_unref(gem);
    return 0;
}

}  // namespace vmod
