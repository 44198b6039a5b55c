/*
 * Wires palette ports and engine tail registers to behaviour through register file callbacks. The
 * constructor does all the wiring by display version; after that, work starts only from register
 * accesses. A tail write reaches run(), which fetches its stream through the GGTT and sends the
 * writes back into the register file, so a stream aimed at a palette port lands in the same
 * callbacks as a CPU write. Those callbacks keep pointers to this object and into palettes_, so it
 * must not move or die while they can fire.
 */
#include "display_dsb.h"

#include "display_power.h"
#include "gtt.h"
#include "host/machine.h"
#include "host/memory.h"

#include <cstring>

namespace sim::gpu {

namespace {

constexpr u32 dsb_engine_first = 0x70b00;
constexpr u32 dsb_pipe_stride = 0x1000;
constexpr u32 dsb_engine_stride = 0x100;
constexpr u32 dsb_engines_per_pipe = 3;
constexpr u32 dsb_head = 0x0, dsb_tail = 0x4, dsb_ctrl = 0x8;
constexpr u32 dsb_enable = 1u << 31;
constexpr u32 dsb_busy = 1u << 0;
constexpr u32 dsb_op_nop = 0x00, dsb_op_write = 0x01, dsb_op_indexed = 0x09;
constexpr u32 dsb_reg_mask = 0xfffff;

constexpr u32 pal_index = 0x4a400, pal_data = 0x4a404;
constexpr u32 pal_fine_index = 0x4a408, pal_fine_data = 0x4a40c;
constexpr u32 pal_pipe_stride = 0x800;
constexpr u32 pal_index_mask = 0x3ff;
constexpr u32 pal_auto_increment = 1u << 15;

// An engine never runs more than its buffer could hold (8 KiB) at once.
constexpr u32 dsb_max_stream_bytes = 64 * 1024;

}  // namespace

display_dsb::display_dsb(regfile& regs, ggtt& gtt, const display_layout& l, display_power& power, machine& m)
    : regs_(regs), gtt_(gtt), power_(power), m_(m)
{
    // The precision palette's index and data ports from version 7 on (not
    // on the GMCH pipes); the super-fine segment from version 11.
    if (l.family != dfamily::gmch && l.display_ver >= 7) {
        for (u32 p = 0; p < l.pipes; p++) {
            pipe_palettes& pp = palettes_[p];
            add_palette_port(pal_index + pal_pipe_stride * p, pal_data + pal_pipe_stride * p, &pp.main,
                             &pp.main_port);
            if (l.display_ver >= 11)
                add_palette_port(pal_fine_index + pal_pipe_stride * p, pal_fine_data + pal_pipe_stride * p,
                                 &pp.fine, &pp.fine_port);
        }
    }
    if (l.display_ver >= 12)
        for (u32 p = 0; p < l.pipes; p++)
            for (u32 e = 0; e < dsb_engines_per_pipe; e++)
                add_engine(dsb_engine_first + dsb_pipe_stride * p + dsb_engine_stride * e);
}

void display_dsb::add_palette_port(u32 index_reg, u32 data_reg, std::vector<u32>* lut, port* p)
{
    // Captured once, so the table must keep its size and storage after this.
    u32 size = static_cast<u32>(lut->size());
    regs_.on_write(index_reg, [p](u32, u32, u32 written) {
        p->index = written & pal_index_mask;
        p->advance = (written & pal_auto_increment) != 0;
    });
    // The index port holds ten bits for both tables, so the modulo folds it into the smaller one:
    // index 33 on the 32-entry segment lands in entry 1.
    regs_.on_write(data_reg, [lut, p, size](u32, u32, u32 written) {
        (*lut)[p->index % size] = written;
        if (p->advance)
            p->index = (p->index + 1) & pal_index_mask;
    });
    // Reads and writes share one index, so with auto-increment on, a read also moves where the
    // next write goes.
    regs_.on_read(data_reg, [this, lut, p, size](u32 offset) {
        regs_.set(offset, (*lut)[p->index % size]);
        if (p->advance)
            p->index = (p->index + 1) & pal_index_mask;
    });
}

void display_dsb::add_engine(u32 base)
{
    regs_.on_write(base + dsb_tail, [this, base](u32, u32, u32) {
        u32 ctrl = regs_.get(base + dsb_ctrl);
        if ((ctrl & dsb_enable) && !(ctrl & dsb_busy))
            run(base);
    });
}

u32 display_dsb::read_ggtt_dword(u32 address)
{
    const u8* page = m_.mem().ram(gtt_.page_of(address / page_bytes));
    if (!page)
        return 0;
    u32 v;
    std::memcpy(&v, page + (address % page_bytes), sizeof(v));
    return v;
}

// The stream runs at once: the engine is never seen busy after the tail
// write.
void display_dsb::run(u32 base)
{
    u32 head = regs_.get(base + dsb_head);
    u32 tail = regs_.get(base + dsb_tail);
    // The first test also keeps the subtraction from wrapping. A rejected stream is not counted
    // and leaves the head alone.
    if (tail <= head || tail - head > dsb_max_stream_bytes)
        return;
    runs_++;
    auto write = [this](u32 reg, u32 value) {
        // Counted before the power check, so writes dropped by a gated unit are included.
        writes_++;
        if (!power_.gated(reg, true, value))
            regs_.write(reg, 4, value);
    };
    u32 at = head;
    while (at + 8 <= tail) {
        u32 value = read_ggtt_dword(at);
        u32 ins = read_ggtt_dword(at + 4);
        u32 op = ins >> 24;
        u32 reg = ins & dsb_reg_mask;
        at += 8;
        if (op == dsb_op_write) {
            write(reg, value);
        } else if (op == dsb_op_indexed) {
            // The tail bounds the loop even when the count is larger. With head 0x1000 and a count
            // of 3, values fill 0x1008 to 0x1013 and at rounds up from 0x1014 to 0x1018.
            for (u32 i = 0; i < value && at + 4 <= tail; i++, at += 4)
                write(reg, read_ggtt_dword(at));
            // The next instruction starts on a pair.
            at = head + ((at - head + 7) & ~7u);
        } else if (op != dsb_op_nop) {
            // An unknown opcode drops the rest of the stream, yet the head still moves to the
            // tail.
            break;
        }
    }
    regs_.set(base + dsb_head, tail);
}

}  // namespace sim::gpu
