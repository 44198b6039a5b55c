// A host program's execbuffer records, as the "DISPLAY" service's driver
// ioctl window hands them to the driver on a loaded Kaby Lake: the
// argument record, the object list, each object's relocation list, a
// fence list or a timeline-fence extension, all at the end of the
// program's mapped memory (a longer read runs into an unmapped page). Each
// input is one program's session with three fresh objects (every dword of
// them ends a batch, so whatever runs stops at once) and two sync objects,
// one signalled; the client is given up at the end.
//
// Input layout (little endian; past the end every read is 0):
//   u8  object count (bit 7: add the byte after it times 2^24)
//   u64 flags, u32 batch_start, u32 batch_length, u32 DR1, u32 DR4,
//   u32 context id, u8 fence mode (0 none, 1 list, 2 extension, 3 raw
//   clip fields), u8 fence count, then per fence u8 handle pick, u8 flags,
//   u64 point;
//   per object: u8 handle pick, u64 flags, u64 offset, u8 alignment
//   (log2, 0xff: raw u64 follows), u64 pad, u8 relocation count, then per
//   relocation u8 target pick, u32 delta, u16 offset, u8 presumed kind
//   (0 zero, 1 all ones, 2 raw u64 follows), u32 read, u32 write.
#include "fuzz/support/client_session.h"

#include "support/module_loader.h"
#include "support/program_file.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "vyra515/vyra_request_hooks.h"

#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <drm/drm_syncobj.h>
#include <vantu/pci.h>
#include <vantu/rcupdate.h>
#include <vantu/workqueue.h>
#include <vyra515/zuv_client.h>

#include <cstring>

using namespace vmod;

namespace {

constexpr u32 gpu_devfn = 2 << 3;
constexpr u32 code_gem_create = 64 + 27;
constexpr u32 code_execbuffer = 64 + 41;
constexpr u32 code_cpu_map = 33;
constexpr u32 code_client_release = 60;
constexpr u32 mi_batch_buffer_end = 0x0a << 23;
constexpr u32 object_bytes = 4096;
constexpr u32 objects_made = 3;
constexpr u32 max_objects = 8;
constexpr u32 max_relocs = 4;
constexpr u32 max_fences = 4;

vyra_device* dev;
// The program's record area: mapped, then a page that is not.
constexpr u32 area_bytes = 16 * host_page_size;
u8* area;
u8* area_at;

// Room for count records below what the area has given out so far: the
// first record placed ends at the unmapped page.
template <typename T>
T* place(u32 count)
{
    u32 bytes = static_cast<u32>(sizeof(T) * count);
    if (static_cast<u32>(area_at - area) < bytes)
        fuzz::finding("record area exhausted");
    area_at -= bytes;
    area_at -= reinterpret_cast<uptr>(area_at) & 7;
    std::memset(area_at, 0, bytes);
    return reinterpret_cast<T*>(area_at);
}

s32 request(u32 code, void* rec, u32 size)
{
    zuv_service_request req = {0, code, rec ? host_addr(rec) : 0, size, 0, 0};
    return zuv_drm_client_request(&dev->drm, &req);
}

void execbuffer_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_DRIVER);
    (void)call_module_entry("");
    zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
    dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
    if (!dev || intel_gt_is_wedged(to_gt(dev)))
        fuzz::finding("the module did not load with a running GT");
    area = user_buffer(fuzz::machine(), area_bytes);
}

struct session {
    u32 handles[objects_made];
    u32 syncobjs[2];
};

bool start_session(session* s)
{
    for (u32 i = 0; i < objects_made; i++) {
        auto* create = place<vyra_gem_create_args>(1);
        create->size = object_bytes;
        if (request(code_gem_create, create, sizeof(*create)))
            return false;
        s->handles[i] = create->handle;
        auto* map = place<vyra_cpu_map_record>(1);
        *map = {create->handle, 0, 0, object_bytes, 0, 0};
        if (request(code_cpu_map, map, sizeof(*map)))
            return false;
        auto* words = static_cast<u32*>(host_ptr(static_cast<host_addr_t>(map->user_addr)));
        for (u32 w = 0; w < object_bytes / 4; w++)
            words[w] = mi_batch_buffer_end;
    }
    drm_file_priv* file = newest_program_file(dev);
    for (u32 i = 0; i < 2; i++) {
        drm_syncobj_create_args a{0, i ? DRM_SYNCOBJ_CREATE_SIGNALED : 0u};
        if (drm_syncobj_create_ioctl(&dev->drm, &a, file))
            return false;
        s->syncobjs[i] = a.handle;
    }
    return true;
}

u32 pick_handle(const session& s, u8 pick) { return pick < 0xf0 ? s.handles[pick % objects_made] : pick; }
u32 pick_syncobj(const session& s, u8 pick) { return pick < 0xf0 ? s.syncobjs[pick % 2] : pick; }

void fences(fuzz::input_reader& in, const session& s, execbuffer2_args* args)
{
    u8 mode = in.byte() & 3;
    u32 count = in.byte() % (max_fences + 1);
    auto* items = place<exec_fence_item>(count ? count : 1);
    auto* points = place<u64>(count ? count : 1);
    for (u32 i = 0; i < count; i++) {
        items[i].handle = pick_syncobj(s, in.byte());
        items[i].flags = in.byte();
        points[i] = static_cast<u64>(in.word32()) | static_cast<u64>(in.word32()) << 32;
    }
    switch (mode) {
    case 1:
        args->clip_addr = host_addr(items);
        args->clip_count = count;
        break;
    case 2: {
        auto* ext = place<timeline_fences_ext>(1);
        ext->fence_count = count;
        ext->handles_addr = host_addr(items);
        ext->values_addr = host_addr(points);
        args->clip_addr = host_addr(ext);
        break;
    }
    case 3:
        args->clip_addr = in.word32();
        args->clip_count = in.word32();
        break;
    default:
        break;
    }
}

u64 word64(fuzz::input_reader& in) { return static_cast<u64>(in.word32()) | static_cast<u64>(in.word32()) << 32; }

void relocations(fuzz::input_reader& in, const session& s, exec_object_entry* entry, u32 count)
{
    u32 n = in.byte() % (max_relocs + 1);
    auto* relocs = place<reloc_entry>(n ? n : 1);
    for (u32 r = 0; r < n; r++) {
        u8 target = in.byte();
        relocs[r].target_handle = target < 0x80 ? target % count : pick_handle(s, target);
        relocs[r].delta = in.word32();
        relocs[r].offset = in.word16();
        u8 kind = in.byte() % 3;
        relocs[r].presumed_offset = kind == 0 ? 0 : kind == 1 ? ~u64{0} : word64(in);
        relocs[r].read_domains = in.word32();
        relocs[r].write_domain = in.word32();
    }
    entry->reloc_count = n;
    entry->relocs_addr = host_addr(relocs);
}

void one_call(fuzz::input_reader& in, const session& s)
{
    u8 count_byte = in.byte();
    u32 count = count_byte & 0x80 ? (count_byte & 0x7f) | static_cast<u32>(in.byte()) << 24 : count_byte % (max_objects + 1);
    u32 built = count < max_objects ? count : max_objects;

    // The object array ends at the unmapped page: a count above what was
    // built reads into it.
    auto* objects = place<exec_object_entry>(built ? built : 1);
    auto* args = place<execbuffer2_args>(1);
    args->flags = word64(in);
    args->batch_start = in.word32();
    args->batch_length = in.word32();
    args->DR1 = in.word32();
    args->DR4 = in.word32();
    args->context_id = in.word32();
    fences(in, s, args);

    for (u32 i = 0; i < built; i++) {
        exec_object_entry* e = &objects[i];
        e->handle = pick_handle(s, in.byte());
        e->flags = word64(in);
        e->offset = word64(in);
        u8 align = in.byte();
        e->alignment = align == 0xff ? word64(in) : align < 64 ? u64{1} << align : 0;
        e->pad_to_size = word64(in);
        relocations(in, s, e, built);
    }
    args->objects_addr = host_addr(objects);
    args->object_count = count;
    (void)request(code_execbuffer, args, sizeof(*args));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::client_program_start(execbuffer_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        area_at = area + area_bytes;
        session s;
        if (!start_session(&s))
            fuzz::finding("the program's objects could not be made");
        area_at = area + area_bytes;
        fuzz::input_reader in(data, size);
        one_call(in, s);
        zuv_service_request release = {0, code_client_release, 0, 0, 0, 0};
        (void)zuv_drm_client_request(&dev->drm, &release);
        (void)intel_gt_wait_until_idle(to_gt(dev), 1000);
        workqueue_wait_idle(dev->wq);
        vyra_gem_flush_free_objects(dev);
        rcu_wait_for_callbacks();
    });
    return 0;
}
