// GEM contexts as host programs use them after a full driver load, through
// the "DISPLAY" service's client codes: creation with extensions, destroy,
// the parameter table, address spaces, reset statistics after a hang, the
// query request's size negotiation, and hostile records that must be
// refused without touching anything.
#include "support/host_program.h"
#include "support/module_loader.h"
#include "support/user_memory.h"

#include "gpu/gpu.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_args.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_query.h"

#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <drm/drm_file.h>
#include <vantu/delay.h>
#include <vantu/sched.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>
#include <vector>

using namespace vmod;

namespace ctx_test {

constexpr u32 gpu_devfn = 2 << 3;
constexpr u32 code_client_release = 60;
// The driver's requests are 64 + their index.
constexpr u32 code_ctx_create = 64 + 45;
constexpr u32 code_ctx_destroy = 64 + 46;
constexpr u32 code_reset_stats = 64 + 50;
constexpr u32 code_ctx_getparam = 64 + 52;
constexpr u32 code_ctx_setparam = 64 + 53;
constexpr u32 code_query = 64 + 57;
constexpr u32 code_vm_create = 64 + 58;
constexpr u32 code_vm_destroy = 64 + 59;

s32 request_at(drm_dev* dev, u32 code, host_addr_t input, u32 size)
{
    zuv_service_request req = {0, code, input, size, 0, 0};
    return zuv_drm_client_request(dev, &req);
}

template <typename T>
s32 request(drm_dev* dev, u32 code, T* rec)
{
    return request_at(dev, code, host_addr(rec), sizeof(T));
}

template <typename T>
T* user_record(sim::machine& m, const T& value = {})
{
    auto* p = reinterpret_cast<T*>(user_buffer(m, sizeof(T)));
    std::memcpy(static_cast<void*>(p), &value, sizeof(T));
    return p;
}

// The laptop with its Kaby Lake GT3 sibling, whose media slice has two
// video decoders.
std::string kbl_gt3_laptop()
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vyra-ctx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ifstream in(sim::machines_folder() / "laptop.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    size_t at = t.find("device = 0x5916");
    if (at != std::string::npos)
        t.replace(at, 15, "device = 0x5926");
    std::filesystem::path file = dir / "kbl-gt3.toml";
    std::ofstream(file) << t;
    return file.string();
}

u32 count_contexts(vyra_device* dev)
{
    irq_lock_guard lock;
    u32 n = 0;
    for (list_head* l = dev->gem_contexts.next; l != &dev->gem_contexts; l = l->next)
        n++;
    return n;
}

class ContextRequests : public ModuleTest {
protected:
    // body runs in a host program of its own after the module loaded; the
    // program's client is released afterwards and every context must be
    // gone from the device's list.
    void run_programs(std::function<void(vyra_device*, program&)> body)
    {
        run(
            [&] {
                (void)call_module_entry("-v7 -d3");
                zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
                auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
                ASSERT_NE(dev, nullptr);
                ASSERT_FALSE(intel_gt_is_wedged(&dev->gt));
                u32 before = count_contexts(dev);
                {
                    program prog(machine(), "prog");
                    body(dev, prog);
                    prog.exec([&] { (void)request_at(&dev->drm, code_client_release, 0, 0); });
                    prog.end();
                }
                // Closed contexts go once their engines idled and a grace
                // period passed.
                for (int waited = 0; waited < 100 && count_contexts(dev) != before; waited++)
                    msleep(10);
                EXPECT_EQ(count_contexts(dev), before) << "a context outlived its client";
            },
            "loader");
    }

    s32 create(drm_dev* dev, u32 flags, u64 ext, u32* id)
    {
        auto* rec = user_record<vyra_gem_context_create_ext_args>(machine(), {0xdead, flags, ext});
        s32 ret = request(dev, code_ctx_create, rec);
        *id = rec->ctx_id;
        return ret;
    }

    s32 param(drm_dev* dev, u32 code, vyra_gem_context_param_args* inout)
    {
        auto* rec = user_record(machine(), *inout);
        s32 ret = request(dev, code, rec);
        *inout = *rec;
        return ret;
    }

    // The client record of the program: the owner of the newest context
    // of the device (its default context is made at its first request).
    vyra_client_record* client_of_program(vyra_device* dev)
    {
        irq_lock_guard lock;
        for (list_head* l = dev->gem_contexts.prev; l != &dev->gem_contexts; l = l->prev) {
            auto* ctx = list_entry(l, &vyra_gem_context::link);
            if (!IS_ERR_OR_NULL(ctx->file_priv))
                return ctx->file_priv;
        }
        return nullptr;
    }

    s32 destroy(drm_dev* dev, u32 id, u32 pad = 0)
    {
        auto* rec = user_record<vyra_gem_context_destroy_args>(machine(), {id, pad});
        return request(dev, code_ctx_destroy, rec);
    }
};

// A request with `nops` no-ops on the logical context, queued, with the
// caller's reference.
vyra_request* queue_nops(intel_context* ce, u32 nops)
{
    if (intel_context_pin(ce))
        return nullptr;
    vyra_request* rq = vyra_request_new_on_context(ce);
    intel_context_unpin(ce);
    if (IS_ERR(rq))
        return nullptr;
    int err = rq->engine->emit_start_breadcrumb(rq);
    u32* cs = err ? nullptr : intel_ring_reserve_dwords(rq, nops);
    if (!IS_ERR_OR_NULL(cs))
        for (u32 i = 0; i < nops; i++)
            *cs++ = 0;
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

}  // namespace ctx_test

using namespace ctx_test;

TEST_F(ContextRequests, CreateDestroyAndTheParameterTable)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            EXPECT_EQ(id, 1u) << "ids start at 1; 0 is the default context";
            u32 flags_bad;
            EXPECT_EQ(create(drm, 4, 0, &flags_bad), -EINVAL) << "unknown creation flag";
            // A client the reset code scored 9 may not create; 8 may.
            vyra_client_record* client = client_of_program(dev);
            ASSERT_NE(client, nullptr);
            client->hang.ban_score = 9;
            u32 banned = 0;
            EXPECT_EQ(create(drm, 0, 0, &banned), -EIO);
            client->hang.ban_score = 8;
            EXPECT_EQ(create(drm, 0, 0, &banned), 0);
            EXPECT_EQ(banned, id + 1);
            EXPECT_EQ(destroy(drm, banned), 0);
            client->hang.ban_score = 0;

            struct pcase {
                u32 code;
                u64 param;
                u32 size;
                u64 value;
                s32 result;
                u64 value_after;  // for GETPARAM
                const char* why;
            } cases[] = {
                {code_ctx_getparam, CTX_PARAM_BANNABLE, 0, 0, 0, 1, "bannable by default"},
                {code_ctx_getparam, CTX_PARAM_RECOVERABLE, 0, 0, 0, 1, "recoverable by default"},
                {code_ctx_getparam, CTX_PARAM_NO_ERROR_CAPTURE, 0, 0, 0, 0, "error capture by default"},
                {code_ctx_getparam, CTX_PARAM_PRIORITY, 0, 0, 0, 0, "normal priority"},
                {code_ctx_setparam, CTX_PARAM_BANNABLE, 0, 0, 0, 0, "bannable off"},
                {code_ctx_getparam, CTX_PARAM_BANNABLE, 0, 0, 0, 0, "reads back off"},
                {code_ctx_setparam, CTX_PARAM_BANNABLE, 4, 1, -EINVAL, 0, "flag parameters take size 0"},
                {code_ctx_setparam, CTX_PARAM_NO_ERROR_CAPTURE, 0, 7, 0, 0, "any non-zero sets it"},
                {code_ctx_getparam, CTX_PARAM_NO_ERROR_CAPTURE, 0, 0, 0, 1, "reads back 1"},
                {code_ctx_setparam, CTX_PARAM_PRIORITY, 0, 1024, -EINVAL, 0, "above 1023"},
                {code_ctx_setparam, CTX_PARAM_PRIORITY, 0, static_cast<u64>(-1023), 0, 0, "-1023 is allowed"},
                {code_ctx_getparam, CTX_PARAM_PRIORITY, 0, 0, 0, static_cast<u64>(-1023), "sign-extended"},
                {code_ctx_setparam, CTX_PARAM_SSEU, 32, 0, -ENODEV, 0, "SSEU only on version 11"},
                {code_ctx_getparam, CTX_PARAM_SSEU, 0, 0, 0, 0, "size 0 only learns the size"},
                {code_ctx_getparam, CTX_PARAM_ENGINES, 0, 0, -EINVAL, 0, "the engine map cannot be read"},
                {code_ctx_getparam, 99, 0, 0, -EINVAL, 0, "unknown parameter"},
                {code_ctx_setparam, 99, 0, 0, -EINVAL, 0, "unknown parameter"},
                {code_ctx_setparam, CTX_PARAM_GTT_SIZE, 0, 0, -EINVAL, 0, "the GTT size is read-only"},
                {code_ctx_setparam, CTX_PARAM_ENGINES, 10, 0, -EINVAL, 0, "engine map of size 10"},
                {code_ctx_setparam, CTX_PARAM_ENGINES, 8 + 4 * 65, 0, -EINVAL, 0, "65 engines"},
            };
            for (const auto& c : cases) {
                vyra_gem_context_param_args a = {id, c.size, c.param, c.value};
                EXPECT_EQ(param(drm, c.code, &a), c.result) << c.why;
                if (c.code == code_ctx_getparam && !c.result && c.param != CTX_PARAM_SSEU)
                    EXPECT_EQ(a.value, c.value_after) << c.why;
            }
            vyra_gem_context_param_args sseu = {id, 0, CTX_PARAM_SSEU, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &sseu), 0);
            EXPECT_EQ(sseu.size, 32u);

            vyra_gem_context_param_args gtt = {id, 0, CTX_PARAM_GTT_SIZE, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &gtt), 0);
            EXPECT_EQ(gtt.value, u64{1} << 48) << "a context of its own four-level space";

            EXPECT_EQ(destroy(drm, 0), -ENOENT) << "the default context stays";
            EXPECT_EQ(destroy(drm, 77), -ENOENT) << "never created";
            EXPECT_EQ(destroy(drm, id, 1), -EINVAL) << "pad must be 0";
            EXPECT_EQ(destroy(drm, id), 0);
            EXPECT_EQ(destroy(drm, id), -ENOENT) << "already gone";
            vyra_gem_context_param_args gone = {id, 0, CTX_PARAM_BANNABLE, 0};
            EXPECT_EQ(param(drm, code_ctx_getparam, &gone), -ENOENT);
        });
    });
}

TEST_F(ContextRequests, ExtensionsSetParametersAtCreationAndHostileChainsAreRefused)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            auto* ext = user_record<vyra_context_create_ext_setparam>(machine());
            ext->base.name = VYRA_CONTEXT_CREATE_EXT_SETPARAM;
            ext->param = {0, 0, CTX_PARAM_PRIORITY, 7};
            u32 id = 0;
            ASSERT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &id), 0);
            vyra_gem_context_param_args a = {id, 0, CTX_PARAM_PRIORITY, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &a), 0);
            EXPECT_EQ(a.value, 7u);

            void* kernel = kzalloc(64, ALLOC_KERNEL);
            u8* edge = user_buffer(machine(), 4096);
            struct {
                u64 addr;
                u32 name;
                u32 ctx_id;
                s32 result;
                const char* why;
            } cases[] = {
                {host_addr(ext), VYRA_CONTEXT_CREATE_EXT_CLONE, 0, -EINVAL, "the clone extension is refused"},
                {host_addr(ext), 5, 0, -EINVAL, "an unknown name"},
                {host_addr(ext), VYRA_CONTEXT_CREATE_EXT_SETPARAM, 3, -EINVAL, "a parameter record naming a context"},
                {host_addr(kernel), 0, 0, -EFAULT, "a kernel address"},
                {u64{host_addr(ext)} | (u64{1} << 32), 0, 0, -EFAULT, "an upper half that is not 0"},
                {host_addr(edge + 4096 - 40), 0, 0, -EFAULT, "a record running into the unmapped page"},
                {0xfffffff0u, 0, 0, -EFAULT, "a record that wraps"},
            };
            for (const auto& c : cases) {
                ext->base.name = c.name;
                ext->param.ctx_id = c.ctx_id;
                u32 got = 0xdead;
                auto* rec = user_record<vyra_gem_context_create_ext_args>(
                    machine(), {0xdead, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, c.addr});
                EXPECT_EQ(request(drm, code_ctx_create, rec), c.result) << c.why;
                got = rec->ctx_id;
                EXPECT_EQ(got, 0xdeadu) << c.why << ": the record is not written on failure";
            }
            kfree(kernel);

            // No id leaked: the next one follows the first.
            ext->base.name = VYRA_CONTEXT_CREATE_EXT_SETPARAM;
            ext->param.ctx_id = 0;
            u32 next = 0;
            ASSERT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &next), 0);
            EXPECT_EQ(next, id + 1);
        });
    });
}

TEST_F(ContextRequests, EngineMapsWithLoadBalanceAndBondRecords)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);

            // Slot 0 empty for the balancer, slot 1 the render engine.
            struct map2 {
                vyra_context_param_engines head;
                vyra_engine_class_instance engines[2];
            };
            struct balance1 {
                vyra_context_engines_load_balance lb;
                vyra_engine_class_instance siblings[1];
            };
            auto* lb = user_record<balance1>(machine());
            lb->lb.base.name = VYRA_CONTEXT_ENGINES_EXT_LOAD_BALANCE;
            lb->lb.engine_index = 1;
            lb->lb.num_siblings = 1;
            lb->siblings[0] = {2, 0};
            auto* map = user_record<map2>(machine());
            map->head.extensions = host_addr(lb);
            map->engines[0] = {0, 0};
            map->engines[1] = {0xffff, 0xffff};

            vyra_gem_context_param_args a = {id, sizeof(map2), CTX_PARAM_ENGINES, host_addr(map)};
            lb->lb.engine_index = 0;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EEXIST) << "balancing into a filled slot";
            lb->lb.engine_index = 2;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EINVAL) << "a slot past the map";
            lb->lb.engine_index = 1;
            lb->siblings[0] = {9, 0};
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EINVAL) << "a sibling that does not exist";
            lb->siblings[0] = {2, 0};
            lb->lb.num_siblings = 0x8000;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EFAULT) << "siblings running out of the caller's memory";
            lb->lb.num_siblings = 1;
            map->engines[0] = {7, 7};
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -ENOENT) << "a map entry that names no engine";
            map->engines[0] = {0, 0};
            a.value = u64{host_addr(map)} | (u64{1} << 32);
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EFAULT) << "an upper half that is not 0";
            a.value = host_addr(map);

            ASSERT_EQ(param(drm, code_ctx_setparam, &a), 0) << "one sibling is a plain slot";
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EINVAL) << "the map is set once";

            // Built at its first lookup: the map's slots are used by index.
            vyra_gem_context_param_args sseu = {id, 0, CTX_PARAM_SSEU, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &sseu), 0);
            vyra_gem_context_param_args v = {id, 0, CTX_PARAM_ENGINES, host_addr(map)};
            EXPECT_EQ(param(drm, code_ctx_setparam, &v), -EINVAL) << "a built context keeps its map";

            // A bond on version 9 validates and changes nothing.
            u32 id2 = 0;
            ASSERT_EQ(create(drm, 0, 0, &id2), 0);
            struct bond1 {
                vyra_context_engines_bond bond;
                vyra_engine_class_instance engines[1];
            };
            auto* bond = user_record<bond1>(machine());
            bond->bond.base.name = VYRA_CONTEXT_ENGINES_EXT_BOND;
            bond->bond.master = {0, 0};
            bond->bond.virtual_index = 0;
            bond->bond.num_bonds = 1;
            bond->engines[0] = {2, 0};
            map->head.extensions = host_addr(bond);
            a.ctx_id = id2;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), 0);
        });
    });
}

TEST_F(ContextRequests, AddressSpacesAreMadeSharedAndDestroyed)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            auto* vm = user_record<vyra_gem_vm_control_args>(machine());
            ASSERT_EQ(request(drm, code_vm_create, vm), 0);
            u32 vm_id = vm->vm_id;
            EXPECT_EQ(vm_id, 1u);
            auto* bad = user_record<vyra_gem_vm_control_args>(machine(), {0, 1, 0});
            EXPECT_EQ(request(drm, code_vm_create, bad), -EINVAL) << "flags must be 0";

            // A context built on the shared space; each read of its space
            // gives a new id.
            auto* ext = user_record<vyra_context_create_ext_setparam>(machine());
            ext->param = {0, 0, CTX_PARAM_VM, vm_id};
            u32 id = 0;
            ASSERT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &id), 0);
            vyra_gem_context_param_args g1 = {id, 0, CTX_PARAM_VM, 0};
            vyra_gem_context_param_args g2 = g1;
            ASSERT_EQ(param(drm, code_ctx_getparam, &g1), 0);
            ASSERT_EQ(param(drm, code_ctx_getparam, &g2), 0);
            EXPECT_NE(g1.value, g2.value);
            EXPECT_NE(g1.value, vm_id);

            ext->param.value = 99;
            u32 none;
            EXPECT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &none), -ENOENT);
            ext->param.value = u64{vm_id} | (u64{1} << 32);
            EXPECT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &none), -ENOENT);

            auto* d = user_record<vyra_gem_vm_control_args>(machine(), {0, 0, vm_id});
            EXPECT_EQ(request(drm, code_vm_destroy, d), 0);
            EXPECT_EQ(request(drm, code_vm_destroy, d), -ENOENT);
            auto* dx = user_record<vyra_gem_vm_control_args>(machine(), {8, 0, static_cast<u32>(g1.value)});
            EXPECT_EQ(request(drm, code_vm_destroy, dx), -EINVAL) << "extensions must be 0";
            // The context still has its space after the id went.
            vyra_gem_context_param_args g3 = {id, 0, CTX_PARAM_GTT_SIZE, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &g3), 0);
            EXPECT_EQ(g3.value, u64{1} << 48);
        });
    });
}

TEST_F(ContextRequests, OtherProgramsIdsAreNotTheirs)
{
    run_programs([&](vyra_device* dev, program& prog) {
        u32 id = 0;
        prog.exec([&] { ASSERT_EQ(create(&dev->drm, 0, 0, &id), 0); });
        program other(machine(), "other");
        other.exec([&] {
            u32 own = 0;
            ASSERT_EQ(create(&dev->drm, 0, 0, &own), 0);
            EXPECT_EQ(own, 1u) << "ids are per client";
            vyra_gem_context_param_args a = {id + 5, 0, CTX_PARAM_BANNABLE, 0};
            EXPECT_EQ(param(&dev->drm, code_ctx_getparam, &a), -ENOENT);
            auto* rs = user_record<vyra_reset_stats_args>(machine(), {id + 5, 0, 0, 0, 0, 0});
            EXPECT_EQ(request(&dev->drm, code_reset_stats, rs), -ENOENT);
            EXPECT_EQ(destroy(&dev->drm, id + 5), -ENOENT);
            (void)request_at(&dev->drm, code_client_release, 0, 0);
        });
        other.end();
        prog.exec([&] {
            vyra_gem_context_param_args a = {id, 0, CTX_PARAM_BANNABLE, 0};
            EXPECT_EQ(param(&dev->drm, code_ctx_getparam, &a), 0) << "the other program's release left ours";
        });
    });
}

TEST_F(ContextRequests, ResetStatisticsAfterAHangOfTheContext)
{
    run_programs([&](vyra_device* dev, program& prog) {
        sim::gpu::cs_engine* rcs = sim::gpu::find_gpu(machine())->gt().engine("rcs0");
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            auto* rs = user_record<vyra_reset_stats_args>(machine(), {id, 0, 0, 0, 0, 0});
            ASSERT_EQ(request(drm, code_reset_stats, rs), 0) << "the first lookup builds the context";
            u32 resets_before = rs->reset_count;
            EXPECT_EQ(rs->batch_active, 0u);
            EXPECT_EQ(rs->batch_pending, 0u);
            auto* bad = user_record<vyra_reset_stats_args>(machine(), {id, 1, 0, 0, 0, 0});
            EXPECT_EQ(request(drm, code_reset_stats, bad), -EINVAL) << "flags must be 0";
            auto* badpad = user_record<vyra_reset_stats_args>(machine(), {id, 0, 0, 0, 0, 1});
            EXPECT_EQ(request(drm, code_reset_stats, badpad), -EINVAL) << "pad must be 0";

            // The render engine hangs under the context's request; the
            // heartbeat finds it and the engine is reset.
            vyra_gem_context* ctx = vyra_gem_context_lookup(client_of_program(dev), id);
            ASSERT_FALSE(IS_ERR(ctx));
            intel_context* ce = vyra_gem_context_get_engine(ctx, 0);
            ASSERT_FALSE(IS_ERR(ce));
            EXPECT_EQ(ce->engine->engine_class, 0) << "slot 0 of the default set is the render engine";
            ce->engine->props.heartbeat_interval_ms = 100;
            rcs->hang_after(64);
            vyra_request* rq = queue_nops(ce, 256);
            ASSERT_NE(rq, nullptr);
            (void)vyra_request_wait_complete(rq, 0, 1000);
            EXPECT_TRUE(vyra_request_signaled(rq));
            EXPECT_EQ(rq->fence.error, -EIO) << "the guilty request fails";
            vyra_request_put(rq);
            intel_context_put(ce);
            vyra_gem_context_put(ctx);

            ASSERT_EQ(request(drm, code_reset_stats, rs), 0);
            EXPECT_EQ(rs->batch_active, 1u) << "the context was guilty once";
            EXPECT_EQ(rs->reset_count, dev->gpu_error.full_reset_count) << "the device's count of full resets";
            EXPECT_GE(rs->reset_count, resets_before);
            auto* other = user_record<vyra_reset_stats_args>(machine(), {0, 0, 0, 0, 0, 0});
            ASSERT_EQ(request(drm, code_reset_stats, other), 0);
            EXPECT_EQ(other->batch_active, 0u) << "the default context was not involved";
        });
    });
}

TEST_F(ContextRequests, QueryNegotiatesItsSizesAndAnswersEachItem)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            auto* items = reinterpret_cast<vyra_query_item*>(user_buffer(machine(), 4 * sizeof(vyra_query_item)));
            items[0] = {VYRA_QUERY_TOPOLOGY_INFO, 0, 0, 0};
            items[1] = {VYRA_QUERY_ENGINE_INFO, 0, 0, 0};
            items[2] = {5, 0, 0, 0};
            items[3] = {VYRA_QUERY_MEMORY_REGIONS, 0, 0, 0};
            auto* q = user_record<vyra_query_args>(machine(), {4, 0, host_addr(items)});
            ASSERT_EQ(request(drm, code_query, q), 0);
            s32 topo_size = items[0].length;
            s32 engines_size = items[1].length;
            EXPECT_GT(topo_size, 17);
            EXPECT_EQ(engines_size, 16 + 56 * 4) << "render, copy, video, video enhancement";
            EXPECT_EQ(items[2].length, -EINVAL) << "an unknown id fails alone";
            EXPECT_EQ(items[3].length, -ENODEV) << "no memory regions on this host";

            u8* topo = user_buffer(machine(), static_cast<u32>(topo_size));
            u8* eng = user_buffer(machine(), static_cast<u32>(engines_size));
            items[0] = {VYRA_QUERY_TOPOLOGY_INFO, topo_size - 1, 0, host_addr(topo)};
            items[1] = {VYRA_QUERY_ENGINE_INFO, engines_size, 0, host_addr(eng)};
            q->num_items = 2;
            ASSERT_EQ(request(drm, code_query, q), 0);
            EXPECT_EQ(items[0].length, -EINVAL) << "one byte short";
            ASSERT_EQ(items[1].length, engines_size);
            auto* head = reinterpret_cast<vyra_query_engine_info*>(eng);
            EXPECT_EQ(head->num_engines, 4u);
            auto* info = reinterpret_cast<vyra_engine_info*>(eng + 16);
            EXPECT_EQ(info[0].engine_class, 0) << "sorted by class: render first";
            EXPECT_EQ(info[1].engine_class, 1);
            EXPECT_EQ(info[2].engine_class, 2);
            EXPECT_EQ(info[3].engine_class, 3);

            items[0] = {VYRA_QUERY_TOPOLOGY_INFO, topo_size, 0, host_addr(topo)};
            q->num_items = 1;
            ASSERT_EQ(request(drm, code_query, q), 0);
            ASSERT_EQ(items[0].length, topo_size);
            auto* t = reinterpret_cast<vyra_query_topology_info*>(topo);
            const sseu_topology& hw = dev->gt.gt_info.sseu;
            EXPECT_EQ(t->max_slices, hw.slice_limit);
            EXPECT_EQ(t->subslice_offset, 1);
            EXPECT_EQ(topo[16], hw.slice_mask);
            EXPECT_EQ(t->eu_offset, 1 + hw.slice_limit * hw.subslice_mask_bytes);

            // A caller's header that is not zero.
            head->num_engines = 1;
            items[0] = {VYRA_QUERY_ENGINE_INFO, engines_size, 0, host_addr(eng)};
            ASSERT_EQ(request(drm, code_query, q), 0);
            EXPECT_EQ(items[0].length, -EINVAL);

            // Hostile item arrays end the call without writing.
            items[0] = {0, 0, 0, 0};
            EXPECT_EQ(request(drm, code_query, q), -EINVAL) << "id 0 ends the call";
            items[0] = {(u64{1} << 32) + 1, 0, 0, 0};
            EXPECT_EQ(request(drm, code_query, q), -EINVAL) << "an id whose value minus 1 needs 33 bits";
            auto* wraps = user_record<vyra_query_args>(machine(), {2, 0, 0xffffffe8u});
            EXPECT_EQ(request(drm, code_query, wraps), -EFAULT);
            auto* high = user_record<vyra_query_args>(machine(), {1, 0, u64{host_addr(items)} | (u64{1} << 32)});
            EXPECT_EQ(request(drm, code_query, high), -EFAULT);
            auto* flags = user_record<vyra_query_args>(machine(), {1, 1, host_addr(items)});
            EXPECT_EQ(request(drm, code_query, flags), -EINVAL);
            auto* none = user_record<vyra_query_args>(machine(), {0, 0, 0});
            EXPECT_EQ(request(drm, code_query, none), 0) << "no items: nothing to touch";
        });
    });
}

namespace ctx_test {

class BalancedContexts : public ContextRequests {
protected:
    const char* machine_name() override
    {
        static std::string path = kbl_gt3_laptop();
        return path.c_str();
    }
};

}  // namespace ctx_test

TEST_F(BalancedContexts, BalancedSlotsRunOnBothVideoEngines)
{
    run_programs([&](vyra_device* dev, program& prog) {
        sim::gpu::gt_model& hw = sim::gpu::find_gpu(machine())->gt();
        ASSERT_NE(hw.engine("vcs1"), nullptr) << "the GT3 part has a second decoder";
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            // Two slots, each balanced over both decoders.
            struct map2 {
                vyra_context_param_engines head;
                vyra_engine_class_instance engines[2];
            };
            struct balance2 {
                vyra_context_engines_load_balance lb;
                vyra_engine_class_instance siblings[2];
            };
            auto* lb = reinterpret_cast<balance2*>(user_buffer(machine(), 2 * sizeof(balance2)));
            for (u16 slot = 0; slot < 2; slot++) {
                lb[slot] = {};
                lb[slot].lb.base.name = VYRA_CONTEXT_ENGINES_EXT_LOAD_BALANCE;
                lb[slot].lb.base.next_extension = slot == 0 ? host_addr(&lb[1]) : 0;
                lb[slot].lb.engine_index = slot;
                lb[slot].lb.num_siblings = 2;
                lb[slot].siblings[0] = {2, 0};
                lb[slot].siblings[1] = {2, 1};
            }
            auto* map = user_record<map2>(machine());
            map->head.extensions = host_addr(&lb[0]);
            map->engines[0] = {0xffff, 0xffff};
            map->engines[1] = {0xffff, 0xffff};
            vyra_gem_context_param_args a = {id, sizeof(map2), CTX_PARAM_ENGINES, host_addr(map)};
            ASSERT_EQ(param(drm, code_ctx_setparam, &a), 0);

            vyra_client_record* client = client_of_program(dev);
            ASSERT_NE(client, nullptr);
            vyra_gem_context* ctx = vyra_gem_context_lookup(client, id);
            ASSERT_FALSE(IS_ERR(ctx));
            EXPECT_TRUE(vyra_gem_context_user_engines(ctx));
            intel_context* slots[2];
            for (u32 n = 0; n < 2; n++) {
                slots[n] = vyra_gem_context_get_engine(ctx, n);
                ASSERT_FALSE(IS_ERR(slots[n]));
                EXPECT_STREQ(slots[n]->engine->name, "v1x2") << "class 1 (video) over two siblings";
            }
            EXPECT_EQ(PTR_ERR(vyra_gem_context_get_engine(ctx, 2)), -EINVAL) << "past the map";

            u64 vcs0_before = hw.engine("vcs0")->commands();
            u64 vcs1_before = hw.engine("vcs1")->commands();
            vyra_request* rq0 = queue_nops(slots[0], 512);
            vyra_request* rq1 = queue_nops(slots[1], 512);
            ASSERT_NE(rq0, nullptr);
            ASSERT_NE(rq1, nullptr);
            EXPECT_GE(vyra_request_wait_complete(rq0, 0, 100), 0);
            EXPECT_GE(vyra_request_wait_complete(rq1, 0, 100), 0);
            EXPECT_NE(rq0->engine, rq1->engine) << "the second slot's request went to the idle decoder";
            EXPECT_GT(hw.engine("vcs0")->commands(), vcs0_before + 256) << "vcs0 ran one of them";
            EXPECT_GT(hw.engine("vcs1")->commands(), vcs1_before + 256) << "vcs1 ran the other";
            vyra_request_put(rq0);
            vyra_request_put(rq1);
            for (intel_context* ce : slots)
                intel_context_put(ce);
            vyra_gem_context_put(ctx);

            // Creation refuses an engine twice and mixed classes (at the
            // first lookup, which builds the context).
            struct {
                vyra_engine_class_instance a, b;
                const char* why;
            } bad[] = {
                {{2, 0}, {2, 0}, "the same decoder twice"},
                {{0, 0}, {1, 0}, "render and copy"},
            };
            for (const auto& c : bad) {
                u32 bid = 0;
                ASSERT_EQ(create(drm, 0, 0, &bid), 0);
                lb[0].lb.base.next_extension = 0;
                lb[0].lb.engine_index = 0;
                lb[0].siblings[0] = c.a;
                lb[0].siblings[1] = c.b;
                auto* one = user_record<map2>(machine());
                one->head.extensions = host_addr(&lb[0]);
                one->engines[0] = {0xffff, 0xffff};
                one->engines[1] = {0xffff, 0xffff};
                vyra_gem_context_param_args b = {bid, 8 + 4, CTX_PARAM_ENGINES, host_addr(one)};
                ASSERT_EQ(param(drm, code_ctx_setparam, &b), 0) << c.why;
                vyra_gem_context_param_args g = {bid, 0, CTX_PARAM_BANNABLE, 0};
                EXPECT_EQ(param(drm, code_ctx_getparam, &g), -EINVAL) << c.why;
            }
        });
        EXPECT_TRUE(board_has("duplicate vcs0 entry in load balancer")) << board();
        EXPECT_TRUE(board_has("invalid mixing of engine class, sibling 3, already 0")) << board();
    });
}
