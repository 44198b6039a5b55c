// Execbuffer as host programs use it on fully loaded simulated machines:
// a batch that stores a dword into a target object runs through both
// request routes of the "DISPLAY" service, its relocation is patched and
// the moved addresses come back to the program, the request's fence lands
// in the program's timeline sync object. Also the argument checks, and
// records that point outside the program or name things twice.
#include "support/host_program.h"
#include "support/module_loader.h"
#include "support/program_file.h"
#include "support/text_helpers.h"
#include "support/user_memory.h"
#include "vyra/machine_jobs.h"

#include "gpu/gpu.h"
#include "gpu/guc.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_gem_mm.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "vyra515/vyra_request_hooks.h"

#include <drm/drm_file.h>
#include <drm/drm_syncobj.h>
#include <vantu/delay.h>
#include <vantu/dma-fence.h>
#include <vantu/pci.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <array>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace vmod;

// A namespace of its own: the folder's tests build as one unit.
namespace execbuf_test {


constexpr u32 exec_gpu_devfn = 2 << 3;

// Client codes: the driver ioctl window (64 + index) and the driver's own
// request table (39 is execbuffer there; 33 maps an object's pages).
constexpr u32 code_gem_create = 64 + 27;
constexpr u32 code_execbuffer_window = 64 + 41;
constexpr u32 code_execbuffer_table = 39;
constexpr u32 code_cpu_map = 33;
constexpr u32 code_gem_close = 23;
constexpr u32 code_gem_wait = 64 + 44;
constexpr u32 code_client_release = 60;

// GPU commands the simulated command streamer runs.
constexpr u32 mi_noop = 0;
constexpr u32 mi_batch_buffer_end = 0x0a << 23;
constexpr u32 mi_store_dword_imm = (0x20u << 23) | 2;  // header, address low, high, value

constexpr u64 obj_page = 4096;  // object and page size
constexpr u64 four_gib = u64{1} << 32;
constexpr u32 stored_value = 0xc0ffee00;
constexpr u32 target_delta = 0x40;

// The running program's side of the service.
struct client_session {
    sim::machine& m;
    u32 service;
    drm_dev* dev;

    s32 call(u32 code, const void* rec, u32 size)
    {
        return m.call_service(service, code, rec ? host_addr(rec) : 0, size, 0, 0);
    }
    template <typename T>
    T* record(const T& value = {})
    {
        auto* p = reinterpret_cast<T*>(user_buffer(m, sizeof(T)));
        std::memcpy(static_cast<void*>(p), &value, sizeof(T));
        return p;
    }
    template <typename T>
    T* array(u32 count)
    {
        auto* p = reinterpret_cast<T*>(user_buffer(m, static_cast<u32>(sizeof(T) * count)));
        std::memset(static_cast<void*>(p), 0, sizeof(T) * count);
        return p;
    }
    u32 create(u64 size)
    {
        auto* rec = record<vyra_gem_create_args>({size, 0, 0});
        EXPECT_EQ(call(code_gem_create, rec, sizeof(*rec)), 0);
        return rec->handle;
    }
    u32* map(u32 handle, u64 size)
    {
        auto* rec = record<vyra_cpu_map_record>({handle, 0, 0, size, 0, 0});
        EXPECT_EQ(call(code_cpu_map, rec, sizeof(*rec)), 0);
        return rec->user_addr ? static_cast<u32*>(host_ptr(static_cast<host_addr_t>(rec->user_addr))) : nullptr;
    }
    drm_file_priv* file() const { return newest_program_file(to_vyra_device(dev)); }
    u32 new_syncobj()
    {
        drm_syncobj_create_args a{};
        EXPECT_EQ(drm_syncobj_create_ioctl(dev, &a, file()), 0);
        return a.handle;
    }
    // The sync object's fence (a reference), or null.
    dma_fence_base* syncobj_fence(u32 handle)
    {
        drm_sync_object* obj = drm_syncobj_lookup(file(), handle);
        if (!obj)
            return nullptr;
        dma_fence_base* f = drm_syncobj_fence_get(obj);
        drm_syncobj_unref(obj);
        return f;
    }
};

struct run_result {
    bool loaded = false;
    std::string board;
};

// body runs in a host program of a machine with the module loaded by this
// command line.
void on_machine(const char* machine, const std::function<void(client_session&)>& body, run_result* out = nullptr,
                const char* cmdline = "-v7 -d3")
{
    auto r = run_on_machines<run_result>(
        1, [&](size_t) { return *sim::named_machine(machine); },
        [&](size_t, sim::machine& m, run_result& res) {
            u32 service = call_module_entry(cmdline);
            zuv_pci_dev* pdev = pci_dev_lookup(0, exec_gpu_devfn);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            res.loaded = service && dev;
            if (res.loaded) {
                program p(m, "client");
                client_session s{m, service, &dev->drm};
                p.exec([&] { body(s); });
                p.exec([&] { (void)s.call(code_client_release, nullptr, 0); });
                p.end();
            }
            res.board = m.debug_board().text();
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    ASSERT_TRUE(r[0].result.loaded) << r[0].result.board;
    if (out)
        *out = r[0].result;
}

// The objects and records of one call: a target, and a batch that stores
// stored_value at target + target_delta through one relocation.
struct store_batch {
    u32 target = 0, batch = 0;
    u32* target_cpu = nullptr;
    u32* batch_cpu = nullptr;
    exec_object_entry* objects = nullptr;
    reloc_entry* relocs = nullptr;
    execbuffer2_args* args = nullptr;

    // The two objects, mapped into the program.
    void objects_made(client_session& s)
    {
        target = s.create(obj_page);
        batch = s.create(obj_page);
        target_cpu = s.map(target, obj_page);
        batch_cpu = s.map(batch, obj_page);
        ASSERT_NE(target_cpu, nullptr);
        ASSERT_NE(batch_cpu, nullptr);
    }

    void build(client_session& s, u64 presumed)
    {
        objects_made(s);
        if (target_cpu && batch_cpu)
            records(s, presumed);
    }

    // Fresh records (and batch contents) for the same objects.
    void records(client_session& s, u64 presumed)
    {
        u32 cmds[] = {mi_store_dword_imm, static_cast<u32>(presumed + target_delta),
                      static_cast<u32>((presumed + target_delta) >> 32), stored_value, mi_batch_buffer_end, mi_noop};
        std::memcpy(batch_cpu, cmds, sizeof(cmds));
        relocs = s.array<reloc_entry>(1);
        relocs[0] = {target, target_delta, 4, presumed, 0x2, 0x2};  // render domain
        objects = s.array<exec_object_entry>(2);
        objects[0] = {target, 0, 0, 0, presumed, 0, 0, 0};
        objects[1] = {batch, 1, host_addr(relocs), 0, presumed + obj_page, 0, 0, 0};
        args = s.record<execbuffer2_args>();
        args->objects_addr = host_addr(objects);
        args->object_count = 2;
    }

    // The records of a program that places its objects itself (no
    // relocations: graphics version 12 after TIGERLAKE refuses them): the
    // target at `at`, the batch a page above, the address in the batch.
    void soft_pinned(client_session& s, u64 at)
    {
        objects_made(s);
        if (!target_cpu || !batch_cpu)
            return;
        u32 cmds[] = {mi_store_dword_imm, static_cast<u32>(at + target_delta), static_cast<u32>((at + target_delta) >> 32),
                      stored_value, mi_batch_buffer_end, mi_noop};
        std::memcpy(batch_cpu, cmds, sizeof(cmds));
        const u64 placed = EXECOBJ_FIXED_OFFSET | EXECOBJ_48BIT_OK;
        objects = s.array<exec_object_entry>(2);
        objects[0] = {target, 0, 0, 0, at, placed | EXECOBJ_GPU_WRITE, 0, 0};
        objects[1] = {batch, 0, 0, 0, at + obj_page, placed, 0, 0};
        args = s.record<execbuffer2_args>();
        args->objects_addr = host_addr(objects);
        args->object_count = 2;
    }
};

u64 patched_address(const u32* batch_cpu) { return batch_cpu[1] | u64{batch_cpu[2]} << 32; }


// The whole road on the execlists machines of graphics versions 9 and 12
// and both routes: the value lands in the target, the relocation holds the
// target's real address (and the client learns it), the fence signals,
// and the timeline sync object carries the point.
TEST(Execbuffer, AStoreBatchRunsEndToEndOnBothRoutes)
{
    struct road_case {
        const char* machine;
        u32 code;
    };
    const road_case cases[] = {
        {"laptop", code_execbuffer_window},
        {"laptop", code_execbuffer_table},
        {"laptop-tgl", code_execbuffer_window},
        {"laptop-tgl", code_execbuffer_table},
        {"laptop-glk", code_execbuffer_window},  // no LLC: relocations through the aperture or flushed
        {"desktop-skl", code_execbuffer_window},
    };
    for (const road_case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " code " + std::to_string(c.code));
        run_result res;
        on_machine(
            c.machine,
            [&](client_session& s) {
                store_batch b;
                // Above 4 GiB: without the 48-bit flag the objects cannot
                // stay there, so both move and the client hears of it.
                b.build(s, four_gib);
                u32 timeline = s.new_syncobj();
                auto* item = s.record<exec_fence_item>({timeline, FENCE_ITEM_SIGNAL});
                auto* point = s.record<u64>(1);
                auto* ext = s.record<timeline_fences_ext>();
                ext->fence_count = 1;
                ext->handles_addr = host_addr(item);
                ext->values_addr = host_addr(point);
                b.args->flags = EXECBUF_EXTENSION_CHAIN;
                b.args->clip_addr = host_addr(ext);

                ASSERT_EQ(s.call(c.code, b.args, sizeof(*b.args)), 0);
                EXPECT_EQ(b.args->flags, EXECBUF_EXTENSION_CHAIN) << "the driver's own bits never come back";

                dma_fence_base* fence = s.syncobj_fence(timeline);
                ASSERT_NE(fence, nullptr) << "the sync object got the request's fence";
                EXPECT_EQ(fence->seqno, 1u) << "at the timeline point asked for";
                EXPECT_GE(dma_fence_wait_forever(fence, false), 0);
                EXPECT_TRUE(dma_fence_test_signaled(fence));
                dma_fence_drop(fence);

                u64 target_at = b.objects[0].offset;
                EXPECT_LT(target_at, four_gib) << "moved below 4 GiB and written back";
                EXPECT_LT(b.objects[1].offset, four_gib);
                EXPECT_NE(target_at, b.objects[1].offset);
                EXPECT_EQ(b.relocs[0].presumed_offset, target_at) << "the relocation's presumed address follows";
                EXPECT_EQ(patched_address(b.batch_cpu), target_at + target_delta);
                EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value) << "the GPU's store landed";

                // Again at the next point: the handle cache serves, nothing
                // moves, the timeline advances.
                *point = 2;
                b.target_cpu[target_delta / 4] = 0;
                ASSERT_EQ(s.call(c.code, b.args, sizeof(*b.args)), 0);
                fence = s.syncobj_fence(timeline);
                ASSERT_NE(fence, nullptr);
                EXPECT_EQ(fence->seqno, 2u);
                EXPECT_GE(dma_fence_wait_forever(fence, false), 0);
                dma_fence_drop(fence);
                EXPECT_EQ(b.objects[0].offset, target_at) << "a steady client is never moved";
                EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value);
            },
            &res);
        EXPECT_FALSE(contains(res.board, "WARNING: at")) << res.board;
        if (::testing::Test::HasFailure())
            ADD_FAILURE() << res.board.substr(res.board.size() > 3000 ? res.board.size() - 3000 : 0);
    }
}

// A program that places its objects itself runs its store batch on every
// execlists generation, ALDERLAKE_P included, where relocations are
// refused: the objects stay where it put them and it reads the value back.
TEST(Execbuffer, AStoreBatchAtAddressesTheProgramChoseRuns)
{
    const char* machines[] = {"laptop", "laptop-tgl", "laptop-adlp"};
    const u64 at = four_gib + 16 * obj_page;
    for (const char* machine : machines) {
        SCOPED_TRACE(machine);
        run_result res;
        on_machine(
            machine,
            [&](client_session& s) {
                store_batch b;
                b.soft_pinned(s, at);
                ASSERT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), 0);
                vyra_gem_wait_args* wait = s.record<vyra_gem_wait_args>({b.target, 0, -1});
                EXPECT_EQ(s.call(code_gem_wait, wait, sizeof(*wait)), 0);
                EXPECT_EQ(b.objects[0].offset, at) << "a placed object is never moved";
                EXPECT_EQ(b.objects[1].offset, at + obj_page);
                EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value) << "the GPU's store landed";
            },
            &res);
        EXPECT_FALSE(contains(res.board, "WARNING: at")) << res.board;
    }
}

// One argument case: what the program changes in a good call, and the
// result the driver gives.
struct arg_case {
    const char* what;
    std::function<void(client_session&, store_batch&)> change;
    int want_tgl;  // graphics version 12
    int want_kbl;  // graphics version 9
};

// A sync object of the program's without a fence.
u32 empty_syncobj(client_session& s) { return s.new_syncobj(); }

std::vector<arg_case> argument_cases()
{
    auto flags = [](u64 f) { return [f](client_session&, store_batch& b) { b.args->flags |= f; }; };
    auto obj_flags = [](u32 i, u64 f) { return [i, f](client_session&, store_batch& b) { b.objects[i].flags |= f; }; };
    auto fence_list = [](u32 flags, bool with_fence) {
        return [flags, with_fence](client_session& s, store_batch& b) {
            u32 h = s.new_syncobj();
            if (with_fence) {
                drm_sync_object* obj = drm_syncobj_lookup(s.file(), h);
                (void)drm_syncobj_set_signaled(obj);
                drm_syncobj_unref(obj);
            }
            auto* item = s.record<exec_fence_item>({h, flags});
            b.args->flags |= EXECBUF_FENCE_LIST;
            b.args->clip_addr = host_addr(item);
            b.args->clip_count = 1;
        };
    };
    auto timeline = [](u32 flags, u64 value) {
        return [flags, value](client_session& s, store_batch& b) {
            auto* item = s.record<exec_fence_item>({empty_syncobj(s), flags});
            auto* point = s.record<u64>(value);
            auto* ext = s.record<timeline_fences_ext>();
            ext->fence_count = 1;
            ext->handles_addr = host_addr(item);
            ext->values_addr = host_addr(point);
            b.args->flags |= EXECBUF_EXTENSION_CHAIN;
            b.args->clip_addr = host_addr(ext);
        };
    };
    auto reloc = [](std::function<void(reloc_entry&)> f) {
        return [f](client_session&, store_batch& b) { f(b.relocs[0]); };
    };
    return {
        {"no objects", [](client_session&, store_batch& b) { b.args->object_count = 0; }, -EINVAL, -EINVAL},
        {"one object above the limit",
         [](client_session&, store_batch& b) { b.args->object_count = EXECBUF_MAX_OBJECTS + 1; }, -EINVAL, -EINVAL},
        {"the limit itself cannot be allocated",
         [](client_session&, store_batch& b) { b.args->object_count = EXECBUF_MAX_OBJECTS; }, -ENOMEM, -ENOMEM},
        {"constants mode", flags(1u << 6), -EINVAL, -EINVAL},
        {"constants mode high bit", flags(1u << 7), -EINVAL, -EINVAL},
        {"resource streamer", flags(1u << 15), -EINVAL, -EINVAL},
        {"bit 22", flags(1u << 22), -EINVAL, -EINVAL},
        {"bit 63", flags(u64{1} << 63), -EINVAL, -EINVAL},
        {"clip count without a fence list", [](client_session&, store_batch& b) { b.args->clip_count = 1; }, -EINVAL,
         -EINVAL},
        {"DR1", [](client_session&, store_batch& b) { b.args->DR1 = 1; }, -EINVAL, -EINVAL},
        {"garbage DR4 with DR1", [](client_session&, store_batch& b) { b.args->DR4 = 0xffffffff, b.args->DR1 = 1; },
         -EINVAL, -EINVAL},
        {"garbage DR4 alone is fixed up", [](client_session&, store_batch& b) { b.args->DR4 = 0xffffffff; }, 0, 0},
        {"batch start not a multiple of 8", [](client_session&, store_batch& b) { b.args->batch_start = 4; },
         -EINVAL, -EINVAL},
        {"batch length not a multiple of 8", [](client_session&, store_batch& b) { b.args->batch_length = 12; },
         -EINVAL, -EINVAL},
        {"batch start at the end", [](client_session&, store_batch& b) { b.args->batch_start = obj_page; }, -EINVAL,
         -EINVAL},
        {"batch beyond the end",
         [](client_session&, store_batch& b) { b.args->batch_start = 8, b.args->batch_length = obj_page; }, -EINVAL,
         -EINVAL},
        {"a batch the GPU writes", obj_flags(1, EXECOBJ_GPU_WRITE), -EINVAL, -EINVAL},
        {"the batch first", [](client_session&, store_batch& b) {
             std::swap(b.objects[0], b.objects[1]);
             b.args->flags |= EXECBUF_BATCH_AT_START;
         }, 0, 0},
        {"in-fence descriptor", flags(EXECBUF_IN_FENCE_FD), -EINVAL, -EINVAL},
        {"submit-fence descriptor", flags(EXECBUF_SUBMIT_FENCE_FD), -EINVAL, -EINVAL},
        {"both in-fences", flags(EXECBUF_IN_FENCE_FD | EXECBUF_SUBMIT_FENCE_FD), -EINVAL, -EINVAL},
        {"out-fence descriptor", flags(EXECBUF_OUT_FENCE_FD), -EMFILE, -EMFILE},
        {"privileged batch", flags(EXECBUF_PRIVILEGED_BATCH), -ENODEV, -EPERM},
        {"unknown legacy ring", flags(5), -EINVAL, -EINVAL},
        {"video select on the render ring", flags(1u << 13), -EINVAL, -EINVAL},
        {"unknown video engine", flags(2 | (3u << 13)), -EINVAL, 0},
        {"second video engine", flags(2 | (2u << 13)), 0, 0},
        {"copy engine", flags(3), 0, 0},
        {"unknown context", [](client_session&, store_batch& b) { b.args->context_id = 77; }, -ENOENT, -ENOENT},
        {"object flag bit 8", obj_flags(0, 1u << 8), -EINVAL, -EINVAL},
        {"global GTT in a context of its own", obj_flags(0, EXECOBJ_GLOBAL_GTT), -EINVAL, -EINVAL},
        {"alignment not a power of two", [](client_session&, store_batch& b) { b.objects[0].alignment = 3 * obj_page; },
         -EINVAL, -EINVAL},
        {"fixed offset off a obj_page", [](client_session&, store_batch& b) {
             b.objects[0].flags |= EXECOBJ_FIXED_OFFSET;
             b.objects[0].offset = 0x10010;
         }, -EINVAL, -EINVAL},
        {"pad size off a obj_page", [](client_session&, store_batch& b) {
             b.objects[0].flags |= EXECOBJ_PAD_SIZE;
             b.objects[0].pad_to_size = obj_page + 100;
         }, -EINVAL, -EINVAL},
        {"unknown handle", [](client_session&, store_batch& b) { b.objects[0].handle = 999; }, -ENOENT, -ENOENT},
        {"a handle twice", [](client_session&, store_batch& b) { b.objects[0].handle = b.batch; }, -EINVAL, -EINVAL},
        {"a handle twice, by index", [](client_session&, store_batch& b) {
             b.objects[0].handle = b.batch;
             b.relocs[0].target_handle = 0;
             b.args->flags |= EXECBUF_INDEX_HANDLES;
         }, -EINVAL, -EINVAL},
        {"fence item with flag 4", fence_list(4, true), -EINVAL, -EINVAL},
        {"wait on a sync object without a fence", fence_list(FENCE_ITEM_WAIT, false), -EINVAL, -EINVAL},
        {"wait on a signalled sync object", fence_list(FENCE_ITEM_WAIT, true), 0, 0},
        {"unknown sync object", [](client_session& s, store_batch& b) {
             auto* item = s.record<exec_fence_item>({4242, FENCE_ITEM_WAIT});
             b.args->flags |= EXECBUF_FENCE_LIST;
             b.args->clip_addr = host_addr(item);
             b.args->clip_count = 1;
         }, -ENOENT, -ENOENT},
        {"fence list and extension chain", [](client_session&, store_batch& b) {
             b.args->flags |= EXECBUF_FENCE_LIST | EXECBUF_EXTENSION_CHAIN;
         }, -EINVAL, -EINVAL},
        {"timeline item with no flags on an empty sync object", timeline(0, 5), 0, 0},
        {"timeline wait on an empty sync object", timeline(FENCE_ITEM_WAIT, 5), -EINVAL, -EINVAL},
        {"timeline wait and signal of one point", timeline(FENCE_ITEM_WAIT | FENCE_ITEM_SIGNAL, 5), -EINVAL,
         -EINVAL},
        {"relocation with two write domains", reloc([](reloc_entry& r) { r.write_domain = 0x6; }), -EINVAL,
         -EINVAL},
        {"relocation read from the CPU domain", reloc([](reloc_entry& r) { r.read_domains = 0x1; }), -EINVAL,
         -EINVAL},
        {"relocation of the last dword", reloc([](reloc_entry& r) { r.offset = obj_page - 4; }), -EINVAL, -EINVAL},
        {"relocation off a dword", reloc([](reloc_entry& r) { r.offset = 2; }), -EINVAL, -EINVAL},
        {"relocation of an unknown target", reloc([](reloc_entry& r) { r.target_handle = 999; }), -ENOENT, -ENOENT},
        {"relocation count above the limit", [](client_session&, store_batch& b) {
             b.objects[1].reloc_count = EXECBUF_MAX_RELOCS + 1;
         }, -EINVAL, -EINVAL},
    };
}


TEST(Execbuffer, ArgumentChecks)
{
    const char* machines[] = {"laptop", "laptop-tgl"};
    for (const char* machine : machines) {
        SCOPED_TRACE(machine);
        const bool tgl = std::string(machine) == "laptop-tgl";
        on_machine(machine, [&](client_session& s) {
            store_batch b;
            b.build(s, four_gib);
            for (const arg_case& c : argument_cases()) {
                SCOPED_TRACE(c.what);
                b.records(s, four_gib);
                c.change(s, b);
                execbuffer2_args before = *b.args;
                int want = tgl ? c.want_tgl : c.want_kbl;
                EXPECT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), want);
                // A call that passed the entry checks never returns the
                // driver's own bits (30, 31).
                if (!want)
                    EXPECT_EQ(b.args->flags, before.flags);
                if (before.DR4 == 0xffffffff && !before.DR1)
                    EXPECT_EQ(b.args->DR4, 0u);
            }
            // The older request is always refused, by both routes.
            auto* old = s.record<std::array<u8, 40>>();
            EXPECT_EQ(s.call(64 + 20, old, 40), -EINVAL);
            EXPECT_EQ(s.call(48, old, 40), -EINVAL);
        });
    }
}


// The objects of the system memory region.
size_t smem_objects(vyra_device* dev)
{
    gpu_memory_region* mem = dev->mm.regions[INTEL_REGION_SMEM];
    size_t n = 0;
    for (list_head* l = mem->objects.list.next; l != &mem->objects.list; l = l->next)
        n++;
    return n;
}


// Records that point where the program has no memory, or where it may only
// read, are refused with -EFAULT; nothing is written outside the program's
// buffers and no object outlives the program.
TEST(Execbuffer, HostileRecordsAreRefusedWithoutWritesOrLeaks)
{
    struct hostile_case {
        const char* what;
        std::function<void(client_session&, store_batch&)> change;
        int want;
    };
    auto unmapped = [](client_session& s) {
        // A reserved obj_page that is not mapped follows each user buffer.
        return host_addr(user_buffer(s.m, obj_page)) + obj_page;
    };
    const hostile_case cases[] = {
        {"object array unmapped", [&](client_session& s, store_batch& b) { b.args->objects_addr = unmapped(s); },
         -EFAULT},
        {"object array in the kernel", [](client_session&, store_batch& b) { b.args->objects_addr = 0xc0001000u; },
         -EFAULT},
        {"object array address above 4 GiB",
         [](client_session&, store_batch& b) { b.args->objects_addr |= u64{1} << 32; }, -EFAULT},
        {"object array running off its obj_page", [&](client_session& s, store_batch& b) {
             auto* edge = reinterpret_cast<exec_object_entry*>(user_buffer(s.m, obj_page) + obj_page - sizeof(exec_object_entry));
             *edge = b.objects[0];
             b.args->objects_addr = host_addr(edge);
         }, -EFAULT},
        {"relocation list unmapped",
         [&](client_session& s, store_batch& b) { b.objects[1].relocs_addr = unmapped(s); }, -EFAULT},
        {"relocation list read-only", [&](client_session& s, store_batch& b) {
             b.objects[1].relocs_addr = host_addr(user_read_only_page(s.m, b.relocs, sizeof(reloc_entry)));
         }, -EFAULT},
        {"fence list unmapped", [&](client_session& s, store_batch& b) {
             b.args->flags |= EXECBUF_FENCE_LIST;
             b.args->clip_addr = unmapped(s);
             b.args->clip_count = 1;
         }, -EFAULT},
        {"extension chain unmapped", [&](client_session& s, store_batch& b) {
             b.args->flags |= EXECBUF_EXTENSION_CHAIN;
             b.args->clip_addr = unmapped(s);
         }, -EFAULT},
        {"timeline points unmapped", [&](client_session& s, store_batch& b) {
             auto* item = s.record<exec_fence_item>({s.new_syncobj(), FENCE_ITEM_SIGNAL});
             auto* ext = s.record<timeline_fences_ext>();
             ext->fence_count = 1;
             ext->handles_addr = host_addr(item);
             ext->values_addr = unmapped(s);
             b.args->flags |= EXECBUF_EXTENSION_CHAIN;
             b.args->clip_addr = host_addr(ext);
         }, -EFAULT},
        {"a huge timeline count", [&](client_session& s, store_batch& b) {
             auto* ext = s.record<timeline_fences_ext>();
             ext->fence_count = u64{1} << 32;
             b.args->flags |= EXECBUF_EXTENSION_CHAIN;
             b.args->clip_addr = host_addr(ext);
         }, -EINVAL},
        {"a fence list too long for the array", [&](client_session& s, store_batch& b) {
             b.args->flags |= EXECBUF_FENCE_LIST;
             b.args->clip_addr = host_addr(s.record<exec_fence_item>());
             b.args->clip_count = 178956971;
         }, -EINVAL},
    };
    on_machine("laptop", [&](client_session& s) {
        auto* dev = to_vyra_device(s.dev);
        size_t objects_before = smem_objects(dev);
        store_batch b;
        b.build(s, four_gib);
        for (const hostile_case& c : cases) {
            SCOPED_TRACE(c.what);
            b.records(s, four_gib);
            c.change(s, b);
            EXPECT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), c.want);
        }
        // The relocation list the driver could not write keeps its
        // presumed address; the good one still works afterwards.
        b.records(s, four_gib);
        EXPECT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), 0);
        EXPECT_EQ(s.call(code_gem_close, s.record<u32>(b.target), 8), 0);
        EXPECT_EQ(s.call(code_gem_close, s.record<u32>(b.batch), 8), 0);
        (void)s.call(code_client_release, nullptr, 0);
        vyra_gt* gt = to_gt(dev);
        EXPECT_EQ(intel_gt_wait_until_idle(gt, 1000), 0);
        workqueue_wait_idle(dev->wq);
        vyra_gem_flush_free_objects(dev);
        rcu_wait_for_callbacks();
        EXPECT_EQ(smem_objects(dev), objects_before) << "an object outlived the program";
    });
}

// An object the program places where another object of the same call is
// bound: the first placement pass finds the address pinned, the unbound
// list is rebuilt with the placed object first and the others unpinned,
// and the next pass moves the other object away. The batch's relocated
// store reaches the moved object and its absolute store the placed one;
// the program learns the new address. Two objects placed at one address
// can never both be: -ENOSPC after the last pass.
TEST(Execbuffer, APlacedObjectTakesItsAddressFromAnotherOfTheCall)
{
    constexpr u32 squat_delta = 0x80;
    constexpr u32 squat_value = 0x5a5a0001;
    on_machine("laptop", [&](client_session& s) {
        store_batch b;
        b.build(s, four_gib);
        ASSERT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), 0);
        vyra_gem_wait_args* wait = s.record<vyra_gem_wait_args>({b.target, 0, -1});
        ASSERT_EQ(s.call(code_gem_wait, wait, sizeof(*wait)), 0);
        const u64 taken = b.objects[0].offset;
        ASSERT_LT(taken, four_gib);

        u32 squatter = s.create(obj_page);
        u32* squatter_cpu = s.map(squatter, obj_page);
        ASSERT_NE(squatter_cpu, nullptr);
        const u64 at = taken + squat_delta;
        u32 cmds[] = {mi_store_dword_imm, static_cast<u32>(taken + target_delta), 0, stored_value,
                      mi_store_dword_imm, static_cast<u32>(at), static_cast<u32>(at >> 32), squat_value,
                      mi_batch_buffer_end, mi_noop};
        std::memcpy(b.batch_cpu, cmds, sizeof(cmds));
        b.target_cpu[target_delta / 4] = 0;
        auto* relocs = s.array<reloc_entry>(1);
        relocs[0] = {b.target, target_delta, 4, taken, 0x2, 0x2};
        auto* objects = s.array<exec_object_entry>(3);
        objects[0] = {b.target, 0, 0, 0, taken, 0, 0, 0};
        objects[1] = {squatter, 0, 0, 0, taken, EXECOBJ_FIXED_OFFSET | EXECOBJ_GPU_WRITE, 0, 0};
        objects[2] = {b.batch, 1, host_addr(relocs), 0, b.objects[1].offset, 0, 0, 0};
        auto* args = s.record<execbuffer2_args>();
        args->objects_addr = host_addr(objects);
        args->object_count = 3;
        ASSERT_EQ(s.call(code_execbuffer_window, args, sizeof(*args)), 0);
        wait = s.record<vyra_gem_wait_args>({squatter, 0, -1});
        ASSERT_EQ(s.call(code_gem_wait, wait, sizeof(*wait)), 0);

        EXPECT_EQ(objects[1].offset, taken) << "the placed object is where it asked";
        EXPECT_EQ(squatter_cpu[squat_delta / 4], squat_value) << "the absolute store reached it";
        const u64 moved = objects[0].offset;
        EXPECT_NE(moved, taken) << "the other object moved away";
        EXPECT_LT(moved, four_gib);
        EXPECT_EQ(relocs[0].presumed_offset, moved) << "the relocation learns where";
        EXPECT_EQ(patched_address(b.batch_cpu), moved + target_delta);
        EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value) << "the relocated store followed it";

        // Two objects at one address: the call fails, and nothing it
        // pinned stays pinned.
        u32 second = s.create(obj_page);
        const u64 spot = four_gib + 64 * obj_page;
        const u64 placed = EXECOBJ_FIXED_OFFSET | EXECOBJ_48BIT_OK;
        auto* clash = s.array<exec_object_entry>(3);
        clash[0] = {squatter, 0, 0, 0, spot, placed, 0, 0};
        clash[1] = {second, 0, 0, 0, spot, placed, 0, 0};
        clash[2] = {b.batch, 0, 0, 0, moved + obj_page, 0, 0, 0};
        u32 end[] = {mi_batch_buffer_end, mi_noop};
        std::memcpy(b.batch_cpu, end, sizeof(end));
        auto* clash_args = s.record<execbuffer2_args>();
        clash_args->objects_addr = host_addr(clash);
        clash_args->object_count = 3;
        EXPECT_EQ(s.call(code_execbuffer_window, clash_args, sizeof(*clash_args)), -ENOSPC);
        clash[1].offset = spot + obj_page;
        EXPECT_EQ(s.call(code_execbuffer_window, clash_args, sizeof(*clash_args)), 0) << "apart they fit";
        EXPECT_EQ(clash[0].offset, spot);
        EXPECT_EQ(clash[1].offset, spot + obj_page);
    });
}

// The stream-output reset of graphics version 7: before the batch, the
// render ring loads 0 into the four write offsets. Elsewhere it is refused
// once the request exists, which is still added without the batch.
TEST(Execbuffer, StreamOutputOffsetsAreResetOnlyOnTheVersion7RenderRing)
{
    constexpr u32 mi_store_dword_ggtt = (0x20u << 23) | (1u << 22) | 2;
    constexpr u32 so_write_offset[] = {0x5280, 0x5284, 0x5288, 0x528c};
    struct so_case {
        const char* machine;
        u64 ring;  // the flags' engine choice
        s32 result;
    } cases[] = {
        {"desktop-ivb", 0, 0},             // render
        {"desktop-ivb", 3, -EINVAL},       // copy
        {"desktop-hsw", 0, 0},
        {"laptop", 0, -EINVAL},            // version 9
    };
    for (const so_case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " ring " + std::to_string(c.ring));
        run_result res;
        on_machine(
            c.machine,
            [&](client_session& s) {
                sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(s.m);
                for (u32 i = 0; i < 4; i++)
                    gpu->regs().set(so_write_offset[i], 0x1000 * (i + 1));
                gpu->gt().record_trace(true);
                bool legacy = std::string(c.machine) != "laptop";
                u32 target = s.create(obj_page);
                u32 batch = s.create(obj_page);
                u32* target_cpu = s.map(target, obj_page);
                u32* batch_cpu = s.map(batch, obj_page);
                ASSERT_TRUE(target_cpu && batch_cpu);
                u32 cmds[] = {legacy ? mi_store_dword_ggtt : mi_store_dword_imm, 0, 0, stored_value,
                              mi_batch_buffer_end, mi_noop};
                std::memcpy(batch_cpu, cmds, sizeof(cmds));
                auto* relocs = s.array<reloc_entry>(1);
                relocs[0] = {target, target_delta, legacy ? 8u : 4u, ~u64{0}, 0x2, 0x2};
                auto* objects = s.array<exec_object_entry>(2);
                objects[0] = {target, 0, 0, 0, 0, 0, 0, 0};
                objects[1] = {batch, 1, host_addr(relocs), 0, 0, 0, 0, 0};
                auto* args = s.record<execbuffer2_args>();
                args->objects_addr = host_addr(objects);
                args->object_count = 2;
                args->flags = c.ring | EXECBUF_RESET_SO_OFFSETS;
                EXPECT_EQ(s.call(code_execbuffer_window, args, sizeof(*args)), c.result);
                vyra_gt* gt = to_gt(to_vyra_device(s.dev));
                EXPECT_EQ(intel_gt_wait_until_idle(gt, 1000), 0);
                for (u32 i = 0; i < 4; i++)
                    EXPECT_EQ(gpu->regs().get(so_write_offset[i]), c.result ? 0x1000 * (i + 1) : 0u)
                        << std::hex << so_write_offset[i];
                EXPECT_EQ(target_cpu[target_delta / 4], c.result ? 0u : stored_value)
                    << "the batch runs only when the call succeeds";
                // On the render ring: the load of four registers comes
                // before the batch starts.
                bool loaded = false, started_after = false;
                for (const auto& t : gpu->gt().trace()) {
                    if (t.engine != 0)
                        continue;
                    loaded |= t.text.rfind("ring ", 0) == 0 && contains(t.text, " 0x11000007 ");
                    started_after |= loaded && t.text.rfind("batch ", 0) == 0;
                }
                EXPECT_EQ(loaded, c.result == 0);
                EXPECT_EQ(started_after, c.result == 0);
            },
            &res);
        EXPECT_FALSE(contains(res.board, "WARNING: at")) << res.board;
        if (c.result)
            EXPECT_TRUE(contains(res.board, "sol reset is gen7/rcs only")) << res.board;
    }
}

// A logical context the OA unit holds against preemption (its flag bit 8)
// gets requests that may not be preempted: the render ring turns
// arbitration off before the batch starts and leaves it off inside; once
// the hold ends, arbitration is on again while the batch runs.
TEST(Execbuffer, ABatchOfAContextHeldAgainstPreemptionRunsWithArbitrationOff)
{
    constexpr unsigned long no_preempt = 1ul << 8;
    constexpr u32 mi_arb_off = 0x08u << 23;
    constexpr u32 mi_arb_on = mi_arb_off | 1;
    on_machine("laptop", [&](client_session& s) {
        sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(s.m);
        store_batch b;
        b.build(s, four_gib);
        // The program's file exists once it made its objects.
        auto* client = static_cast<vyra_client_record*>(s.file()->driver_priv);
        vyra_gem_context* ctx = vyra_gem_context_lookup(client, 0);
        ASSERT_FALSE(IS_ERR(ctx));
        intel_context* ce = vyra_gem_context_get_engine(ctx, 0);
        ASSERT_FALSE(IS_ERR(ce));
        struct hold_case {
            bool held;
            u32 before_batch;  // the ring's command just before the batch start
        } cases[] = {{true, mi_arb_off}, {false, mi_arb_on}};
        for (const hold_case& c : cases) {
            SCOPED_TRACE(c.held ? "held" : "not held");
            if (c.held)
                __atomic_fetch_or(&ce->flags, no_preempt, __ATOMIC_ACQ_REL);
            else
                __atomic_fetch_and(&ce->flags, ~no_preempt, __ATOMIC_ACQ_REL);
            size_t from = gpu->gt().trace().size();
            gpu->gt().record_trace(true);
            b.records(s, four_gib);
            b.target_cpu[target_delta / 4] = 0;
            ASSERT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), 0);
            EXPECT_EQ(intel_gt_wait_until_idle(to_gt(to_vyra_device(s.dev)), 1000), 0);
            gpu->gt().record_trace(false);
            std::string before, previous;
            const auto& trace = gpu->gt().trace();
            for (size_t i = from; i < trace.size(); i++) {
                const auto& t = trace[i];
                if (t.engine != 0 || t.text.rfind("ring ", 0) != 0)
                    continue;
                if (contains(t.text, "MI_BATCH_BUFFER_START"))
                    before = previous;
                previous = t.text;
            }
            char want[16];
            std::snprintf(want, sizeof want, " 0x%08x ", c.before_batch);
            EXPECT_TRUE(contains(before, want)) << before;
            EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value);
        }
        intel_context_put(ce);
        vyra_gem_context_put(ctx);
    });
}

// Calls queued behind a batch that waits on a semaphore fill the context's
// ring; the call that finds less than 4 KiB free waits for room (its
// locks dropped) and still relocates every batch whose presumed addresses
// are all ones.
TEST(Execbuffer, CallsThatWaitForRingRoomStillRelocate)
{
    constexpr u32 mi_semaphore_wait_equal = (0x1cu << 23) | (4u << 12) | 2;  // header, value, address low, high
    constexpr u32 calls = 160;
    on_machine("laptop", [&](client_session& s) {
        store_batch b;
        b.build(s, four_gib);
        u32 flag = s.create(obj_page);
        u32 stall = s.create(obj_page);
        u32* flag_cpu = s.map(flag, obj_page);
        u32* stall_cpu = s.map(stall, obj_page);
        ASSERT_NE(flag_cpu, nullptr);
        ASSERT_NE(stall_cpu, nullptr);
        u32 stall_cmds[] = {mi_semaphore_wait_equal, 1, 0, 0, mi_batch_buffer_end, mi_noop};
        std::memcpy(stall_cpu, stall_cmds, sizeof(stall_cmds));
        auto* stall_reloc = s.array<reloc_entry>(1);
        stall_reloc[0] = {flag, 0, 8, ~u64{0}, 0x2, 0};
        auto* stall_objects = s.array<exec_object_entry>(2);
        stall_objects[0] = {flag, 0, 0, 0, 0, 0, 0, 0};
        stall_objects[1] = {stall, 1, host_addr(stall_reloc), 0, 0, 0, 0, 0};
        auto* stall_args = s.record<execbuffer2_args>();
        stall_args->objects_addr = host_addr(stall_objects);
        stall_args->object_count = 2;
        ASSERT_EQ(s.call(code_execbuffer_window, stall_args, sizeof(*stall_args)), 0);

        // Another thread of the program lets the semaphore go later.
        bool released = false;
        s.m.create_thread(*s.m.current_thread()->proc, "releaser", [&] {
            Delay(5);
            flag_cpu[0] = 1;
            released = true;
        });
        for (u32 i = 0; i < calls; i++) {
            b.records(s, ~u64{0} & ~(obj_page - 1));
            b.relocs[0].presumed_offset = ~u64{0};
            ASSERT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), 0) << "call " << i;
        }
        EXPECT_TRUE(released) << "the calls outran the ring only once the GPU went on";
        vyra_gt* gt = to_gt(to_vyra_device(s.dev));
        EXPECT_EQ(intel_gt_wait_until_idle(gt, 1000), 0);
        u64 target_at = b.objects[0].offset;
        EXPECT_EQ(b.relocs[0].presumed_offset, target_at);
        EXPECT_EQ(patched_address(b.batch_cpu), target_at + target_delta);
        EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value);
    });
}

// The legacy ring machines (Ivybridge, Haswell, G45): a host program's batch
// of the older store command (a reserved dword, a 32-bit global address)
// runs from the render ring, its request's seqno lands in the engine's
// status page and the engine raises its user interrupt.
TEST(Execbuffer, AStoreBatchRunsOnTheLegacyRings)
{
    constexpr u32 mi_store_dword_ggtt = (0x20u << 23) | (1u << 22) | 2;  // header, reserved, address, value
    constexpr u32 legacy_seqno_byte = 0x100;
    struct ring_case {
        const char* machine;
        u32 hws_reg;  // where the render engine's status page is placed
    };
    const ring_case cases[] = {{"desktop-ivb", 0x4080}, {"desktop-hsw", 0x4080}, {"g45", 0x2080}};
    for (const ring_case& c : cases) {
        SCOPED_TRACE(c.machine);
        run_result res;
        on_machine(
            c.machine,
            [&](client_session& s) {
                sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(s.m);
                gpu->gt().record_trace(true);
                u32 target = s.create(obj_page);
                u32 batch = s.create(obj_page);
                u32* target_cpu = s.map(target, obj_page);
                u32* batch_cpu = s.map(batch, obj_page);
                ASSERT_TRUE(target_cpu && batch_cpu);
                u32 cmds[] = {mi_store_dword_ggtt, 0, 0, stored_value, mi_batch_buffer_end, mi_noop};
                std::memcpy(batch_cpu, cmds, sizeof(cmds));
                auto* relocs = s.array<reloc_entry>(1);
                relocs[0] = {target, target_delta, 8, 0, 0x2, 0x2};
                auto* objects = s.array<exec_object_entry>(2);
                objects[0] = {target, 0, 0, 0, 0, 0, 0, 0};
                objects[1] = {batch, 1, host_addr(relocs), 0, 0, 0, 0, 0};
                auto* args = s.record<execbuffer2_args>();
                args->objects_addr = host_addr(objects);
                args->object_count = 2;
                ASSERT_EQ(s.call(code_execbuffer_window, args, sizeof(*args)), 0);
                // The request's end as the GPU writes it: its seqno in the
                // engine's status page (virtual time, a second at most).
                gt_engine* rcs = to_gt(to_vyra_device(s.dev))->engine[RCS0];
                u32 page = gpu->mmio_read(0, c.hws_reg, 4) & 0xfffff000;
                auto slot = [&] { return gpu->gt().mem().read32(sim::gpu::gpu_space{}, page + legacy_seqno_byte, nullptr); };
                for (int i = 0; i < 100 && slot() != rcs->legacy_timeline->seqno; i++)
                    msleep(10);
                EXPECT_EQ(slot(), rcs->legacy_timeline->seqno) << "the last seqno in the status page";
                EXPECT_EQ(target_cpu[target_delta / 4], stored_value) << "the GPU's store landed";
                bool user_irq = false;
                for (const auto& t : gpu->gt().trace())
                    user_irq |= t.engine == 0 && t.text.rfind("interrupt 0x1", 0) == 0;
                EXPECT_TRUE(user_irq) << "the request ended with the render engine's user interrupt";
            },
            &res);
        EXPECT_FALSE(contains(res.board, "WARNING: at")) << res.board;
        EXPECT_FALSE(contains(res.board, "wedged")) << res.board;
    }
}

// GuC submission forced on by the command line (Tiger Lake, Alder Lake-P):
// the firmware boots from the machine's disk, the program's batch reaches
// the render engine through the GuC (its context registered and scheduled,
// the engine loading the image the GuC names and running the batch), and
// the program reads the stored value back.
TEST(Execbuffer, AStoreBatchRunsUnderGucSubmission)
{
    constexpr u64 pinned_at = 0x100000;
    for (const char* machine : {"laptop-tgl", "laptop-adlp"}) {
        SCOPED_TRACE(machine);
        run_result res;
        on_machine(
            machine,
            [&](client_session& s) {
                sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(s.m);
                sim::gpu::guc_model* guc = gpu->gt().guc();
                ASSERT_NE(guc, nullptr);
                ASSERT_TRUE(guc->running()) << gpu->gt().report();
                ASSERT_TRUE(guc->ct_registered());
                gpu->gt().record_trace(true);
                std::vector<sim::gpu::guc_context_seen> before = guc->contexts();
                store_batch b;
                b.soft_pinned(s, pinned_at);
                ASSERT_EQ(s.call(code_execbuffer_window, b.args, sizeof(*b.args)), 0);
                for (int i = 0; i < 100 && b.target_cpu[target_delta / 4] != stored_value; i++)
                    msleep(10);
                EXPECT_EQ(b.target_cpu[target_delta / 4], stored_value) << "the GPU's store landed";
                EXPECT_EQ(b.objects[0].offset, pinned_at) << "a pinned object stays where the program put it";

                // The GuC's side: the program's render context registered,
                // its scheduling on, run on its engine (the only context
                // that ran since the call).
                std::vector<sim::gpu::guc_context_seen> seen = guc->contexts();
                const sim::gpu::guc_context_seen* ran = nullptr;
                for (const auto& c : seen) {
                    u32 runs_before = 0;
                    for (const auto& o : before)
                        if (o.id == c.id && o.lrc == c.lrc)
                            runs_before = o.runs;
                    if (c.cls == 0 && c.runs > runs_before) {
                        EXPECT_EQ(ran, nullptr) << "contexts " << ran->id << " and " << c.id << " both ran";
                        ran = &c;
                    }
                }
                ASSERT_NE(ran, nullptr) << "no render context ran through the GuC";
                EXPECT_TRUE(ran->enabled);
                EXPECT_TRUE(guc->refusals().empty()) << guc->refusals().front();

                // The engine's side: the GuC's submission of that context
                // (its id in the upper dword), the image loaded with the
                // ring's tail past its head, then the batch's store.
                char submit[64], store[64];
                std::snprintf(submit, sizeof submit, "submit 0x%llx ",
                              static_cast<unsigned long long>(u64{ran->id} << 32 | ran->lrc));
                std::snprintf(store, sizeof store, "batch 0x%llx 0x%08x MI_STORE_DATA_IMM",
                              static_cast<unsigned long long>(pinned_at + obj_page), mi_store_dword_imm);
                bool submitted = false, loaded = false, stored = false;
                for (const auto& t : gpu->gt().trace()) {
                    if (t.engine != 0)
                        continue;
                    submitted |= t.text.rfind(submit, 0) == 0;
                    if (submitted && t.text.rfind("context ", 0) == 0 && contains(t.text, "loaded")) {
                        unsigned head = 0, tail = 0;
                        const char* h = std::strstr(t.text.c_str(), "head ");
                        const char* tl = std::strstr(t.text.c_str(), "tail ");
                        loaded |= h && tl && std::sscanf(h, "head %x", &head) == 1 &&
                                  std::sscanf(tl, "tail %x", &tail) == 1 && tail != head;
                    }
                    stored |= loaded && t.text == store;
                }
                EXPECT_TRUE(submitted) << "the GuC handed the context to the render engine";
                EXPECT_TRUE(loaded) << "the engine loaded its image with work on the ring";
                EXPECT_TRUE(stored) << "the engine ran the batch's store";
            },
            &res, "-v7 -d3 -g1");
        EXPECT_TRUE(contains(res.board, "submission:enabled")) << res.board;
        EXPECT_FALSE(contains(res.board, "WARNING: at")) << res.board;
        EXPECT_FALSE(contains(res.board, "wedged")) << res.board;
        if (::testing::Test::HasFailure())
            ADD_FAILURE() << res.board.substr(res.board.size() > 4000 ? res.board.size() - 4000 : 0);
    }
}

}  // namespace execbuf_test
