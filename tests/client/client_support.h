// What the in-kernel client tests share: the framebuffer test driver with
// dumb buffers on memory-backed objects that the kernel can map, so that
// what a client writes can be read back from the buffer's own pages.
#pragma once

#include "kms/kms_fb_support.h"

#include <drm/drm_client.h>
#include <vantu/mm.h>
#include <vantu/shmem_fs.h>

#include <vector>

// Objects of the test driver freed so far.
inline int clients_gem_freed;

// A dumb buffer of the test driver: a memory-backed object and, while it
// is mapped, its pages.
struct clients_gem_obj {
    vmod::drm_gem_obj base;
    vmod::page** pages;
    vmod::u32 page_count;
};

inline clients_gem_obj* clients_to_gem(vmod::drm_gem_obj* obj) { return vmod::container_of(obj, &clients_gem_obj::base); }

inline void clients_gem_free(vmod::drm_gem_obj* obj)
{
    clients_gem_freed++;
    EXPECT_EQ(clients_to_gem(obj)->pages, nullptr) << "freed while mapped";
    vmod::drm_gem_object_base_release(obj);
    vmod::kfree(clients_to_gem(obj));
}

inline void clients_gem_vunmap(vmod::drm_gem_obj* obj, vmod::drm_kernel_map* map)
{
    clients_gem_obj* g = clients_to_gem(obj);
    vmod::vmap_release(map->vaddr);
    for (vmod::u32 i = 0; i < g->page_count; i++)
        vmod::pages_put_order(g->pages[i], 0);
    vmod::kfree(g->pages);
    g->pages = nullptr;
}

inline int clients_gem_vmap(vmod::drm_gem_obj* obj, vmod::drm_kernel_map* map)
{
    using namespace vmod;
    clients_gem_obj* g = clients_to_gem(obj);
    g->page_count = obj->size / 4096;
    g->pages = static_cast<page**>(kzalloc(g->page_count * sizeof(page*), ALLOC_KERNEL));
    for (u32 i = 0; i < g->page_count; i++)
        g->pages[i] = zuv_shmem_read_page(obj->filp->mapping, i, ALLOC_KERNEL);
    map->vaddr = vmap(g->pages, g->page_count, 0, host_pg_kernel_rw);
    map->is_iomem = false;
    return 0;
}

inline const vmod::drm_gem_obj_funcs clients_gem_funcs = [] {
    vmod::drm_gem_obj_funcs f{};
    f.free = clients_gem_free;
    f.vmap = clients_gem_vmap;
    f.vunmap = clients_gem_vunmap;
    return f;
}();

inline int clients_dumb_create(vmod::drm_file_priv* file, vmod::drm_dev* dev, vmod::drm_dumb_create_args* args)
{
    using namespace vmod;
    args->pitch = (args->width * ((args->bpp + 7) / 8) + 63) & ~63u;
    args->size = (u64{args->pitch} * args->height + 4095) & ~u64{4095};
    auto* g = static_cast<clients_gem_obj*>(kzalloc(sizeof(clients_gem_obj), ALLOC_KERNEL));
    g->base.funcs = &clients_gem_funcs;
    int ret = drm_gem_object_init_shmem(dev, &g->base, static_cast<u32>(args->size));
    if (!ret)
        ret = drm_gem_handle_new(file, &g->base, &args->handle);
    // The handle holds the object now, or nothing does.
    drm_gem_object_unref(&g->base);
    return ret;
}

// The byte at offset of the buffer object, read from its page.
inline vmod::u8 clients_gem_byte(vmod::drm_gem_obj* obj, vmod::u32 offset)
{
    using namespace vmod;
    page* pg = zuv_shmem_read_page(obj->filp->mapping, offset / 4096, ALLOC_KERNEL);
    auto* p = static_cast<u8*>(kmap_local(pg));
    u8 v = p[offset % 4096];
    kunmap_local_addr(p);
    pages_put_order(pg, 0);
    return v;
}

class ClientTest : public KmsFbTest {
protected:
    void SetUp() override
    {
        KmsFbTest::SetUp();
        clients_gem_freed = 0;
        desc.dumb_create = clients_dumb_create;
    }

    // body runs with a client "fbtest" on a device of the test driver with
    // one pipe; the client goes after it.
    void run_client(std::function<void(vmod::drm_dev*, vmod::drm_kms_client*)> body)
    {
        kmsfb_display d;
        run_fb([&](vmod::drm_dev* dev, vmod::drm_file_priv*, vmod::drm_file_priv*) {
            d.build(dev, 1);
            vmod::drm_kms_client client{};
            ASSERT_EQ(vmod::drm_client_init(dev, &client, "fbtest", nullptr), 0);
            body(dev, &client);
            vmod::drm_client_teardown(&client);
        });
    }
};
