// The command parser: the tables of commands and registers each engine
// lets a client batch use, their hash by opcode, and the check of a batch
// copied into its shadow (jumps rewritten to stay inside the shadow, the
// version 7 trampoline back to the client's batch after a privilege
// failure).
#include "drivers/gpu/drm/vyra/vyra_cmd_parser.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Where the missing-case warning of the initialisation says it comes from.
constexpr const char* cmd_parser_label = "drivers/gpu/drm/vyra/vyra_cmd_parser";
constexpr int missing_class_line = 1015;

// ---------------------------------------------------------------------------
// Descriptors.

constexpr u32 CMD_DESC_FIXED = 0x1;
// check_cmd looks at SKIP first and at REJECT next, so either settles the matter alone. REGISTER
// and BITMASK can be combined, and then both checks must pass.
constexpr u32 CMD_DESC_SKIP = 0x2;
constexpr u32 CMD_DESC_REJECT = 0x4;
constexpr u32 CMD_DESC_REGISTER = 0x8;
constexpr u32 CMD_DESC_BITMASK = 0x10;

constexpr u32 MAX_BITMASKS = 3;

// One test on a command: dword `offset` AND mask must equal expected. With a non-zero
// condition_mask the test applies only if dword condition_offset has at least one of those bits
// set. A mask of 0 ends the list, so used entries must come first in cmd_descriptor::bits.
struct cmd_bitmask {
    u32 offset;
    u32 mask;
    u32 expected;
    u32 condition_offset;
    u32 condition_mask;
};

// A row matches a header when the two agree in the bits of mask. Without CMD_DESC_FIXED a command
// spans (header & length) + 2 dwords. reg.offset is the dword of the first register address, and
// reg.step the distance to the next one.
struct cmd_descriptor {
    u32 flags;
    u32 value;
    u32 mask;
    u32 length;  // fixed dwords, or the mask of the header's length field
    struct {
        u32 offset;
        u32 mask;
        u32 step;  // 0: one address
    } reg;
    cmd_bitmask bits[MAX_BITMASKS];
};

struct cmd_table {
    const cmd_descriptor* table;
    u32 count;
};

struct reg_descriptor {
    u32 addr;
    u32 mask;   // 0: any value
    u32 value;  // what the masked bits of a loaded value must be
};

struct reg_table {
    const reg_descriptor* regs;
    u32 count;
};

struct cmd_hash_node {
    const cmd_descriptor* desc;
    list_head link;
};

// Tied to the shift in bucket_of, which yields 9 bits; a different bucket count needs a different
// shift there.
constexpr u32 hash_buckets = 512;
static_assert(sizeof(gt_engine::cmd_parser.hash) / sizeof(list_head) == hash_buckets);

// The header bits that identify a command: 23 to 31, 16 to 31 and 22 to 31. hash_key shifts by the
// same 23, 16 and 22, so a row's mask must suit the client in the top three bits of its value, or
// header bits the mask ignores would send lookups to other buckets.
constexpr u32 op_mi = 0xff800000;
constexpr u32 op_3d = 0xffff0000;
constexpr u32 op_2d = 0xffc00000;
constexpr u32 addr_mask = 0x7ffffc;
// Bit 22 lies just below op_mi and takes no part in matching a row, so rows that refuse it need a
// bitmask test.
constexpr u32 use_ggtt = 0x400000;

// Table rows.
constexpr cmd_descriptor fixed(u32 value, u32 n, u32 flags, u32 mask = op_mi)
{
    return {CMD_DESC_FIXED | flags, value, mask, n, {}, {}};
}
constexpr cmd_descriptor sized(u32 value, u32 length_mask, u32 flags, u32 mask = op_mi)
{
    return {flags, value, mask, length_mask, {}, {}};
}
constexpr cmd_descriptor with_bits(cmd_descriptor d, cmd_bitmask b0, cmd_bitmask b1 = {}, cmd_bitmask b2 = {})
{
    d.flags |= CMD_DESC_BITMASK;
    d.bits[0] = b0;
    d.bits[1] = b1;
    d.bits[2] = b2;
    return d;
}
// Step 0 checks a single address, step 1 takes each dword from offset on as an address, and step 2
// passes over the value that follows each address.
constexpr cmd_descriptor with_regs(cmd_descriptor d, u32 offset, u32 step)
{
    d.flags |= CMD_DESC_REGISTER;
    d.reg = {offset, addr_mask, step};
    return d;
}
// dword `offset` AND mask must be 0.
constexpr cmd_bitmask zero(u32 offset, u32 mask, u32 cond_offset = 0, u32 cond_mask = 0)
{
    return {offset, mask, 0, cond_offset, cond_mask};
}

constexpr u32 S = CMD_DESC_SKIP;
constexpr u32 R = CMD_DESC_REJECT;

// The command the walk starts from, and the jump.
constexpr cmd_descriptor noop_desc = fixed(0x00000000, 1, S);
constexpr u32 batch_start_value = MI_BATCH_BUFFER_START;
constexpr u32 batch_end = MI_BATCH_BUFFER_END;
// These three are compared through is_command, which applies the row's mask to both sides, so
// their low length bits make no difference.
constexpr u32 lri_value = 0x11000001;
constexpr u32 lrm_value = 0x14800001;
constexpr u32 lrr_value = 0x15000001;

constexpr cmd_descriptor common_cmds[] = {
    fixed(0x00000000, 1, S),
    fixed(0x01000000, 1, R),
    fixed(0x01800000, 1, R),
    fixed(0x02800000, 1, S),
    fixed(0x03800000, 1, S),
    fixed(0x05800000, 1, S),
    sized(0x0b000000, 0xff, R),
    sized(0x10800000, 0xff, R),
    with_regs(sized(0x11000000, 0xff, 0), 1, 2),
    with_bits(with_regs(fixed(0x12000000, 3, 0), 1, 0), zero(0, use_ggtt)),
    with_bits(with_regs(fixed(0x14800000, 3, 0), 1, 0), zero(0, use_ggtt)),
    sized(0x18800000, 0xff, S),
};

// Rows with flags 0 are allowed subject to the tests added to them. Rows must ascend by value AND
// mask, so a new one has to go in at its place and not at the end.
constexpr cmd_descriptor render_cmds[] = {
    fixed(0x02000000, 1, S),
    fixed(0x04000000, 1, R),
    fixed(0x06000000, 1, S),
    fixed(0x06800000, 1, S),
    fixed(0x07000000, 1, S),
    sized(0x0a000000, 0xff, R),
    sized(0x0c000000, 0xff, R),
    sized(0x0c800000, 0xff, S),
    with_bits(sized(0x10000000, 0x3f, 0), zero(0, use_ggtt)),
    sized(0x11800000, 0xff, R),
    with_bits(sized(0x13800000, 0x3ff, 0), zero(0, use_ggtt)),
    with_bits(sized(0x14000000, 0x3f, 0), zero(1, 0x1)),
    with_bits(sized(0x1b000000, 0xff, 0), zero(0, use_ggtt)),
    fixed(0x680b0000, 1, S, op_3d),
    fixed(0x69040000, 1, S, op_3d),
    with_bits(sized(0x70000000, 0xffff, 0, op_3d), zero(2, 0x18)),
    sized(0x71040000, 0xff, S, op_3d),
    sized(0x71050000, 0xff, S, op_3d),
    sized(0x79170000, 0x1ff, S, op_3d),
    with_bits(sized(0x7a000000, 0xff, 0, op_3d), zero(1, 0x800100), zero(1, 0x1200000, 1, 0xc000)),
};

// 0x07000000 is in render_cmds as well; both rows skip the command, so it does not matter which
// one a lookup finds first.
constexpr cmd_descriptor hsw_render_cmds[] = {
    fixed(0x00800000, 1, S),
    fixed(0x03000000, 1, S),
    fixed(0x04800000, 1, S),
    fixed(0x07000000, 1, S),
    fixed(0x07800000, 1, S),
    sized(0x09000000, 0x3f, R),
    sized(0x09800000, 0x3f, R),
    with_regs(sized(0x15000000, 0xff, 0), 1, 1),
    sized(0x15800000, 0xff, S),
    sized(0x16000000, 0xff, S),
    sized(0x16800000, 0xff, S),
    sized(0x78390000, 0x7ff, S, op_3d),
    sized(0x783a0000, 0x7ff, S, op_3d),
    sized(0x78430000, 0x1ff, S, op_3d),
    sized(0x78440000, 0x1ff, S, op_3d),
    sized(0x78450000, 0x1ff, S, op_3d),
    sized(0x78460000, 0x1ff, S, op_3d),
    sized(0x78470000, 0x1ff, S, op_3d),
};

// The flush of the video and copy engines: no post-sync write to the
// global GTT, nor a notify or store-index write that would reach it.
constexpr cmd_descriptor flush_dw_desc(u32 length_mask)
{
    // The first test always applies, the other two only when the header has bit 14 or 15 set.
    // Header 0x13004001 with bit 2 set in dword 1 is refused, while 0x13000001 with the same dword
    // passes.
    return with_bits(sized(0x13000000, length_mask, 0), zero(0, 0x100), zero(1, 0x4, 0, 0xc000),
                     zero(0, 0x200000, 0, 0xc000));
}

constexpr cmd_descriptor video_cmds[] = {
    fixed(0x04000000, 1, R),
    fixed(0x07000000, 1, S),
    with_bits(sized(0x10000000, 0xff, 0), zero(0, use_ggtt)),
    sized(0x11800000, 0x3f, R),
    flush_dw_desc(0x3f),
    with_bits(sized(0x1b000000, 0xff, 0), zero(0, use_ggtt)),
    fixed(0x68000000, 1, S, op_3d),
};

constexpr cmd_descriptor blitter_cmds[] = {
    sized(0x0a000000, 0xff, R),
    with_bits(sized(0x10000000, 0x3ff, 0), zero(0, use_ggtt)),
    sized(0x11800000, 0x3f, R),
    flush_dw_desc(0x3f),
    sized(0x50000000, 0x3f, S, op_2d),
    sized(0x50c00000, 0x3f, S, op_2d),
};

constexpr cmd_descriptor hsw_blitter_cmds[] = {
    sized(0x09000000, 0x3f, R),
    sized(0x09800000, 0x3f, R),
};

// Used alone, without common_cmds, so commands found there need rows of their own here. The last
// row demands exactly 0x101 in the header's low 23 bits, which also fixes its length at (0x101 &
// 0xff) + 2 = 3 dwords.
constexpr cmd_descriptor gen9_blitter_cmds[] = {
    fixed(0x00000000, 1, S),
    fixed(0x01000000, 1, S),
    fixed(0x01800000, 1, S),
    fixed(0x02000000, 1, S),
    fixed(0x02800000, 1, S),
    fixed(0x03800000, 1, S),
    fixed(0x04000000, 1, S),
    fixed(0x05800000, 1, S),
    sized(0x09000000, 0x3f, S),
    sized(0x09800000, 0x3f, S),
    sized(0x10000000, 0x3ff, S),
    with_regs(sized(0x11000000, 0xff, 0), 1, 2),
    sized(0x11800000, 0x3ff, S),
    with_regs(fixed(0x12000000, 4, 0), 1, 0),
    sized(0x13000000, 0x3f, S),
    with_regs(fixed(0x14800000, 4, 0), 1, 0),
    with_regs(sized(0x15000000, 0xff, 0), 1, 1),
    with_bits(sized(0x18800000, 0xff, 0), {0, 0x7fffff, 0x101, 0, 0}),
};

// ---------------------------------------------------------------------------
// Registers a batch may load.

constexpr reg_descriptor any(u32 addr) { return {addr, 0, 0}; }

// `count` registers every 4 bytes from `first`, added at `at`.
template <usize N>
constexpr void add_run(reg_descriptor (&out)[N], u32& at, u32 first, u32 count)
{
    for (u32 i = 0; i < count; i++)
        out[at++] = any(first + 4 * i);
}

constexpr auto render_regs_table = [] {
    struct {
        reg_descriptor r[66];
    } t{};
    u32 n = 0;
    add_run(t.r, n, 0x2290, 2);
    add_run(t.r, n, 0x2300, 24);
    add_run(t.r, n, 0x2400, 4);
    add_run(t.r, n, 0x2420, 1);
    add_run(t.r, n, 0x2430, 5);
    add_run(t.r, n, 0x2500, 3);
    add_run(t.r, n, 0x4358, 2);
    add_run(t.r, n, 0x5200, 8);
    add_run(t.r, n, 0x5240, 8);
    add_run(t.r, n, 0x5280, 4);
    add_run(t.r, n, 0xb010, 1);
    add_run(t.r, n, 0xb020, 2);
    add_run(t.r, n, 0x22358, 2);
    // The runs must add up to the array size. A total above 66 does not compile, since add_run
    // would write past the array in a constant expression; a total below 66 yields a table of zero
    // rows in which none of the registers above is found.
    return n == 66 ? t : decltype(t){};
}();

constexpr auto hsw_render_regs_table = [] {
    struct {
        reg_descriptor r[34];
    } t{};
    u32 n = 0;
    add_run(t.r, n, 0x2600, 32);
    // In a loaded value only bit 27 of 0xb038, and only bits 6 and 22 of 0xe49c, may be set: the
    // complements of the masks are 0x08000000 and 0x00400040.
    t.r[n++] = {0xb038, 0xf7ffffff, 0};
    t.r[n++] = {0xe49c, 0xffbfffbf, 0};
    return n == 34 ? t : decltype(t){};
}();

constexpr reg_descriptor blitter_regs[] = {
    any(0x2358), any(0x235c), any(0x4358), any(0x435c), any(0x22200), any(0x22358), any(0x2235c),
};

constexpr auto gen9_blitter_regs_table = [] {
    struct {
        reg_descriptor r[40];
    } t{};
    u32 n = 0;
    // The copied rows end at 0x2235c, below the 0x223a8 that follows, so the combined table stays
    // sorted.
    for (const reg_descriptor& r : blitter_regs)
        t.r[n++] = r;
    add_run(t.r, n, 0x223a8, 1);
    add_run(t.r, n, 0x22600, 32);
    return n == 40 ? t : decltype(t){};
}();

template <usize N>
constexpr cmd_table cmds(const cmd_descriptor (&t)[N])
{
    return {t, N};
}
template <usize N>
constexpr reg_table regs(const reg_descriptor (&t)[N])
{
    return {t, N};
}

constexpr cmd_table gen7_render_cmd_tables[] = {cmds(common_cmds), cmds(render_cmds)};
constexpr cmd_table hsw_render_cmd_tables[] = {cmds(common_cmds), cmds(render_cmds), cmds(hsw_render_cmds)};
constexpr cmd_table gen7_video_cmd_tables[] = {cmds(common_cmds), cmds(video_cmds)};
// The video enhancement engine takes the first six rows of the video table.
constexpr cmd_table hsw_vebox_cmd_tables[] = {cmds(common_cmds), {video_cmds, 6}};
constexpr cmd_table gen7_blt_cmd_tables[] = {cmds(common_cmds), cmds(blitter_cmds)};
constexpr cmd_table hsw_blt_cmd_tables[] = {cmds(common_cmds), cmds(blitter_cmds), cmds(hsw_blitter_cmds)};
constexpr cmd_table gen9_blt_cmd_tables[] = {cmds(gen9_blitter_cmds)};

constexpr reg_table ivb_render_reg_tables[] = {regs(render_regs_table.r)};
constexpr reg_table hsw_render_reg_tables[] = {regs(render_regs_table.r), regs(hsw_render_regs_table.r)};
constexpr reg_table ivb_blt_reg_tables[] = {regs(blitter_regs)};
constexpr reg_table hsw_blt_reg_tables[] = {regs(blitter_regs)};
constexpr reg_table gen9_blt_reg_tables[] = {regs(gen9_blitter_regs_table.r)};

// Kept sorted; the initialisation checks it again at run time.
template <usize N>
constexpr bool cmds_sorted(const cmd_table (&tables)[N])
{
    for (const cmd_table& t : tables)
        for (u32 i = 1; i < t.count; i++)
            if ((t.table[i].value & t.table[i].mask) < (t.table[i - 1].value & t.table[i - 1].mask))
                return false;
    return true;
}
template <usize N>
constexpr bool regs_sorted(const reg_table (&tables)[N])
{
    // Order counts only within a table, because find_reg runs a separate binary search in each.
    // Equal neighbours pass.
    for (const reg_table& t : tables)
        for (u32 i = 1; i < t.count; i++)
            if (t.regs[i].addr < t.regs[i - 1].addr)
                return false;
    return true;
}
// The table sets not named here are covered too: they consist of the same arrays, or, for the
// video enhancement engine, of the leading rows of one.
static_assert(cmds_sorted(hsw_render_cmd_tables) && cmds_sorted(gen7_video_cmd_tables) &&
              cmds_sorted(hsw_blt_cmd_tables) && cmds_sorted(gen9_blt_cmd_tables));
static_assert(regs_sorted(hsw_render_reg_tables) && regs_sorted(gen9_blt_reg_tables) &&
              regs_sorted(ivb_blt_reg_tables));
// The 6 rows of the video enhancement engine are a literal that does not follow the size of
// video_cmds; a change to that array trips this assertion and calls for a look at the literal.
static_assert(array_count(render_cmds) == 20 && array_count(hsw_render_cmds) == 18 && array_count(video_cmds) == 7 &&
              array_count(blitter_cmds) == 6 && array_count(gen9_blitter_cmds) == 18 && array_count(common_cmds) == 12);

// ---------------------------------------------------------------------------
// Length masks of commands the tables do not name.

u32 client_of(u32 header) { return header >> 29; }
constexpr u32 client_mi = 0, client_2d = 2, client_3d = 3;

// Bits 27 and 28 select within client 3: 0x70000000 has 2 there and gets the 16-bit mask,
// 0x78000000 has 3 and gets 0xff. A result of 0 means the length is unknown; find_cmd then returns
// null and the walk ends with -EINVAL.
u32 gen7_render_length_mask(u32 header)
{
    u32 client = client_of(header);
    if (client == client_mi)
        return 0x3f;
    if (client == client_3d)
        return ((header >> 27) & 3) == 2 ? 0xffff : 0xff;
    drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Abnormal rcs cmd length! 0x%08X\n", header);
    return 0;
}

// Here the 16-bit mask also needs 6 in bits 24 to 26, as in 0x76000000; 0x70000000 gets the 12-bit
// mask.
u32 gen7_bsd_length_mask(u32 header)
{
    u32 client = client_of(header);
    if (client == client_mi)
        return 0x3f;
    if (client == client_3d) {
        if (((header >> 27) & 3) == 2)
            return ((header >> 24) & 7) == 6 ? 0xffff : 0xfff;
        return 0xff;
    }
    drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Abnormal bsd cmd length! 0x%08X\n", header);
    return 0;
}

// Knows clients 0 and 2 only. A header of another client that has no row gets 0 and so fails the
// batch.
u32 blt_length_mask(u32 header, u32 mi_mask)
{
    u32 client = client_of(header);
    if (client == client_mi)
        return mi_mask;
    if (client == client_2d)
        return 0xff;
    drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Abnormal blt cmd length! 0x%08X\n", header);
    return 0;
}
u32 gen7_blt_length_mask(u32 header) { return blt_length_mask(header, 0x3f); }
u32 gen9_blt_length_mask(u32 header) { return blt_length_mask(header, 0xff); }

// ---------------------------------------------------------------------------
// The engine's tables.

struct engine_tables {
    const cmd_table* cmd_tables;
    u32 cmd_count;
    const reg_table* reg_tables;
    u32 reg_count;
    u32 (*length_mask)(u32 header);
};

template <usize C, usize R>
constexpr engine_tables tables_of(const cmd_table (&c)[C], const reg_table (&r)[R], u32 (*mask)(u32))
{
    return {c, C, r, R, mask};
}
// Without register tables find_reg has nothing to search, so on such an engine each command whose
// row has CMD_DESC_REGISTER is rejected.
template <usize C>
constexpr engine_tables tables_of(const cmd_table (&c)[C], u32 (*mask)(u32))
{
    return {c, C, nullptr, 0, mask};
}

// False for an engine without the parser.
bool choose_tables(gt_engine* engine, engine_tables* out)
{
    vyra_device* dev = engine->device;
    u32 ver = GRAPHICS_VER(dev);
    bool hsw = IS_PLATFORM(dev, INTEL_HASWELL);
    if (ver == 9 && engine->engine_class == COPY_ENGINE_CLASS) {
        *out = tables_of(gen9_blt_cmd_tables, gen9_blt_reg_tables, gen9_blt_length_mask);
        // Set before the tables are checked, so that a later failure makes cmd_parser_init_engine
        // return -EINVAL instead of carrying on without the parser.
        engine->flags |= VYRA_ENGINE_REQUIRES_CMD_PARSER;
        return true;
    }
    // Nothing has been written to out on this path; the caller must not read it after false.
    if (ver != 7)
        return false;
    switch (engine->engine_class) {
    case RENDER_CLASS:
        *out = hsw ? tables_of(hsw_render_cmd_tables, hsw_render_reg_tables, gen7_render_length_mask)
                   : tables_of(gen7_render_cmd_tables, ivb_render_reg_tables, gen7_render_length_mask);
        return true;
    case VIDEO_DECODE_CLASS:
        *out = tables_of(gen7_video_cmd_tables, gen7_bsd_length_mask);
        return true;
    case VIDEO_ENHANCEMENT_CLASS:
        *out = tables_of(hsw_vebox_cmd_tables, gen7_bsd_length_mask);
        return true;
    case COPY_ENGINE_CLASS:
        *out = hsw ? tables_of(hsw_blt_cmd_tables, hsw_blt_reg_tables, gen7_blt_length_mask)
                   : tables_of(gen7_blt_cmd_tables, ivb_blt_reg_tables, gen7_blt_length_mask);
        return true;
    default:
        // An engine class without tables still returns true, but with cmd_count 0, at which
        // cmd_parser_init_engine stops before it builds a hash.
        zuv_warn(cmd_parser_label, missing_class_line, 9, "Missing case (%s == %ld)\n", "engine->class",
                 static_cast<long>(engine->engine_class));
        *out = {};
        return true;
    }
}

// Goes on after a mismatch, so the log names each misplaced row. The comparison starts afresh with
// each table.
bool check_cmd_tables(const gt_engine* engine, const engine_tables& t)
{
    bool ok = true;
    for (u32 i = 0; i < t.cmd_count; i++) {
        const cmd_table& table = t.cmd_tables[i];
        u32 previous = 0;
        for (u32 j = 0; j < table.count; j++) {
            u32 cur = table.table[j].value & table.table[j].mask;
            if (cur < previous) {
                drm_error_print("CMD: %s [%d] command table not sorted: table=%d entry=%d cmd=0x%08X prev=0x%08X\n",
                                engine->name, static_cast<int>(engine->id), static_cast<int>(i), static_cast<int>(j),
                                cur, previous);
                ok = false;
            }
            previous = cur;
        }
    }
    return ok;
}

bool check_reg_table(const gt_engine* engine, const reg_table& table)
{
    bool ok = true;
    u32 previous = 0;
    for (u32 i = 0; i < table.count; i++) {
        u32 cur = table.regs[i].addr;
        if (cur < previous) {
            drm_error_print("CMD: %s [%d] register table not sorted: entry=%d reg=0x%08X prev=0x%08X\n", engine->name,
                            static_cast<int>(engine->id), static_cast<int>(i), cur, previous);
            ok = false;
        }
        previous = cur;
    }
    return ok;
}

// Drops the bits that the client's op mask leaves out, so headers differing only in length or
// flags share a key: 0x11000001 and 0x11000005 both give 0x22. Clients other than 2 and 3 are
// treated like client 0.
u32 hash_key(u32 header)
{
    switch (client_of(header)) {
    case client_2d:
        return header >> 22;
    case client_3d:
        return header >> 16;
    default:
        return header >> 23;
    }
}
// The 32-bit product wraps, and its top 9 bits give a bucket from 0 to 511.
u32 bucket_of(u32 key) { return (key * 0x61c88647u) >> 23; }

void free_hash(gt_engine* engine)
{
    for (list_head& bucket : engine->cmd_parser.hash) {
        // A null next means that build_hash never set the bucket up; list_empty would not report
        // it as empty, and the loop would follow the null pointer.
        if (!bucket.next)
            continue;
        while (!list_empty(&bucket)) {
            cmd_hash_node* node = container_of(bucket.next, &cmd_hash_node::link);
            list_del(&node->link);
            kfree(node);
        }
    }
}

int build_hash(gt_engine* engine, const engine_tables& t)
{
    // All buckets are initialised before the first allocation, so free_hash can run on a partly
    // filled hash when memory runs out.
    for (list_head& bucket : engine->cmd_parser.hash)
        list_init(&bucket);
    for (u32 i = 0; i < t.cmd_count; i++) {
        const cmd_table& table = t.cmd_tables[i];
        for (u32 j = 0; j < table.count; j++) {
            auto* node = static_cast<cmd_hash_node*>(kmalloc(sizeof(cmd_hash_node), ALLOC_KERNEL));
            if (!node) {
                free_hash(engine);
                return -ENOMEM;
            }
            // The node refers to the constant row and does not copy it, so freeing the hash means
            // freeing the nodes alone.
            node->desc = &table.table[j];
            list_add(&node->link, &engine->cmd_parser.hash[bucket_of(hash_key(node->desc->value))]);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Checking commands.

const reg_descriptor* find_reg(const gt_engine* engine, u32 addr)
{
    // An address missing from one table is looked up in the next, which is how the Haswell render
    // engine gets its own registers on top of the shared ones. Each search narrows the half-open
    // range [lo, hi), so an empty table simply finds nothing.
    const auto* tables = static_cast<const reg_table*>(engine->cmd_parser.reg_tables);
    for (u32 i = 0; i < engine->cmd_parser.reg_table_count; i++) {
        const reg_table& t = tables[i];
        u32 lo = 0, hi = t.count;
        while (lo < hi) {
            u32 mid = lo + (hi - lo) / 2;
            if (t.regs[mid].addr == addr)
                return &t.regs[mid];
            if (t.regs[mid].addr < addr)
                lo = mid + 1;
            else
                hi = mid;
        }
    }
    return nullptr;
}

bool matches(const cmd_descriptor* desc, u32 header) { return ((header ^ desc->value) & desc->mask) == 0; }
// Asks which command a row stands for, while matches tests a header taken from the batch.
bool is_command(const cmd_descriptor* desc, u32 value) { return (desc->value & desc->mask) == (value & desc->mask); }

const cmd_descriptor* find_cmd(const gt_engine* engine, u32 header, const cmd_descriptor* current,
                               cmd_descriptor* scratch)
{
    // The previous command's row is tried first, which saves the hash lookup in a run of equal
    // commands.
    if (matches(current, header))
        return current;
    const list_head& bucket = engine->cmd_parser.hash[bucket_of(hash_key(header))];
    for (const list_head* pos = bucket.next; pos != &bucket; pos = pos->next) {
        const cmd_descriptor* desc = container_of(pos, &cmd_hash_node::link)->desc;
        if (matches(desc, header))
            return desc;
    }
    // A command without a row is stepped over with no check of its contents, provided that its
    // length can be worked out. The scratch row records the header's top 16 bits and may come back
    // as `current` for the next command, so it has to live as long as the walk.
    u32 mask = engine->cmd_parser.get_cmd_length_mask(header);
    if (!mask)
        return nullptr;
    *scratch = {CMD_DESC_SKIP, header, op_3d, mask, {}, {}};
    return scratch;
}

bool check_registers(const gt_engine* engine, const cmd_descriptor* desc, const u32* cmd, u32 length)
{
    // With step 0 the stride is the whole command and the loop runs once. An LRI of 5 dwords has
    // step 2 and gets dwords 1 and 3 checked.
    u32 step = desc->reg.step ? desc->reg.step : length;
    for (u32 o = desc->reg.offset; o < length; o += step) {
        u32 addr = cmd[o] & desc->reg.mask;
        const reg_descriptor* reg = find_reg(engine, addr);
        if (!reg) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected register 0x%08X in command: 0x%08X (%s)\n", addr, cmd[0],
                            engine->name);
            return false;
        }
        // Beyond this point the register restricts its value. LRM and LRR carry no immediate value
        // that could be compared, so they are refused outright; the 0x12000000 row is none of the
        // three commands tested below and passes on its address alone.
        if (!reg->mask)
            continue;
        if (is_command(desc, lrm_value)) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected LRM to masked register 0x%08X\n", addr);
            return false;
        }
        if (is_command(desc, lrr_value)) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected LRR to masked register 0x%08X\n", addr);
            return false;
        }
        // For 0xb038 the value 0x08000000 passes, while 0x00000001 fails because it has a bit
        // inside the mask. The length test guards the read of the value.
        if (is_command(desc, lri_value) && (o + 2 > length || (cmd[o + 1] & reg->mask) != reg->value)) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected LRI to masked register 0x%08X\n", addr);
            return false;
        }
    }
    return true;
}

bool check_bitmasks(const gt_engine* engine, const cmd_descriptor* desc, const u32* cmd, u32 length)
{
    for (const cmd_bitmask& b : desc->bits) {
        if (!b.mask)
            break;
        // Tested before the length, so that a test which does not apply cannot reject a command
        // for being too short.
        if (b.condition_mask && !(cmd[b.condition_offset] & b.condition_mask))
            continue;
        // Row 0x70000000 tests dword 2, but a zero length field makes the command just 2 dwords
        // long; it is refused here rather than judged by the dword of the next command.
        if (b.offset >= length) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected command 0x%08X, too short to check bitmask (%s)\n",
                            cmd[0], engine->name);
            return false;
        }
        u32 actual = cmd[b.offset] & b.mask;
        if (actual != b.expected) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected command 0x%08X for bitmask 0x%08X (exp=0x%08X act=0x%08X) (%s)\n",
                            cmd[0], b.mask, b.expected, actual, engine->name);
            return false;
        }
    }
    return true;
}

// A false result becomes -EACCES in walk. The distinction from the -EINVAL of a malformed batch
// matters: in trampoline mode only -EACCES leads to the client's own batch being run instead.
bool check_cmd(const gt_engine* engine, const cmd_descriptor* desc, const u32* cmd, u32 length)
{
    if (desc->flags & CMD_DESC_SKIP)
        return true;
    if (desc->flags & CMD_DESC_REJECT) {
        drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejected command: 0x%08X\n", cmd[0]);
        return false;
    }
    if ((desc->flags & CMD_DESC_REGISTER) && !check_registers(engine, desc, cmd, length))
        return false;
    if ((desc->flags & CMD_DESC_BITMASK) && !check_bitmasks(engine, desc, cmd, length))
        return false;
    return true;
}

// The walk's view of the batch.
struct batch_walk {
    // The commands are the shadow copy, which check_jump rewrites in place. The client's jumps
    // refer to batch_addr and are moved to shadow_addr; both are in canonical form, so they can be
    // set against the 64-bit target in a jump.
    u32* cmds;
    u32 dwords;
    u64 batch_addr;
    u64 shadow_addr;
    unsigned long* jump_whitelist;  // null: none
    int whitelist_error;            // why there is none (0 in trampoline mode)
};

// Needs an existing whitelist, which check_jump makes sure of first. The index counts dwords: bit
// 16 stands for a command at byte offset 0x40.
bool whitelisted(const batch_walk& w, u32 index)
{
    constexpr u32 bits = sizeof(unsigned long) * 8;
    return w.jump_whitelist[index / bits] & (1ul << (index % bits));
}
void mark_whitelist(batch_walk& w, u32 index)
{
    constexpr u32 bits = sizeof(unsigned long) * 8;
    if (w.jump_whitelist)
        w.jump_whitelist[index / bits] |= 1ul << (index % bits);
}

int check_jump(batch_walk& w, u32 index, u32 length)
{
    u32* cmd = w.cmds + index;
    // Neither a whitelist nor an error means trampoline mode, where jumps are not followed: the
    // -EACCES makes cmd_parser_check_shadow fall back to the client's own batch.
    if (!w.jump_whitelist && !w.whitelist_error) {
        drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Rejecting BB_START for ggtt based submission\n");
        return -EACCES;
    }
    if (length != 3) {
        drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Recursive BB_START with bad length(%u)\n", length);
        return -EINVAL;
    }
    u64 target = cmd[1] | static_cast<u64>(cmd[2]) << 32;
    // A target below the batch wraps to a huge unsigned offset, so the single comparison covers
    // both ends. With the batch at 0x10000 and the shadow at 0x200000, a jump to 0x10040 has
    // offset 0x40 and is rewritten to 0x200040.
    u64 offset = target - w.batch_addr;
    if (offset >= 4ull * w.dwords) {
        drm_debug_print(DRM_DBG_CAT_CORE, "CMD: BB_START to 0x%llx jumps out of BB\n",
                        static_cast<unsigned long long>(target));
        return -EINVAL;
    }
    u64 rewritten = w.shadow_addr + offset;
    cmd[1] = static_cast<u32>(rewritten);
    cmd[2] = static_cast<u32>(rewritten >> 32);
    u32 target_index = static_cast<u32>(offset / 4);
    // A jump to itself needs a case of its own, because walk does not mark the jump command in the
    // whitelist.
    if (target_index == index)
        return 0;
    // The whitelist could not be allocated, so the target cannot be verified and the stored
    // -ENOMEM is returned.
    if (!w.jump_whitelist)
        return w.whitelist_error;
    // Only the start of a command already checked is a valid target. A jump into the middle of a
    // command would run its payload as commands, and a jump forwards would reach commands that the
    // walk has not seen.
    if (!whitelisted(w, target_index)) {
        drm_debug_print(DRM_DBG_CAT_CORE, "CMD: BB_START to 0x%llx not a previously executed cmd\n",
                        static_cast<unsigned long long>(target));
        return -EINVAL;
    }
    return 0;
}

int walk(const gt_engine* engine, batch_walk& w)
{
    // Starting from a real row spares find_cmd a null case for the first command.
    const cmd_descriptor* desc = &noop_desc;
    cmd_descriptor scratch;
    u32 i = 0;
    for (;;) {
        u32 header = w.cmds[i];
        // The whole header must be equal, and this comes before any lookup. Whatever follows the
        // end command is left unchecked.
        if (header == batch_end)
            return 0;
        desc = find_cmd(engine, header, desc, &scratch);
        if (!desc) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Unrecognized command: 0x%08X\n", header);
            return -EINVAL;
        }
        // A sized header of 0x11000003 with length mask 0xff gives 3 + 2 = 5 dwords. The result is
        // at least 1, so the walk moves forward with every round.
        u32 length = desc->flags & CMD_DESC_FIXED ? desc->length : (header & desc->length) + 2;
        // At least 1, since i is below dwords at this point. The length has to fit into it before
        // check_cmd may read the command's payload.
        u32 remaining = w.dwords - i;
        if (length > remaining) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Command length exceeds batch length: 0x%08X length=%u batchlen=%td\n",
                            header, length, static_cast<ptrdiff_t>(remaining));
            return -EINVAL;
        }
        // A register load whose last address has no value is malformed:
        // the engine would take the next command's header for it.
        if (is_command(desc, lri_value) && (desc->flags & CMD_DESC_REGISTER) && (length - 1) % 2) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: LRI 0x%08X with an incomplete register pair (length=%u)\n",
                            header, length);
            return -EINVAL;
        }
        if (!check_cmd(engine, desc, w.cmds + i, length))
            return -EACCES;
        // The walk ends at a jump: its target is either the jump itself or a command already
        // checked, so the dwords behind it are not examined.
        if (is_command(desc, batch_start_value))
            return check_jump(w, i, length);
        // Marked only after its checks have passed, which is what makes the command a valid target
        // for a later jump.
        mark_whitelist(w, i);
        i += length;
        // Neither an end command nor a jump was found, so execution would run on beyond the copied
        // batch.
        if (i >= w.dwords) {
            drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Got to the end of the buffer w/o a BBE cmd!\n");
            return -EINVAL;
        }
    }
}

// Copies bit 47 into bits 48 to 63: 0x800000000000 becomes 0xffff800000000000, and addresses with
// bit 47 clear lose whatever stood above it.
u64 canonical(u64 addr) { return static_cast<u64>(static_cast<s64>(addr << 16) >> 16); }

// Copies length bytes from the batch at offset into the shadow, zeroing
// the rest of the shadow: the walk may read its whole size.
int copy_batch(vyra_vma* shadow, vyra_vma* batch, u32 offset, u32 length, u32** out)
{
    drm_vyra_gem_object* dst_obj = shadow->obj;
    drm_vyra_gem_object* src_obj = batch->obj;
    // This mapping stays pinned on success: the caller works on the returned pointer and has to
    // call vyra_gem_object_unpin_map afterwards. The failure of begin_cpu_read below releases it
    // here.
    void* dst = vyra_gem_object_map_pinned(dst_obj, MAP_WB);
    if (IS_ERR(dst)) {
        drm_debug_print(DRM_DBG_CAT_CORE, "CMD: Failed to copy batch\n");
        return static_cast<int>(PTR_ERR(dst));
    }
    // The GPU's writes to the batch land first; its pages stay pinned for
    // the copy.
    u32 needs = 0;
    if (int err = vyra_gem_object_begin_cpu_read(src_obj, &needs)) {
        vyra_gem_object_unpin_map(dst_obj);
        return err;
    }
    // Page by page through short-lived mappings, which leave whatever
    // mapping of the batch is kept as it is. What the GPU or another
    // mapping wrote may still sit in the CPU cache's stale lines: read the
    // memory.
    u8* to = static_cast<u8*>(dst);
    u32 pos = offset;
    u32 left = length;
    while (left) {
        u32 in_page = pos & (PAGE_SIZE - 1);
        // Each piece ends at a page boundary of the source. With 4096-byte pages, offset 0x1f00
        // and length 0x300 copy 0x100 bytes from page 1 and then 0x200 from page 2.
        u32 n = left < PAGE_SIZE - in_page ? left : PAGE_SIZE - in_page;
        void* vaddr = kmap_local(vyra_gem_object_page_at(src_obj, pos >> PAGE_SHIFT));
        const u8* from = static_cast<const u8*>(vaddr) + in_page;
        zuv_clflush_range(from, n);
        memcpy(to, from, n);
        kunmap_local_addr(vaddr);
        to += n;
        pos += n;
        left -= n;
    }
    vyra_gem_object_unpin_pages(src_obj);
    // The length must not exceed the shadow's size, or the subtraction would wrap;
    // cmd_parser_check_batch checks this before it calls.
    memset(static_cast<u8*>(dst) + length, 0, dst_obj->base.size - length);
    *out = static_cast<u32*>(dst);
    return 0;
}

}  // namespace

// A return of 0 covers success as well as an engine that goes on without the parser;
// VYRA_ENGINE_USING_CMD_PARSER tells the two apart. An engine that requires the parser gets
// -EINVAL for each failure, running out of memory included.
int cmd_parser_init_engine(gt_engine* engine)
{
    engine_tables t;
    if (!choose_tables(engine, &t))
        return 0;
    bool required = engine->flags & VYRA_ENGINE_REQUIRES_CMD_PARSER;
    if (!t.cmd_count)
        return required ? -EINVAL : 0;

    if (!check_cmd_tables(engine, t)) {
        drm_error_print("%s: command descriptions are not sorted\n", engine->name);
        return required ? -EINVAL : 0;
    }
    for (u32 i = 0; i < t.reg_count; i++) {
        if (!check_reg_table(engine, t.reg_tables[i])) {
            drm_error_print("%s: registers are not sorted\n", engine->name);
            return required ? -EINVAL : 0;
        }
    }
    if (build_hash(engine, t)) {
        drm_error_print("%s: initialised failed!\n", engine->name);
        return required ? -EINVAL : 0;
    }
    engine->cmd_parser.get_cmd_length_mask = t.length_mask;
    engine->cmd_parser.reg_tables = t.reg_tables;
    engine->cmd_parser.reg_table_count = t.reg_count;
    // Set last, so that cmd_parser_cleanup_engine frees only a completed hash; a failed build_hash
    // has already freed its own nodes.
    engine->flags |= VYRA_ENGINE_USING_CMD_PARSER;
    return 0;
}

void cmd_parser_cleanup_engine(gt_engine* engine)
{
    if (!(engine->flags & VYRA_ENGINE_USING_CMD_PARSER))
        return;
    free_hash(engine);
    engine->flags &= ~VYRA_ENGINE_USING_CMD_PARSER;
}

int cmd_parser_check_batch(gt_engine* engine, vyra_vma* batch, u32 batch_offset, u32 batch_length,
                           vyra_vma* shadow, bool trampoline)
{
    // The execbuffer checked these; they bound every access below.
    u32 batch_size = batch->obj->base.size;
    u32 room = shadow->obj->base.size;
    // Offset and length must be whole dwords. The offset is tested before it is subtracted, so the
    // difference cannot wrap. A trampoline takes two more dwords behind the copy, so a 4096-byte
    // shadow then holds a batch of at most 4088 bytes.
    if (!batch_length || (batch_offset | batch_length) & 3 || batch_offset > batch_size ||
        batch_length > batch_size - batch_offset || batch_length > room || (trampoline && room - batch_length < 8))
        return -EINVAL;

    u32* cmds = nullptr;
    int err = copy_batch(shadow, batch, batch_offset, batch_length, &cmds);
    if (err)
        return err;

    // The address passed is that of the first copied byte, not of the object's start, because
    // dword 0 of the shadow corresponds to batch_offset.
    err = cmd_parser_check_shadow(engine, cmds, batch_length, vyra_vma_offset(batch) + batch_offset,
                                  vyra_vma_offset(shadow), trampoline);
    // Has to follow the check, which still rewrites jumps and may append trampoline commands
    // through this mapping.
    vyra_gem_object_flush_mapping(shadow->obj, 0, room);
    vyra_gem_object_unpin_map(shadow->obj);
    return err;
}

// The length is in bytes and must be a non-zero multiple of 4, as walk reads cmds[0] before it
// compares any index. In trampoline mode cmds needs room for two dwords behind the batch.
int cmd_parser_check_shadow(gt_engine* engine, u32* cmds, u32 length, u64 batch_address, u64 shadow_address,
                            bool trampoline)
{
    batch_walk w = {};
    w.cmds = cmds;
    w.dwords = length / 4;
    w.batch_addr = canonical(batch_address);
    w.shadow_addr = canonical(shadow_address);
    constexpr u32 bits = sizeof(unsigned long) * 8;
    if (!trampoline) {
        // One bit per dword, rounded up to whole longs: 100 dwords take two 64-bit longs. A failed
        // allocation does not fail the batch by itself, because only a jump to another command
        // needs the list.
        w.jump_whitelist = static_cast<unsigned long*>(
            kzalloc((w.dwords + bits - 1) / bits * sizeof(unsigned long), ALLOC_KERNEL | ALLOC_NOWARN));
        if (!w.jump_whitelist)
            w.whitelist_error = -ENOMEM;
    }

    int err = walk(engine, w);
    if (trampoline) {
        // Closes the copy behind its last dword; after a privilege failure the jump further down
        // overwrites it.
        cmds[w.dwords] = batch_end;
        if (err) {
            // Nothing of the shadow runs; on a privilege failure the client's
            // own batch runs instead, unprivileged.
            cmds[0] = batch_end;
            // Other errors, such as -EINVAL for a malformed batch, are returned to the caller,
            // with an end command at the start of the shadow and behind it.
            if (err == -EACCES) {
                bool hsw = IS_PLATFORM(engine->device, INTEL_HASWELL);
                // The jump stays in the per-process space the trampoline runs
                // in: Haswell names it with a bit of its own.
                cmds[w.dwords] = MI_BATCH_BUFFER_START |
                                 (hsw ? MI_BATCH_NON_SECURE_HSW | MI_BATCH_PPGTT_HSW : MI_BATCH_NON_SECURE_I965);
                cmds[w.dwords + 1] = static_cast<u32>(w.batch_addr);
                err = 0;
            }
        }
    }
    kfree(w.jump_whitelist);
    return err;
}

u32 cmd_parser_version(vyra_device* dev)
{
    gt_engine* engine;
    u32 id;
    // One engine that uses the parser is enough to report the version; 0 means that none does.
    for_each_gt_engine(engine, to_gt(dev), id)
        if (engine->flags & VYRA_ENGINE_USING_CMD_PARSER)
            return VYRA_CMD_PARSER_VERSION;
    return 0;
}

}  // namespace vmod
