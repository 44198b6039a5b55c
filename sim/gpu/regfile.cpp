/*
 * Answers register accesses from sparse storage keyed by dword offset, with callback blocks,
 * clock-driven counters, self-clearing bits and delayed mirrors on top. Nothing runs in the
 * background: changes that depend on time are applied by settle when a register is next touched.
 * The driver's side enters through read and write, which log the access and split it into dwords
 * for read32 and write32, where the hooks run. The model's side uses get and set, which bypass
 * blocks, counters, write masks and hooks. Both write32 and set pass a change on to the mirrors.
 */
#include "regfile.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace sim::gpu {

// Where a register or block was declared (no file: made on first use).
struct regfile::place {
    const char* file = nullptr;
    u32 line = 0;
};

struct regfile::reg {
    reg_spec spec;
    place declared;
    bool fixed = false;  // the machine's value: declarations only name it
    u32 value = 0;
    u32 clearing = 0;  // self-clearing bits set by a write
    // One deadline serves all the pending bits, so a write that sets another self-clearing bit
    // postpones the earlier ones too.
    u64 clear_at = 0;
    std::vector<std::function<void(u32)>> read_hooks;
    std::vector<std::function<void(u32, u32, u32)>> write_hooks;
};

struct regfile::mirror {
    mirror_spec spec;
    // Keeps new source changes from being queued; updates already pending still arrive.
    bool held = false;
    u32 last_target = 0;                  // what was last queued (or shown)
    std::deque<std::pair<u64, u32>> pending;  // (time, bits) in time order
};

struct regfile::block {
    // Both bounds are inclusive.
    u32 first, last;
    std::function<u32(u32)> read;
    std::function<void(u32, u32, u32)> write;
    name_fn name;
    place declared;
};

namespace {

// A negative shift moves right: 0x30 with -4 gives 0x3.
u32 shifted(u32 bits, int shift) { return shift >= 0 ? bits << shift : bits >> -shift; }

// A source file's path in the project ("sim/gpu/irq.cpp").
std::string short_path(const char* file)
{
    std::string f = file ? file : "?";
    constexpr std::string_view root = SIM_SOURCE_ROOT;
    return f.starts_with(root) ? f.substr(root.size()) : f;
}

std::string hex_offset(u32 offset)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%06x", offset);
    return b;
}

}  // namespace

regfile::regfile(clock_fn clock) : clock_(std::move(clock)) {}
regfile::~regfile() = default;

// Always throws, so callers carry on only when there is no clash.
void regfile::twice(u32 offset, const std::string& first, const place& first_at, const std::string& second,
                    const place& second_at) const
{
    auto one = [](const std::string& what, const place& at) {
        return (what.empty() ? std::string("a register") : what) + " at " + short_path(at.file) + ":" +
               std::to_string(at.line);
    };
    throw std::logic_error("register " + hex_offset(offset) + " declared twice: " + one(first, first_at) + ", then " +
                           one(second, second_at));
}

void regfile::add(const reg_spec& r, const char* file, unsigned line)
{
    if (r.offset & 3)
        throw std::invalid_argument("registers are dword-aligned");
    place here{file, line};
    if (const block* b = block_at(r.offset))
        twice(r.offset, b->name(r.offset) + " (a block)", b->declared, r.name ? r.name : "", here);
    // The slot may already exist, made by plain for a hook or a mirror, say. It is filled in
    // rather than replaced, so its hooks survive, while its value gives way to the reset value.
    auto& slot = regs_[r.offset];
    if (!slot)
        slot = std::make_unique<reg>();
    if (slot->declared.file)
        twice(r.offset, slot->spec.name ? slot->spec.name : "", slot->declared, r.name ? r.name : "", here);
    slot->declared = here;
    if (slot->fixed) {
        slot->spec.name = r.name;
        return;
    }
    slot->spec = r;
    slot->value = r.reset;
}

// Works before or after the declaration: a name already given is kept here, and a later add
// supplies only the name.
void regfile::fix(u32 offset, u32 value)
{
    reg& r = plain(offset);
    r.spec = {.offset = offset, .reset = value, .writable = 0, .name = r.spec.name};
    r.value = value;
    // A pending self-clear would otherwise strip bits from the fixed value.
    r.clearing = 0;
    r.fixed = true;
}

// The register at an offset, made plain (undeclared) when there is none.
regfile::reg& regfile::plain(u32 offset)
{
    if (offset & 3)
        throw std::invalid_argument("registers are dword-aligned");
    auto& slot = regs_[offset];
    if (!slot) {
        slot = std::make_unique<reg>();
        // settle looks up mirrors by this offset, so it must be set even on an undeclared
        // register.
        slot->spec.offset = offset;
    }
    return *slot;
}

int regfile::add_mirror(const mirror_spec& m)
{
    auto mi = std::make_unique<mirror>();
    mi->spec = m;
    // An undeclared destination is created here, so that find has a register to return below, and
    // the driver's writes cannot store into it.
    for (u32 d : m.dests)
        if (!declared(d))
            plain(d).spec.writable = 0;
    u32 now_bits = 0;
    // Sources are ORed together, so a destination bit clears only when it is clear in all of them.
    for (u32 s : m.sources)
        now_bits |= get(s) & m.mask;
    mi->last_target = shifted(now_bits, m.shift);
    // The maps hold plain pointers; mirrors_ owns the objects, which stay in place when it grows.
    for (u32 s : m.sources)
        mirrors_by_source_[s].push_back(mi.get());
    for (u32 d : m.dests) {
        mirrors_by_dest_[d].push_back(mi.get());
        // The destination starts in step with the source.
        reg* r = find(d);
        // Only the mirrored bits are replaced: mask 0x3 with shift 4 touches bits 5:4 of the
        // destination.
        u32 dmask = shifted(m.mask, m.shift);
        r->value = (r->value & ~dmask) | mi->last_target;
    }
    mirrors_.push_back(std::move(mi));
    // The index is the id that hold_mirror takes.
    return static_cast<int>(mirrors_.size() - 1);
}

void regfile::add_counter(const counter_spec& c) { counters_.push_back(c); }

// Hooking an offset creates its register, so the offset no longer reaches the unclaimed check,
// which comes after the register lookup.
void regfile::on_read(u32 offset, std::function<void(u32)> fn) { plain(offset).read_hooks.push_back(std::move(fn)); }

void regfile::on_write(u32 offset, std::function<void(u32, u32, u32)> fn)
{
    plain(offset).write_hooks.push_back(std::move(fn));
}

void regfile::add_block(u32 first, u32 last, std::function<u32(u32)> read, std::function<void(u32, u32, u32)> write,
                        name_fn name, const char* file, unsigned line)
{
    place here{file, line};
    if (!name)
        name = [](u32) { return std::string(); };
    for (const block& b : blocks_)
        if (first <= b.last && b.first <= last) {
            // The first shared offset is the one reported: 0x100-0x1ff against 0x180-0x27f gives
            // 0x180.
            u32 both = std::max(first, b.first);
            twice(both, b.name(both) + " (a block)", b.declared, name(both) + " (a block)", here);
        }
    // Undeclared registers inside the range are tolerated, but accesses through read32 and write32
    // now go to the block.
    for (const auto& [offset, r] : regs_)
        if (offset >= first && offset <= last && r->declared.file)
            twice(offset, r->spec.name ? r->spec.name : "", r->declared, name(offset) + " (a block)", here);
    blocks_.push_back({first, last, std::move(read), std::move(write), std::move(name), here});
    // The cache may hold "no block" for offsets the new block covers.
    block_of_.clear();
}

void regfile::add_unclaimed(u32 first, u32 last) { unclaimed_.emplace_back(first, last); }

void regfile::add_storage(u32 first, u32 last) { storage_.emplace_back(first, last); }

regfile::reg* regfile::find(u32 offset)
{
    auto it = regs_.find(offset);
    return it == regs_.end() ? nullptr : it->second.get();
}

// An uncached scan for declarations and name lookups; register accesses use find_block.
const regfile::block* regfile::block_at(u32 offset) const
{
    for (const block& b : blocks_)
        if (offset >= b.first && offset <= b.last)
            return &b;
    return nullptr;
}

regfile::block* regfile::find_block(u32 offset)
{
    // Misses are remembered too, as -1, so each offset is searched for once until the next
    // add_block.
    auto [at, fresh] = block_of_.try_emplace(offset, -1);
    if (fresh) {
        // The first block added that covers the offset.
        for (size_t i = 0; i < blocks_.size(); i++) {
            if (offset >= blocks_[i].first && offset <= blocks_[i].last) {
                at->second = static_cast<int>(i);
                break;
            }
        }
    }
    return at->second < 0 ? nullptr : &blocks_[static_cast<size_t>(at->second)];
}

bool regfile::unclaimed(u32 offset) const
{
    for (auto [first, last] : unclaimed_)
        if (offset >= first && offset <= last)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Timed behaviour, evaluated on access.

void regfile::settle_mirror(mirror& m)
{
    u64 now = clock_();
    u32 dmask = shifted(m.spec.mask, m.spec.shift);
    // With a delay of 100, changes at 0 and 50 fall due at 100 and 150; an access at 120 applies
    // the first and leaves the second queued.
    while (!m.pending.empty() && m.pending.front().first <= now) {
        u32 bits = m.pending.front().second;
        m.pending.pop_front();
        // The value is stored directly, so no write hook runs and mirrors that use this
        // destination as a source are not queued.
        for (u32 d : m.spec.dests) {
            reg* r = find(d);
            r->value = (r->value & ~dmask) | bits;
        }
    }
}

void regfile::settle(reg& r)
{
    if (r.clearing && clock_() >= r.clear_at) {
        r.value &= ~r.clearing;
        r.clearing = 0;
    }
    auto it = mirrors_by_dest_.find(r.spec.offset);
    if (it != mirrors_by_dest_.end())
        for (mirror* m : it->second)
            settle_mirror(*m);
}

void regfile::queue_mirror(mirror& m)
{
    // A change skipped here is not lost for a held mirror: releasing it compares the sources
    // afresh.
    if (m.held || (m.spec.gt && gt_dead_))
        return;
    settle_mirror(m);
    u32 bits = 0;
    for (u32 s : m.spec.sources)
        if (reg* r = find(s))
            bits |= r->value & m.spec.mask;
    u32 target = shifted(bits, m.spec.shift);
    // The comparison is with the last queued value, not the visible one, so short pulses survive.
    // With a delay of 100, a bit set at 0 and cleared at 30 shows in the destination from 100 to
    // 130.
    if (target == m.last_target)
        return;
    m.last_target = target;
    m.pending.emplace_back(clock_() + m.spec.delay_ns, target);
    if (m.spec.delay_ns == 0)
        settle_mirror(m);
}

void regfile::source_changed(u32 offset)
{
    auto it = mirrors_by_source_.find(offset);
    if (it == mirrors_by_source_.end())
        return;
    for (mirror* m : it->second)
        queue_mirror(*m);
}

void regfile::hold_mirror(int id, bool held)
{
    mirror& m = *mirrors_.at(static_cast<size_t>(id));
    m.held = held;
    if (!held)
        queue_mirror(m);
}

// ---------------------------------------------------------------------------
// Dword accesses.

u32 regfile::read32(u32 offset)
{
    // Blocks come first, then counters, then registers, so an earlier kind hides a later one at
    // the same offset.
    if (block* b = find_block(offset))
        return b->read(offset);
    for (auto& c : counters_) {
        // A high offset of 0 marks a counter without an upper half.
        if (offset != c.low && (!c.high || offset != c.high))
            continue;
        // The product needs 128 bits: 1000 s at 19.2 MHz is 1.92e19, past the 64-bit limit of
        // about 1.84e19. The quotient, 19,200,000,000 ticks, reads as 4 in the high half.
        auto ticks = static_cast<u64>(static_cast<unsigned __int128>(clock_()) * c.hz / 1'000'000'000ull);
        return offset == c.low ? static_cast<u32>(ticks) : static_cast<u32>(ticks >> 32);
    }
    if (reg* r = find(offset)) {
        settle(*r);
        // Hooks run before the value is taken, so a hook can refresh it with set.
        for (auto& h : r->read_hooks)
            h(offset);
        return r->value;
    }
    if (unclaimed(offset) && unclaimed_hook_)
        unclaimed_hook_(offset, false);
    return 0;
}

void regfile::write32(u32 offset, u32 value, u32 byte_mask)
{
    if (block* b = find_block(offset)) {
        b->write(offset, value, byte_mask);
        return;
    }
    reg* r = find(offset);
    if (!r) {
        // The first write to a storage range creates the register.
        for (auto [first, last] : storage_) {
            if (offset >= first && offset <= last) {
                r = &plain(offset);
                break;
            }
        }
    }
    if (!r) {
        if (unclaimed(offset) && unclaimed_hook_)
            unclaimed_hook_(offset, true);
        return;
    }
    settle(*r);
    const reg_spec& s = r->spec;
    u32 old = r->value;
    u32 now_value;
    if (s.masked) {
        // The upper half selects which lower bits change: 0x00010001 sets bit 0, 0x00010000 clears
        // it, and 0x00000001 changes nothing.
        u32 select = (value & byte_mask) >> 16;
        u32 change = select & s.writable & 0xffff;
        now_value = (old & ~change) | (value & change);
    } else {
        // Bytes outside byte_mask keep their old value. Write-one-to-clear bits go last: old 0x5
        // with both bits w1c and not writable, written with 0x1, becomes 0x4.
        u32 store = s.writable & byte_mask;
        now_value = (old & ~store) | (value & store);
        now_value &= ~(value & s.w1c & byte_mask);
    }
    // Only bits going from 0 to 1 start the timer; writing 1 again to a bit still pending does not
    // extend it.
    u32 newly_set = now_value & ~old & s.self_clear;
    if (newly_set) {
        if (s.self_clear_ns == 0) {
            // Without a delay the bit is never stored, but the write hooks still see it in the
            // written value.
            now_value &= ~newly_set;
        } else {
            r->clearing |= newly_set;
            r->clear_at = clock_() + s.self_clear_ns;
        }
    }
    // Stored before mirrors and hooks run, so both see the new value. Hooks also get the old value
    // and the raw written one, before any masking.
    r->value = now_value;
    source_changed(offset);
    for (auto& h : r->write_hooks)
        h(offset, old, value);
}

// ---------------------------------------------------------------------------
// The driver's accesses.

void regfile::note(u32 offset, unsigned size, u64 value, bool write)
{
    // Counts are kept per dword; a 64-bit access counts once, under its lower dword.
    touch& t = touched_[offset & ~3u];
    if (write) {
        t.writes++;
        t.last_written = static_cast<u32>(value);
    } else {
        t.reads++;
    }
    if (tracing_ && (write || !trace_writes_only_))
        trace_.push_back({clock_(), offset, static_cast<u32>(value), static_cast<u8>(size), write,
                          thread_fn_ ? thread_fn_() : 0});
}

u64 regfile::read(u32 offset, unsigned size)
{
    u32 dword = offset & ~3u;
    u64 v;
    if (size >= 8) {
        v = read32(dword) | static_cast<u64>(read32(dword + 4)) << 32;
    } else {
        u32 shift = (offset & 3) * 8;
        // A one-byte read at offset 2 of 0x11223344 shifts by 16 and masks to 0x22.
        v = read32(dword) >> shift;
        if (size < 4)
            v &= (1ull << (8 * size)) - 1;
    }
    note(offset, size, v, false);
    return v;
}

void regfile::write(u32 offset, unsigned size, u64 value)
{
    u32 dword = offset & ~3u;
    // Noted before the write takes effect, so its trace entry precedes those of any accesses its
    // hooks make.
    note(offset, size, value, true);
    if (write_observer_)
        write_observer_(dword);
    if (size >= 8) {
        write32(dword, static_cast<u32>(value), ~0u);
        write32(dword + 4, static_cast<u32>(value >> 32), ~0u);
        return;
    }
    u32 shift = (offset & 3) * 8;
    // A full dword is a separate case because shifting a 32-bit 1 by 32 is undefined. Two bytes at
    // offset 2 give the mask 0xffff0000.
    u32 mask = size >= 4 ? ~0u : ((1u << (8 * size)) - 1) << shift;
    write32(dword, static_cast<u32>(value << shift), mask);
}

// ---------------------------------------------------------------------------
// The model's side.

u32 regfile::get(u32 offset)
{
    // An absent register reads as 0 and is not created.
    reg* r = find(offset);
    if (!r)
        return 0;
    settle(*r);
    return r->value;
}

void regfile::set(u32 offset, u32 value)
{
    reg& r = plain(offset);
    // Overdue clears and mirror updates are applied first, or they would land on the next access
    // and overwrite the new value.
    settle(r);
    r.value = value;
    source_changed(offset);
}

void regfile::set_bits(u32 offset, u32 bits, bool on)
{
    u32 v = get(offset);
    set(offset, on ? v | bits : v & ~bits);
}

std::string regfile::name_of(u32 offset) const
{
    if (const block* b = block_at(offset))
        return b->name(offset);
    auto it = regs_.find(offset);
    // An unnamed or absent register gives an empty string.
    return it != regs_.end() && it->second->spec.name ? it->second->spec.name : "";
}

}  // namespace sim::gpu
