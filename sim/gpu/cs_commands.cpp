// The command streamer's commands: how long each is, and what the ones the
// driver's rings and batches use do. 3D and media state commands only pass
// by their length; an unknown header, or a command running past the ring's
// tail, is an instruction error.
#include "gt.h"
#include "gt_engine.h"
#include "gt_regs.h"
#include "regfile.h"

#include <cstdio>

namespace sim::gpu {

namespace {


// Client field (bits 31:29) and the MI opcodes (bits 28:23).
constexpr u32 client_mi = 0, client_2d = 2, client_3d = 3;
namespace mi_op {
constexpr u32 noop = 0x00;
constexpr u32 user_interrupt = 0x02;
constexpr u32 arb_check = 0x05;
constexpr u32 arb_on_off = 0x08;
constexpr u32 overlay_flip = 0x11;
constexpr u32 batch_end = 0x0a;
constexpr u32 set_context = 0x18;
constexpr u32 math = 0x1a;
constexpr u32 semaphore_wait = 0x1c;
constexpr u32 store_data_imm = 0x20;
constexpr u32 store_data_index = 0x21;
constexpr u32 load_register_imm = 0x22;
constexpr u32 store_register_mem = 0x24;
constexpr u32 flush_dw = 0x26;
constexpr u32 load_register_mem = 0x29;
constexpr u32 load_register_reg = 0x2a;
constexpr u32 report_perf_count = 0x28;
constexpr u32 copy_mem_mem = 0x2e;
constexpr u32 batch_start = 0x31;
constexpr u32 cond_batch_end = 0x36;
}  // namespace mi_op
constexpr u32 pipe_control_op = 0x7a00;        // header bits 31:16
constexpr u32 use_ggtt = 1u << 22;             // memory commands: the address is a GGTT one
constexpr u32 mmio_remap = 1u << 19;           // gen 11 on: the register is relative to the engine
constexpr u32 lrr_source_remap = 1u << 18;
constexpr u32 bbs_second_level = 1u << 22;
constexpr u32 bbs_predicated = 1u << 15;
constexpr u32 bbs_ppgtt = 1u << 8;              // gen 6 on: per-process space; gen 4/5: unprivileged
constexpr u32 bbs_hsw_user = 1u << 13;
constexpr u32 pc_notify = 1u << 8;
constexpr u32 pc_store_index = 1u << 21;
constexpr u32 pc_ggtt_gen7 = 1u << 24;
constexpr u32 store_index = 1u << 21;          // MI_FLUSH_DW
constexpr u32 post_sync_imm = 1, post_sync_depth = 2, post_sync_time = 3;
constexpr u32 max_fetch = 0x3ff + 2;           // the longest command run here (a long MI_STORE_DATA_IMM)
constexpr u32 sdi_length_gen8 = 0x3ff;         // MI_STORE_DATA_IMM's length field from version 8
constexpr u32 rpc_ggtt_gen7 = 1u << 0;         // MI_REPORT_PERF_COUNT before version 8: global GTT
constexpr u32 rpc_address = ~0x3fu;
constexpr u32 ccid_restore_inhibit = 1u << 0;

// MI opcodes from 0x10 on that this model knows (they pass by length when
// it does not run them).
bool mi_known(u32 op)
{
    return (op >= 0x10 && op <= 0x1d) || (op >= 0x20 && op <= 0x2f) || op == 0x30 || op == 0x31 ||
           op == mi_op::cond_batch_end;
}

const char* mi_name(u32 op)
{
    switch (op) {
    case mi_op::noop: return "MI_NOOP";
    case mi_op::user_interrupt: return "MI_USER_INTERRUPT";
    case 0x04: return "MI_FLUSH";
    case mi_op::arb_check: return "MI_ARB_CHECK";
    case mi_op::arb_on_off: return "MI_ARB_ON_OFF";
    case mi_op::batch_end: return "MI_BATCH_BUFFER_END";
    case 0x0b: return "MI_SUSPEND_FLUSH";
    case mi_op::set_context: return "MI_SET_CONTEXT";
    case mi_op::math: return "MI_MATH";
    case mi_op::semaphore_wait: return "MI_SEMAPHORE_WAIT";
    case mi_op::store_data_imm: return "MI_STORE_DATA_IMM";
    case mi_op::store_data_index: return "MI_STORE_DATA_INDEX";
    case mi_op::load_register_imm: return "MI_LOAD_REGISTER_IMM";
    case mi_op::store_register_mem: return "MI_STORE_REGISTER_MEM";
    case mi_op::flush_dw: return "MI_FLUSH_DW";
    case mi_op::load_register_mem: return "MI_LOAD_REGISTER_MEM";
    case mi_op::load_register_reg: return "MI_LOAD_REGISTER_REG";
    case mi_op::copy_mem_mem: return "MI_COPY_MEM_MEM";
    case mi_op::report_perf_count: return "MI_REPORT_PERF_COUNT";
    case mi_op::batch_start: return "MI_BATCH_BUFFER_START";
    case mi_op::overlay_flip: return "MI_OVERLAY_FLIP";
    default: return "MI";
    }
}

std::string command_name(u32 h)
{
    u32 client = h >> 29;
    if (client == client_mi)
        return mi_name(h >> 23 & 0x3f);
    char b[48];
    if (client == client_3d && (h >> 16) == pipe_control_op)
        return "PIPE_CONTROL";
    std::snprintf(b, sizeof b, "%s 0x%04x", client == client_2d ? "blit" : "3d/media", h >> (client == 2 ? 22 : 16));
    return b;
}

// MI_MATH: operations (bits 31:20) and operands (bits 19:10 and 9:0).
namespace alu {
constexpr u32 load = 0x080, load_inv = 0x480, load0 = 0x081, load1 = 0x481;
constexpr u32 add = 0x100, sub = 0x101, and_op = 0x102, or_op = 0x103, xor_op = 0x104, shl = 0x105, shr = 0x106;
constexpr u32 store = 0x180, store_inv = 0x580;
constexpr u32 srca = 0x20, srcb = 0x21, accu = 0x31, zf = 0x32, cf = 0x33;
}  // namespace alu

bool cs_compare(u32 op, u32 value, u32 data)
{
    switch (op) {
    case 0: return value > data;
    case 1: return value >= data;
    case 2: return value < data;
    case 3: return value <= data;
    case 4: return value == data;
    case 5: return value != data;
    default: return true;
    }
}

}  // namespace

// The dwords of a command, 0 for one this engine does not know.
u32 cs_engine::command_length(u32 h) const
{
    u32 client = h >> 29;
    bool render = desc_.cls == engine_class::render;
    switch (client) {
    case client_mi: {
        u32 op = h >> 23 & 0x3f;
        if (op < 0x10)
            return 1;
        if (!mi_known(op))
            return 0;
        if (op == mi_op::store_data_imm && gen_ >= 8)
            return (h & sdi_length_gen8) + 2;
        // MI_FLUSH_DW's length is bits 5:0 on every version: bit 7 is the
        // video engines' invalidate flag.
        if (op == mi_op::flush_dw)
            return (h & 0x3fu) + 2;
        // Before version 8 bits 7:6 carry flags (MI_BATCH_BUFFER_START's
        // address space).
        return (h & (gen_ >= 8 ? 0xffu : 0x3fu)) + 2;
    }
    case client_2d:
        // The blitter, which was part of the render engine before version 6.
        if (desc_.cls == engine_class::copy || (render && gen_ < 6))
            return (h & 0xff) + 2;
        return 0;
    case client_3d: {
        u32 type = h >> 27 & 3;
        if (render) {
            if (type == 1)
                return 1;  // the single-dword pipeline commands
            return (h & (type == 2 ? 0xffffu : 0xffu)) + 2;
        }
        // The video engines' own commands (media type); no 3D pipeline.
        if ((desc_.cls == engine_class::video || desc_.cls == engine_class::enhance) && type == 2)
            return (h & ((h >> 24 & 7) == 6 ? 0xffffu : 0xfffu)) + 2;
        return 0;
    }
    default:
        return 0;
    }
}

// One command at the engine's position: fetched, checked, run.
cs_engine::step cs_engine::execute_one(u64& cost)
{
    const gt_timing& t = gt_.timing();
    if (depth_ == 0 && ring_empty())
        return step::idle;
    moved_ = false;
    arb_point_ = false;
    // A buffer of known size ends at its size.
    if (depth_ && current().end && current().addr >= current().end) {
        depth_--;
        return step::ran;
    }
    u32 h = fetch(0);
    // A run of no-ops inside a batch passes in one go, up to the page's end
    // (a batch running through unbound pages reads the scratch page's zeros).
    if (h == 0 && depth_) {
        level& l = current();
        const u8* page = gt_.mem().page(l.space, l.addr);
        if (!page)
            page = gt_.mem().scratch();
        u32 first = static_cast<u32>(l.addr & (page_bytes - 1)) / 4;
        u32 budget = static_cast<u32>(std::max<u64>(1, (t.quantum_ns - std::min(cost, t.quantum_ns)) / t.command_ns));
        if (l.end)
            budget = static_cast<u32>(std::min<u64>(budget, std::max<u64>(1, (l.end - l.addr) / 4)));
        u32 n = 0;
        if (page) {
            const u32* dw = reinterpret_cast<const u32*>(page);
            while (first + n < page_bytes / 4 && n < budget && dw[first + n] == 0)
                n++;
        }
        n = std::max<u32>(n, 1);
        l.addr += 4ull * n;
        commands_ += n;
        cost += n * t.command_ns;
        return step::ran;
    }
    last_header_ = h;
    u32 n = command_length(h);
    if (!n) {
        instruction_error(h);
        return step::halted;
    }
    if (depth_ == 0 && n > ring_available()) {
        gt_.note(id_, "command " + command_name(h) + " runs past the ring's tail");
        instruction_error(h);
        return step::halted;
    }
    u32 d[max_fetch];
    d[0] = h;
    // Long 3D and media state only passes by.
    u32 client = h >> 29;
    bool runs = client == client_mi || client == client_2d || (h >> 16) == pipe_control_op;
    if (runs && n > max_fetch) {
        instruction_error(h);
        return step::halted;
    }
    if (runs) {
        if (depth_)
            gt_.mem().read(current().space, current().addr + 4, d + 1, 4ull * (n - 1), fault_fn());
        else
            for (u32 i = 1; i < n; i++)
                d[i] = fetch(i);
    }
    if (gt_.tracing()) {
        char where[48];
        if (depth_)
            std::snprintf(where, sizeof where, "batch 0x%llx", static_cast<unsigned long long>(current().addr));
        else
            std::snprintf(where, sizeof where, "ring 0x%x", ring_offset());
        char head[40];
        std::snprintf(head, sizeof head, " 0x%08x ", h);
        gt_.note(id_, std::string(where) + head + command_name(h));
    }
    step r = runs ? command(d, n, cost) : step::ran;
    if (r != step::ran)
        return r;
    commands_++;
    cost += t.command_ns;
    if (!moved_)
        advance(n);
    return step::ran;
}

cs_engine::step cs_engine::command(const u32* d, u32 n, u64& cost)
{
    switch (d[0] >> 29) {
    case client_mi:
        return mi_command(d, n);
    case client_2d:
        if (!blit(d, n, cost)) {
            instruction_error(d[0]);
            return step::halted;
        }
        return step::ran;
    default:
        pipe_control(d, n);
        return step::ran;
    }
}

cs_engine::step cs_engine::mi_command(const u32* d, u32 n)
{
    u32 h = d[0];
    switch (h >> 23 & 0x3f) {
    case mi_op::user_interrupt:
        raise(engine_irq::user);
        break;
    case mi_op::arb_check:
        arb_point_ = true;
        break;
    case mi_op::arb_on_off:
        arbitration_ = h & 1;
        break;
    case mi_op::batch_end:
        if (depth_) {
            depth_--;
            moved_ = true;
        }
        break;
    case mi_op::set_context:
        set_context(d[1]);
        break;
    case mi_op::overlay_flip:
        if (desc_.cls == engine_class::render)
            gt_.overlay_flip(h, d[1]);
        break;
    case mi_op::math:
        math(d, n);
        break;
    case mi_op::semaphore_wait:
        return semaphore_wait(d, n);
    case mi_op::store_data_imm:
        store_data(d, n);
        break;
    case mi_op::store_data_index: {
        auto [s, page] = status_page();
        gt_.mem().write(s, page + (d[1] & gtreg::status_index_mask), d + 2, 4ull * (n - 2), fault_fn());
        break;
    }
    case mi_op::load_register_imm: {
        bool relative = gen_ >= 11 && (h & mmio_remap);
        for (u32 k = 1; k + 1 < n; k += 2)
            write_reg(remap(d[k], relative), d[k + 1], !privileged());
        break;
    }
    case mi_op::store_register_mem:
    case mi_op::load_register_mem: {
        bool relative = gen_ >= 11 && (h & mmio_remap);
        u32 reg = remap(d[1], relative);
        u64 addr = d[2] | (n >= 4 ? static_cast<u64>(d[3]) << 32 : 0);
        gpu_space s = (h & use_ggtt) && privileged() ? ggtt() : current_space();
        if ((h >> 23 & 0x3f) == mi_op::store_register_mem)
            gt_.mem().write32(s, addr & ~3ull, read_reg(reg), fault_fn());
        else
            write_reg(reg, gt_.mem().read32(s, addr & ~3ull, fault_fn()), !privileged());
        break;
    }
    case mi_op::load_register_reg: {
        u32 src = remap(d[1], gen_ >= 11 && (h & lrr_source_remap));
        u32 dst = remap(d[2], gen_ >= 11 && (h & mmio_remap));
        write_reg(dst, read_reg(src), !privileged());
        break;
    }
    case mi_op::flush_dw:
        flush_dw(d, n);
        break;
    case mi_op::copy_mem_mem: {
        bool wide = gen_ >= 8;
        u64 dst = wide ? d[1] | static_cast<u64>(d[2]) << 32 : d[1];
        u64 src = wide ? d[3] | static_cast<u64>(d[4]) << 32 : d[2];
        gpu_space s = (h & use_ggtt) && privileged() ? ggtt() : current_space();
        gt_.mem().write32(s, dst & ~3ull, gt_.mem().read32(s, src & ~3ull, fault_fn()), fault_fn());
        break;
    }
    case mi_op::report_perf_count:
        report_perf_count(d, n);
        break;
    case mi_op::batch_start:
        return batch_start(d, n);
    default:
        break;  // the rest pass by
    }
    return step::ran;
}

// MI_SET_CONTEXT (graphics versions 4 to 7): the context ID register takes
// the image's GGTT address and the switch flags; the engine saves into the
// image it leaves and, unless the restore is inhibited, loads the new one.
// Only the image's first page is touched here, so an image that is not
// bound faults.
void cs_engine::set_context(u32 ccid)
{
    u32 image = ccid & gtreg::page_address;
    u32 old_image = regs_.get(base_ + gtreg::ccid) & gtreg::page_address;
    if (old_image && old_image != image)
        images_saved_++;
    (void)gt_.mem().read32(ggtt(), image, fault_fn());
    regs_.set(base_ + gtreg::ccid, ccid);
    if (gt_.tracing()) {
        char b[80];
        std::snprintf(b, sizeof b, "set context 0x%08x%s", image,
                      (ccid & ccid_restore_inhibit) ? " (restore inhibited)" : " (restored)");
        gt_.note(id_, b);
    }
}

// A batch from the ring, a second-level batch (gen 8 on, Haswell), or a
// jump inside the batch being run. A batch never gains privileges its
// caller lacks.
cs_engine::step cs_engine::batch_start(const u32* d, u32 n)
{
    u32 h = d[0];
    bool hsw = gt_.hw().kind == platform_kind::haswell;
    u64 addr = gen_ >= 8 && n >= 3 ? d[1] | static_cast<u64>(d[2]) << 32 : d[1];
    bool per_process = false;
    bool priv = true;
    if (gen_ >= 6) {
        per_process = h & bbs_ppgtt;
        priv = !per_process && !(hsw && (h & bbs_hsw_user));
    } else if (gen_ >= 4) {
        priv = !(h & bbs_ppgtt);
    } else {
        priv = !(addr & 1);
    }
    addr &= ~3ull;
    priv = priv && privileged();
    // Predication from Haswell on: the jump is taken only while the
    // predicate result's bit 0 is set.
    if ((gen_ >= 8 || hsw) && (h & bbs_predicated) && !(regs_.get(base_ + gtreg::predicate_result_1) & 1))
        return step::ran;  // predicated off: it passes
    gpu_space s = per_process ? (gen_ >= 8 || default_space().per_process() ? ppgtt() : ggtt()) : ggtt();
    level next{addr, s, priv};
    bool second = (gen_ >= 8 || hsw) && (h & bbs_second_level);
    if (depth_ == 0 || (second && depth_ == 1)) {
        advance(n);
        batch_[depth_++] = next;
    } else {
        current() = next;  // a jump
    }
    moved_ = true;
    return step::ran;
}

cs_engine::step cs_engine::semaphore_wait(const u32* d, u32 n)
{
    u32 h = d[0];
    u64 addr = d[2] | (gen_ >= 8 && n >= 4 ? static_cast<u64>(d[3]) << 32 : 0);
    gpu_space s = (h & use_ggtt) && privileged() ? ggtt() : current_space();
    u32 value = gt_.mem().read32(s, addr & ~3ull, fault_fn());
    if (cs_compare(h >> 12 & 7, value, d[1])) {
        waiting_ = false;
        wait_reported_ = false;
        poll_ns_ = 0;
        return step::ran;
    }
    waiting_ = true;
    if (!wait_reported_ && gen_ >= 8) {
        wait_reported_ = true;
        raise(engine_irq::semaphore);
    }
    return step::blocked;
}

void cs_engine::post_sync(u32 op, const gpu_space& s, u64 addr, const u32* data, u32 count)
{
    switch (op) {
    case post_sync_imm:
        gt_.mem().write(s, addr, data, 4ull * std::min<u32>(count, 2), fault_fn());
        break;
    case post_sync_depth: {
        u64 zero = 0;
        gt_.mem().write(s, addr, &zero, sizeof zero, fault_fn());
        break;
    }
    case post_sync_time: {
        u64 ticks = gt_.now() * gt_.hw().timestamp_hz / 1'000'000'000ull;
        gt_.mem().write(s, addr, &ticks, sizeof ticks, fault_fn());
        break;
    }
    default:
        break;
    }
}

// PIPE_CONTROL's post-sync write: the operation and address in the flags
// dword (in the header before version 6), the global-GTT choice in flag bit
// 24 (version 7 on) or address bit 2.
void cs_engine::pipe_control(const u32* d, u32 n)
{
    if ((d[0] >> 16) != pipe_control_op)
        return;
    u32 op;
    bool index = false, global, notify = false;
    u64 addr;
    u32 data;
    if (gen_ >= 6) {
        if (n < 2)
            return;
        op = d[1] >> 14 & 3;
        index = d[1] & pc_store_index;
        notify = d[1] & pc_notify;
        global = gen_ >= 7 ? (d[1] & pc_ggtt_gen7) != 0 : (n > 2 && (d[2] & 4));
        addr = n > 2 ? d[2] : 0;
        if (gen_ >= 8 && n > 3)
            addr |= static_cast<u64>(d[3]) << 32;
        data = gen_ >= 8 ? 4 : 3;
    } else {
        op = d[0] >> 14 & 3;
        global = n > 1 && (d[1] & 4);
        addr = n > 1 ? d[1] : 0;
        data = 2;
    }
    addr &= gen_ >= 7 ? ~3ull : ~7ull;  // bit 2 is the GTT flag before version 7
    if (op) {
        gpu_space s;
        if (index) {
            auto [hs, page] = status_page();
            s = hs;
            addr = page + (addr & gtreg::status_index_mask);
        } else if (gen_ < 6) {
            s = global ? ggtt() : gpu_space{gpu_space::kind::physical, {}};
        } else {
            s = global && privileged() ? ggtt() : current_space();
        }
        post_sync(op, s, addr, d + data, n > data ? n - data : 0);
    }
    if (notify)
        raise(engine_irq::user);
}

void cs_engine::flush_dw(const u32* d, u32 n)
{
    u32 h = d[0];
    u32 op = h >> 14 & 3;
    if (!op || n < 2)
        return;
    u32 addr_dwords = gen_ >= 8 ? 2 : 1;
    u64 addr = d[1] | (addr_dwords == 2 && n > 2 ? static_cast<u64>(d[2]) << 32 : 0);
    bool global = d[1] & 4;
    addr &= ~7ull;
    gpu_space s;
    if (h & store_index) {
        auto [hs, page] = status_page();
        s = hs;
        addr = page + (addr & gtreg::status_index_mask & ~7u);
    } else {
        s = global && privileged() ? ggtt() : current_space();
    }
    u32 first = 1 + addr_dwords;
    post_sync(op, s, addr, d + first, n > first ? n - first : 0);
}

// MI_STORE_DATA_IMM: the address (a reserved dword before it below version
// 8), then the data dwords, stored one after the other.
void cs_engine::store_data(const u32* d, u32 n)
{
    if (n < 4)
        return;
    u64 addr = gen_ >= 8 ? d[1] | static_cast<u64>(d[2]) << 32 : d[2];
    bool global = d[0] & use_ggtt;
    gpu_space s;
    if (gen_ < 6)
        s = global ? ggtt() : gpu_space{gpu_space::kind::physical, {}};
    else
        s = global && privileged() ? ggtt() : current_space();
    gt_.mem().write(s, addr & ~3ull, d + 3, 4ull * (n - 3), fault_fn());
}

// MI_REPORT_PERF_COUNT: an OA report of the unit's format at a 64-byte
// aligned address (dwords 1-2 from version 8, the global GTT through the
// header's bit; before, dword 1 with its own bit), then the report id.
void cs_engine::report_perf_count(const u32* d, u32 n)
{
    oa_unit* oa = gt_.oa();
    if (!oa || n < 3)
        return;
    bool wide = gen_ >= 8 && n >= 4;
    u64 addr = (d[1] & rpc_address) | (wide ? static_cast<u64>(d[2]) << 32 : 0);
    bool global = gen_ >= 8 ? (d[0] & use_ggtt) != 0 : (d[1] & rpc_ggtt_gen7) != 0;
    gpu_space s = global && privileged() ? ggtt() : current_space();
    oa->report_at(s, addr, d[wide ? 3 : 2], fault_fn());
}

// MI_MATH over the general purpose registers: loads into the two sources,
// an operation into the accumulator and its flags, stores back.
void cs_engine::math(const u32* d, u32 n)
{
    u64 srca = 0, srcb = 0, accu = 0;
    bool zf = false, cf = false;
    auto operand = [&](u32 o) -> u64 {
        if (o < gtreg::gpr_count)
            return gpr(o);
        switch (o) {
        case alu::srca: return srca;
        case alu::srcb: return srcb;
        case alu::accu: return accu;
        case alu::zf: return zf ? ~0ull : 0;
        case alu::cf: return cf ? ~0ull : 0;
        default: return 0;
        }
    };
    auto load = [&](u32 dst, u64 v) { (dst == alu::srcb ? srcb : srca) = v; };
    for (u32 i = 1; i < n; i++) {
        u32 a = d[i];
        u32 op = a >> 20, o1 = a >> 10 & 0x3ff, o2 = a & 0x3ff;
        switch (op) {
        case alu::load: load(o1, operand(o2)); break;
        case alu::load_inv: load(o1, ~operand(o2)); break;
        case alu::load0: load(o1, 0); break;
        case alu::load1: load(o1, 1); break;
        case alu::add: accu = srca + srcb; cf = accu < srca; break;
        case alu::sub: accu = srca - srcb; cf = srca < srcb; break;
        case alu::and_op: accu = srca & srcb; break;
        case alu::or_op: accu = srca | srcb; break;
        case alu::xor_op: accu = srca ^ srcb; break;
        case alu::shl: accu = srcb < 64 ? srca << srcb : 0; break;
        case alu::shr: accu = srcb < 64 ? srca >> srcb : 0; break;
        case alu::store:
            if (o1 < gtreg::gpr_count)
                set_gpr(o1, operand(o2));
            break;
        case alu::store_inv:
            if (o1 < gtreg::gpr_count)
                set_gpr(o1, ~operand(o2));
            break;
        default:
            break;
        }
        if (op >= alu::add && op <= alu::shr)
            zf = accu == 0;
    }
}

u32 cs_engine::remap(u32 reg, bool relative) const
{
    reg &= gtreg::register_mask;
    return relative ? base_ + (reg & gtreg::relative_mask) : reg;
}

u32 cs_engine::read_reg(u32 offset) { return regs_.device_read(offset); }

// A user batch may load only its general purpose registers and the
// registers the engine's non-privileged slots name; other loads are
// dropped.
void cs_engine::write_reg(u32 offset, u32 value, bool from_user)
{
    if (from_user) {
        bool allowed = offset >= base_ + gtreg::gpr_first && offset < base_ + gtreg::gpr_first + 8 * gtreg::gpr_count;
        for (u32 i = 0; !allowed && i < gtreg::nonpriv_slots; i++)
            allowed = (regs_.get(base_ + gtreg::nonpriv_first + 4 * i) & gtreg::nonpriv_register) == offset;
        if (!allowed) {
            char b[80];
            std::snprintf(b, sizeof b, "a user batch's load of register 0x%x dropped", offset);
            gt_.note(id_, b);
            return;
        }
    }
    regs_.device_write(offset, value);
}

}  // namespace sim::gpu
