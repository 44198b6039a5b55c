// The GPU's register file: the 32-bit registers of the MMIO half of BAR 0,
// declared as data.
//
// A register is a reg_spec: its reset value, which bits a write stores,
// which bits a write of 1 clears, whether it is a masked register (the upper
// 16 bits select which lower bits a write changes), bits that clear
// themselves a while after they were set. Behaviour that links registers is
// data too: a mirror makes bits of one or more registers appear in others
// after a delay in virtual time (a request and its acknowledge); a counter
// runs in virtual time. Registers nobody declared read 0 and take writes
// without effect.
//
// How a block attaches: a hardware block (the pcode mailbox, an interrupt
// bank, later the display engine, PLLs, power wells, AUX, GMBUS) declares its
// registers with add() and, where data is not enough, hooks them with
// on_read (called before the value is returned; it may update the value with
// set()) and on_write (called after the write took effect). A block that
// owns a whole range answers it with add_block(), naming its registers for
// the trace. Blocks never need to change this file.
//
// A register belongs to one block: a second add() of an offset, or a block
// range over a declared register or another block, is a fault of the model
// and throws std::logic_error naming both places. Hooks and set() on an
// undeclared offset make a plain register that a later add() may still
// declare. Values the machine fixes (fuses, straps) win over every block's
// declaration of the register.
//
// Timed behaviour is evaluated when a register is read, against the
// machine's clock: nothing is scheduled, so an idle GPU costs nothing.
#pragma once

#include "host/records.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::gpu {

// Bits hi..lo of a register value, shifted down.
inline u32 reg_bits(u32 v, u32 hi, u32 lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }

struct reg_spec {
    u32 offset = 0;
    u32 reset = 0;
    u32 writable = ~0u;      // bits a write stores
    u32 w1c = 0;             // bits a write of 1 clears
    bool masked = false;     // bits 16-31 of a write select which of bits 0-15 change
    u32 self_clear = 0;      // bits that drop back to 0 ...
    u64 self_clear_ns = 0;   // ... this long after a write set them
    const char* name = nullptr;
};

// Bits `mask` of the OR of the sources appear, shifted, in every
// destination `delay_ns` after they changed (never before). A held mirror
// stops following until it is released; a GT mirror never follows while the
// GT is dead.
struct mirror_spec {
    std::vector<u32> sources;
    u32 mask = 0;
    std::vector<u32> dests;
    int shift = 0;           // destination bit = source bit << shift (negative: >>)
    u64 delay_ns = 0;
    bool gt = false;
};

// A free-running counter: `low` (and `high` for the upper half, 0 for none)
// count `hz` ticks per second from power-on.
struct counter_spec {
    u32 low = 0;
    u32 high = 0;
    u64 hz = 0;
};

// One register access of the driver, as the trace records it.
struct reg_access {
    u64 time_ns;
    u32 offset;
    u32 value;
    u8 size;
    bool write;
    u32 tid;  // the host thread that made it (0: none)
};

class regfile {
public:
    using clock_fn = std::function<u64()>;
    explicit regfile(clock_fn clock);
    ~regfile();

    // Declaration; the caller's file and line name it when it is declared
    // twice (the builtins, which both compilers have, take the call site).
    void add(const reg_spec& r, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
    // A value the machine fixes: the register reads it and drops the
    // driver's writes, whatever a block declares for it (the model's set()
    // still changes it).
    void fix(u32 offset, u32 value);
    int add_mirror(const mirror_spec& m);  // returns its id
    void add_counter(const counter_spec& c);
    void on_read(u32 offset, std::function<void(u32 offset)> fn);
    void on_write(u32 offset, std::function<void(u32 offset, u32 old_value, u32 written)> fn);
    // A block answering [first, last] itself (offsets are dword-aligned);
    // `name` gives the trace a register's name.
    using name_fn = std::function<std::string(u32 offset)>;
    void add_block(u32 first, u32 last, std::function<u32(u32 offset)> read,
                   std::function<void(u32 offset, u32 value, u32 byte_mask)> write, name_fn name,
                   const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
    // Offsets no unit decodes: an access there sets the unclaimed flag.
    void add_unclaimed(u32 first, u32 last);
    // Offsets of a unit whose registers keep what is written unless declared
    // otherwise (a dword written there becomes a plain register).
    void add_storage(u32 first, u32 last);
    // What an unclaimed access does (the platform's flag register).
    void set_unclaimed_hook(std::function<void(u32 offset, bool write)> fn) { unclaimed_hook_ = std::move(fn); }

    // Told of every write of the driver, before it takes effect (the GT
    // write FIFO counts them).
    void set_write_observer(std::function<void(u32 offset)> fn) { write_observer_ = std::move(fn); }

    // Which host thread the trace names for each access (bookkeeping only).
    void set_thread_fn(std::function<u32()> fn) { thread_fn_ = std::move(fn); }

    bool declared(u32 offset) const { return regs_.count(offset) != 0; }

    // The driver's side: accesses of 1, 2, 4 or 8 bytes at any offset inside
    // a dword (8: two dwords, low first). Recorded in the trace.
    u64 read(u32 offset, unsigned size);
    void write(u32 offset, unsigned size, u64 value);

    // A command streamer's own register accesses (a load or store register
    // command): hooks and blocks answer as for the driver, but the trace and
    // the touched list keep the driver's accesses only.
    u32 device_read(u32 offset) { return read32(offset & ~3u); }
    void device_write(u32 offset, u32 value) { write32(offset & ~3u, value, ~0u); }

    // The model's side: no hooks, no trace, timed behaviour settled.
    u32 get(u32 offset);
    void set(u32 offset, u32 value);          // replaces the value
    void set_bits(u32 offset, u32 bits, bool on);
    // Held mirrors (a stuck handshake) and the whole GT.
    void hold_mirror(int id, bool held);
    void set_gt_dead(bool dead) { gt_dead_ = dead; }
    bool gt_dead() const { return gt_dead_; }

    // What the driver touched: per offset the number of reads and writes
    // and the last value written, in offset order.
    struct touch {
        u32 reads = 0;
        u32 writes = 0;
        u32 last_written = 0;
    };
    const std::map<u32, touch>& touched() const { return touched_; }
    // A register's name (a declared one's, or its block's), or "".
    std::string name_of(u32 offset) const;
    // Every access in order, or every write, when asked for (off by default).
    void record_trace(bool on, bool writes_only = false)
    {
        tracing_ = on;
        trace_writes_only_ = writes_only;
    }
    const std::vector<reg_access>& trace() const { return trace_; }

private:
    struct place;
    struct reg;
    struct mirror;
    struct block;
    [[noreturn]] void twice(u32 offset, const std::string& first, const place& first_at, const std::string& second,
                            const place& second_at) const;
    reg* find(u32 offset);
    reg& plain(u32 offset);
    void settle(reg& r);
    void settle_mirror(mirror& m);
    void source_changed(u32 offset);
    void queue_mirror(mirror& m);
    u32 read32(u32 offset);
    void write32(u32 offset, u32 value, u32 byte_mask);
    block* find_block(u32 offset);
    const block* block_at(u32 offset) const;
    bool unclaimed(u32 offset) const;
    void note(u32 offset, unsigned size, u64 value, bool write);

    clock_fn clock_;
    std::unordered_map<u32, std::unique_ptr<reg>> regs_;
    std::vector<std::unique_ptr<mirror>> mirrors_;
    std::unordered_map<u32, std::vector<mirror*>> mirrors_by_source_;
    std::unordered_map<u32, std::vector<mirror*>> mirrors_by_dest_;
    std::vector<counter_spec> counters_;
    std::vector<block> blocks_;
    // Each offset's block (its index, or -1 for none), found on its first
    // access: the driver polls the same registers over and over.
    std::unordered_map<u32, int> block_of_;
    std::vector<std::pair<u32, u32>> unclaimed_;
    std::vector<std::pair<u32, u32>> storage_;
    std::function<void(u32, bool)> unclaimed_hook_;
    std::function<void(u32)> write_observer_;
    std::function<u32()> thread_fn_;
    bool gt_dead_ = false;
    std::map<u32, touch> touched_;
    bool tracing_ = false;
    bool trace_writes_only_ = false;
    std::vector<reg_access> trace_;
};

}  // namespace sim::gpu
