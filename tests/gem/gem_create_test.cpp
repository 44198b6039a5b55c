// Buffer objects that host programs ask for through the "DISPLAY"
// service's client requests: VYRA_GEM_CREATE and VYRA_GEM_CREATE_EXT with
// its extension chain, dumb buffers and their map offsets, the refused
// user-pointer request, and programs that hand in records the driver must
// not trust.
#include "gem_support.h"

#include "display/display_support.h"
#include "support/host_program.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_create.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_user_extensions.h"

#include <drm/drm_dumb_buffers.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_gem.h>
#include <vantu/cpuinfo.h>
#include <vantu/workqueue.h>
#include <vyra515/zuv_client.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Client codes: the driver's requests are 64 + their index.
constexpr u32 code_gem_close = 23;
constexpr u32 code_client_release = 60;
constexpr u32 code_gem_create = 64 + 27;
constexpr u32 code_gem_userptr = 64 + 51;
constexpr u32 code_gem_create_ext = 64 + 60;
constexpr u32 code_dumb_create = 178;

// The first size that no longer fits in 32 bits, used for the edge cases of object creation.
constexpr u64 four_gib = u64{1} << 32;

// Takes the address and the size separately so that a test can send a kernel address, a null one
// or a size that is too short. It has to run inside prog.exec, as the request is made on behalf of
// the current program.
s32 client_request_at(drm_dev* dev, u32 code, host_addr_t input, u32 inp_size)
{
    zuv_service_request req = {0, code, input, inp_size, 0, 0};
    return zuv_drm_client_request(dev, &req);
}

template <typename T>
s32 client_request(drm_dev* dev, u32 code, T* rec)
{
    // The size sent is that of the record's type, so well-formed requests can't disagree with
    // their own record.
    return client_request_at(dev, code, host_addr(rec), sizeof(T));
}

// The objects of a region that are not freed yet.
size_t region_objects(gpu_memory_region* mem)
{
    size_t n = 0;
    for (list_head* l = mem->objects.list.next; l != &mem->objects.list; l = l->next)
        n++;
    return n;
}

// What the primary plane of pipe A answers for the stride limit.
u32 plane_stride_limit;
// What the plane was last asked, recorded by the hook below. The tests preset both so that a case
// in which the plane was not asked can be told apart.
u32 plane_asked_fourcc;
u64 plane_asked_modifier;

// Stands in for the plane's own limit. As a plain function it can hold no state, so the limit and
// the recorded question pass through the variables above.
u32 recording_max_stride(intel_plane*, u32 fourcc, u64 modifier, u32)
{
    plane_asked_fourcc = fourcc;
    plane_asked_modifier = modifier;
    return plane_stride_limit;
}

// A local-memory region backed by system pages: a client's page tables
// live in local memory on such a device, and are written through a mapping.
u32 lmem_objects_made;

// Detaching takes the object off the region's list, which is how the count of leftover objects
// gets back to zero.
void lmem_object_release(drm_vyra_gem_object* obj) { vyra_gem_object_detach_region(obj); }

const vyra_gem_backing_ops lmem_test_store = {
    .flags = 0,
    .get_pages = vyra_gem_internal_get_pages,
    .put_pages = vyra_gem_internal_put_pages,
    .release = lmem_object_release,
    .name = "test_lmem",
};

// Called by the region for each object it makes. The counter shows that a request really went to
// local memory, and attaching the region puts the object on the list that region_objects walks.
int lmem_test_init_object(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32, u32 flags)
{
    lmem_objects_made++;
    drm_gem_object_init_private(&mem->device->drm, &obj->base, size);
    vyra_gem_object_setup(obj, &lmem_test_store, flags);
    obj->mem_flags = MEM_STRUCT_PAGES;
    vyra_gem_object_attach_region(obj, mem);
    return 0;
}

const gpu_memory_region_ops lmem_test_region_ops = {0, nullptr, nullptr, lmem_test_init_object};

struct request_setup {
    bool crtcs = false;        // the pipes get their CRTCs
    bool no_display = false;   // a device without pipes
    bool local_memory = false; // a local-memory region in slot 1 (64 KiB pages)
    // Clears both coherency features, the condition under which user-pointer requests are refused
    // before anything else is looked at.
    bool no_llc_no_snoop = false;
};

class GemRequests : public display_test::DisplayTest {
protected:
    // body runs with a driver device whose GEM is set up as GEM set-up
    // leaves it, and a host program to send the requests; the program's
    // client and the device go after it, and every object must be gone.
    void run_requests(std::function<void(vyra_device*, program&)> body, const request_setup& s = {})
    {
        run_display([&] {
            vyra_device* dev = display_test::new_display_device();
            ASSERT_NE(dev, nullptr);
            // The device's description is altered before the GEM state and the memory regions are
            // set up, so that all later steps see the same machine.
            if (s.crtcs)
                display_test::create_crtcs(dev);
            if (s.no_display)
                dev->__info.pipe_mask = 0;
            if (s.no_llc_no_snoop) {
                dev->__info.has_llc = 0;
                dev->__info.has_snoop = 0;
            }
            ASSERT_TRUE(gem_test::gem_state_setup(dev));
            ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
            if (s.local_memory) {
                // 256 MiB in size with a smallest page of 64 KiB, so even a tiny object placed
                // here is reported as 65536 bytes.
                gpu_memory_region* lmem = gpu_memory_region_create(dev, 0, 256u << 20, 64 * 1024, 0,
                                                                   INTEL_MEMORY_LOCAL, 0, &lmem_test_region_ops);
                ASSERT_FALSE(IS_ERR(lmem));
                // The region is added by hand after the probe, so its id, its slot in the table
                // and its bit in memory_regions have to be set together for lookups by any of them
                // to agree.
                lmem->id = INTEL_REGION_LMEM;
                dev->mm.regions[INTEL_REGION_LMEM] = lmem;
                dev->__info.memory_regions |= 1u << INTEL_REGION_LMEM;
            }
            {
                // The inner block ends the program before the objects are counted. The client is
                // released first, which closes handles a test left open, so test bodies need not
                // close their own.
                program prog(machine(), "prog");
                body(dev, prog);
                // -ENOENT when the program never made a client.
                prog.exec([&] { (void)client_request_at(&dev->drm, code_client_release, 0, 0); });
                prog.end();
            }
            // Freeing is partly deferred, so it is drained before the counts; otherwise an object
            // just released would look like a leak.
            gem_test::gem_state_drain(dev);
            // Slots of the table may be empty, local memory among them in most tests. The regions
            // are put after this check and before the rest of the GEM state is torn down.
            for (gpu_memory_region* mem : dev->mm.regions)
                if (mem)
                    EXPECT_EQ(region_objects(mem), 0u) << mem->name << ": an object outlived its handles";
            gpu_memory_regions_put_all(dev);
            gem_test::gem_state_teardown(dev);
            display_test::release_display_device();
        });
    }

    // CREATE of size bytes: the result, and the record as it came back.
    s32 create(drm_dev* dev, u64 size, vyra_gem_create_args* out = nullptr)
    {
        // The handle starts as 0xdead, so a request that fails can be seen to have left the field
        // alone. The record is copied out after failures too, which lets callers compare it in
        // both cases.
        auto* rec = user_record<vyra_gem_create_args>(machine(), {size, 0xdead, 0});
        s32 ret = client_request(dev, code_gem_create, rec);
        if (out)
            *out = *rec;
        return ret;
    }

    // Returns -EINVAL for a handle that is not open, which the tests use to check a second close
    // and also to make a client's first request without creating anything.
    s32 close_handle(drm_dev* dev, u32 handle)
    {
        auto* rec = user_record<drm_gem_close_args>(machine(), {handle, 0});
        return client_request(dev, code_gem_close, rec);
    }
};

// Extension records laid out in the program's memory; next links are
// host addresses.
struct chain {
    // Points into the program's memory, while addr and link deal in host addresses, as the driver
    // follows the links from the requesting program's view.
    vyra_user_extension* records;
    u32 count;
    u64 addr(u32 i) const { return host_addr(&records[i]); }
    // Record i links to record j (or ends the chain with -1).
    void link(u32 i, s32 j) { records[i].next_extension = j < 0 ? 0 : addr(static_cast<u32>(j)); }
};

// Every record valid with the name, each linked to the next.
void reset_chain(chain& c, u32 name = 0)
{
    // Rewrites every record in full, so flags, reserved words and links changed by an earlier case
    // are undone. The addresses stay the same, and values of addr taken before a reset remain
    // valid.
    for (u32 i = 0; i < c.count; i++) {
        c.records[i] = {};
        c.records[i].name = name;
        c.link(i, i + 1 < c.count ? static_cast<s32>(i + 1) : -1);
    }
}

// The records live in a buffer of the current program, so this too belongs inside prog.exec. Name
// 0 is the default and is a known extension of the create request.
chain user_chain(sim::machine& m, u32 count, u32 name = 0)
{
    chain c{reinterpret_cast<vyra_user_extension*>(user_buffer(m, count * sizeof(vyra_user_extension))), count};
    reset_chain(c, name);
    return c;
}

// Counts handler calls since a test last cleared it, which shows how far a walk came before it
// ended.
u32 accepted_records;
int accept_record(void*, void*)
{
    accepted_records++;
    return 0;
}
// Returns an error that the walker isn't seen to produce itself, so -ENOSPC from a walk must have
// come from the handler. It leaves the counter alone.
int refuse_record(void*, void*) { return -ENOSPC; }

}  // namespace

TEST_F(GemRequests, CreateRoundsUpToPagesAndRefusesSizesThatDoNotFit)
{
    run_requests([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            // Handles count up only for objects made: a refusal makes none.
            const struct {
                u64 size;
                s32 result;
                u64 size_out;
                u32 handle;
            } cases[] = {
                {1, 0, 4096, 1},
                {4096, 0, 4096, 2},
                {4097, 0, 8192, 3},
                {0, -EINVAL, 0, 0xdead},
                {four_gib, -E2BIG, four_gib, 0xdead},
                {four_gib - 4095, -E2BIG, four_gib - 4095, 0xdead},  // rounds up to 4 GiB
                {~u64{0}, -E2BIG, ~u64{0}, 0xdead},                  // would wrap when rounded
                {four_gib - 4096, 0, four_gib - 4096, 4},             // pages come when first used
            };
            for (const auto& c : cases) {
                // A refused request must return the size exactly as sent, neither rounded nor
                // cleared, and the handle still 0xdead.
                vyra_gem_create_args out;
                EXPECT_EQ(create(&dev->drm, c.size, &out), c.result) << c.size;
                EXPECT_EQ(out.size, c.size_out) << c.size;
                EXPECT_EQ(out.handle, c.handle) << c.size;
            }
            gpu_memory_region* smem = dev->mm.regions[INTEL_REGION_SMEM];
            EXPECT_EQ(region_objects(smem), 4u);
            for (u32 handle : {1u, 2u, 3u, 4u})
                EXPECT_EQ(close_handle(&dev->drm, handle), 0);
            // The handle was closed a moment ago, so closing it again has to fail.
            EXPECT_EQ(close_handle(&dev->drm, 1), -EINVAL);
        });
    });
}

TEST_F(GemRequests, CreateExtWithoutExtensionsIsCreateAndRefusesEveryRegionList)
{
    run_requests([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            // With no flags and no chain the request behaves like the plain one: 1 byte becomes
            // one page and the first handle is 1.
            auto* rec = user_record<vyra_gem_create_ext_args>(machine(), {1, 0xdead, 0, 0});
            ASSERT_EQ(client_request(&dev->drm, code_gem_create_ext, rec), 0);
            EXPECT_EQ(rec->size, 4096u);
            EXPECT_EQ(rec->handle, 1u);

            chain regions = user_chain(machine(), 1, VYRA_GEM_CREATE_EXT_MEMORY_REGIONS);
            chain looped = user_chain(machine(), 1);
            // The record links to itself. Its name is one whose handler refuses, so the walk ends
            // with -ENODEV on the first visit; had the loop been followed, the answer would be
            // -E2BIG.
            looped.link(0, 0);
            chain bad_flags = user_chain(machine(), 1);
            bad_flags.records[0].flags = 1;
            chain bad_reserved = user_chain(machine(), 1);
            bad_reserved.records[0].reserved[3] = 1;
            chain unknown = user_chain(machine(), 1, 1);
            // A record whose last byte lies in the unmapped page after the
            // buffer.
            u8* tail = user_buffer(machine(), PAGE_SIZE);
            // Starts four bytes too late for the record to fit in the page, so its beginning is
            // readable and its last four bytes are not.
            u64 straddling = host_addr(tail + PAGE_SIZE - sizeof(vyra_user_extension) + 4);
            // A zeroed record is well formed, with name 0, no flags and no next link. If it were
            // read, the answer would be the -ENODEV of the region list, so -EFAULT shows that the
            // address itself was refused.
            auto* kernel = static_cast<vyra_user_extension*>(kzalloc(sizeof(vyra_user_extension), ALLOC_KERNEL));
            // The case with an upper half works the same way: its lower 32 bits point at a proper
            // record, and cutting the address to 32 bits would give -ENODEV instead of -EFAULT.
            const struct {
                u32 flags;
                u64 extensions;
                s32 result;
                const char* why;
            } cases[] = {
                {1, 0, -EINVAL, "request flags"},
                {0, regions.addr(0), -ENODEV, "a list of memory regions"},
                {0, looped.addr(0), -ENODEV, "a chain that loops: its first record is refused"},
                {0, bad_flags.addr(0), -EINVAL, "extension flags"},
                {0, bad_reserved.addr(0), -EINVAL, "reserved words"},
                {0, unknown.addr(0), -EINVAL, "an extension this request does not know"},
                {0, regions.addr(0) | u64{1} << 32, -EFAULT, "an upper half in the address"},
                {0, host_addr(kernel), -EFAULT, "a record in kernel memory"},
                {0, straddling, -EFAULT, "a record the program cannot read whole"},
            };
            for (const auto& c : cases) {
                // A fresh record for each case, so changes made by one request can't hide those of
                // the next. After every refusal the size must still be 1, not rounded to 4096.
                auto* r = user_record<vyra_gem_create_ext_args>(machine(), {1, 0xdead, c.flags, c.extensions});
                EXPECT_EQ(client_request(&dev->drm, code_gem_create_ext, r), c.result) << c.why;
                EXPECT_EQ(r->handle, 0xdeadu) << c.why;
                EXPECT_EQ(r->size, 1u) << c.why;
            }
            kfree(kernel);
            EXPECT_EQ(region_objects(dev->mm.regions[INTEL_REGION_SMEM]), 1u) << "no refusal made an object";

            // The handle after 1 must be 2. A refusal that took a handle and gave it back late
            // would leave a gap here.
            vyra_gem_create_args next;
            ASSERT_EQ(create(&dev->drm, 1, &next), 0);
            EXPECT_EQ(next.handle, 2u) << "no refusal took a handle";
        });
    });
}

TEST_F(GemRequests, TheExtensionWalkerFollowsAChainOfAtMost512Records)
{
    run_requests([&](vyra_device*, program& prog) {
        prog.exec([&] {
            const vyra_user_extension_fn accepting[] = {accept_record};
            // Index 1 is empty and index 2 refuses, which separates a name within the table that
            // has no handler from one whose handler fails.
            const vyra_user_extension_fn with_hole[] = {accept_record, nullptr, refuse_record};

            // 513 records have indices 0 to 512. Ending the chain at index 511 leaves exactly 512,
            // the longest walk accepted; linking 511 to 512 again adds the one too many.
            chain full = user_chain(machine(), 513);
            full.link(511, -1);
            accepted_records = 0;
            EXPECT_EQ(vyra_user_ext_chain_walk(full.addr(0), accepting, 1, nullptr), 0);
            EXPECT_EQ(accepted_records, 512u);
            full.link(511, 512);
            accepted_records = 0;
            EXPECT_EQ(vyra_user_ext_chain_walk(full.addr(0), accepting, 1, nullptr), -E2BIG);
            EXPECT_EQ(accepted_records, 512u) << "the 513th record is not looked at";
            // Keeps the link to record 512 but sets a bit above the lower 32. Both errors now
            // apply, and the result tells which is checked first. The count is still 512, because
            // a record's handler runs before its link is examined.
            full.records[511].next_extension |= u64{1} << 32;
            accepted_records = 0;
            EXPECT_EQ(vyra_user_ext_chain_walk(full.addr(0), accepting, 1, nullptr), -EFAULT)
                << "the 512th record's next address is refused before the limit counts";
            EXPECT_EQ(accepted_records, 512u);

            // Two records that link to each other have no end, so the limit on the count is what
            // stops the walk.
            chain loop = user_chain(machine(), 2);
            loop.link(1, 0);
            EXPECT_EQ(vyra_user_ext_chain_walk(loop.addr(0), accepting, 1, nullptr), -E2BIG);

            chain c = user_chain(machine(), 2);
            // The accepted column counts handler successes. In most of the failing cases it is 1,
            // as record 0 is handled before record 1 or the link to it is refused; a bad first
            // address gives 0.
            const struct {
                // Applied to the intact chain just before the walk. The edits capture the chain by
                // reference, so they change the very records the walker reads.
                std::function<void()> edit;
                u64 first;
                const vyra_user_extension_fn* table;
                u32 size;
                int result;
                u32 accepted;
                const char* why;
            } cases[] = {
                {[] {}, 0, accepting, 1, 0, 0, "no chain"},
                {[&] { c.records[1].name = 1; }, c.addr(0), accepting, 1, -EINVAL, 1, "a name at the table's size"},
                {[&] { c.records[1].name = 1; }, c.addr(0), with_hole, 3, -EINVAL, 1, "an empty table slot"},
                {[&] { c.records[1].name = 2; }, c.addr(0), with_hole, 3, -ENOSPC, 1, "a handler's error"},
                {[&] { c.records[0].next_extension |= u64{1} << 32; }, c.addr(0), accepting, 1, -EFAULT, 1,
                 "a next address with an upper half"},
                {[] {}, c.addr(0) | u64{1} << 63, accepting, 1, -EFAULT, 0, "a first address with an upper half"},
                {[&] { c.records[0].next_extension = 0xfffff000u; }, c.addr(0), accepting, 1, -EFAULT, 1,
                 "a next record in kernel space"},
            };
            for (const auto& k : cases) {
                // The reset has to come before the edit, or the damage of one case would carry
                // over into the next.
                reset_chain(c);
                k.edit();
                accepted_records = 0;
                EXPECT_EQ(vyra_user_ext_chain_walk(k.first, k.table, k.size, nullptr), k.result) << k.why;
                EXPECT_EQ(accepted_records, k.accepted) << k.why;
            }
        });
    });
}

TEST_F(GemRequests, DumbBuffersTakeTheirPitchFromTheDisplaysStrideLimit)
{
    // The geometry of each case, then what comes back; the stride limit is
    // what pipe A's primary plane answers (-1: the device has no CRTCs).
    struct dumb_case {
        u32 width, height, bpp;
        s64 limit;
        s32 result;
        u32 pitch;
        u64 size;
        u32 fourcc;
    };
    // The pitch is width times bytes per pixel, rounded up to 64: 1000 * 4 = 4000 becomes 4032,
    // and 100 * 4 = 400 becomes 448. A limit equal to the pitch is still within bounds. With a
    // limit of 4000 the pitch exceeds it and is rounded to 4096, and three rows make 12288. Sizes
    // round up to pages, so 128 * 3 = 384 becomes 4096.
    const dumb_case with_crtcs[] = {
        {1000, 1, 32, 8192, 0, 4032, 4096, DRM_FORMAT_XRGB8888},
        {1000, 1, 32, 4032, 0, 4032, 4096, DRM_FORMAT_XRGB8888},
        {1000, 3, 32, 4000, 0, 4096, 12288, DRM_FORMAT_XRGB8888},  // beyond the plane: whole pages
        {100, 3, 8, 8192, 0, 128, 4096, DRM_FORMAT_C8},
        {100, 3, 16, 8192, 0, 256, 4096, DRM_FORMAT_RGB565},
        {100, 3, 30, 8192, 0, 448, 4096, DRM_FORMAT_XRGB8888},  // 4 bytes per pixel
        {640, 480, 24, 8192, -EINVAL, 0, 0, 0},
        {64, 64, 64, 8192, -EINVAL, 0, 0, 0},
    };
    run_requests(
        [&](vyra_device* dev, program& prog) {
            intel_plane* primary = to_intel_plane(display_test::crtc_of(dev, 0)->base.primary);
            // Replaces the limit of the plane on pipe A, which decides the pitch, so each case can
            // set its own value.
            primary->hook_max_stride = recording_max_stride;
            prog.exec([&] {
                for (const auto& c : with_crtcs) {
                    plane_stride_limit = static_cast<u32>(c.limit);
                    // Both are preset for every case. The linear modifier is 0, so the preset of
                    // all ones proves that the plane was asked with it and that the value isn't
                    // left from the case before.
                    plane_asked_fourcc = 0;
                    plane_asked_modifier = ~u64{0};
                    // The record takes height before width, while the table lists width first.
                    auto* rec = user_record<drm_dumb_create_args>(machine(), {c.height, c.width, c.bpp, 0, 0, 0, 0});
                    std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                                       std::to_string(c.bpp) + " limit " + std::to_string(c.limit);
                    EXPECT_EQ(client_request(&dev->drm, code_dumb_create, rec), c.result) << what;
                    // For a refused depth the remaining columns hold no expectation.
                    if (c.result)
                        continue;
                    EXPECT_EQ(rec->pitch, c.pitch) << what;
                    EXPECT_EQ(rec->size, c.size) << what;
                    EXPECT_NE(rec->handle, 0u) << what;
                    EXPECT_EQ(plane_asked_fourcc, c.fourcc) << what;
                    EXPECT_EQ(plane_asked_modifier, DRM_FORMAT_MOD_LINEAR) << what;
                }
            });
        },
        {.crtcs = true});
    // run_requests brings up and takes down a whole device, so the fixture is renewed before it is
    // called again in the same test.
    TearDown();
    SetUp();

    // Without a CRTC, or without display, no plane scans it out.
    for (bool no_display : {false, true}) {
        // Neither pass creates CRTCs; the second also removes the pipes. The geometry is that of
        // the first case above, whose pitch was 4032 with a plane to ask. With none, the pitch is
        // rounded to a whole page.
        run_requests(
            [&](vyra_device* dev, program& prog) {
                prog.exec([&] {
                    auto* rec = user_record<drm_dumb_create_args>(machine(), {1, 1000, 32, 0, 0, 0, 0});
                    ASSERT_EQ(client_request(&dev->drm, code_dumb_create, rec), 0);
                    EXPECT_EQ(rec->pitch, 4096u) << (no_display ? "no display" : "no CRTC");
                    EXPECT_EQ(region_objects(dev->mm.regions[INTEL_REGION_SMEM]), 1u);
                });
            },
            {.no_display = no_display});
        TearDown();
        SetUp();
    }
}

TEST_F(GemRequests, WithLocalMemoryDumbBuffersGoThereAndCreateStaysInSystemMemory)
{
    run_requests(
        [&](vyra_device* dev, program& prog) {
            prog.exec([&] {
                // The client's first request opens it, with the page tables
                // of its default context's address space in local memory.
                EXPECT_EQ(close_handle(&dev->drm, 1), -EINVAL);
                gpu_memory_region* lmem = dev->mm.regions[INTEL_REGION_LMEM];
                gpu_memory_region* smem = dev->mm.regions[INTEL_REGION_SMEM];
                EXPECT_GT(lmem_objects_made, 0u) << "page tables";
                // Page tables already occupy local memory, so later counts are compared with this
                // baseline, and the counter is cleared to see just what the next requests create.
                const size_t lmem_before = region_objects(lmem), smem_before = region_objects(smem);
                lmem_objects_made = 0;

                // One pixel needs 4 bytes, hence a pitch of 64 and one 4 KiB page, which the
                // region's smallest page raises to 64 KiB.
                auto* dumb = user_record<drm_dumb_create_args>(machine(), {1, 1, 32, 0, 0, 0, 0});
                ASSERT_EQ(client_request(&dev->drm, code_dumb_create, dumb), 0);
                EXPECT_EQ(dumb->size, 64u * 1024) << "the region's smallest page";
                EXPECT_EQ(lmem_objects_made, 1u);
                EXPECT_EQ(region_objects(lmem), lmem_before + 1);

                // The plain request keeps to system memory even here: its size is rounded to 4096
                // and not to 64 KiB, and the count of local objects stays at the dumb buffer's 1.
                vyra_gem_create_args created;
                ASSERT_EQ(create(&dev->drm, 1, &created), 0);
                EXPECT_EQ(created.size, 4096u);
                EXPECT_EQ(region_objects(smem), smem_before + 1);
                EXPECT_EQ(lmem_objects_made, 1u);
            });
        },
        {.local_memory = true});
}

// The DRM core's dumb map-offset request takes the mapping type the machine
// allows: fixed on a device with local memory, else write-combined where the
// processor has PAT, else the aperture where the GGTT has one, else none
// (-ENODEV). The offset is the one the object's request for that type gives.
TEST_F(GemRequests, DumbMapOffsetsTakeTheTypeTheMachineAllows)
{
    constexpr u32 code_dumb_map = 179;
    constexpr u32 code_mmap_offset = 64 + 36;
    // The feature number is split into a 32-bit word and a bit within it, the form in which the
    // processor's features are stored.
    constexpr u32 pat_word = cpu_feature_pat / 32, pat_bit = 1u << (cpu_feature_pat % 32);
    const struct {
        const char* why;
        bool local_memory;
        bool pat;
        // Size of the aperture the GGTT claims to have; 0 means there is none to map through.
        u64 mappable;
        s32 result;
        // Compared only when an offset is given. The rows that end in -ENODEV don't use it.
        u64 type;  // the mapping type of the offset given
    } cases[] = {
        {"write-combined where the processor has PAT", false, true, 0, 0, 1},
        {"the aperture without PAT", false, false, 256u << 20, 0, 0},
        {"neither", false, false, 0, -ENODEV, 0},
        // A local-memory object of the test's region has no fixed offset
        // of its own; write-combined would have been given.
        {"fixed with local memory", true, true, 256u << 20, -ENODEV, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        run_requests(
            [&](vyra_device* dev, program& prog) {
                // Both values are saved because the test changes them in place. The processor's
                // features are global and would otherwise affect later tests, and the device
                // should be taken down with the aperture size it was set up with.
                const u32 features = zuv_cpu_info.features[pat_word];
                const u64 mappable = dev->ggtt.mappable_end;
                zuv_cpu_info.features[pat_word] = c.pat ? features | pat_bit : features & ~pat_bit;
                dev->ggtt.mappable_end = c.mappable;
                prog.exec([&] {
                    auto* dumb = user_record<drm_dumb_create_args>(machine(), {16, 64, 32, 0, 0, 0, 0});
                    ASSERT_EQ(client_request(&dev->drm, code_dumb_create, dumb), 0);
                    auto* map = user_record<drm_dumb_map_args>(machine(), {dumb->handle, 0, 0});
                    EXPECT_EQ(client_request(&dev->drm, code_dumb_map, map), c.result);
                    // This return, like a failed assertion in this block, leaves just the function
                    // given to exec, so the saved values are still restored afterwards.
                    if (c.result)
                        return;
                    EXPECT_NE(map->offset, 0u);
                    EXPECT_EQ(map->offset % PAGE_SIZE, 0u);
                    // Asks the driver's own request for the expected type. An equal offset shows
                    // which type the dumb request picked, as offsets are kept per object and type.
                    auto* typed = user_record<vyra_gem_mmap_offset_args>(machine(), {dumb->handle, 0, 0, c.type, 0});
                    ASSERT_EQ(client_request(&dev->drm, code_mmap_offset, typed), 0);
                    EXPECT_EQ(typed->offset, map->offset) << "the offset of that type";
                    auto* again = user_record<drm_dumb_map_args>(machine(), {dumb->handle, 0, 0});
                    ASSERT_EQ(client_request(&dev->drm, code_dumb_map, again), 0);
                    EXPECT_EQ(again->offset, map->offset) << "one offset per object and type";
                    // A handle seven above the only one open belongs to nothing, so the lookup
                    // must fail before any offset is made.
                    auto* unknown = user_record<drm_dumb_map_args>(machine(), {dumb->handle + 7, 0, 0});
                    EXPECT_EQ(client_request(&dev->drm, code_dumb_map, unknown), -ENOENT);
                });
                zuv_cpu_info.features[pat_word] = features;
                dev->ggtt.mappable_end = mappable;
            },
            {.local_memory = c.local_memory});
        TearDown();
        SetUp();
    }
}

TEST_F(GemRequests, UserPointerRequestsAreCheckedThenRefused)
{
    const struct {
        u64 ptr;  // 0: the program's buffer
        u64 size;
        u32 flags;
        s32 result;
        const char* why;
    } cases[] = {
        {0, 8192, 0x4, -EINVAL, "an unknown flag"},
        {0, 8192, 0, -ENODEV, "no user-pointer objects on this host"},
        {0, 8192, VYRA_USERPTR_PROBE, -EFAULT, "the probe finds no memory area"},
        {0, u64{1} << 32, 0, -E2BIG, "a size with an upper half"},
        {0, 0, 0, -EINVAL, "no size"},
        {0, 4095, 0, -EINVAL, "a size that is no page multiple"},
        {0x1001, 8192, 0, -EINVAL, "a pointer that is no page multiple"},
        {0, 8192, VYRA_USERPTR_UNSYNCHRONIZED, -ENODEV, "unsynchronised"},
        {0, 8192, VYRA_USERPTR_READ_ONLY, -ENODEV, "read-only without a space that maps read-only"},
        {0xfffff000u, 4096, 0, -EFAULT, "a kernel range"},
        {u64{1} << 32, 4096, 0, -EFAULT, "a pointer with an upper half"},
    };
    run_requests([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            u64 buffer = host_addr(user_buffer(machine(), 2 * PAGE_SIZE));
            // The pointer is rounded up to a page, so the rows that use the buffer can't fail for
            // its alignment; the misaligned pointer has a row of its own.
            buffer = (buffer + PAGE_SIZE - 1) & ~u64{PAGE_SIZE - 1};
            for (const auto& c : cases) {
                auto* rec = user_record<vyra_gem_userptr_args>(
                    machine(), {c.ptr ? c.ptr : buffer, c.size, c.flags, 0xdead});
                EXPECT_EQ(client_request(&dev->drm, code_gem_userptr, rec), c.result) << c.why;
                EXPECT_EQ(rec->handle, 0xdeadu) << c.why;
            }
        });
    });
    TearDown();
    SetUp();
    run_requests(
        [&](vyra_device* dev, program& prog) {
            prog.exec([&] {
                // This record is wrong in three ways: pointer 0x1001 is misaligned, the size is 0
                // and flag 0x4 is unknown. Each gave -EINVAL above, so -ENODEV here shows that the
                // check for coherency comes first.
                auto* rec = user_record<vyra_gem_userptr_args>(machine(), {0x1001, 0, 0x4, 0});
                EXPECT_EQ(client_request(&dev->drm, code_gem_userptr, rec), -ENODEV)
                    << "neither an LLC nor snooping: before any other check";
            });
        },
        {.no_llc_no_snoop = true});
}

TEST_F(GemRequests, HostileRecordsGetErrorsAndKernelMemoryStaysAsItWas)
{
    run_requests([&](vyra_device* dev, program& prog) {
        prog.exec([&] {
            auto* kernel = static_cast<u8*>(kmalloc(64, ALLOC_KERNEL));
            // The pattern makes a stray write visible: a handle or rounded size written back to
            // this address would change some of the 64 bytes.
            std::memset(kernel, 0x5a, 64);
            u8* user = user_buffer(machine(), 64);
            // 16, 24 and 24 bytes are the full record sizes of the three requests, so the kernel
            // addresses are refused for where they point. The rows with 15 and 23 are one byte
            // short and fail on size although their memory is readable. A null address gives
            // -EINVAL and not -EFAULT.
            const struct {
                u32 code;
                host_addr_t input;
                u32 inp_size;
                s32 result;
            } cases[] = {
                {code_gem_create, host_addr(kernel), 16, -EFAULT},
                {code_gem_create_ext, host_addr(kernel), 24, -EFAULT},
                {code_gem_userptr, host_addr(kernel), 24, -EFAULT},
                {code_gem_create, host_addr(user), 15, -EINVAL},
                {code_gem_create_ext, host_addr(user), 23, -EINVAL},
                {code_gem_userptr, host_addr(user), 23, -EINVAL},
                {code_gem_create, host_addr(user) + PAGE_SIZE - 8, 16, -EFAULT},  // into the unmapped page
                {code_gem_create, 0, 16, -EINVAL},
            };
            for (const auto& c : cases)
                EXPECT_EQ(client_request_at(&dev->drm, c.code, c.input, c.inp_size), c.result)
                    << c.code << " at " << c.input << ", " << c.inp_size << " bytes";
            // Checked after all requests and before the buffer is freed, so one pass covers every
            // row that named kernel memory.
            for (u32 i = 0; i < 64; i++)
                ASSERT_EQ(kernel[i], 0x5a) << "byte " << i;
            kfree(kernel);
            // None of the refused requests may leave an object behind, including those whose
            // record was partly readable.
            EXPECT_EQ(region_objects(dev->mm.regions[INTEL_REGION_SMEM]), 0u);
        });
    });
}
