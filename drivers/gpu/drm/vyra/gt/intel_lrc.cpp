// The logical ring context image: per-generation register-offset tables,
// the image's allocation, initialisation and refresh, reset, runtime
// sampling and the render engine's workaround batch.
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc_reg.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/shmem_utils.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Builds the memory image from which the hardware restores a logical ring context, and keeps it
// current. Register tables encoded at compile time are expanded by lrc_write_reg_offsets into load
// commands inside the image; lrc_fill_regs then sets values, and lrc_refresh_regs adds the ring's
// state and returns the low half of the descriptor. A context is allocated, mapped, then pinned;
// pinning sets ce->lrc.reg_state, through which the later refresh, reset and runtime functions
// work. Version 8 and 9 render engines have one workaround batch per engine, while version 12
// contexts carry their own in the image's last page.
constexpr u32 page_size = 4096;
constexpr u32 cacheline = 64;

// ---------------------------------------------------------------------------
// Packed register-offset tables. An item is a skip byte (bit 7: dwords left
// as they are) or an LRI byte (count in bits 0-5, bit 6 posted) followed by
// its register numbers (offset from the engine base / 4) as big-endian
// base-128 numbers; a 0 byte ends the table. Adding a register to an open
// LRI counts it in the header.

struct reg_table {
    // Bytes past len stay 0, and the first of them is the end mark lrc_write_reg_offsets stops at,
    // so len has to stay below 192.
    u8 bytes[192] = {};
    u32 len = 0;
    // Index of the open LRI's header byte, where reg() counts. A skip does not move it, so
    // registers have to follow their lri() with no skip between.
    u32 lri_at = 0;

    constexpr reg_table& skip(u32 dwords)
    {
        // Only 7 bits carry the distance: a gap of more than 127 dwords needs two skips.
        bytes[len++] = static_cast<u8>(0x80 | dwords);
        return *this;
    }
    constexpr reg_table& lri(bool posted)
    {
        lri_at = len;
        // The count starts at 0 and grows with each reg(). An unposted LRI left without registers
        // would be a 0 byte and end the table here.
        bytes[len++] = posted ? 0x40 : 0;
        return *this;
    }
    constexpr reg_table& reg(u32 offset)
    {
        // Example: 0x244 gives n = 0x91, stored as 0x81 0x11, while 0x034 gives 0x0d and fits one
        // byte. Two bytes hold 14 bits, so offsets have to stay below 0x10000.
        u32 n = offset >> 2;
        if (n >= 0x80)
            bytes[len++] = static_cast<u8>(0x80 | n >> 7);
        bytes[len++] = static_cast<u8>(n & 0x7f);
        // One more increment would carry into bit 6, the posted flag. The tables are constexpr, so
        // reaching the trap stops the build, not the running driver.
        if ((bytes[lri_at] & 0x3f) == 0x3f)
            __builtin_trap();  // more than 63 registers in one load
        bytes[lri_at]++;
        return *this;
    }
    constexpr reg_table& run(u32 first, u32 count, u32 step = 4)
    {
        for (u32 i = 0; i < count; i++)
            reg(first + i * step);
        return *this;
    }
    constexpr reg_table& then(const reg_table& t)
    {
        for (u32 i = 0; i < t.len; i++)
            bytes[len++] = t.bytes[i];
        return *this;
    }
};

// The ring, batch and timestamp registers every table starts with.
constexpr reg_table& ring_block(reg_table& t, bool posted, bool chained_bb)
{
    // The LRI is left open on return, so registers a caller chains on are counted in the same
    // load.
    t.lri(posted).reg(0x244).reg(0x034).reg(0x030).reg(0x038).reg(0x03c).reg(0x168).reg(0x140).reg(0x110);
    if (chained_bb)
        t.reg(0x11c).reg(0x114).reg(0x118);
    return t;
}
constexpr reg_table& pdp_block(reg_table& t, bool posted)
{
    // The step of -4 wraps in u32 and walks 0x28c down to 0x270. In every table the skips before
    // this block put its header at dword 33, so 0x3a8 is at dword 34 and its value at 35 on all
    // generations. A change to an earlier block has to keep that sum.
    return t.lri(posted).reg(0x3a8).run(0x28c, 8, static_cast<u32>(-4));
}
// The command-streamer state that versions 9 on keep after the ring block.
constexpr reg_table& cs_block(reg_table& t, bool posted)
{
    return t.lri(posted).reg(0x028).reg(0x09c).reg(0x0c0).reg(0x178).reg(0x17c).reg(0x358).reg(0x170).reg(0x150)
        .reg(0x154).reg(0x158).reg(0x41c).run(0x600, 32).reg(0x068);
}

// Also the start of rcs_12_50 and, through it, of rcs_12, so an edit here shifts all three. Dwords
// before the page-directory block: 1 skipped, 1 header, 13 pairs and 5 skipped make 33.
constexpr reg_table xcs_12()
{
    reg_table t;
    t.skip(1);
    t.lri(true).reg(0x244).reg(0x034).reg(0x030).reg(0x038).reg(0x03c).reg(0x168).reg(0x140).reg(0x110).reg(0x1c0)
        .reg(0x1c4).reg(0x1c8).reg(0x180).reg(0x2b4);
    t.skip(5);
    return pdp_block(t, true);
}
constexpr reg_table rcs_12_50()
{
    reg_table t = xcs_12();
    t.lri(true).reg(0x1b0).reg(0x5a8).reg(0x5ac);
    t.skip(6);
    t.lri(false).reg(0x0c8);
    return t;
}
constexpr reg_table rcs_12()
{
    reg_table t = rcs_12_50();
    t.skip(13);
    // A step of 0 names register 0x588 six times, giving six pairs with a value each. The header
    // is at dword 81, so 0x09c lands at 0x60, 0x600 at 0x74 and 0x084 at 0xb6: the numbers
    // slot_rows and render_cctl_slot hold for version 12. Moving anything before them means
    // changing those too.
    t.lri(true).run(0x588, 6, 0).reg(0x028).reg(0x09c).reg(0x0c0).reg(0x178).reg(0x17c).reg(0x358).reg(0x170)
        .reg(0x150).reg(0x154).reg(0x158).reg(0x41c).run(0x600, 32).reg(0x068).reg(0x084);
    t.skip(1);
    return t;
}
constexpr reg_table rcs_11()
{
    reg_table t;
    t.skip(1);
    ring_block(t, true, true).reg(0x1c0).reg(0x1c4).reg(0x1c8).reg(0x180);
    t.skip(1);
    pdp_block(t, true);
    t.lri(true).reg(0x1b0);
    t.skip(10);
    t.lri(false).reg(0x0c8);
    return t;
}
constexpr reg_table rcs_8()
{
    reg_table t;
    t.skip(1);
    ring_block(t, true, true).reg(0x1c0).reg(0x1c4).reg(0x1c8);
    t.skip(3);
    pdp_block(t, true);
    t.skip(13);
    t.lri(false).reg(0x0c8);
    return t;
}
constexpr reg_table rcs_9()
{
    reg_table t = rcs_8();
    // This skip puts the next header at dword 81, hence 0x09c at 0x54 and 0x600 at 0x68. xcs_9
    // arrives at the same dwords, which is why one version 9 row in slot_rows serves both kinds of
    // engine.
    t.skip(13);
    return cs_block(t, true);
}
constexpr reg_table xcs_9()
{
    reg_table t;
    t.skip(1);
    ring_block(t, true, true).reg(0x1c0).reg(0x1c4).reg(0x1c8);
    t.skip(3);
    pdp_block(t, true);
    t.skip(13);
    t.lri(true).reg(0x200);
    t.skip(13);
    return cs_block(t, true);
}
constexpr reg_table xcs_8()
{
    reg_table t;
    t.skip(1);
    ring_block(t, false, true);
    t.skip(9);
    pdp_block(t, false);
    t.skip(13);
    t.lri(false).reg(0x200).reg(0x028);
    return t;
}

constexpr reg_table table_rcs_12_50 = rcs_12_50();
constexpr reg_table table_rcs_12 = rcs_12();
constexpr reg_table table_rcs_11 = rcs_11();
constexpr reg_table table_rcs_9 = rcs_9();
constexpr reg_table table_rcs_8 = rcs_8();
constexpr reg_table table_xcs_12 = xcs_12();
constexpr reg_table table_xcs_9 = xcs_9();
constexpr reg_table table_xcs_8 = xcs_8();

// The special slots per generation; first matching row wins.
struct slot_row {
    u32 min_ip;  // graphics version << 8 | release
    bool render_only;
    lrc_slots slots;
};
// Rows go from newest to oldest because lrc_slots_of stops at the first whose min_ip is not above
// the engine's; version 11 thus takes the 9.0 row. Each number is the dword holding a register's
// number, with its value one dword further. 0 means the slot does not exist.
constexpr slot_row slot_rows[] = {
    {IP_VER(12, 50), false, {0x70, 0x84, 0x12, 0x14, 0x16, 0xc6}},
    {IP_VER(12, 0), false, {0x60, 0x74, 0x12, 0x14, 0x16, 0}},
    {IP_VER(9, 0), false, {0x54, 0x68, 0x18, 0x1a, 0x1c, 0}},
    {IP_VER(8, 0), true, {0x58, 0xd8, 0x18, 0x1a, 0x1c, 0}},
};
// The render engine's command-buffer cache control slot of versions 11
// and 12 (from 12.50 every engine has it, in the table above).
constexpr u8 render_cctl_slot(u32 ver) { return ver == 12 ? 0xb6 : ver == 11 ? 0xaa : 0; }

u32 engine_ver(const gt_engine* engine) { return GRAPHICS_VER(engine->device); }
u32 engine_ip(const gt_engine* engine) { return GRAPHICS_VER_FULL(engine->device); }
bool is_render(const gt_engine* engine) { return engine->engine_class == RENDER_CLASS; }

// The default indirect-context offset (in cachelines).
u32 indirect_ctx_offset_default(const gt_engine* engine)
{
    switch (engine_ver(engine)) {
    case 12:
        return 0x0d;
    case 11:
        return 0x1a;
    case 9:
        return 0x26;
    case 8:
        return 0x17;
    default:
        VYRA_MISSING_CASE("((&(engine->vyra)->__info)->graphics_ver)", engine_ver(engine));
        return 0x0d;
    }
}

// ---------------------------------------------------------------------------
// The address space's page directories.

void set_pdp(u32* regs, u32 n, u32 addr)
{
    regs[ctx_pdp_udw(n)] = 0;
    regs[ctx_pdp_ldw(n)] = addr;
}

void init_ppgtt_regs(u32* regs, const intel_context* ce)
{
    gpu_address_space* vm = lrc_context_vm(ce);
    if (!vm)
        return;
    // With four levels the top directory alone is enough; otherwise all four directory pointers
    // are written. Without an address space the registers keep what the image held.
    u32 count = lrc_vm_is_4lvl(vm) ? 1 : 4;
    for (u32 n = 0; n < count; n++)
        set_pdp(regs, n, lrc_pd_address(vm, n));
}

// ---------------------------------------------------------------------------
// Filling the register state.

void lrc_point_indirect_ctx(u32* regs, const gt_engine* engine, u32 addr, u32 size)
{
    lrc_slots s = lrc_slots_of(engine);
    // Slot 0 means this engine has no such registers, as on version 8 engines other than render.
    // Writing anyway would hit dword 1, the first load's header.
    if (!s.indirect_ptr)
        return;
    // The address and the length in cachelines share one dword: a 128-byte batch adds 2. The batch
    // therefore has to start on a 64-byte boundary and be a whole number of cachelines, or the
    // length is rounded down.
    regs[s.indirect_ptr + 1] = addr | size / cacheline;
    regs[s.indirect_offset + 1] = indirect_ctx_offset_default(engine) << 6;
}

// STOP_RING cleared through the image's masked RING_MI_MODE value.
void lrc_clear_stop_ring(u32* regs, const gt_engine* engine)
{
    lrc_slots s = lrc_slots_of(engine);
    if (!s.mi_mode)
        return;
    u32& v = regs[s.mi_mode + 1];
    // In a masked register the upper 16 bits choose which lower bits a write changes. Setting the
    // mask bit with the value bit clear makes the restore itself clear STOP_RING.
    v = (v & ~STOP_RING) | STOP_RING << 16;
}

u32 context_control(const gt_engine* engine, bool inhibit)
{
    // The restore-inhibit mask bit is set in both cases, so the load writes the bit either way: 1
    // with inhibit, 0 without. Leaving the mask out would keep whatever the register held before.
    u32 v = masked_bit_enable(CTX_CTRL_INHIBIT_SYN_CTX_SWITCH) | CTX_CTRL_ENGINE_CTX_RESTORE_INHIBIT << 16;
    if (inhibit)
        v |= CTX_CTRL_ENGINE_CTX_RESTORE_INHIBIT;
    if (engine_ver(engine) < 11)
        v |= masked_bit_disable(CTX_CTRL_ENGINE_CTX_SAVE_INHIBIT | CTX_CTRL_RS_CTX_ENABLE);
    return v;
}

void lrc_fill_regs(u32* regs, const intel_context* ce, const gt_engine* engine, bool inhibit)
{
    // Without inhibit the page already holds a copy of the default image, whose register values
    // have to survive. With inhibit there is nothing to keep, and stale values would otherwise be
    // loaded.
    if (inhibit)
        memset(regs, 0, page_size);
    // Writes headers and register numbers only, so it has to come after the clearing and before
    // the values below. The batch end after the table is written just for a blank page; a copied
    // image has its own content there.
    lrc_write_reg_offsets(regs, lrc_reg_table(engine), engine, inhibit);
    regs[CTX_CONTEXT_CONTROL] = context_control(engine, inhibit);
    // The saved timestamp continues from the last sample, so the next difference
    // lrc_account_runtime takes covers only time run since then.
    regs[CTX_TIMESTAMP] = ce->runtime.last;
    init_ppgtt_regs(regs, ce);
    // Ring start, head, tail and control are not set in this function; lrc_refresh_regs has to run
    // before the image is used.
    if (vyra_vma* wa = engine->wa_ctx.vma; wa && engine->wa_ctx.indirect_size)
        lrc_point_indirect_ctx(regs, engine,
                               static_cast<u32>(vyra_vma_offset(wa)) + engine->wa_ctx.indirect_offset,
                               engine->wa_ctx.indirect_size);
    lrc_clear_stop_ring(regs, engine);
}

// ---------------------------------------------------------------------------
// The per-context indirect batch of version 12, in the image's last page.

u32 image_ggtt(const intel_context* ce) { return static_cast<u32>(vyra_vma_offset(ce->state)); }

// Four dwords. The upper half of the address is 0 because the global GTT addresses used here are
// held in 32 bits.
u32* emit_load_gpr0(u32* cs, u32 addr)
{
    *cs++ = MI_LOAD_REGISTER_MEM_CS_MMIO;
    *cs++ = 0x600;  // GPR0, engine-relative
    *cs++ = addr;
    *cs++ = 0;
    return cs;
}
u32* emit_copy_gpr0(u32* cs, u32 reg)
{
    *cs++ = MI_LOAD_REGISTER_REG_CS_MMIO;
    *cs++ = 0x600;
    *cs++ = reg;
    return cs;
}

u32 image_state_ggtt(const intel_context* ce) { return image_ggtt(ce) + LRC_STATE_OFFSET; }

// The saved timestamp goes back into CTX_TIMESTAMP (twice: one load may
// not stick).
u32* emit_timestamp_wa(u32* cs, const intel_context* ce)
{
    // The value comes from the image in memory, and GPR0 is overwritten on the way. Both batch
    // emitters therefore end with lrc_emit_scratch_restore, which has to stay last.
    cs = emit_load_gpr0(cs, image_state_ggtt(ce) + CTX_TIMESTAMP * 4);
    cs = emit_copy_gpr0(cs, 0x3a8);
    return emit_copy_gpr0(cs, 0x3a8);
}

// GPR0, used as scratch, gets its saved value back.
u32* lrc_emit_scratch_restore(u32* cs, const intel_context* ce, const gt_engine* engine)
{
    // The slot names the register's number, so + 1 reaches its saved value: on version 12.0, (0x74
    // + 1) * 4 = byte 0x1d4 of the state page.
    return emit_load_gpr0(cs, image_state_ggtt(ce) + (lrc_slots_of(engine).gpr0 + 1) * 4);
}

u32* lrc_emit_ctx_bb_xcs(u32* cs, const intel_context* ce, const gt_engine* engine)
{
    cs = emit_timestamp_wa(cs, ce);
    return lrc_emit_scratch_restore(cs, ce, engine);
}

// The render engine also reloads its command-buffer cache control.
u32* lrc_emit_ctx_bb_rcs(u32* cs, const intel_context* ce, const gt_engine* engine)
{
    cs = emit_timestamp_wa(cs, ce);
    if (u32 cctl = lrc_slots_of(engine).cmd_buf_cctl) {
        cs = emit_load_gpr0(cs, image_state_ggtt(ce) + (cctl + 1) * 4);
        cs = emit_copy_gpr0(cs, 0x84);
    }
    return lrc_emit_scratch_restore(cs, ce, engine);
}

void setup_ctx_bb(intel_context* ce, const gt_engine* engine)
{
    // reg_state points at the state page, so stepping back by its offset gives the start of the
    // mapped image.
    u8* image = reinterpret_cast<u8*>(ce->lrc.reg_state) - LRC_STATE_OFFSET;
    u32* start = reinterpret_cast<u32*>(image + ce->wa_bb_page * page_size);
    u32* cs = is_render(engine) ? lrc_emit_ctx_bb_rcs(start, ce, engine) : lrc_emit_ctx_bb_xcs(start, ce, engine);
    // Lengths are told in whole cachelines. The plain batch is 14 dwords and grows to 16 (64
    // bytes); the render batch, with its cache control reload, is 21 and grows to 32 (128 bytes).
    while ((cs - start) * 4 % cacheline)
        *cs++ = MI_NOOP;
    // The CPU wrote through the mapping, but the hardware gets the global GTT address of the same
    // page. This replaces any pointer lrc_fill_regs set.
    lrc_point_indirect_ctx(ce->lrc.reg_state, engine, image_ggtt(ce) + ce->wa_bb_page * page_size,
                           static_cast<u32>(cs - start) * 4);
}

u64 descriptor(const intel_context* ce)
{
    u32 mode = lrc_vm_is_4lvl(lrc_context_vm(ce)) ? CTX_DESC_LEGACY_64B : CTX_DESC_LEGACY_32B;
    u32 flags = CTX_DESC_PRIVILEGE | mode | CTX_DESC_VALID;
    if (engine_ver(ce->engine) == 8)
        flags |= CTX_DESC_L3LLC_COHERENT;
    // The flags are merged into the low bits of the image's address. Callers of lrc_refresh_regs
    // put this into the low 32 bits of ce->lrc.desc and keep the upper half.
    return image_ggtt(ce) | flags | CTX_DESC_FORCE_RESTORE;
}

// ---------------------------------------------------------------------------
// The engine's workaround batch.

constexpr u32 l3sqcreg4 = vyra_reg_offset(GEN8_L3SQCREG4);

u32* lrc_emit_l3_flush_wa(u32* cs, const gt_engine* engine)
{
    // The register is saved here, changed for the flush and loaded back at the end, so the context
    // sees its old value again. The sequence takes 17 dwords.
    u32 scratch = static_cast<u32>(vyra_vma_offset(engine->gt->scratch_vma)) + 0x100;
    *cs++ = MI_STORE_REGISTER_MEM_GEN8;
    *cs++ = l3sqcreg4;
    *cs++ = scratch;
    *cs++ = 0;
    *cs++ = MI_LOAD_REGISTER_IMM(1);
    *cs++ = l3sqcreg4;
    *cs++ = L3SQCREG4_COHERENT_FLUSH;
    const u32 stall[] = {GFX_OP_PIPE_CONTROL(6), 0x00100020, 0, 0, 0, 0};  // DC flush, CS stall
    for (u32 v : stall)
        *cs++ = v;
    *cs++ = MI_LOAD_REGISTER_MEM_GEN8;
    *cs++ = l3sqcreg4;
    *cs++ = scratch;
    *cs++ = 0;
    return cs;
}

// L3 flush with a post-sync write into the status-page scratch dword.
u32* emit_l3_flush_store(u32* cs)
{
    const u32 pc[] = {GFX_OP_PIPE_CONTROL(6), 0x08304000, LRC_PPHWSP_SCRATCH_ADDR, 0, 0, 0};
    for (u32 v : pc)
        *cs++ = v;
    return cs;
}

u32* pad_to_cacheline(u32* start, u32* cs)
{
    while ((cs - start) * 4 % cacheline)
        *cs++ = MI_NOOP;
    return cs;
}

u32* lrc_gen8_ctx_wa_bb(const gt_engine* engine, u32* start)
{
    // Arbitration is off from the first command to the last, so the batch is not preempted
    // halfway. The closing enable has to stay, or the context would run on with arbitration off.
    u32* cs = start;
    *cs++ = MI_ARB_ON_OFF;
    if (IS_PLATFORM(engine->device, INTEL_BROADWELL))
        cs = lrc_emit_l3_flush_wa(cs, engine);
    cs = emit_l3_flush_store(cs);
    *cs++ = MI_ARB_ON_OFF | MI_ARB_ENABLE;
    return pad_to_cacheline(start, cs);
}

u32* lrc_gen9_ctx_wa_bb(const gt_engine* engine, u32* start)
{
    u32* cs = start;
    *cs++ = MI_ARB_ON_OFF;
    cs = lrc_emit_l3_flush_wa(cs, engine);
    cs = emit_l3_flush_store(cs);
    const u32 loads[] = {MI_LOAD_REGISTER_IMM(3),
                         vyra_reg_offset(COMMON_SLICE_CHICKEN2), COMMON_SLICE_CHICKEN2_WA_BB,
                         vyra_reg_offset(FF_SLICE_CHICKEN), FF_SLICE_CHICKEN_WA_BB,
                         vyra_reg_offset(CS_DEBUG_MODE2), CS_DEBUG_MODE2_WA_BB};
    for (u32 v : loads)
        *cs++ = v;
    if (INTEL_INFO(engine->device)->has_pooled_eu) {
        const u32 pool[] = {MEDIA_POOL_STATE, 0x80000000, 0x00777000, 0, 0, 0};
        for (u32 v : pool)
            *cs++ = v;
    }
    *cs++ = MI_ARB_ON_OFF | MI_ARB_ENABLE;
    // Without the pool state the batch is 1 + 17 + 6 + 7 + 1 = 32 dwords, exactly two cachelines,
    // and gets no padding; with it, 38 dwords are padded to 48.
    return pad_to_cacheline(start, cs);
}

using wa_bb_fn = u32* (*)(const gt_engine* engine, u32* start);

// Fills the batch and on success leaves the VMA pinned, since contexts hold its address;
// lrc_free_wa_batch undoes that pin. On failure no pin is left, and the caller drops the object.
int write_wa_batch(gt_engine* engine, drm_vyra_gem_object* obj, wa_bb_fn fn)
{
    vyra_gem_ww_ctx ww;
    int err;
    vyra_gem_ww_begin(&ww, true);
retry:
    err = vyra_gem_object_lock(obj, &ww);
    if (!err)
        err = vyra_vma_pin_global(engine->wa_ctx.vma, &ww, 0, PIN_HIGH);
    if (!err) {
        void* vaddr = vyra_gem_object_map_pinned(obj, MAP_WB);
        if (IS_ERR(vaddr)) {
            err = static_cast<int>(PTR_ERR(vaddr));
            vyra_vma_unpin(engine->wa_ctx.vma);
        } else {
            u32* start = static_cast<u32*>(vaddr);
            u32* end = fn(engine, start);
            engine->wa_ctx.indirect_offset = 0;
            engine->wa_ctx.indirect_size = static_cast<u32>(end - start) * 4;
            // The per-context part would start right behind the indirect one, so its offset equals
            // the size just computed.
            engine->wa_ctx.per_ctx_offset = engine->wa_ctx.indirect_size;
            vyra_gem_object_flush_mapping(obj, 0, engine->wa_ctx.indirect_size);
            vyra_gem_object_unpin_map(obj);
        }
    }
    if (err == -EDEADLK) {
        // Another transaction holds a lock needed here. The contended lock is taken first and the
        // sequence then starts over, which is why nothing before this point may leave a pin or
        // mapping behind on error.
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    vyra_gem_ww_end(&ww);
    return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// The context's address space.

gpu_address_space* lrc_context_vm(const intel_context* ce)
{
    gpu_address_space* vm = ce->vm;
    // The global GTT has no page directories of its own to put in an image, so its contexts use
    // the aliasing per-process space, or none when there is no alias.
    if (vm && vm->is_ggtt) {
        gpu_ppgtt* alias = vyra_vm_to_ggtt(vm)->alias;
        return alias ? &alias->vm : nullptr;
    }
    return vm;
}

// Subtracting 1 keeps a space of exactly 4 GiB at three levels: 0xffffffff >> 32 is 0. A larger
// one, such as 1 << 48, gives a nonzero result. A null space counts as not four-level.
bool lrc_vm_is_4lvl(const gpu_address_space* vm) { return vm && ((vm->total - 1) >> 32) != 0; }

// Four levels: pointer 0 is the top directory; three levels: each pointer
// a directory, or the top level's scratch where none is made.
u32 lrc_pd_address(gpu_address_space* vm, u32 n)
{
    if (lrc_vm_is_4lvl(vm))
        return n == 0 ? gpu_pt_dma_address(gpu_ppgtt_top_object(vm)) : 0;
    vyra_page_table* pd = vyra_vm_to_ppgtt(vm)->pd->entry[n];
    return gpu_pt_dma_address(pd ? pd->base : vm->scratch[vm->top]);
}

// ---------------------------------------------------------------------------
// Tables.

namespace {

const u8* lrc_render_reg_table(const gt_engine* engine)
{
    u32 ver = engine_ver(engine);
    // Tested on the full version before the plain one, because 12.50 also passes ver >= 12.
    if (engine_ip(engine) >= IP_VER(12, 50))
        return table_rcs_12_50.bytes;
    if (ver >= 12)
        return table_rcs_12.bytes;
    if (ver == 11)
        return table_rcs_11.bytes;
    if (ver >= 9)
        return table_rcs_9.bytes;
    return table_rcs_8.bytes;
}

}  // namespace

const u8* lrc_reg_table(const gt_engine* engine)
{
    if (is_render(engine))
        return lrc_render_reg_table(engine);
    u32 ver = engine_ver(engine);
    if (ver >= 12)
        return table_xcs_12.bytes;
    if (ver >= 9)
        return table_xcs_9.bytes;
    return table_xcs_8.bytes;
}

lrc_slots lrc_slots_of(const gt_engine* engine)
{
    lrc_slots s = {};
    for (const slot_row& row : slot_rows) {
        if (engine_ip(engine) < row.min_ip)
            continue;
        // The search ends at this row even when it is for render only: other version 8 engines
        // then keep all slots 0, and users of the slots skip their writes.
        if (!row.render_only || is_render(engine))
            s = row.slots;
        break;
    }
    if (!s.cmd_buf_cctl && is_render(engine))
        s.cmd_buf_cctl = render_cctl_slot(engine_ver(engine));
    return s;
}

void lrc_write_reg_offsets(u32* state, const u8* table, const gt_engine* engine, bool close)
{
    u32 ver = engine_ver(engine);
    u32 base = engine->mmio_base;
    // Expands the table over the image. Just headers and register numbers are stored; skipped
    // dwords and the values beside each register stay as they were, so this can run on an image
    // already in use.
    while (u8 item = *table++) {
        if (item & 0x80) {
            state += item & 0x7f;
            continue;
        }
        u32 count = item & 0x3f;
        u32 header = MI_LOAD_REGISTER_IMM(count);
        if (item & 0x40)
            header |= MI_LRI_FORCE_POSTED;
        if (ver >= 11)
            header |= MI_LRI_LRM_CS_MMIO;
        *state++ = header;
        for (; count; count--) {
            u32 n = 0;
            u8 b;
            // Bit 7 means another byte follows: 0x81 0x11 gives 1 << 7 | 0x11 = 0x91, and times 4
            // that is offset 0x244 from the engine's base.
            do {
                b = *table++;
                n = n << 7 | (b & 0x7f);
            } while (b & 0x80);
            state[0] = base + n * 4;
            state += 2;
        }
    }
    if (close)
        *state = MI_BATCH_BUFFER_END | (ver >= 11 ? MI_BATCH_BUFFER_END_RELATIVE : 0);
}

// ---------------------------------------------------------------------------
// Context operations.

int lrc_alloc_context(intel_context* ce, gt_engine* engine)
{
    vyra_device* dev = engine->device;
    u32 size = (engine->context_size + page_size - 1) & ~(page_size - 1);
    if (engine_ver(engine) == 12) {
        // Remembers the page added behind the context proper: a context_size of 0x14000 gives page
        // 20 and a size of 0x15000. Other versions do not set it here, and lrc_refresh_regs builds
        // a batch only when it is nonzero. The page number has to fit 8 bits.
        ce->wa_bb_page = static_cast<u8>(size / page_size);
        size += page_size;
    }

    drm_vyra_gem_object* obj = vyra_gem_object_new_in_lmem(dev, size, 0);
    if (IS_ERR(obj))
        obj = vyra_gem_object_new_shmem(dev, size);
    if (IS_ERR(obj))
        return static_cast<int>(PTR_ERR(obj));
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &engine->gt->ggtt->vm, nullptr);
    int err;
    if (IS_ERR(vma)) {
        err = static_cast<int>(PTR_ERR(vma));
        goto err_obj;
    }

    {
        intel_ring* ring = ce->ring;
        if (!ring) {
            ring = intel_engine_create_ring(engine, ce->ring_size);
            if (IS_ERR(ring)) {
                err = static_cast<int>(PTR_ERR(ring));
                goto err_obj;
            }
        }
        if (!intel_context_timeline_allocated(ce)) {
            // Until a timeline is allocated, the pointer field may carry a plain offset instead of
            // an address. Nonzero asks for a timeline at that offset of the engine; 0 asks for a
            // fresh one.
            u32 offset = static_cast<u32>(reinterpret_cast<uptr>(ce->timeline));
            gt_timeline* tl = offset ? gt_timeline_create_from_engine(engine, offset)
                                     : gt_timeline_setup(engine->gt, nullptr, 0);
            if (IS_ERR(tl)) {
                err = static_cast<int>(PTR_ERR(tl));
                // Only a ring created by this call is dropped; one the context already had stays
                // with it.
                if (ring != ce->ring)
                    intel_ring_put(ring);
                goto err_obj;
            }
            ce->timeline = tl;
        }
        ce->ring = ring;
    }
    // The object's reference now belongs to the context and is dropped in lrc_release_context. The
    // context's fields are set only after every step that can fail, so an error leaves them as
    // they were.
    ce->state = vma;
    return 0;

err_obj:
    vyra_gem_object_put(obj);
    return err;
}

int lrc_map_image(intel_context* ce, gt_engine*, vyra_gem_ww_ctx*, void** vaddr)
{
    drm_vyra_gem_object* obj = ce->state->obj;
    // Cached mapping only where CPU and GPU share the last level cache and the image is in system
    // memory; otherwise write-combined.
    bool wb = INTEL_INFO(ce->engine->device)->has_llc && !vyra_gem_object_in_local_memory(obj);
    void* addr = vyra_gem_object_map_pinned(obj, (wb ? MAP_WB : MAP_WC) | MAP_OVERRIDE);
    if (IS_ERR(addr))
        return static_cast<int>(PTR_ERR(addr));
    *vaddr = addr;
    return 0;
}

int lrc_pin_context(intel_context* ce, gt_engine* engine, void* vaddr)
{
    // vaddr is the mapping from lrc_map_image. reg_state has to be set before lrc_refresh_regs,
    // which writes through it.
    ce->lrc.reg_state = reinterpret_cast<u32*>(static_cast<u8*>(vaddr) + LRC_STATE_OFFSET);
    // The image is filled on the first pin only; later pins keep the saved state and just refresh
    // it.
    if (!intel_context_set_flag(ce, CONTEXT_INIT_BIT))
        lrc_init_image(ce, engine, vaddr);
    // Passing the tail as the head makes the ring look empty, so nothing is executed until the
    // tail moves on.
    ce->lrc.desc = (ce->lrc.desc & ~0xffffffffull) | lrc_refresh_regs(ce, engine, ce->ring->tail);
    return 0;
}

void lrc_unpin_noop(intel_context*) {}

void lrc_unmap_image(intel_context* ce) { vyra_gem_object_unpin_map(ce->state->obj); }

void lrc_init_image(intel_context* ce, gt_engine* engine, void* vaddr)
{
    // Without a default image, or if copying it fails, the context starts with its restore
    // inhibited, so the hardware does not load the uninitialised rest of the image.
    bool inhibit = true;
    if (engine->default_image &&
        !shmem_copy_out(engine->default_image, 0, vaddr, engine->context_size)) {
        intel_context_set_flag(ce, CONTEXT_VALID_BIT);
        inhibit = false;
    }
    // The copy also brought over the status page of the context the default image was taken from,
    // so it is cleared after the copy, not before.
    memset(static_cast<u8*>(vaddr) + LRC_PPHWSP_PN * page_size, 0, page_size);
    lrc_fill_regs(reinterpret_cast<u32*>(static_cast<u8*>(vaddr) + LRC_STATE_OFFSET), ce, engine, inhibit);
}

void lrc_init_context_regs(intel_context* ce, gt_engine* engine, bool inhibit)
{
    lrc_fill_regs(ce->lrc.reg_state, ce, engine, inhibit);
}

void lrc_reset_context_regs(intel_context* ce, gt_engine* engine)
{
    // Only the state page is restored; the rest of the image stays. A failed copy does no harm,
    // since inhibit then makes lrc_fill_regs clear the page.
    bool inhibit = true;
    if (engine->default_image &&
        !shmem_copy_out(engine->default_image, LRC_STATE_OFFSET, ce->lrc.reg_state, page_size))
        inhibit = false;
    lrc_fill_regs(ce->lrc.reg_state, ce, engine, inhibit);
}

u64 lrc_refresh_regs(intel_context* ce, gt_engine* engine, u32 head)
{
    intel_ring* ring = ce->ring;
    u32* regs = ce->lrc.reg_state;
    regs[CTX_RING_START] = static_cast<u32>(vyra_vma_offset(ring->vma));
    regs[CTX_RING_HEAD] = head;
    regs[CTX_RING_TAIL] = ring->tail;
    // The size field holds the length less one page: a 16 KiB ring gives 0x3000 plus the valid
    // bit.
    regs[CTX_RING_CTL] = (ring->size - page_size) | RING_CTL_VALID;
    if (is_render(engine)) {
        regs[CTX_R_PWR_CLK_STATE] = intel_sseu_rpcs_value(engine->gt, &ce->sseu);
        vyra_oa_context_image_hook(ce, regs);
    }
    if (ce->wa_bb_page)
        setup_ctx_bb(ce, engine);
    return descriptor(ce);
}

void lrc_refresh_offsets(intel_context* ce, gt_engine* engine)
{
    // Repairs headers and register numbers without touching values; close is false so that what
    // follows the table in the image is kept.
    lrc_write_reg_offsets(ce->lrc.reg_state, lrc_reg_table(engine), engine, false);
}

void lrc_reset_context(intel_context* ce)
{
    // The ring goes first because the refresh below takes both head and tail from ring->tail. The
    // register state is then rebuilt from zero with restore inhibited, so the old contents are not
    // loaded again.
    intel_ring_reset(ce->ring, ce->ring->emit);
    lrc_fill_regs(ce->lrc.reg_state, ce, ce->engine, true);
    ce->lrc.desc = (ce->lrc.desc & ~0xffffffffull) | lrc_refresh_regs(ce, ce->engine, ce->ring->tail);
}

void lrc_release_context(intel_context* ce)
{
    // Null fields are skipped and cleared ones stay null, so this also works on a context that was
    // never allocated, or when called twice.
    if (ce->ring) {
        intel_ring_put(ce->ring);
        ce->ring = nullptr;
    }
    if (vyra_vma* state = ce->state) {
        ce->state = nullptr;
        vyra_gem_object_put(state->obj);
    }
}

void lrc_destroy_context(kref* ref)
{
    intel_context* ce = container_of(ref, &intel_context::ref);
    lrc_release_context(ce);
    intel_context_fini(ce);
    intel_context_free(ce);
}

void lrc_account_runtime(intel_context* ce)
{
    if (intel_context_test_flag(ce, CONTEXT_BARRIER_BIT))
        return;
    u32 now = ce->lrc.reg_state[CTX_TIMESTAMP];
    // The unsigned difference survives a counter wrap: from 0xfffffff0 to 0x10 is 0x20. A negative
    // result is not counted, but last has already moved, so the next sample starts from the new
    // value.
    s32 dt = static_cast<s32>(now - ce->runtime.last);
    ce->runtime.last = now;
    if (dt < 0)
        return;
    // The average is kept times 8, with each sample weighing one eighth. Example: avg 800 (100
    // ticks) and dt 180 give (5600 + 1440) / 8 = 880, or 110 ticks. An average of 0 takes the
    // sample as it is. The total adds the raw difference.
    u32 scaled = static_cast<u32>(dt) * 8;
    ce->runtime.avg = ce->runtime.avg ? (ce->runtime.avg * 7 + scaled) / 8 : scaled;
    ce->runtime.total_ns += static_cast<u32>(dt);
}

// ---------------------------------------------------------------------------
// The engine's workaround batch.

void lrc_build_wa_batch(gt_engine* engine)
{
    if (!is_render(engine))
        return;
    wa_bb_fn fn;
    switch (engine_ver(engine)) {
    case 12:
    case 11:
        // Nothing to build per engine: version 12 contexts carry their own batch, see
        // setup_ctx_bb.
        return;
    case 9:
        fn = lrc_gen9_ctx_wa_bb;
        break;
    case 8:
        fn = lrc_gen8_ctx_wa_bb;
        break;
    default:
        VYRA_MISSING_CASE("((&(engine->vyra)->__info)->graphics_ver)", engine_ver(engine));
        return;
    }

    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(engine->device, page_size);
    int err = IS_ERR(obj) ? static_cast<int>(PTR_ERR(obj)) : 0;
    vyra_vma* vma = err ? nullptr : vyra_vma_lookup_or_create(obj, &engine->gt->ggtt->vm, nullptr);
    if (!err && IS_ERR(vma)) {
        err = static_cast<int>(PTR_ERR(vma));
        vyra_gem_object_put(obj);
    }
    if (err) {
        dev_print_err(engine->device->drm.dev, "[drm] *ERROR* Ignoring context switch w/a allocation error:%d\n",
                      err);
        return;
    }
    // Set before the call because write_wa_batch pins the VMA through engine->wa_ctx. On failure
    // the structure is zeroed again, and lrc_fill_regs then leaves the indirect pointer alone; the
    // engine still runs, without the batch.
    engine->wa_ctx.vma = vma;
    if (write_wa_batch(engine, obj, fn)) {
        vyra_gem_object_put(obj);
        engine->wa_ctx = {};
    }
}

void lrc_free_wa_batch(gt_engine* engine)
{
    // Undoes the pin write_wa_batch left and drops the object; an engine without a batch is simply
    // reset.
    if (engine->wa_ctx.vma)
        vyra_vma_unpin_and_drop(&engine->wa_ctx.vma, 0);
    engine->wa_ctx = {};
}

}  // namespace vmod
