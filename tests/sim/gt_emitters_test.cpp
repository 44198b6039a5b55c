// The driver's command emitters, per generation: the dwords each writes
// for a request, and the same sequence run on the simulated command
// streamer of a family that executes it, with its post-sync writes and user
// interrupts as the hardware shows them.
#include "gt_support.h"

#include "drivers/gpu/drm/vyra/gt/gen2_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/gen6_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/gen8_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <memory>

using namespace gt_test;

namespace {

using vmod::BCS0;
using vmod::RCS0;
using vmod::u64;
using vmod::VCS0;
using vmod::VCS2;
using vmod::VECS0;

// Where the request's slot page and the GT's scratch sit in the global GTT.
constexpr u32 slot_page = 0x400000;
// Added to the page's address this gives the slot, 0x400100. The emitters rebuild it from the
// page's vma and the offset in the request.
constexpr u32 slot_in_page = 0x100;
constexpr u32 scratch_page = 0x401000;
constexpr u32 seqno = 0x2a;

// The same addresses go into the frame the emitters read and into the expected dwords, so the two
// agree by construction. The dword tests make up a status page address; the simulated run passes
// the engine's real one.
struct addresses {
    u32 slot;     // the request's status-page slot
    u32 scratch;  // the GT's scratch buffer
    u32 hws;      // the engine's status page
};

// Platform tests that the version number alone does not settle: g4x sets the G45 platform bit, and
// kbl_a0 sets the Kaby Lake bit together with stepping A0.
enum class platform_kind { plain, g4x, kbl_a0 };

// A request record and what its emitters read: its engine, GT, device,
// timeline and ring, all the test's own.
struct emit_frame {
    std::unique_ptr<vmod::vyra_device> dev = std::make_unique<vmod::vyra_device>();
    vmod::gt_engine engine{};
    vmod::gt_timeline timeline{};
    vmod::vyra_vma slot_vma{}, scratch_vma{}, hws_vma{};
    vmod::intel_ring ring{};
    vmod::vyra_request rq{};
    u32 cs[1024] = {};

    // The records are linked by raw pointers into this object, so a frame must stay where it was
    // built; the emit functions take it by reference. Emitters change it as well, moving the
    // ring's offsets and setting fence flags, so each use starts from a new frame.
    emit_frame(u8 gen, platform_kind kind, u32 engine_id, u32 engine_flags, const addresses& at)
    {
        using namespace vmod;
        dev->__info.graphics_ver = gen;
        if (kind == platform_kind::g4x)
            dev->__runtime.platform_mask[intel_platform_mask_word(INTEL_G45)] |= intel_platform_mask_bit(INTEL_G45);
        if (kind == platform_kind::kbl_a0) {
            dev->__runtime.platform_mask[intel_platform_mask_word(INTEL_KABYLAKE)] |=
                intel_platform_mask_bit(INTEL_KABYLAKE);
            dev->__runtime.step.gt_step = STEP_A0;
        }
        gt().device = dev.get();
        gt().scratch_vma = &scratch_vma;
        scratch_vma.node.start = at.scratch;
        hws_vma.node.start = at.hws;
        // The vma covers the page, not the slot, so the offset is taken off here and supplied
        // again through hwsp_seqno.
        slot_vma.node.start = at.slot - slot_in_page;

        engine.device = dev.get();
        engine.gt = &gt();
        engine.id = engine_id;
        engine.mask = 1u << engine_id;
        // This relies on the order of the engine ids: whatever is neither render nor copy counts
        // as video enhancement from VECS0 up and as video decode below it.
        engine.engine_class = engine_id == RCS0   ? RENDER_CLASS
                              : engine_id == BCS0 ? COPY_ENGINE_CLASS
                              : engine_id >= VECS0 ? VIDEO_ENHANCEMENT_CLASS
                                                   : VIDEO_DECODE_CLASS;
        // The semaphore flag decides whether a final breadcrumb contains the preemption busy-wait.
        engine.flags = engine_flags;
        engine.hw_status_page.vma = &hws_vma;

        timeline.hwsp_ggtt = &slot_vma;
        timeline.has_initial_breadcrumb = true;

        ring.vaddr = cs;
        ring.size = sizeof(cs);
        ring.effective_size = sizeof(cs);
        // 32 less the base-two logarithm of the ring's size: 4096 bytes is 2 to the 12th, giving
        // 20. It has to change along with the size of cs.
        ring.wrap = 32 - 12;
        // An empty ring has both offsets at 0; the driver's own helper turns that into the space
        // the emitters may claim.
        ring.space = intel_ring_space_between(0, 0, ring.size);

        rq.engine = &engine;
        rq.timeline = &timeline;
        rq.ring = &ring;
        rq.fence.seqno = seqno;
        // Only the slot's offset within its page is read, never the slot.
        rq.hwsp_seqno = reinterpret_cast<const u32*>(static_cast<vmod::uptr>(slot_in_page));
    }
    vmod::vyra_gt& gt() { return gt_; }

    // What the ring holds from its start to where the writer stopped.
    std::vector<u32> written(const u32* end) const { return {cs, end}; }
    // The ring counts in bytes and cs in dwords, hence the division. This form suits emitters that
    // claim ring space themselves.
    std::vector<u32> written() const { return {cs, cs + ring.emit / 4}; }

private:
    vmod::vyra_gt gt_{};
};

using emit_fn = std::vector<u32> (*)(emit_frame& f);

// The hook is a template argument rather than a parameter, which lets table rows name it inside
// lambdas without captures. Bit 0 of mode asks for an invalidation and bit 1 for a flush, so 3 is
// both.
template <int (*hook)(vmod::vyra_request*, u32)>
std::vector<u32> flush(emit_frame& f, u32 mode)
{
    EXPECT_EQ(hook(&f.rq, mode), 0);
    return f.written();
}

// Breadcrumb hooks write where they are told and return the end, so the length comes from that
// pointer and not from the ring.
template <u32* (*hook)(vmod::vyra_request*, u32*)>
std::vector<u32> breadcrumb(emit_frame& f)
{
    return f.written(hook(&f.rq, f.cs));
}

// The batch address is fixed at 0x500000, which the expected dwords repeat. The hook takes the
// length before the flags, the reverse of this helper.
template <int (*hook)(vmod::vyra_request*, u64, u32, u32)>
std::vector<u32> bb_start(emit_frame& f, u32 flags, u32 length = 4096)
{
    EXPECT_EQ(hook(&f.rq, 0x500000, length, flags), 0);
    return f.written();
}

// The whole part is repeated, not each dword: three dwords sixteen times make 48.
std::vector<u32> repeat(std::initializer_list<u32> part, u32 times)
{
    std::vector<u32> out;
    for (u32 i = 0; i < times; i++)
        out.insert(out.end(), part);
    return out;
}

std::vector<u32> cat(std::initializer_list<std::vector<u32>> parts)
{
    std::vector<u32> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Six dwords, so the length field is 4. The upper halves of the address and of the data stay 0.
// The version 12 rows that need bit 9 in the header pass 0x7A000204 instead.
std::vector<u32> pc6(u32 flags, u32 address, u32 data = 0, u32 header = 0x7A000004)
{
    return {header, flags, address, 0, data, 0};
}

// The end of a request from version 8: interrupt, arbitration on, the
// preemption busy-wait (token form from version 12), the wa tail.
std::vector<u32> tail(const addresses& at, bool token)
{
    // The semaphore waits until the dword at 0xC8 of the status page equals 0, so it passes at
    // once while that dword is clear. One array serves both forms: the second 0 after the address
    // is a no-op for the four-dword command and the token dword for the five-dword one. The last
    // two dwords are the wa tail.
    return {0x01000000, 0x04000001, 0x02800000, token ? 0x0E40C003u : 0x0E40C002u, 0, at.hws + 0xC8, 0, 0,
            0x02800000, 0};
}

// The version an emitter is given and the family that runs its output may differ: the gen3
// breadcrumb, for one, executes on version 4 and the gen11 flush on version 12. Rows with run_on 0
// are only compared dword by dword.
struct emit_case {
    const char* what;
    u8 gen;
    platform_kind kind;
    u32 engine_id;
    u32 engine_flags;
    emit_fn emit;
    std::vector<u32> (*expect)(const addresses& at);
    // Executed on the family of this version (0: none runs it), with the
    // seqno expected at the slot (or the legacy status-page slot) and the
    // user interrupts the sequence raises.
    u8 run_on;
    // slot_write looks for the seqno in the request's slot, hws_write at 0x100 of the engine's
    // status page. With no_write memory is not checked, even if the sequence writes something.
    enum { no_write, slot_write, hws_write } post_sync;
    u32 interrupts;
};

constexpr u32 sem = vmod::VYRA_ENGINE_HAS_SEMAPHORES;

const emit_case emit_cases[] = {
    // Versions 2 to 5.
    {"gen2 flush with invalidate", 2, platform_kind::plain, RCS0, 0, [](emit_frame& f) { return flush<vmod::gen2_emit_flush>(f, 1); },
     [](const addresses&) { return cat({{0x02000001}, repeat({0x10800001, 0x200, 0, 0x02000004}, 12), {0x02000001}}); }, 4,
     emit_case::no_write, 0},
    {"gen4 render flush", 4, platform_kind::plain, RCS0, 0, [](emit_frame& f) { return flush<vmod::gen4_emit_flush_rcs>(f, 2); },
     [](const addresses&) { return std::vector<u32>{0x02000000, 0x02000000}; }, 4, emit_case::no_write, 0},
    {"G4X render flush with invalidate", 4, platform_kind::g4x, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen4_emit_flush_rcs>(f, 3); },
     [](const addresses& at) {
         // Two writes to scratch, with bit 2 of the address selecting the global GTT, enclose
         // twelve flushes, and a flush with the invalidate bits stands at each end: 5 + 12 + 5 =
         // 22 dwords.
         return cat({{0x02000022, 0x7A004002, at.scratch | 4, 0, 0}, repeat({0x02000000}, 12),
                     {0x7A004002, at.scratch | 4, 0, 0, 0x02000022}});
     },
     4, emit_case::no_write, 0},
    {"gen4 video flush", 4, platform_kind::plain, VCS0, 0, [](emit_frame& f) { return flush<vmod::gen4_emit_flush_vcs>(f, 3); },
     [](const addresses&) { return std::vector<u32>{0x02000000, 0}; }, 0, emit_case::no_write, 0},
    {"gen3 breadcrumb", 3, platform_kind::plain, RCS0, 0, breadcrumb<vmod::gen3_emit_breadcrumb>,
     [](const addresses&) {
         // These stores take an offset into the status page. Those at 0x200 come first and go to
         // another dword; those at 0x100 are the ones the run checks. The interrupt is last, so
         // whoever it wakes finds the seqno already written.
         return cat({{0x02000000}, repeat({0x10800001, 0x200, seqno}, 16), repeat({0x10800001, 0x100, seqno}, 8),
                     {0x01000000}});
     },
     4, emit_case::hws_write, 1},
    {"gen5 breadcrumb", 5, platform_kind::plain, RCS0, 0, breadcrumb<vmod::gen5_emit_breadcrumb>,
     [](const addresses&) {
         // As for gen3, but with eight stores at 0x200 in place of sixteen.
         return cat({{0x02000000}, repeat({0x10800001, 0x200, seqno}, 8), repeat({0x10800001, 0x100, seqno}, 8),
                     {0x01000000}});
     },
     4, emit_case::hws_write, 1},
    {"gen3 batch start, unprivileged", 3, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::gen3_emit_bb_start>(f, 0); },
     [](const addresses&) { return std::vector<u32>{0x18800080, 0x500001}; }, 0, emit_case::no_write, 0},
    {"gen4 batch start, unprivileged", 4, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::gen4_emit_bb_start>(f, 0); },
     [](const addresses&) { return std::vector<u32>{0x18800180, 0x500000}; }, 0, emit_case::no_write, 0},
    {"I830 batch start of a pinned privileged batch", 2, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::i830_emit_bb_start>(f, 3); },
     [](const addresses& at) {
         // A pinned batch is started where it lies. It is privileged too, so bit 0 of the start
         // address, which marks a batch as unprivileged, stays clear.
         return std::vector<u32>{0x50300003, 0x03F01000, 0x00020004, at.scratch, 0xDEADBEEF, 0, 0x18800080, 0x500000};
     },
     0, emit_case::no_write, 0},
    {"I830 batch start copies an unpinned batch of 256 KiB", 2, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::i830_emit_bb_start>(f, 0, 262144); },
     [](const addresses& at) {
         // 262144 bytes are copied as 64 rows of 4096 into scratch, and the batch starts from
         // there with the unprivileged bit set. The flush between the two makes the copy land
         // before it is executed.
         return std::vector<u32>{0x50300003, 0x03F01000, 0x00020004, at.scratch, 0xDEADBEEF, 0,
                                 0x50F00004, 0x03CC1000, 64u << 16 | 4096, at.scratch, 4096, 0x500000, 0x02000000, 0,
                                 0x18800080, at.scratch | 1};
     },
     0, emit_case::no_write, 0},

    // Versions 6 and 7.
    {"gen6 copy flush with invalidate", 6, platform_kind::plain, BCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen6_emit_flush_xcs>(f, 1); },
     [](const addresses&) { return std::vector<u32>{0x13244001, 0x204, 0, 0}; }, 7, emit_case::no_write, 0},
    {"gen6 video flush with invalidate", 6, platform_kind::plain, VCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen6_emit_flush_vcs>(f, 3); },
     [](const addresses&) { return std::vector<u32>{0x13244081, 0x204, 0, 0}; }, 0, emit_case::no_write, 0},
    {"gen6 render flush and invalidate", 6, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen6_emit_flush_rcs>(f, 3); },
     [](const addresses& at) {
         // A stall and then a scratch write have to come before the real flush on this version, so
         // three pipe controls are expected. The last one's flags join the flush half and the
         // invalidate half.
         u32 s = (at.scratch + 0x80) | 4;
         return std::vector<u32>{0x7A000003, 0x00100002, s, 0, 0, 0, 0x7A000003, 0x4000, s, 0, 0, 0,
                                 0x7A000002, 0x00101001 | 0x00144C1C, s, 0};
     },
     0, emit_case::no_write, 0},
    {"gen7 render flush and invalidate", 7, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen7_emit_flush_rcs>(f, 3); },
     [](const addresses& at) {
         // Here the global GTT is selected by bit 24 of the flags, so the scratch address goes in
         // without the low bit that gen6 needs.
         return std::vector<u32>{0x7A000002, 0x00100002, 0, 0, 0x7A000002, 0x01104000 | 0x10A1 | 0x00050C1C,
                                 at.scratch + 0x80, 0};
     },
     7, emit_case::no_write, 0},
    {"gen6 render breadcrumb", 6, platform_kind::plain, RCS0, 0, breadcrumb<vmod::gen6_emit_breadcrumb_rcs>,
     [](const addresses& at) {
         // The same stall and scratch write lead in, and only the third pipe control writes the
         // seqno to the slot. The interrupt follows it, and a no-op makes the length even.
         return std::vector<u32>{0x7A000002, 0x00100002, 0, 0, 0x7A000002, 0x4000, at.scratch | 4, 0,
                                 0x7A000002, 0x00105021, at.slot | 4, seqno, 0x01000000, 0};
     },
     0, emit_case::no_write, 0},
    {"gen7 render breadcrumb", 7, platform_kind::plain, RCS0, 0, breadcrumb<vmod::gen7_emit_breadcrumb_rcs>,
     [](const addresses& at) { return std::vector<u32>{0x7A000002, 0x011050A1, at.slot, seqno, 0x01000000, 0}; }, 7,
     emit_case::slot_write, 1},
    {"gen6 copy breadcrumb", 6, platform_kind::plain, BCS0, 0, breadcrumb<vmod::gen6_emit_breadcrumb_xcs>,
     [](const addresses&) { return std::vector<u32>{0x13204001, 0x104, seqno, 0x01000000}; }, 7,
     emit_case::hws_write, 1},
    {"gen7 copy breadcrumb", 7, platform_kind::plain, BCS0, 0, breadcrumb<vmod::gen7_emit_breadcrumb_xcs>,
     [](const addresses&) {
         // The flush writes the seqno at 0x100 of the status page, bit 2 of 0x104 being the GTT
         // flag, and 32 stores then repeat the same value there. One more flush separates them
         // from the interrupt.
         return cat({{0x13244001, 0x104, seqno}, repeat({0x10800001, 0x100, seqno}, 32),
                     {0x13000001, 0, 0, 0x01000000, 0}});
     },
     7, emit_case::hws_write, 1},
    {"gen6 batch start, unprivileged", 6, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::gen6_emit_bb_start>(f, 0); },
     [](const addresses&) { return std::vector<u32>{0x18800100, 0x500000}; }, 0, emit_case::no_write, 0},
    {"Haswell batch start, unprivileged", 7, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::hsw_emit_bb_start>(f, 0); },
     [](const addresses&) { return std::vector<u32>{0x18802100, 0x500000}; }, 0, emit_case::no_write, 0},

    // Version 8 on.
    {"initial breadcrumb", 9, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) {
         EXPECT_EQ(vmod::gen8_emit_init_breadcrumb(&f.rq), 0);
         EXPECT_TRUE(vmod::dma_fence_flag_test(&f.rq.fence, vmod::VYRA_FENCE_FLAG_INITIAL_BREADCRUMB));
         // Six dwords of 4 bytes: the infix marks the ring offset just after the initial
         // breadcrumb. That breadcrumb stores seqno - 1, here 0x29, which shows the request as
         // started but not complete.
         EXPECT_EQ(f.rq.infix, 24u);
         return f.written();
     },
     [](const addresses& at) { return std::vector<u32>{0x10400002, at.slot, 0, seqno - 1, 0, 0x02800000}; }, 9,
     emit_case::no_write, 0},
    {"batch start with arbitration", 9, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return bb_start<vmod::gen8_emit_bb_start>(f, 1); },
     [](const addresses&) { return std::vector<u32>{0x04000001, 0x18800001, 0x500000, 0, 0x04000000, 0}; }, 0,
     emit_case::no_write, 0},
    {"a no-preempt request's batch start leaves arbitration off", 9, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) {
         // The flag has to be set before the hook runs. Arbitration is then switched off ahead of
         // the batch, whereas the row above switches it on before the batch and off after it.
         f.rq.fence.flags |= 1u << vmod::VYRA_FENCE_FLAG_NOPREEMPT;
         return bb_start<vmod::gen8_emit_bb_start>(f, 0);
     },
     [](const addresses&) { return std::vector<u32>{0x04000000, 0x18800101, 0x500000, 0}; }, 0, emit_case::no_write,
     0},
    {"video flush with invalidate", 9, platform_kind::plain, VCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen8_emit_flush_xcs>(f, 1); },
     [](const addresses&) { return std::vector<u32>{0x13244082, 0xD0, 0, 0}; }, 0, emit_case::no_write, 0},
    {"gen8 render flush and invalidate", 8, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen8_emit_flush_rcs>(f, 3); },
     [](const addresses&) { return pc6(0x00100000 | 0x10A1 | 0x00244C1C, 0xD0); }, 9, emit_case::no_write, 0},
    {"gen9 render invalidate leads with a null pipe control", 9, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen8_emit_flush_rcs>(f, 1); },
     [](const addresses&) { return cat({pc6(0, 0), pc6(0x00100000 | 0x00244C1C, 0xD0)}); }, 9, emit_case::no_write,
     0},
    {"early Kaby Lake fences its invalidation", 9, platform_kind::kbl_a0, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen8_emit_flush_rcs>(f, 1); },
     [](const addresses&) {
         // Compared with the plain version 9 row, a data cache flush is added before the
         // invalidation and a command streamer stall after it.
         return cat({pc6(0, 0), pc6(0x20, 0), pc6(0x00100000 | 0x00244C1C, 0xD0), pc6(0x100000, 0)});
     },
     9, emit_case::no_write, 0},
    {"gen11 render flush and invalidate", 11, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen11_emit_flush_rcs>(f, 3); },
     [](const addresses&) { return cat({pc6(0x103050A1, 0xD0), pc6(0x20344C1C, 0xD0)}); }, 12, emit_case::no_write,
     0},
    {"gen12 render flush", 12, platform_kind::plain, RCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen12_emit_flush_rcs>(f, 2); },
     [](const addresses&) { return pc6(0x183070A1, 0xD0, 0, 0x7A000204); }, 12, emit_case::no_write, 0},
    {"gen12 render invalidate turns the pre-parser off around the AUX invalidation", 12, platform_kind::plain, RCS0,
     0, [](emit_frame& f) { return flush<vmod::gen12_emit_flush_rcs>(f, 1); },
     [](const addresses&) {
         // In the pre-parser dwords bit 8 makes the change take effect and bit 0 is the new value,
         // 1 for off. Turning it back on comes last, so commands past this point are not parsed
         // ahead of the invalidation.
         return cat({{0x02800101}, pc6(0x20344C1C, 0xD0), {0x11000001, 0x4208, 1, 0, 0x02800100}});
     },
     12, emit_case::no_write, 0},
    {"gen12 copy flush", 12, platform_kind::plain, BCS0, 0,
     [](emit_frame& f) { return flush<vmod::gen12_emit_flush_xcs>(f, 3); },
     [](const addresses&) { return std::vector<u32>{0x02800101, 0x13244002, 0xD0, 0, 0, 0x02800100}; }, 12,
     emit_case::no_write, 0},
    {"gen12 video flush invalidates the AUX tables of every engine of its mask", 12, platform_kind::plain, VCS0, 0,
     [](emit_frame& f) {
         // This replaces the single bit the frame set for its own engine.
         f.engine.mask = 1u << VCS0 | 1u << VCS2 | 1u << VECS0;
         return flush<vmod::gen12_emit_flush_xcs>(f, 1);
     },
     [](const addresses&) {
         // One register write per engine in the mask, in order of engine id. Three pairs make the
         // load's length 2 * 3 - 1 = 5, and the 0 after them is a no-op.
         return std::vector<u32>{0x02800101, 0x13244082, 0xD0, 0, 0, 0x11000005, 0x4218, 1, 0x4298, 1,
                                 0x4238, 1, 0, 0x02800100};
     },
     0, emit_case::no_write, 0},
    {"gen8 copy final breadcrumb", 9, platform_kind::plain, BCS0, sem, breadcrumb<vmod::gen8_emit_fini_breadcrumb_xcs>,
     [](const addresses& at) { return cat({{0x13004002, at.slot | 4, 0, seqno}, tail(at, false)}); }, 9,
     emit_case::slot_write, 1},
    {"gen8 render final breadcrumb", 9, platform_kind::plain, RCS0, sem,
     breadcrumb<vmod::gen8_emit_fini_breadcrumb_rcs>,
     [](const addresses& at) { return cat({pc6(0x1021, 0), pc6(0x01104080, at.slot, seqno), tail(at, false)}); }, 9,
     emit_case::slot_write, 1},
    {"gen11 render final breadcrumb", 11, platform_kind::plain, RCS0, sem,
     breadcrumb<vmod::gen11_emit_fini_breadcrumb_rcs>,
     [](const addresses& at) { return cat({pc6(0x111050A1, at.slot, seqno), tail(at, false)}); }, 0,
     emit_case::no_write, 0},
    {"gen12 copy final breadcrumb", 12, platform_kind::plain, BCS0, sem,
     breadcrumb<vmod::gen12_emit_fini_breadcrumb_xcs>,
     [](const addresses& at) {
         // A flush without a write goes ahead of the one that stores the seqno.
         return cat({{0x13000002, 0, 0, 0, 0x13004002, at.slot | 4, 0, seqno}, tail(at, true)});
     },
     12, emit_case::slot_write, 1},
    {"gen12 render final breadcrumb", 12, platform_kind::plain, RCS0, sem,
     breadcrumb<vmod::gen12_emit_fini_breadcrumb_rcs>,
     [](const addresses& at) { return cat({pc6(0x191070A1, at.slot, seqno, 0x7A000204), tail(at, true)}); }, 12,
     emit_case::slot_write, 1},
    {"without semaphores no busy-wait ends the request", 12, platform_kind::plain, RCS0, 0,
     breadcrumb<vmod::gen12_emit_fini_breadcrumb_rcs>,
     [](const addresses& at) {
         // The interrupt and the arbitration switch are followed directly by the wa tail, so the
         // request ends after 10 dwords instead of 16.
         return cat({pc6(0x191070A1, at.slot, seqno, 0x7A000204), {0x01000000, 0x04000001, 0x02800000, 0}});
     },
     12, emit_case::slot_write, 1},
};

}  // namespace

// Nothing is executed here, so this also covers the rows no family runs. Every row gets a frame of
// its own, because some change the engine mask or the fence flags.
TEST(CommandEmitters, EachEmitterWritesItsGenerationsDwords)
{
    const addresses at = {slot_page + slot_in_page, scratch_page, 0x402000};
    for (const emit_case& c : emit_cases) {
        SCOPED_TRACE(c.what);
        emit_frame f(c.gen, c.kind, c.engine_id, c.engine_flags, at);
        EXPECT_EQ(c.emit(f), c.expect(at));
    }
}

TEST(CommandEmitters, FinalBreadcrumbsRecordTheTailAndTheWaTail)
{
    const addresses at = {slot_page + slot_in_page, scratch_page, 0x402000};
    emit_frame f(12, platform_kind::plain, RCS0, sem, at);
    u32* end = vmod::gen12_emit_fini_breadcrumb_rcs(&f.rq, f.cs);
    EXPECT_EQ(end - f.cs, 16);
    // Offsets are in bytes: 6 dwords of pipe control, 2 for the interrupt and arbitration and 6 of
    // busy-wait make 14, and the wa tail adds 2.
    EXPECT_EQ(f.rq.tail, 4u * 14) << "after the busy-wait";
    EXPECT_EQ(f.rq.wa_tail, 4u * 16);
}

// The limit is the 256 KiB that can be copied to scratch, so one dword more fails. A pinned batch
// is not copied and has no such limit.
TEST(CommandEmitters, AnI830BatchAboveTheCopyLimitFailsUnlessPinned)
{
    const addresses at = {slot_page + slot_in_page, scratch_page, 0x402000};
    struct {
        u32 length;
        u32 flags;
        int result;
    } cases[] = {
        {262144, 0, 0},
        {262148, 0, -ENOSPC},
        {262148, vmod::VYRA_DISPATCH_PINNED, 0},
    };
    for (const auto& c : cases) {
        emit_frame f(2, platform_kind::plain, RCS0, 0, at);
        EXPECT_EQ(vmod::i830_emit_bb_start(&f.rq, 0x500000, c.length, c.flags), c.result) << c.length;
        // The length has to be refused before any ring space is claimed, or a failed call would
        // leave half a sequence behind.
        if (c.result)
            EXPECT_EQ(f.ring.emit, 0u) << "nothing written";
    }
}

// The emitted sequences on the command streamer of a family that runs them.
class GtEmitters : public GtTest {};

// Each row meant for this family is emitted into a frame, and the resulting dwords run as a batch
// on the simulated engine. The seqno in memory and the interrupts in the trace are then compared
// with the row.
TEST_P(GtEmitters, EmittedSequencesWriteTheirSeqnoAndRaiseTheirInterrupts)
{
    run([&] {
        map_gt();
        u32 slot_phys = place(slot_page);
        u32 scratch_phys = place(scratch_page);
        gt().record_trace(true);
        for (const emit_case& c : emit_cases) {
            if (c.run_on != fam().gen)
                continue;
            SCOPED_TRACE(c.what);
            // Two engines are enough, since the video rows all have run_on 0.
            u32 base = c.engine_id == BCS0 ? bcs : rcs;
            // The engine's status page comes with the first run.
            ASSERT_TRUE(run_commands(base, {mi_noop, mi_noop}));
            const addresses at = {slot_page + slot_in_page, scratch_page, hws_};
            emit_frame f(c.gen, c.kind, c.engine_id, c.engine_flags, at);
            std::vector<u32> cmds = c.emit(f);
            // Clearing the slot and the status page dword keeps a seqno left by an earlier row
            // from passing for this one's. The dword at 0xC8 must be 0 too, or the busy-wait in a
            // final breadcrumb would not end.
            put(slot_phys, slot_in_page, {0});
            put(hws_phys_, 0x100, {0});
            put(hws_phys_, 0xC8, {0});
            put(scratch_phys, 0, std::vector<u32>(64, 0));

            // The trace keeps growing across rows, so only entries added from here on are counted.
            size_t before = gt().trace().size();
            ASSERT_TRUE(run_commands(base, cmds)) << gt().report();
            u32 interrupts = 0;
            for (size_t i = before; i < gt().trace().size(); i++) {
                const std::string& t = gt().trace()[i].text;
                // The text must match exactly or go on with a space and a bracket, so that an
                // entry such as interrupt 0x10 is not counted.
                interrupts += t == "interrupt 0x1" || t.rfind("interrupt 0x1 (", 0) == 0;
            }
            // The ring that starts the batch raises one interrupt itself, so a breadcrumb row
            // expects 2 and a flush row 1.
            EXPECT_EQ(interrupts, c.interrupts + 1) << "the sequence's and the ring's own";
            if (c.post_sync == emit_case::slot_write)
                EXPECT_EQ(peek(slot_phys, slot_in_page), seqno);
            if (c.post_sync == emit_case::hws_write)
                EXPECT_EQ(peek(hws_phys_, 0x100), seqno);
        }
    });
}

// These versions are the nonzero values of run_on in the table. A row given another value would
// run on no family and have only its dwords checked.
INSTANTIATE_TEST_SUITE_P(Families, GtEmitters, testing::Values(&gen4, &gen7, &gen9, &gen12), family_name);
