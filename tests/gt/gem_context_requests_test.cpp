// GEM contexts as host programs use them after a full driver load, through
// the "DISPLAY" service's client codes: creation with extensions, destroy,
// the parameter table (slice configurations and persistence included),
// address spaces, reset statistics after a hang, the query request's size
// negotiation and its OA configuration items, and hostile records that
// must be refused without touching anything.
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
#include "drivers/gpu/drm/vyra/vyra_perf.h"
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
#include <vantu/jiffies.h>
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

// PCI packs the device number into the upper five bits of this byte and the function into the low
// three, so 2 << 3 = 0x10 is device 2, function 0.
constexpr u32 gpu_devfn = 2 << 3;
// Below 64, so it is not one of the driver's own requests. It takes no record and is sent with
// address 0 and size 0.
constexpr u32 code_client_release = 60;
// The driver's requests are 64 + their index.
constexpr u32 code_ctx_create = 64 + 45;
constexpr u32 code_ctx_destroy = 64 + 46;
constexpr u32 code_throttle = 64 + 24;
constexpr u32 code_reset_stats = 64 + 50;
constexpr u32 code_ctx_getparam = 64 + 52;
constexpr u32 code_ctx_setparam = 64 + 53;
constexpr u32 code_query = 64 + 57;
constexpr u32 code_vm_create = 64 + 58;
constexpr u32 code_vm_destroy = 64 + 59;

// The address and size go into the service request as given, without a host object behind them, so
// a call that has no record can pass 0 for both. The result is the service's own return value: 0
// or a negative error.
s32 request_at(drm_dev* dev, u32 code, host_addr_t input, u32 size)
{
    zuv_service_request req = {0, code, input, size, 0, 0};
    return zuv_drm_client_request(dev, &req);
}

// Sends sizeof(T) as the record size, so T must be the record type that belongs to the code. The
// record is input and output at once: callers place it in the program's memory with user_record
// and read the answer from the same object after the call.
template <typename T>
s32 request(drm_dev* dev, u32 code, T* rec)
{
    return request_at(dev, code, host_addr(rec), sizeof(T));
}

// The laptop with its Kaby Lake GT3 sibling, whose media slice has two
// video decoders.
std::string kbl_gt3_laptop()
{
    // The process id in the name keeps test processes that run at the same time from writing over
    // each other's machine file.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vyra-ctx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ifstream in(sim::machines_folder() / "laptop.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    // Search text and replacement are both 15 characters long ("device = " is 9, the number 6), so
    // the swap leaves the rest of the file in place. It changes the first match. Without a match
    // the machine is copied unchanged, and the tests' checks for a second decoder then stop them.
    size_t at = t.find("device = 0x5916");
    if (at != std::string::npos)
        t.replace(at, 15, "device = 0x5926");
    std::filesystem::path file = dir / "kbl-gt3.toml";
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the path is handed out.
    std::ofstream(file) << t;
    return file.string();
}

// The list is circular with its head inside the device, so the walk ends when it comes back to the
// head. The head is not counted, and an empty list, whose next is the head itself, gives 0.
u32 count_contexts(vyra_device* dev)
{
    // Held until the function returns, so the walk does not follow a next pointer while contexts
    // are being linked or unlinked.
    irq_lock_guard lock;
    u32 n = 0;
    for (list_head* l = dev->gem_contexts.next; l != &dev->gem_contexts; l = l->next)
        n++;
    return n;
}

// The fixture splits a test into driver side and program side: run_programs loads the module and
// passes the device and a program to the body, and the body calls create, param and destroy from
// inside that program's exec. Derived fixtures override machine_name to run the same helpers on
// other hardware.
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
                // The lookup may find nothing; driver data is then not read, and dev stays null
                // for the check below to catch.
                zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
                auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
                // An ASSERT returns from the lambda it stands in and no further. Here that skips
                // the program entirely. Inside a test's body it ends that body, and the release
                // after it still runs.
                ASSERT_NE(dev, nullptr);
                ASSERT_FALSE(intel_gt_is_wedged(&dev->gt));
                // Taken before the program exists, so contexts that are already on the device
                // after loading belong to the baseline and are not held against the program.
                u32 before = count_contexts(dev);
                {
                    // The braces end the program's lifetime before the wait below starts, so
                    // nothing of the program is left when the contexts are counted again.
                    program prog(machine(), "prog");
                    body(dev, prog);
                    // Sent from inside the program because a release concerns the client of the
                    // program that calls. It also runs when the body returned early on a failed
                    // ASSERT, which keeps the final count meaningful.
                    prog.exec([&] { (void)request_at(&dev->drm, code_client_release, 0, 0); });
                    prog.end();
                }
                // Closed contexts go once their engines idled and a grace
                // period passed.
                for (int waited = 0; waited < 100 && count_contexts(dev) != before; waited++)
                    msleep(10);
                // Reached after at most 100 rounds of 10 ms, about a second. Equality catches both
                // a context that stayed behind and one from the baseline that went away.
                EXPECT_EQ(count_contexts(dev), before) << "a context outlived its client";
            },
            "loader");
    }

    // The id field goes in as 0xdead and is copied to *id whatever the result, so after a refusal
    // the caller holds that marker and not an id. Check the return value before using *id.
    s32 create(drm_dev* dev, u32 flags, u64 ext, u32* id)
    {
        auto* rec = user_record<vyra_gem_context_create_ext_args>(machine(), {0xdead, flags, ext});
        s32 ret = request(dev, code_ctx_create, rec);
        *id = rec->ctx_id;
        return ret;
    }

    // Copies *inout into a fresh record in the program's memory and copies the record back after
    // success and failure alike. Tests that reuse one argument struct over several refused calls
    // therefore rely on the driver leaving size and value as they were when it refuses.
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
        // The lock covers the walk but not the use of the result. The returned pointer stays good
        // while the program's client is open, so callers use it inside the program's exec, before
        // run_programs sends the release.
        irq_lock_guard lock;
        // Goes backwards from the tail, where the newest contexts are. The program must have made
        // a context first, and no other program may have made a later one, or the owner found here
        // is a different client.
        for (list_head* l = dev->gem_contexts.prev; l != &dev->gem_contexts; l = l->prev) {
            // Contexts whose owner is null or an error pointer have no client to return, so the
            // walk passes over them to the next older one.
            auto* ctx = list_entry(l, &vyra_gem_context::link);
            if (!IS_ERR_OR_NULL(ctx->file_priv))
                return ctx->file_priv;
        }
        return nullptr;
    }

    // A pad other than 0 exists for the refusal case; ordinary callers leave it out.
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
    // The pin is needed while the request is created. It is dropped before the result is checked,
    // so neither the error path nor the normal one leaves the context pinned.
    if (intel_context_pin(ce))
        return nullptr;
    vyra_request* rq = vyra_request_new_on_context(ce);
    intel_context_unpin(ce);
    if (IS_ERR(rq))
        return nullptr;
    // If the start breadcrumb or the ring space fails, cs is null or an error pointer and the
    // no-ops are left out. The request is still finished and queued below, so once it has been
    // created it is not abandoned half built.
    int err = rq->engine->emit_start_breadcrumb(rq);
    u32* cs = err ? nullptr : intel_ring_reserve_dwords(rq, nops);
    if (!IS_ERR_OR_NULL(cs))
        for (u32 i = 0; i < nops; i++)
            *cs++ = 0;
    // Taken before queueing, because the request can run and retire as soon as it is queued. With
    // this reference the caller may still look at its state and error afterwards, and must drop it
    // with vyra_request_put.
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

}  // namespace ctx_test

using namespace ctx_test;

// Works on one context from creation to destruction, so the order of the steps matters: the
// parameter table needs the context alive, and the destroy checks at the end use it up.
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
            // The score is written straight into the driver's client record, which stands in for
            // the hangs that would otherwise have to raise it.
            ASSERT_NE(client, nullptr);
            client->hang.ban_score = 9;
            u32 banned = 0;
            EXPECT_EQ(create(drm, 0, 0, &banned), -EIO);
            client->hang.ban_score = 8;
            EXPECT_EQ(create(drm, 0, 0, &banned), 0);
            // The creation refused with -EIO took no id: the first context has 1, so this one gets
            // 2.
            EXPECT_EQ(banned, id + 1);
            EXPECT_EQ(destroy(drm, banned), 0);
            client->hang.ban_score = 0;

            // The rows run in order on the same context, so a SETPARAM row prepares the GETPARAM
            // row after it. Bannable, for example, reads 1, is set to 0 and then reads 0. Moving
            // or removing a row can change what later rows expect.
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
            // Worked values: -1023 as 64 bits is 0xfffffffffffffc01, so a read that widened the
            // priority without its sign would not match. An engine map is 8 bytes plus 4 per slot:
            // size 10 leaves half a slot, while 8 + 4 * 65 = 268 is a whole number of slots and is
            // refused for its count.
            for (const auto& c : cases) {
                vyra_gem_context_param_args a = {id, c.size, c.param, c.value};
                EXPECT_EQ(param(drm, c.code, &a), c.result) << c.why;
                // value_after is compared for successful reads alone. The SSEU row is left out
                // because a read with size 0 answers through the size field, which is checked
                // separately below.
                if (c.code == code_ctx_getparam && !c.result && c.param != CTX_PARAM_SSEU)
                    EXPECT_EQ(a.value, c.value_after) << c.why;
            }
            vyra_gem_context_param_args sseu = {id, 0, CTX_PARAM_SSEU, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &sseu), 0);
            EXPECT_EQ(sseu.size, 32u);

            // 2^48 follows from four table levels of 9 bits each above a 12-bit page offset: 4 * 9
            // + 12 = 48.
            vyra_gem_context_param_args gtt = {id, 0, CTX_PARAM_GTT_SIZE, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &gtt), 0);
            EXPECT_EQ(gtt.value, u64{1} << 48) << "a context of its own four-level space";

            EXPECT_EQ(destroy(drm, 0), -ENOENT) << "the default context stays";
            EXPECT_EQ(destroy(drm, 77), -ENOENT) << "never created";
            // This refusal must leave the context in place: the next call destroys the same id and
            // expects 0.
            EXPECT_EQ(destroy(drm, id, 1), -EINVAL) << "pad must be 0";
            EXPECT_EQ(destroy(drm, id), 0);
            EXPECT_EQ(destroy(drm, id), -ENOENT) << "already gone";
            vyra_gem_context_param_args gone = {id, 0, CTX_PARAM_BANNABLE, 0};
            EXPECT_EQ(param(drm, code_ctx_getparam, &gone), -ENOENT);
        });
    });
}

// Builds one good extension record first, then bends that record or its address for the refusals,
// and finally uses the good form again to show that the refused creations left nothing behind.
TEST_F(ContextRequests, ExtensionsSetParametersAtCreationAndHostileChainsAreRefused)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            auto* ext = user_record<vyra_context_create_ext_setparam>(machine());
            ext->base.name = VYRA_CONTEXT_CREATE_EXT_SETPARAM;
            // The fields are context id, size, parameter and value. The id must be 0 because the
            // context being created has none yet; a row below puts 3 there and is refused.
            ext->param = {0, 0, CTX_PARAM_PRIORITY, 7};
            u32 id = 0;
            ASSERT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &id), 0);
            vyra_gem_context_param_args a = {id, 0, CTX_PARAM_PRIORITY, 0};
            ASSERT_EQ(param(drm, code_ctx_getparam, &a), 0);
            EXPECT_EQ(a.value, 7u);

            // Real, allocated kernel memory, so the -EFAULT for it must come from the address not
            // belonging to the program and not from the memory being absent.
            void* kernel = kzalloc(64, ALLOC_KERNEL);
            // The page after this buffer is unmapped. A record placed at edge + 4096 - 40 has 40
            // readable bytes and then runs into that page.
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
            // The name and context id are written into ext for each row, and matter in the rows
            // whose address is ext itself. In the wrapping row the address 0xfffffff0 lies 16
            // bytes below 2^32, so the end of the record passes the top of the 32-bit address
            // space.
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
            // Freed after the loop because the kernel address row needs the allocation to exist
            // while its request runs.
            kfree(kernel);

            // No id leaked: the next one follows the first.
            ext->base.name = VYRA_CONTEXT_CREATE_EXT_SETPARAM;
            ext->param.ctx_id = 0;
            u32 next = 0;
            ASSERT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &next), 0);
            // Seven creations were refused since the first context, and the id still moves on by
            // one.
            EXPECT_EQ(next, id + 1);
        });
    });
}

// Each refusal below changes one field of an otherwise good map and the field is put back before
// the next case, so an error has a single cause. The map that is accepted afterwards is the same
// record.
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
            // Slot 0 names the render engine, class 0 instance 0. Slot 1 holds 0xffff twice, which
            // marks it as empty, and is the slot the balance record may fill.
            map->engines[0] = {0, 0};
            map->engines[1] = {0xffff, 0xffff};

            // The size decides how many slots are read: sizeof(map2) is the 8-byte head plus two
            // 4-byte entries, 16 bytes.
            vyra_gem_context_param_args a = {id, sizeof(map2), CTX_PARAM_ENGINES, host_addr(map)};
            lb->lb.engine_index = 0;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EEXIST) << "balancing into a filled slot";
            lb->lb.engine_index = 2;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EINVAL) << "a slot past the map";
            lb->lb.engine_index = 1;
            lb->siblings[0] = {9, 0};
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EINVAL) << "a sibling that does not exist";
            lb->siblings[0] = {2, 0};
            // 0x8000 siblings of 4 bytes each are 128 KiB, far past the single entry that the
            // record holds.
            lb->lb.num_siblings = 0x8000;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EFAULT) << "siblings running out of the caller's memory";
            lb->lb.num_siblings = 1;
            // An unknown engine in the map itself gives -ENOENT, whereas an unknown sibling in a
            // balance record gave -EINVAL above. Programs can tell the two apart.
            map->engines[0] = {7, 7};
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -ENOENT) << "a map entry that names no engine";
            map->engines[0] = {0, 0};
            a.value = u64{host_addr(map)} | (u64{1} << 32);
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EFAULT) << "an upper half that is not 0";
            a.value = host_addr(map);

            // Also shows that none of the refusals above stored part of a map: a map can be set
            // once, so a leftover would make this call fail.
            ASSERT_EQ(param(drm, code_ctx_setparam, &a), 0) << "one sibling is a plain slot";
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), -EINVAL) << "the map is set once";

            // Built at its first lookup: the map's slots are used by index.
            vyra_gem_context_param_args sseu = {id, 0, CTX_PARAM_SSEU, 0};
            // Called for its side effect. Reading a parameter looks the context up, and the first
            // lookup builds it, after which its engine map is fixed.
            ASSERT_EQ(param(drm, code_ctx_getparam, &sseu), 0);
            vyra_gem_context_param_args v = {id, 0, CTX_PARAM_ENGINES, host_addr(map)};
            EXPECT_EQ(param(drm, code_ctx_setparam, &v), -EINVAL) << "a built context keeps its map";

            // A bond on version 9 validates and changes nothing.
            u32 id2 = 0;
            // A new context is needed because the first one has its map already and would refuse a
            // second for that reason.
            ASSERT_EQ(create(drm, 0, 0, &id2), 0);
            struct bond1 {
                vyra_context_engines_bond bond;
                vyra_engine_class_instance engines[1];
            };
            auto* bond = user_record<bond1>(machine());
            bond->bond.base.name = VYRA_CONTEXT_ENGINES_EXT_BOND;
            // The master is the render engine and the bonded sibling the first video engine.
            // virtual_index 0 refers to slot 0 of the map, which still holds the render engine
            // from above.
            bond->bond.master = {0, 0};
            bond->bond.virtual_index = 0;
            bond->bond.num_bonds = 1;
            bond->engines[0] = {2, 0};
            // Replaces the balance record as the head of the chain, so slot 1 stays empty in this
            // map. The argument struct still carries the map's address and size; its context id is
            // what changes next.
            map->head.extensions = host_addr(bond);
            a.ctx_id = id2;
            EXPECT_EQ(param(drm, code_ctx_setparam, &a), 0);
        });
    });
}

// Address space ids and the spaces behind them have separate lifetimes: ids are made and destroyed
// by request, while a context keeps the space it was created on.
TEST_F(ContextRequests, AddressSpacesAreMadeSharedAndDestroyed)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            auto* vm = user_record<vyra_gem_vm_control_args>(machine());
            ASSERT_EQ(request(drm, code_vm_create, vm), 0);
            u32 vm_id = vm->vm_id;
            EXPECT_EQ(vm_id, 1u);
            // The fields are extensions, flags and id. This sets flags to 1 and leaves the rest 0,
            // so flags alone can cause the refusal.
            auto* bad = user_record<vyra_gem_vm_control_args>(machine(), {0, 1, 0});
            EXPECT_EQ(request(drm, code_vm_create, bad), -EINVAL) << "flags must be 0";

            // A context built on the shared space; each read of its space
            // gives a new id.
            auto* ext = user_record<vyra_context_create_ext_setparam>(machine());
            ext->param = {0, 0, CTX_PARAM_VM, vm_id};
            u32 id = 0;
            ASSERT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &id), 0);
            vyra_gem_context_param_args g1 = {id, 0, CTX_PARAM_VM, 0};
            // Copied before the first read, so both reads start from the same input and a
            // difference between them comes from the driver.
            vyra_gem_context_param_args g2 = g1;
            ASSERT_EQ(param(drm, code_ctx_getparam, &g1), 0);
            ASSERT_EQ(param(drm, code_ctx_getparam, &g2), 0);
            // Both ids stand for the same space. Comparing ids therefore does not tell a program
            // whether two contexts share one.
            EXPECT_NE(g1.value, g2.value);
            EXPECT_NE(g1.value, vm_id);

            ext->param.value = 99;
            u32 none;
            EXPECT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &none), -ENOENT);
            // The low half is an id that exists, so a lookup that cut the value to 32 bits would
            // find the space. -ENOENT shows that the whole 64-bit value counts.
            ext->param.value = u64{vm_id} | (u64{1} << 32);
            EXPECT_EQ(create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &none), -ENOENT);

            auto* d = user_record<vyra_gem_vm_control_args>(machine(), {0, 0, vm_id});
            EXPECT_EQ(request(drm, code_vm_destroy, d), 0);
            EXPECT_EQ(request(drm, code_vm_destroy, d), -ENOENT);
            // Uses an id that is still live, from the first read above, so the refusal must come
            // from the extensions field and not from a failed lookup.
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
        // Declared outside the exec lambdas because the first and last steps run in prog and the
        // middle one in the other program, and they share this id.
        u32 id = 0;
        prog.exec([&] { ASSERT_EQ(create(&dev->drm, 0, 0, &id), 0); });
        // A second program with a client of its own, alive at the same time as the first.
        program other(machine(), "other");
        other.exec([&] {
            u32 own = 0;
            ASSERT_EQ(create(&dev->drm, 0, 0, &own), 0);
            EXPECT_EQ(own, 1u) << "ids are per client";
            // Both programs hold an id 1, so the first program's number would find the second
            // program's own context here. id + 5 = 6 is a number that neither has been given.
            vyra_gem_context_param_args a = {id + 5, 0, CTX_PARAM_BANNABLE, 0};
            EXPECT_EQ(param(&dev->drm, code_ctx_getparam, &a), -ENOENT);
            auto* rs = user_record<vyra_reset_stats_args>(machine(), {id + 5, 0, 0, 0, 0, 0});
            EXPECT_EQ(request(&dev->drm, code_reset_stats, rs), -ENOENT);
            EXPECT_EQ(destroy(&dev->drm, id + 5), -ENOENT);
            (void)request_at(&dev->drm, code_client_release, 0, 0);
        });
        // run_programs releases the client of prog and no other, so this program has sent its
        // release itself above. Without it, its contexts would still be listed at the final count.
        other.end();
        prog.exec([&] {
            vyra_gem_context_param_args a = {id, 0, CTX_PARAM_BANNABLE, 0};
            EXPECT_EQ(param(&dev->drm, code_ctx_getparam, &a), 0) << "the other program's release left ours";
        });
    });
}

// Reads the statistics before and after one hang caused on purpose. The context is used from the
// driver's side in between, so the references taken there must be dropped before the program's
// client is released.
TEST_F(ContextRequests, ResetStatisticsAfterAHangOfTheContext)
{
    run_programs([&](vyra_device* dev, program& prog) {
        // This is the simulated hardware's render engine, not the driver's engine object. It is
        // the side on which a hang can be arranged.
        sim::gpu::cs_engine* rcs = sim::gpu::find_gpu(machine())->gt().engine("rcs0");
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            auto* rs = user_record<vyra_reset_stats_args>(machine(), {id, 0, 0, 0, 0, 0});
            ASSERT_EQ(request(drm, code_reset_stats, rs), 0) << "the first lookup builds the context";
            // Kept because full resets are counted for the whole device, and the number need not
            // be 0 at this point.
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
            // Shortened so that the heartbeat notices the stuck engine within the bounded wait
            // below.
            ce->engine->props.heartbeat_interval_ms = 100;
            // Must be armed before the request is queued. 64 is well below the 256 no-ops, so the
            // engine stops in the middle of this request and the hang is charged to its context.
            rcs->hang_after(64);
            vyra_request* rq = queue_nops(ce, 256);
            ASSERT_NE(rq, nullptr);
            (void)vyra_request_wait_complete(rq, 0, 1000);
            // A reset must also finish the request it gives up on. Otherwise whoever waits for it
            // would wait on after the engine is running again.
            EXPECT_TRUE(vyra_request_signaled(rq));
            EXPECT_EQ(rq->fence.error, -EIO) << "the guilty request fails";
            // The state and the error are read before this drop. The three references go in the
            // reverse order of how they were taken.
            vyra_request_put(rq);
            intel_context_put(ce);
            vyra_gem_context_put(ctx);

            ASSERT_EQ(request(drm, code_reset_stats, rs), 0);
            EXPECT_EQ(rs->batch_active, 1u) << "the context was guilty once";
            // Compared with the device's counter and not with the old value plus one: resetting a
            // single engine need not raise the count of full resets, which is why the next line
            // asks for no less than before.
            EXPECT_EQ(rs->reset_count, dev->gpu_error.full_reset_count) << "the device's count of full resets";
            EXPECT_GE(rs->reset_count, resets_before);
            // Context id 0 is the client's default context. It belongs to the same client as the
            // guilty one, so a 0 here shows that the hang is counted per context.
            auto* other = user_record<vyra_reset_stats_args>(machine(), {0, 0, 0, 0, 0, 0});
            ASSERT_EQ(request(drm, code_reset_stats, other), 0);
            EXPECT_EQ(other->batch_active, 0u) << "the default context was not involved";
        });
    });
}

// Works with two engines of one context, because the request must wait on each of them and not
// stop at the first or last it looks at.
TEST_F(ContextRequests, ThrottleWaitsForTheOldRequestOfEachEngine)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            vyra_gem_context* ctx = vyra_gem_context_lookup(client_of_program(dev), id);
            ASSERT_FALSE(IS_ERR(ctx));
            intel_context* render = vyra_gem_context_get_engine(ctx, 0);
            ASSERT_FALSE(IS_ERR(render));
            intel_context* later = nullptr;
            // Takes the first slot after the render engine that exists. A slot that does not exist
            // gives an error pointer, which carries no reference; the one kept in later is dropped
            // at the end.
            for (u32 slot = 1; slot < 8 && !later; slot++) {
                intel_context* ce = vyra_gem_context_get_engine(ctx, slot);
                if (!IS_ERR(ce))
                    later = ce;
            }
            ASSERT_NE(later, nullptr) << "a second engine after the render engine";

            // Emitted just now: younger than 20 ms, nothing to wait for.
            vyra_request* young = queue_nops(render, 1000);
            ASSERT_NE(young, nullptr);
            EXPECT_EQ(request_at(drm, code_throttle, 0, 0), 0);
            EXPECT_FALSE(vyra_request_completed(young)) << "a young request is not waited for";
            (void)vyra_request_wait_complete(young, 0, 100);
            vyra_request_put(young);

            // Both old; the render engine's runs far longer than the later
            // slot's, and each engine's own is waited for.
            vyra_request* slow = queue_nops(render, 1000);
            // Four no-ops finish long before the render engine's 1000. If the throttle waited for
            // the later slot alone, it would return while the slow request was still running and
            // the last check would fail.
            vyra_request* quick = queue_nops(later, 4);
            ASSERT_NE(slow, nullptr);
            ASSERT_NE(quick, nullptr);
            // Moves the emission time back by 10 jiffies, which makes both requests old enough to
            // be waited for without the test sleeping.
            for (vyra_request* rq : {slow, quick})
                rq->emitted_jiffies = zuv_jiffies - 10;
            EXPECT_EQ(request_at(drm, code_throttle, 0, 0), 0);
            EXPECT_TRUE(vyra_request_completed(quick));
            EXPECT_TRUE(vyra_request_completed(slow)) << "the render engine's old request was waited for too";
            (void)vyra_request_wait_complete(slow, 0, 100);
            vyra_request_put(slow);
            vyra_request_put(quick);
            intel_context_put(later);
            intel_context_put(render);
            vyra_gem_context_put(ctx);
        });
    });
}

// Follows the protocol a program uses: a first call with length 0 learns the sizes, a second
// passes buffers of those sizes. Errors of a single item come back in its length field, while
// errors of the item array fail the whole call.
TEST_F(ContextRequests, QueryNegotiatesItsSizesAndAnswersEachItem)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            // The items lie in the program's memory and the driver writes each answer into the
            // length field of its item, so the test reads results here without copying anything
            // back.
            auto* items = reinterpret_cast<vyra_query_item*>(user_buffer(machine(), 4 * sizeof(vyra_query_item)));
            items[0] = {VYRA_QUERY_TOPOLOGY_INFO, 0, 0, 0};
            items[1] = {VYRA_QUERY_ENGINE_INFO, 0, 0, 0};
            // An id the driver does not know, placed between good items to show that the call
            // still returns 0 and the items around it are answered.
            items[2] = {5, 0, 0, 0};
            items[3] = {VYRA_QUERY_MEMORY_REGIONS, 0, 0, 0};
            auto* q = user_record<vyra_query_args>(machine(), {4, 0, host_addr(items)});
            ASSERT_EQ(request(drm, code_query, q), 0);
            s32 topo_size = items[0].length;
            s32 engines_size = items[1].length;
            // Byte 16, after the header, holds the slice mask. A length of 17 would end right
            // there, with no subslice or EU masks behind it.
            EXPECT_GT(topo_size, 17);
            // A 16-byte header and four records of 56 bytes make 240.
            EXPECT_EQ(engines_size, 16 + 56 * 4) << "render, copy, video, video enhancement";
            EXPECT_EQ(items[2].length, -EINVAL) << "an unknown id fails alone";
            EXPECT_EQ(items[3].length, -ENODEV) << "no memory regions on this host";

            u8* topo = user_buffer(machine(), static_cast<u32>(topo_size));
            u8* eng = user_buffer(machine(), static_cast<u32>(engines_size));
            // The buffer is large enough and the stated length is one less, so the length field
            // alone causes the refusal. The engine item next to it must still be answered.
            items[0] = {VYRA_QUERY_TOPOLOGY_INFO, topo_size - 1, 0, host_addr(topo)};
            items[1] = {VYRA_QUERY_ENGINE_INFO, engines_size, 0, host_addr(eng)};
            q->num_items = 2;
            ASSERT_EQ(request(drm, code_query, q), 0);
            EXPECT_EQ(items[0].length, -EINVAL) << "one byte short";
            ASSERT_EQ(items[1].length, engines_size);
            auto* head = reinterpret_cast<vyra_query_engine_info*>(eng);
            EXPECT_EQ(head->num_engines, 4u);
            // The engine records follow the 16-byte header directly.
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
            // Offsets count from the end of the header: one byte of slice mask, then the subslice
            // masks of all slices. With three slices of one byte each, for example, the EU masks
            // would start at 1 + 3 * 1 = 4.
            EXPECT_EQ(t->eu_offset, 1 + hw.slice_limit * hw.subslice_mask_bytes);

            // A caller's header that is not zero.
            head->num_engines = 1;
            items[0] = {VYRA_QUERY_ENGINE_INFO, engines_size, 0, host_addr(eng)};
            ASSERT_EQ(request(drm, code_query, q), 0);
            EXPECT_EQ(items[0].length, -EINVAL);

            // Hostile item arrays end the call without writing.
            items[0] = {0, 0, 0, 0};
            EXPECT_EQ(request(drm, code_query, q), -EINVAL) << "id 0 ends the call";
            // Minus 1 this is 2^32, whose low 32 bits are 0. Cut to 32 bits, the id would look
            // like id 1 and be answered.
            items[0] = {(u64{1} << 32) + 1, 0, 0, 0};
            EXPECT_EQ(request(drm, code_query, q), -EINVAL) << "an id whose value minus 1 needs 33 bits";
            // The array starts 24 bytes below 2^32, so two items run past the top of the 32-bit
            // address space.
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

// Runs on a machine file written by the test itself, since a balanced slot needs two engines of
// the same class.
class BalancedContexts : public ContextRequests {
protected:
    const char* machine_name() override
    {
        // Static because the caller receives a bare pointer that must outlive this call. It also
        // means that the machine file is written once per process, on first use.
        static std::string path = kbl_gt3_laptop();
        return path.c_str();
    }
};

}  // namespace ctx_test

// Looks at both sides: the driver's requests show which engine they ended on, and the simulated
// decoders' command counters show that the work really ran there.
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
            // Both balance records share one buffer, so the first can point to the second and a
            // single chain from the map reaches both.
            auto* lb = reinterpret_cast<balance2*>(user_buffer(machine(), 2 * sizeof(balance2)));
            for (u16 slot = 0; slot < 2; slot++) {
                lb[slot] = {};
                lb[slot].lb.base.name = VYRA_CONTEXT_ENGINES_EXT_LOAD_BALANCE;
                // Slot 0's record links to slot 1's, and the 0 in the second ends the chain.
                lb[slot].lb.base.next_extension = slot == 0 ? host_addr(&lb[1]) : 0;
                lb[slot].lb.engine_index = slot;
                lb[slot].lb.num_siblings = 2;
                lb[slot].siblings[0] = {2, 0};
                lb[slot].siblings[1] = {2, 1};
            }
            auto* map = user_record<map2>(machine());
            map->head.extensions = host_addr(&lb[0]);
            // Both slots must be empty, because a balance record for a filled slot is refused with
            // -EEXIST.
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
                // The name uses the driver's internal class number, 1 for video, while the program
                // asked for class 2. The 2 after the x is the number of siblings.
                EXPECT_STREQ(slots[n]->engine->name, "v1x2") << "class 1 (video) over two siblings";
            }
            // Gives an error pointer and no reference, so there is nothing to drop for this
            // lookup.
            EXPECT_EQ(PTR_ERR(vyra_gem_context_get_engine(ctx, 2)), -EINVAL) << "past the map";

            // The counters keep running from module load on, so the check needs their values from
            // before the two requests.
            u64 vcs0_before = hw.engine("vcs0")->commands();
            u64 vcs1_before = hw.engine("vcs1")->commands();
            // Queued back to back and long enough that the first still occupies its decoder when
            // the second is placed. That is what sends the second to the other one.
            vyra_request* rq0 = queue_nops(slots[0], 512);
            vyra_request* rq1 = queue_nops(slots[1], 512);
            ASSERT_NE(rq0, nullptr);
            ASSERT_NE(rq1, nullptr);
            // A negative result would mean that the wait ran out or failed. Both must be through
            // before the engines and counters are compared.
            EXPECT_GE(vyra_request_wait_complete(rq0, 0, 100), 0);
            EXPECT_GE(vyra_request_wait_complete(rq1, 0, 100), 0);
            EXPECT_NE(rq0->engine, rq1->engine) << "the second slot's request went to the idle decoder";
            // Half of the 512 no-ops is enough margin: a decoder that ran one of the requests is
            // far above it, and one that ran neither stays below it however much small
            // housekeeping it did.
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
            // Setting the map returns 0 in both cases, because the pairing of siblings is judged
            // when the context is built. The error reaches the program at the next request that
            // looks the context up, here a plain parameter read.
            for (const auto& c : bad) {
                u32 bid = 0;
                ASSERT_EQ(create(drm, 0, 0, &bid), 0);
                // The record still links to the second slot's from above. The link is cut so that
                // this row's pair is the whole chain.
                lb[0].lb.base.next_extension = 0;
                lb[0].lb.engine_index = 0;
                lb[0].siblings[0] = c.a;
                lb[0].siblings[1] = c.b;
                auto* one = user_record<map2>(machine());
                one->head.extensions = host_addr(&lb[0]);
                one->engines[0] = {0xffff, 0xffff};
                one->engines[1] = {0xffff, 0xffff};
                // 8 + 4 = 12 bytes, so one slot is read although the record has room for two.
                vyra_gem_context_param_args b = {bid, 8 + 4, CTX_PARAM_ENGINES, host_addr(one)};
                ASSERT_EQ(param(drm, code_ctx_setparam, &b), 0) << c.why;
                vyra_gem_context_param_args g = {bid, 0, CTX_PARAM_BANNABLE, 0};
                EXPECT_EQ(param(drm, code_ctx_getparam, &g), -EINVAL) << c.why;
            }
        });
        EXPECT_TRUE(board_has("duplicate vcs0 entry in load balancer")) << board();
        // The message shows internal class numbers: the copy engine, class 1 to the program,
        // appears as 3, and the render engine as 0.
        EXPECT_TRUE(board_has("invalid mixing of engine class, sibling 3, already 0")) << board();
    });
}

// A sibling must submit through the execlists tasklet: the decoders of a
// wedged GT (their tasklets no-ops until it recovers) are refused with
// -ENODEV, and balanced again once the wedge is gone.
TEST_F(BalancedContexts, DecodersOfAWedgedGtAreNotBalanced)
{
    run_programs([&](vyra_device* dev, program&) {
        vyra_gt* gt = &dev->gt;
        // The driver's own engine objects, because this test calls the virtual engine's
        // constructor directly and sends no request from the program.
        gt_engine* siblings[] = {gt->engine[VCS0], gt->engine[VCS1]};
        ASSERT_NE(siblings[1], nullptr) << "the GT3 part has a second decoder";
        intel_gt_declare_wedged(gt);
        intel_context* ce = intel_engine_new_virtual_context(siblings, 2);
        // Success is turned into 0 so that the comparison shows a plain number. A context made
        // against expectation is dropped right after, which keeps the rest of the test unaffected.
        EXPECT_EQ(IS_ERR(ce) ? PTR_ERR(ce) : 0, -ENODEV);
        if (!IS_ERR(ce))
            intel_context_put(ce);
        // Recovery must come before the second attempt, which uses the same two siblings and
        // differs from the first in the state of the GT alone.
        ASSERT_TRUE(intel_gt_try_unwedge(gt));
        ce = intel_engine_new_virtual_context(siblings, 2);
        ASSERT_FALSE(IS_ERR(ce));
        EXPECT_STREQ(ce->engine->name, "v1x2");
        intel_context_put(ce);
    });
}

namespace ctx_test {

constexpr u32 code_perf_remove_config = 64 + 56;

// Little-endian fields of the records at byte offsets.
void put32(u8* at, u32 v) { std::memcpy(at, &v, 4); }
// Copying bytes works at any offset. One test writes an id 100 bytes before a page end, which is
// not a multiple of 8, where a direct 64-bit store would be misaligned.
void put64(u8* at, u64 v) { std::memcpy(at, &v, 8); }
u32 get32(const u8* at)
{
    u32 v;
    std::memcpy(&v, at, 4);
    return v;
}
u64 get64(const u8* at)
{
    u64 v;
    std::memcpy(&v, at, 8);
    return v;
}

// One register write of a configuration: {address, value}.
struct reg_pair {
    // Two 32-bit words without padding, 8 bytes in all, so an array of these can be copied whole
    // as a register list.
    u32 addr, value;
};

// A configuration added with its lists in the program's memory; the new
// id, or the error.
s32 add_perf_config(sim::machine& m, drm_dev* drm, const char* uuid, const std::vector<reg_pair>& mux,
                    const std::vector<reg_pair>& boolean, const std::vector<reg_pair>& flex)
{
    // The record is the test's own and goes straight to the handler. The three register lists are
    // what the driver must fetch from the program's memory.
    drm_vyra_oa_config_param rec = {};
    // Exactly 36 characters are copied without a terminator, so the string passed in must have at
    // least that many.
    std::memcpy(rec.uuid, uuid, 36);
    // An empty list becomes address 0, matching its count of 0, and takes no buffer.
    auto list = [&](const std::vector<reg_pair>& l) -> u64 {
        if (l.empty())
            return 0;
        u8* p = user_buffer(m, static_cast<u32>(l.size() * 8));
        std::memcpy(p, l.data(), l.size() * 8);
        return user_field(p);
    };
    rec.n_mux_regs = static_cast<u32>(mux.size());
    rec.n_boolean_regs = static_cast<u32>(boolean.size());
    rec.n_flex_regs = static_cast<u32>(flex.size());
    rec.mux_regs_ptr = list(mux);
    rec.boolean_regs_ptr = list(boolean);
    rec.flex_regs_ptr = list(flex);
    return vyra_perf_config_add_ioctl(drm, &rec, nullptr);
}

// Offsets in the 120 bytes of a configuration's data.
constexpr u32 pc_flags = 40;
// The first 40 bytes hold the key, either a 64-bit id or the 36 characters of a UUID. The flags at
// 40 come next, and the description starts here.
constexpr u32 pc_desc = 48;
// The description opens with the 36-character UUID, so the three counts sit at bytes 84, 88 and 92
// of the data.
constexpr u32 desc_n_mux = pc_desc + 36;
constexpr u32 desc_n_boolean = pc_desc + 40;
constexpr u32 desc_n_flex = pc_desc + 44;
// The three list addresses sit at bytes 96, 104 and 112. The last one ends at 120, the full size.
constexpr u32 desc_mux_ptr = pc_desc + 48;
constexpr u32 desc_boolean_ptr = pc_desc + 56;
constexpr u32 desc_flex_ptr = pc_desc + 64;
constexpr u32 pc_data_size = 120;

// One perf-configuration item through the query request: its result.
s32 query_perf(sim::machine& m, drm_dev* drm, u32 flags, s32 length, u64 data)
{
    auto* item = user_record<vyra_query_item>(m, {VYRA_QUERY_PERF_CONFIG, length, flags, data});
    auto* q = user_record<vyra_query_args>(m, {1, 0, host_addr(item)});
    // The request itself is expected to succeed in every use of this helper, refusals included.
    // What happened to the item is the returned length: a size or a negative error.
    EXPECT_EQ(request(drm, code_query, q), 0);
    return item->length;
}

// The ids of the configuration list, asking for the size first.
std::vector<u64> perf_config_ids(sim::machine& m, drm_dev* drm)
{
    // The smallest list is 56 bytes: a 48-byte header and one 8-byte id for the test
    // configuration.
    s32 size = query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, 0, 0);
    EXPECT_GE(size, 56);
    if (size < 56)
        return {};
    u8* buf = user_buffer(m, static_cast<u32>(size));
    EXPECT_EQ(query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, size, host_addr(buf)), size);
    u64 n = get64(buf);
    EXPECT_EQ(48 + 8 * n, static_cast<u64>(size)) << "the count matches the size";
    std::vector<u64> ids;
    // Bounded by the size as well as by the count, so a wrong count cannot lead past the buffer.
    // With size 72 the third id ends at 48 + 8 * 3 = 72 and a fourth would not be read.
    for (u64 i = 0; i < n && 48 + 8 * (i + 1) <= static_cast<u64>(size); i++)
        ids.push_back(get64(buf + 48 + 8 * i));
    return ids;
}

const char perf_uuid_a[] = "01234567-89ab-cdef-0123-456789abcdef";
const char perf_uuid_b[] = "fedcba98-7654-3210-fedc-ba9876543210";

}  // namespace ctx_test

// The OA configurations through the query: the list always starts with the
// test configuration's id 1 and follows adds and removes; the data of one
// configuration, by id or by UUID, comes back with its register lists as
// {address, value} pairs where the program asked for them, its counts where
// it asked with 0, and refusals for short lists, short buffers, flags and
// memory the program does not have.
TEST_F(ContextRequests, PerfConfigurationsAreListedAndTheirRegistersCopiedOut)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            sim::machine& m = machine();
            EXPECT_EQ(perf_config_ids(m, drm), (std::vector<u64>{1})) << "only the test configuration";

            // Two configurations of the Kaby Lake's allow lists; 0xe180
            // keeps its protection bits clear.
            s32 a = add_perf_config(m, drm, perf_uuid_a, {{0xe180, 0xffffffff}, {0x9888, 0x12345678}},
                                    {{0x2710, 0xabc}, {0x2714, 0xdef}}, {{0xe458, 1}});
            s32 b = add_perf_config(m, drm, perf_uuid_b, {{0x9800, 7}}, {}, {});
            // The ids are asserted, not just expected, because the rest of the test names the
            // configurations by the literal numbers 2 and 3.
            ASSERT_EQ(a, 2) << board();
            ASSERT_EQ(b, 3);

            // The list: the size it needs, refusals, then the ids.
            s32 size = query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, 0, 0);
            EXPECT_EQ(size, 48 + 8 * 3);
            u8* list = user_buffer(m, 4096);
            // A pattern that the answer does not contain, so that bytes the driver leaves alone
            // can be told from bytes it writes.
            std::memset(list, 0xee, 4096);
            EXPECT_EQ(query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, 56, host_addr(list)), -EINVAL)
                << "the size of the list before the adds";
            EXPECT_EQ(query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, size - 1, host_addr(list)), -EINVAL);
            put32(list + pc_flags, 1);
            EXPECT_EQ(query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, size, host_addr(list)), -EINVAL)
                << "flags at byte 40";
            put32(list + pc_flags, 0);
            EXPECT_EQ(query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, 4096, host_addr(list)), size)
                << "a larger buffer: the size written";
            EXPECT_EQ(get64(list), 3u);
            EXPECT_EQ(get64(list + 48), 1u);
            EXPECT_EQ(get64(list + 56), 2u);
            EXPECT_EQ(get64(list + 64), 3u);
            // Byte 72 is the first after the header and three ids: 48 + 8 * 3.
            EXPECT_EQ(list[72], 0xee) << "nothing past the last id";
            for (u32 flags : {0u, 4u})
                EXPECT_EQ(query_perf(m, drm, flags, 0, 0), -EINVAL) << "sub-query " << flags;

            // The data of configuration 2 by id.
            u8* data = user_buffer(m, pc_data_size);
            u8* lists[3];
            // 64 bytes hold eight register pairs. The fill shows afterwards how far the driver
            // wrote into each list.
            for (u8*& l : lists) {
                l = user_buffer(m, 64);
                std::memset(l, 0xee, 64);
            }
            // Starts from zeroes on each use, because an answer overwrites the counts and the
            // description in the same buffer. The list addresses are filled in even when a count
            // is 0, so an untouched list shows that the count alone decides.
            auto ask = [&](u64 id, u32 n_mux, u32 n_boolean, u32 n_flex) {
                std::memset(data, 0, pc_data_size);
                put64(data, id);
                put32(data + desc_n_mux, n_mux);
                put32(data + desc_n_boolean, n_boolean);
                put32(data + desc_n_flex, n_flex);
                put64(data + desc_mux_ptr, host_addr(lists[0]));
                put64(data + desc_boolean_ptr, host_addr(lists[1]));
                put64(data + desc_flex_ptr, host_addr(lists[2]));
            };
            const u32 by_id = VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID;
            const u32 by_uuid = VYRA_QUERY_PERF_CONFIG_DATA_FOR_UUID;
            EXPECT_EQ(query_perf(m, drm, by_id, 0, 0), 120);
            ask(2, 0, 0, 0);
            EXPECT_EQ(query_perf(m, drm, by_id, 119, host_addr(data)), -EINVAL);
            ASSERT_EQ(query_perf(m, drm, by_id, 120, host_addr(data)), 120) << "counts of 0 only learn the counts";
            EXPECT_EQ(get32(data + desc_n_mux), 2u);
            EXPECT_EQ(get32(data + desc_n_boolean), 2u);
            EXPECT_EQ(get32(data + desc_n_flex), 1u);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data + pc_desc), 36), perf_uuid_a);
            for (u8* l : lists)
                EXPECT_EQ(l[0], 0xee) << "no registers written";

            ask(2, 8, 2, 1);  // more room than needed for the mux list
            ASSERT_EQ(query_perf(m, drm, by_id, 120, host_addr(data)), 120);
            EXPECT_EQ(get32(data + desc_n_mux), 2u) << "the count becomes the configuration's";
            // The first mux value was added as 0xffffffff and comes back as 0xdfffdfff: bits 13
            // and 29 have been cleared. The other values return as they were given.
            const reg_pair mux[] = {{0xe180, 0xdfffdfff}, {0x9888, 0x12345678}};
            const reg_pair boolean[] = {{0x2710, 0xabc}, {0x2714, 0xdef}};
            for (u32 i = 0; i < 2; i++) {
                EXPECT_EQ(get32(lists[0] + 8 * i), mux[i].addr) << "mux " << i;
                EXPECT_EQ(get32(lists[0] + 8 * i + 4), mux[i].value) << "mux " << i;
                EXPECT_EQ(get32(lists[1] + 8 * i), boolean[i].addr) << "boolean " << i;
                EXPECT_EQ(get32(lists[1] + 8 * i + 4), boolean[i].value) << "boolean " << i;
            }
            EXPECT_EQ(get32(lists[2]), 0xe458u);
            EXPECT_EQ(get32(lists[2] + 4), 1u);
            // Two pairs of 8 bytes end at byte 16, and the single flex pair ends at byte 8. The
            // count of 8 given for the mux list was room, not a demand.
            EXPECT_EQ(lists[0][16], 0xee) << "nothing past the configuration's registers";
            EXPECT_EQ(lists[2][8], 0xee);

            // By UUID: the second configuration, which has mux writes only.
            for (u8* l : lists)
                std::memset(l, 0xee, 64);
            ask(0, 1, 0, 0);
            // Must follow ask, which clears the buffer and writes the id into the bytes that the
            // UUID now takes over.
            std::memcpy(data, perf_uuid_b, 36);
            ASSERT_EQ(query_perf(m, drm, by_uuid, 120, host_addr(data)), 120);
            EXPECT_EQ(get32(data + desc_n_mux), 1u);
            EXPECT_EQ(get32(data + desc_n_boolean), 0u);
            EXPECT_EQ(get32(data + desc_n_flex), 0u);
            EXPECT_EQ(get32(lists[0]), 0x9800u);
            EXPECT_EQ(get32(lists[0] + 4), 7u);
            EXPECT_EQ(lists[1][0], 0xee);

            // Refusals; the program's lists stay as they were.
            u8* unmapped = user_buffer(m, 4096) + 4096;
            u8* near_end = unmapped - 8;  // room for one pair of two
            struct refusal {
                const char* why;
                u32 flags;
                // Rebuilds the data buffer from zeroes for its row and then applies the one change
                // under test, so no row inherits what an earlier one changed.
                std::function<void()> set;
                s32 result;
            } refusals[] = {
                {"a boolean list one short", by_id, [&] { ask(2, 0, 1, 0); }, -EINVAL},
                {"a mux list one short", by_id, [&] { ask(2, 1, 0, 0); }, -EINVAL},
                {"flags at byte 40", by_id, [&] { ask(2, 0, 0, 0), put32(data + pc_flags, 1); }, -EINVAL},
                {"an unknown id", by_id, [&] { ask(99, 0, 0, 0); }, -ENOENT},
                {"the test configuration's id", by_id, [&] { ask(1, 0, 0, 0); }, -ENOENT},
                {"an id whose low half is a configuration's", by_id, [&] { ask((u64{1} << 32) | 2, 0, 0, 0); },
                 -ENOENT},
                {"an unknown UUID", by_uuid,
                 [&] { ask(0, 0, 0, 0), std::memcpy(data, "00000000-0000-0000-0000-000000000000", 36); }, -ENOENT},
                {"a mux list in unmapped memory", by_id,
                 [&] { ask(2, 2, 0, 0), put64(data + desc_mux_ptr, host_addr(unmapped)); }, -EFAULT},
                {"a mux list running into unmapped memory", by_id,
                 [&] { ask(2, 2, 0, 0), put64(data + desc_mux_ptr, host_addr(near_end)); }, -EFAULT},
                {"a list address with an upper half", by_id,
                 [&] { ask(2, 0, 2, 0), put64(data + desc_boolean_ptr, host_addr(lists[1]) | (u64{1} << 32)); },
                 -EFAULT},
            };
            for (const refusal& r : refusals) {
                r.set();
                EXPECT_EQ(query_perf(m, drm, r.flags, 120, host_addr(data)), r.result) << r.why;
            }
            EXPECT_EQ(query_perf(m, drm, by_id, 120, host_addr(unmapped)), -EFAULT) << "the record unmapped";
            // Leaves 100 of the 120 bytes readable. The id, flags and counts lie before the
            // boundary, which falls inside the mux list's address at byte 96, so the refusal comes
            // from the description.
            put64(unmapped - 100, 2);
            EXPECT_EQ(query_perf(m, drm, by_id, 120, host_addr(unmapped - 100)), -EFAULT)
                << "a description running into unmapped memory";
            EXPECT_EQ(query_perf(m, drm, VYRA_QUERY_PERF_CONFIG_LIST, 4096, host_addr(unmapped)), -EFAULT);

            // A removed configuration leaves the list and cannot be found.
            auto* id = user_record<u64>(m, 3);
            ASSERT_EQ(request(drm, code_perf_remove_config, id), 0);
            EXPECT_EQ(perf_config_ids(m, drm), (std::vector<u64>{1, 2}));
            ask(0, 0, 0, 0);
            std::memcpy(data, perf_uuid_b, 36);
            EXPECT_EQ(query_perf(m, drm, by_uuid, 120, host_addr(data)), -ENOENT);
        });
    });
}

namespace ctx_test {

// The 32-byte SSEU value of the context parameter.
struct sseu_value {
    u16 engine_class = 0, engine_instance = 0;
    u32 flags = 0;
    u64 slice_mask = 0, subslice_mask = 0;
    u16 min_eus = 0, max_eus = 0;
    u32 rsvd = 0;
};

// Writes the fields one by one at their byte offsets: 2 + 2 + 4 + 8 + 8 + 2 + 2 + 4 = 32. The
// layout then does not depend on how the compiler arranges sseu_value.
u8* sseu_record(sim::machine& m, const sseu_value& v)
{
    u8* r = user_buffer(m, 32);
    std::memcpy(r, &v.engine_class, 2);
    std::memcpy(r + 2, &v.engine_instance, 2);
    put32(r + 4, v.flags);
    put64(r + 8, v.slice_mask);
    put64(r + 16, v.subslice_mask);
    std::memcpy(r + 24, &v.min_eus, 2);
    std::memcpy(r + 26, &v.max_eus, 2);
    put32(r + 28, v.rsvd);
    return r;
}

// The masks and EU counts a context's SSEU read back: slice, subslice,
// minimum, maximum; all ones when the read failed.
struct sseu_read {
    u64 slice = ~u64{0}, subslice = ~u64{0};
    u32 min = ~0u, max = ~0u;
};

class IcelakeContexts : public ContextRequests {
protected:
    const char* machine_name() override { return "laptop-icl"; }

    // size is what the request claims, while the record behind it has 32 bytes in either case.
    // Tests pass 31 to be refused and 40 to see the size brought back to 32.
    s32 set_sseu(drm_dev* drm, u32 id, const sseu_value& v, u32 size = 32)
    {
        vyra_gem_context_param_args a = {id, size, CTX_PARAM_SSEU, host_addr(sseu_record(machine(), v))};
        s32 ret = param(drm, code_ctx_setparam, &a);
        if (!ret)
            EXPECT_EQ(a.size, 32u) << "the size of the value goes back";
        return ret;
    }

    sseu_read get_sseu(drm_dev* drm, u32 id, u16 cls, u16 instance, u32 flags = 0)
    {
        sseu_value q;
        q.engine_class = cls;
        q.engine_instance = instance;
        q.flags = flags;
        // Class, instance and flags select the engine, and the driver answers in the same record:
        // masks at bytes 8 and 16, EU counts at 24 and 26.
        u8* r = sseu_record(machine(), q);
        vyra_gem_context_param_args a = {id, 32, CTX_PARAM_SSEU, host_addr(r)};
        sseu_read out;
        if (param(drm, code_ctx_getparam, &a) == 0) {
            out.slice = get64(r + 8);
            out.subslice = get64(r + 16);
            // Read as 16 bits and then widened, so that a real count cannot equal the 32-bit
            // all-ones marker of a failed read.
            u16 min, max;
            std::memcpy(&min, r + 24, 2);
            std::memcpy(&max, r + 26, 2);
            out.min = min;
            out.max = max;
        }
        return out;
    }
};

class IvybridgeContexts : public ContextRequests {
protected:
    const char* machine_name() override { return "desktop-ivb"; }
};

}  // namespace ctx_test

// Slice configurations on version 11, against the simulated Ice Lake's
// topology (one slice of eight subslices of eight EUs): every rule of the
// check refuses its case on a proto-context; a valid request set before
// the context is built reaches its render context, one set afterwards
// replaces it, and with an engine map only a render slot takes one.
TEST_F(IcelakeContexts, SseuRequestsFollowTheTopologyRulesAndReachTheRenderContext)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            // Leaves the engine at class 0, instance 0 and the flags at 0, which means the render
            // engine of a context without an engine map.
            auto value = [](u64 slices, u64 subslices, u16 min, u16 max) {
                sseu_value v;
                v.slice_mask = slices;
                v.subslice_mask = subslices;
                v.min_eus = min;
                v.max_eus = max;
                return v;
            };
            // With eight subslices the accepted masks in this test have four bits (0x0f, 0xf0) or
            // eight (0xff). The refused 0x1f, 0x3f and 0x03 have five, six and two. The context is
            // not built while these rows run.
            struct refusal {
                const char* why;
                sseu_value v;
                u32 size;
            } refusals[] = {
                {"no slices", value(0, 0xff, 8, 8), 32},
                {"no subslices", value(1, 0, 8, 8), 32},
                {"no EUs", value(1, 0xff, 0, 8), 32},
                {"maximum below minimum", value(1, 0xff, 8, 7), 32},
                {"a slice mask wider than 8 bits", value(0x101, 0xff, 8, 8), 32},
                {"a subslice mask wider than 8 bits", value(1, 0x1ff, 8, 8), 32},
                {"a slice the GPU does not have", value(2, 0xff, 8, 8), 32},
                {"more EUs than a subslice has", value(1, 0xff, 9, 9), 32},
                {"five subslices: odd above four", value(1, 0x1f, 8, 8), 32},
                {"six subslices: between half and all", value(1, 0x3f, 8, 8), 32},
                {"two subslices: neither half nor all", value(1, 0x03, 8, 8), 32},
                {"fewer EUs than a subslice has", value(1, 0xff, 4, 8), 32},
                {"a record of 31 bytes", value(1, 0xff, 8, 8), 31},
            };
            for (const refusal& r : refusals)
                EXPECT_EQ(set_sseu(drm, id, r.v, r.size), -EINVAL) << r.why;
            sseu_value half = value(1, 0x0f, 8, 8);
            sseu_value bad = half;
            bad.flags = 1;
            EXPECT_EQ(set_sseu(drm, id, bad), -EINVAL) << "an engine index without an engine map";
            bad.flags = 2;
            EXPECT_EQ(set_sseu(drm, id, bad), -EINVAL) << "an unknown flag";
            bad = half;
            bad.rsvd = 1;
            EXPECT_EQ(set_sseu(drm, id, bad), -EINVAL) << "the reserved word";
            bad = half;
            bad.engine_class = 1;
            EXPECT_EQ(set_sseu(drm, id, bad), -EINVAL) << "without a map only the render engine (0, 0)";
            vyra_gem_context_param_args far = {id, 32, CTX_PARAM_SSEU, 0xc0001000u};
            EXPECT_EQ(param(drm, code_ctx_setparam, &far), -EFAULT) << "a record in the kernel";

            // Half the subslices, set before the context is built; the
            // first read builds it.
            ASSERT_EQ(set_sseu(drm, id, half, 40), 0) << "a larger record is read as 32 bytes";
            // This read builds the context, so the values returned are those that the
            // proto-context handed on to its render context.
            sseu_read got = get_sseu(drm, id, 0, 0);
            EXPECT_EQ(got.slice, 1u);
            EXPECT_EQ(got.subslice, 0x0fu);
            EXPECT_EQ(got.min, 8u);
            EXPECT_EQ(got.max, 8u);

            // On the built context: all of it again; the copy engine and
            // an engine that does not exist are refused, as is a bad value.
            ASSERT_EQ(set_sseu(drm, id, value(1, 0xff, 8, 8)), 0);
            EXPECT_EQ(get_sseu(drm, id, 0, 0).subslice, 0xffu);
            sseu_value copy = half;
            copy.engine_class = 1;
            // An engine that exists but has no slices gives -ENODEV, while a class that does not
            // exist gives -EINVAL below.
            EXPECT_EQ(set_sseu(drm, id, copy), -ENODEV) << "only the render engine has slices to give";
            sseu_value none = half;
            none.engine_class = 9;
            EXPECT_EQ(set_sseu(drm, id, none), -EINVAL) << "no such engine";
            EXPECT_EQ(set_sseu(drm, id, value(1, 0x3f, 8, 8)), -EINVAL);
            EXPECT_EQ(get_sseu(drm, id, 0, 0).subslice, 0xffu) << "a refused request changes nothing";

            // An engine map of the copy engine then the render engine:
            // the value's instance is the slot, which must be a render one.
            u32 mapped = 0;
            ASSERT_EQ(create(drm, 0, 0, &mapped), 0);
            u8* map = user_buffer(machine(), 16);
            // Slot 0 is class 1, the copy engine, and slot 1 class 0, the render engine. The order
            // differs from the default set, so a slot number mistaken for an engine instance would
            // show.
            u16 entries[] = {1, 0, 0, 0};  // {class, instance} per slot
            put64(map, 0);
            std::memcpy(map + 8, entries, sizeof(entries));
            vyra_gem_context_param_args ma = {mapped, 16, CTX_PARAM_ENGINES, host_addr(map)};
            ASSERT_EQ(param(drm, code_ctx_setparam, &ma), 0);
            sseu_value slot = value(1, 0xf0, 8, 8);
            EXPECT_EQ(set_sseu(drm, mapped, slot), -EINVAL) << "with a map the value names a slot";
            // Flag 1 says that the instance field is a slot of the map. The same flag was refused
            // above on a context without a map.
            slot.flags = 1;
            slot.engine_instance = 0;
            EXPECT_EQ(set_sseu(drm, mapped, slot), -EINVAL) << "slot 0 is the copy engine";
            slot.engine_instance = 2;
            EXPECT_EQ(set_sseu(drm, mapped, slot), -EINVAL) << "past the map";
            slot.engine_instance = 1;
            ASSERT_EQ(set_sseu(drm, mapped, slot), 0);
            EXPECT_EQ(get_sseu(drm, mapped, 0, 1, 1).subslice, 0xf0u);
            // A refused read gives all ones, which also differs from 0xf0, so the check holds
            // whether the copy slot can be read or not.
            EXPECT_NE(get_sseu(drm, mapped, 0, 0, 1).subslice, 0xf0u) << "the copy slot did not take it";
        });
    });
}

// Persistence: turning it on needs hang checking, turning it off needs
// preemption and engine resets, whether set at creation or on a built
// context; a built context whose value already matches changes nothing and
// checks nothing. A context made while hang checking is off starts without.
TEST_F(ContextRequests, PersistenceNeedsHangCheckingOnAndEngineResetsOff)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            const u32 saved_reset = dev->params.reset;
            ASSERT_TRUE(dev->params.enable_hangcheck);
            // The value goes in as 7, which is neither answer, so a 0 or 1 coming back was written
            // by the driver.
            auto persistence = [&](u32 id) {
                vyra_gem_context_param_args g = {id, 0, CTX_PARAM_PERSISTENCE, 7};
                EXPECT_EQ(param(drm, code_ctx_getparam, &g), 0);
                EXPECT_EQ(g.size, 0u);
                return g.value;
            };
            // after is the persistence expected once the step is done. In the creation table it
            // has no use in refused rows, as there is no context to read.
            struct step {
                const char* why;
                bool hangcheck;
                u32 reset;
                u32 size;
                u64 value;
                s32 result;
                u64 after;
            };
            // Changes the device's parameters for the length of one call and restores them before
            // returning, so reading the persistence back and the next step run under normal
            // settings. A reset value of 1 stands for resets without engine resets.
            auto with_params = [&](const step& s, const std::function<s32()>& call) {
                dev->params.enable_hangcheck = s.hangcheck;
                dev->params.reset = s.reset;
                s32 ret = call();
                dev->params.enable_hangcheck = true;
                dev->params.reset = saved_reset;
                return ret;
            };

            // At creation, through the parameter extension.
            const step at_creation[] = {
                {"off", true, saved_reset, 0, 0, 0, 0},
                {"on", true, saved_reset, 0, 1, 0, 1},
                {"size must be 0", true, saved_reset, 4, 0, -EINVAL, 0},
                {"on without hang checking", false, saved_reset, 0, 1, -EINVAL, 0},
                {"off without engine resets", true, 1, 0, 0, -ENODEV, 0},
                {"on without engine resets", true, 1, 0, 1, 0, 1},
            };
            for (const step& s : at_creation) {
                auto* ext = user_record<vyra_context_create_ext_setparam>(machine());
                ext->base.name = VYRA_CONTEXT_CREATE_EXT_SETPARAM;
                ext->param = {0, s.size, CTX_PARAM_PERSISTENCE, s.value};
                u32 id = 0;
                s32 ret = with_params(s, [&] {
                    return create(drm, VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS, host_addr(ext), &id);
                });
                EXPECT_EQ(ret, s.result) << "creation: " << s.why;
                if (!ret)
                    EXPECT_EQ(persistence(id), s.after) << "creation: " << s.why;
            }

            // On a built context (the first read builds it).
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            EXPECT_EQ(persistence(id), 1u) << "persistent by default";
            // These steps run on one context and build on each other: each starts from the state
            // the previous row left in after. Off while off, for example, needs the row before it
            // to have turned persistence off.
            const step built[] = {
                {"on while on checks nothing", true, 1, 0, 1, 0, 1},
                {"off without engine resets", true, 1, 0, 0, -ENODEV, 1},
                {"off", true, saved_reset, 0, 0, 0, 0},
                {"off while off checks nothing", true, 1, 0, 0, 0, 0},
                {"on without hang checking", false, saved_reset, 0, 1, -EINVAL, 0},
                {"size must be 0", true, saved_reset, 8, 1, -EINVAL, 0},
                {"on", true, saved_reset, 0, 1, 0, 1},
            };
            for (const step& s : built) {
                vyra_gem_context_param_args a = {id, s.size, CTX_PARAM_PERSISTENCE, s.value};
                EXPECT_EQ(with_params(s, [&] { return param(drm, code_ctx_setparam, &a); }), s.result)
                    << "built: " << s.why;
                // Checked after refusals too, where after equals the earlier state: a refused
                // change must leave the old value.
                EXPECT_EQ(persistence(id), s.after) << "built: " << s.why;
            }

            dev->params.enable_hangcheck = false;
            u32 quiet = 0;
            // The result is kept and asserted after hang checking is back on, because a failing
            // ASSERT would leave the lambda at once and the parameter would stay off.
            s32 made = create(drm, 0, 0, &quiet);
            dev->params.enable_hangcheck = true;
            ASSERT_EQ(made, 0);
            EXPECT_EQ(persistence(quiet), 0u) << "made while hang checking was off";
        });
    });
}

// Ivybridge: no OA unit, no slice configuration, no preemption; every
// such request is refused as unsupported.
TEST_F(IvybridgeContexts, UnsupportedParametersAndQueriesAreRefused)
{
    run_programs([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            drm_dev* drm = &dev->drm;
            sim::machine& m = machine();
            u8* buf = user_buffer(m, 4096);
            // Includes the unknown sub-query 7, which gives -ENODEV as well. On the laptop unknown
            // sub-queries gave -EINVAL, so the absence of the OA unit is found before the
            // sub-query is judged.
            for (u32 flags : {VYRA_QUERY_PERF_CONFIG_LIST, VYRA_QUERY_PERF_CONFIG_DATA_FOR_UUID,
                              VYRA_QUERY_PERF_CONFIG_DATA_FOR_ID, 7u})
                EXPECT_EQ(query_perf(m, drm, flags, 4096, host_addr(buf)), -ENODEV) << "sub-query " << flags;
            u32 id = 0;
            ASSERT_EQ(create(drm, 0, 0, &id), 0);
            vyra_gem_context_param_args off = {id, 0, CTX_PARAM_PERSISTENCE, 0};
            EXPECT_EQ(param(drm, code_ctx_setparam, &off), -ENODEV) << "no preemption on the legacy rings";
            // Turning persistence on depends on hang checking, not on preemption, so it is
            // accepted on this machine.
            vyra_gem_context_param_args on = {id, 0, CTX_PARAM_PERSISTENCE, 1};
            EXPECT_EQ(param(drm, code_ctx_setparam, &on), 0);
        });
    });
}
