/*
 * Models PCI functions as arrays of configuration bytes with a write mask per byte, and a bus that
 * routes accesses to them. Device models set up identity, BARs, ROM and capabilities. A guest
 * write then changes just the masked bits and, when it touches the command, BAR or ROM registers,
 * update_windows rebuilds the decoded ranges. The bus searches those cached ranges to turn a
 * physical address or port into a function, a BAR number and an offset. Booting attaches the
 * functions to the machine first, then reserves their RAM, shadows the video ROM, builds the list
 * in host memory and installs the ACPI tables.
 */
#include "pci.h"

#include "acpi.h"
#include "machine.h"
#include "memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

u32 bar_reg(int index) { return pci_reg::bar0 + 4 * static_cast<u32>(index); }

// Zero is not a power of two here, so set_bar rejects a BAR of size zero with the same test.
bool is_pow2(u64 v) { return v && !(v & (v - 1)); }

// Smallest power of two not below v: 0xa000 gives 0x10000, while 0 and 1 both give 1.
u64 round_pow2(u64 v)
{
    u64 p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Whether [reg, reg + size) touches [first, first + len).
bool config_touches(u32 reg, unsigned size, u32 first, u32 len) { return reg < first + len && first < reg + size; }

// Exclusive end of the six 4-byte BAR registers.
constexpr u32 bar_space_end = pci_reg::bar0 + 6 * 4;

// Option ROM layout.
constexpr u8 rom_sig0 = 0x55;
constexpr u8 rom_sig1 = 0xaa;
constexpr u32 rom_size_byte = 2;       // in 512-byte units
constexpr u32 rom_pcir_ptr = 0x18;     // u16
constexpr u32 rom_pcir_at = 0x20;
constexpr u32 rom_payload_at = 0x40;
constexpr u32 rom_unit = 512;
// The pcir_ offsets count from the start of the PCIR structure, not from the start of the image.
constexpr u32 pcir_vendor = 4;
constexpr u32 pcir_device = 6;
constexpr u32 pcir_length = 0x0a;
constexpr u32 pcir_class = 0x0d;
constexpr u32 pcir_image_length = 0x10;  // in 512-byte units
constexpr u32 pcir_indicator = 0x15;
constexpr u16 pcir_struct_size = 0x18;
constexpr u8 pcir_last_image = 0x80;

}  // namespace

// ---------------------------------------------------------------------------
// Configuration space.

pci_function::pci_function(u8 bus, u8 device, u8 function) : bus_(bus), devfn_(pci_devfn(device, function))
{
    // Checked in the body, after devfn_ has been packed; the throw keeps an object with a bad
    // devfn from ever existing.
    if (device > 31 || function > 7)
        throw std::invalid_argument("PCI device or function number out of range");
    // Decoding starts switched off: no window appears until the command register gets its memory
    // or I/O bit.
    put(pci_reg::command, 2, 0, pci_cmd_writable);
    put(pci_reg::interrupt_line, 1, 0, 0xff);
}

pci_function::~pci_function() = default;

u16 pci_function::vendor_id() const { return static_cast<u16>(cfg_[0] | cfg_[1] << 8); }
u16 pci_function::device_id() const { return static_cast<u16>(cfg_[2] | cfg_[3] << 8); }
u16 pci_function::subsystem_vendor() const
{
    return static_cast<u16>(cfg_[pci_reg::subsystem_vendor] | cfg_[pci_reg::subsystem_vendor + 1] << 8);
}
u16 pci_function::subsystem_id() const
{
    return static_cast<u16>(cfg_[pci_reg::subsystem_id] | cfg_[pci_reg::subsystem_id + 1] << 8);
}
u8 pci_function::revision() const { return cfg_[pci_reg::revision]; }
// 24 bits with the base class in the top byte, which is why shadow_video_rom shifts right by 16 to
// compare it.
u32 pci_function::class_code() const
{
    u32 c = pci_reg::class_code;
    return cfg_[c] | cfg_[c + 1] << 8 | cfg_[c + 2] << 16;
}

// Bytes past the end of the configuration space read as 0xff, so a read that straddles the end
// mixes stored bytes with ones. The register is widened to 64 bits so that reg + i cannot wrap
// back to offset 0. At most four bytes are returned.
u32 pci_function::config_read(u32 reg, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size && i < 4; i++) {
        u64 r = static_cast<u64>(reg) + i;
        v |= (r < config_space_size() ? cfg_[r] : 0xffu) << (8 * i);
    }
    return v;
}

void pci_function::config_write(u32 reg, unsigned size, u32 value) { write_bytes(reg, size, value); }

// Only the writable bits of each byte take the new value, which is also
// how a BAR keeps its size bits and type bits through a write of all ones.
void pci_function::write_bytes(u32 reg, unsigned size, u32 value)
{
    // The value has four bytes; a larger size would shift it by 32 bits or more, which is
    // undefined.
    size = std::min(size, 4u);
    u32 space = config_space_size();
    if (reg >= space)
        return;
    for (unsigned i = 0; i < size && reg + i < space; i++) {
        u32 r = reg + i;
        u8 b = static_cast<u8>(value >> (8 * i));
        // A 32-bit memory BAR of 0x4000 bytes has the mask 0xffffc000, so writing 0xffffffff reads
        // back as 0xffffc000 plus its type bits; software derives the size from that.
        cfg_[r] = static_cast<u8>((cfg_[r] & ~wmask_[r]) | (b & wmask_[r]));
    }
    // The decoded ranges depend on these registers alone, so other writes skip the rebuild. The
    // test is for overlap, so a dword write that merely reaches into one of them counts too.
    if (config_touches(reg, size, pci_reg::command, 2) ||
        config_touches(reg, size, pci_reg::bar0, bar_space_end - pci_reg::bar0) ||
        config_touches(reg, size, pci_reg::rom, 4))
        update_windows();
}

// Sets both value and mask, ignoring the old mask: this is the device model's side, not the
// guest's. It leaves the windows alone, so a caller that changes the command, a BAR or the ROM
// register has to call update_windows afterwards. Subtracting reg from the space size, once reg is
// known to be below it, avoids an overflowing sum.
void pci_function::put(u32 reg, unsigned size, u32 value, u32 writable)
{
    if (size > 4 || reg >= pcie_config_size || size > pcie_config_size - reg)
        throw std::invalid_argument("configuration register outside the space");
    for (unsigned i = 0; i < size; i++) {
        cfg_[reg + i] = static_cast<u8>(value >> (8 * i));
        wmask_[reg + i] = static_cast<u8>(writable >> (8 * i));
    }
}

void pci_function::set_config(u32 reg, unsigned size, u32 value, u32 writable)
{
    put(reg, size, value, writable);
    update_windows();
}

void pci_function::set_ids(u16 vendor, u16 device, u16 subvendor, u16 subdevice)
{
    put(pci_reg::vendor_id, 2, vendor);
    put(pci_reg::device_id, 2, device);
    set_subsystem(subvendor, subdevice);
}

void pci_function::set_subsystem(u16 subvendor, u16 subdevice)
{
    put(pci_reg::subsystem_vendor, 2, subvendor);
    put(pci_reg::subsystem_id, 2, subdevice);
}

void pci_function::set_class(u32 class24, u8 revision)
{
    put(pci_reg::revision, 1, revision);
    put(pci_reg::class_code, 3, class24 & 0xffffff);
}

void pci_function::set_header_type(u8 type) { put(pci_reg::header_type, 1, type); }

void pci_function::set_interrupt(u8 line, u8 pin)
{
    put(pci_reg::interrupt_line, 1, line, 0xff);
    put(pci_reg::interrupt_pin, 1, pin);
}

void pci_function::set_command(u16 value)
{
    put(pci_reg::command, 2, value, pci_cmd_writable);
    update_windows();
}

// Describes a BAR and programs its register as firmware would. The mask comes from the size, the
// low type bits stay read-only, and a 64-bit BAR also takes the next slot, so it cannot start at
// index 5.
void pci_function::set_bar(int index, const bar_desc& d)
{
    bool wide = d.kind == bar_kind::mem64;
    if (index < 0 || index > 5 || (wide && index > 4))
        throw std::invalid_argument("BAR index out of range");
    // The low two bits of an I/O BAR and the low four of a memory BAR hold flags, not address,
    // hence the minimum sizes.
    u64 min_size = d.kind == bar_kind::io ? 4 : 16;
    // The alignment test relies on size - 1 being a mask of low bits, which holds because the
    // power-of-two test comes first.
    if (!is_pow2(d.size) || d.size < min_size || (d.address & (d.size - 1)))
        throw std::invalid_argument("a BAR is a power of two of at least its minimum size, aligned to its size");
    // Compares against the last base that still fits, so nothing overflows: a BAR of 0x1000 bytes
    // may start at 0xfffff000 at the highest.
    if (d.kind != bar_kind::mem64 && (d.size > 0x80000000ull || d.address > 0xffffffffull - (d.size - 1)))
        throw std::invalid_argument("a 32-bit BAR lies below 4 GB");

    bars_[index] = d;
    upper_half_[index] = false;
    u64 address_bits = ~(d.size - 1);
    if (d.kind == bar_kind::io) {
        put(bar_reg(index), 4, static_cast<u32>(d.address) | pci_bar_io, static_cast<u32>(address_bits) & ~3u);
    } else {
        u32 type = (wide ? pci_bar_mem64 : 0) | (d.prefetchable ? pci_bar_prefetchable : 0);
        put(bar_reg(index), 4, static_cast<u32>(d.address) | type, static_cast<u32>(address_bits) & ~0xfu);
        if (wide) {
            // The second slot carries address bits 32-63 and is no BAR of its own; the flag makes
            // bar_address and bar_size report nothing for it.
            bars_[index + 1] = {};
            upper_half_[index + 1] = true;
            // Up to 4 GB the whole upper half is writable; at 8 GB its mask is 0xfffffffe, so the
            // size probe works across both registers.
            put(bar_reg(index + 1), 4, static_cast<u32>(d.address >> 32), static_cast<u32>(address_bits >> 32));
        }
    }
    update_windows();
}

void pci_function::clear_bar(int index)
{
    if (index < 0 || index > 5)
        throw std::invalid_argument("BAR index out of range");
    bars_[index] = {};
    upper_half_[index] = false;
    put(bar_reg(index), 4, 0);
    update_windows();
}

// An empty image removes the ROM. Otherwise the window is the image size rounded up to a power of
// two, and the register starts with its enable bit clear but writable, so the ROM stays undecoded
// until that bit is set.
void pci_function::set_rom(std::vector<u8> image, u32 address)
{
    rom_ = std::move(image);
    if (rom_.empty()) {
        rom_size_ = 0;
        put(pci_reg::rom, 4, 0, 0);
    } else {
        u64 size = std::max<u64>(pci_rom_min_size, round_pow2(rom_.size()));
        if (size > 0x80000000ull || (address & (size - 1)))
            throw std::invalid_argument("the ROM address is aligned to the ROM's size");
        rom_size_ = static_cast<u32>(size);
        // The bits below the minimum ROM size are not address bits; the enable bit is one of them
        // and is added to the mask separately.
        u32 address_bits = ~(rom_size_ - 1) & ~(pci_rom_min_size - 1);
        put(pci_reg::rom, 4, address & address_bits, address_bits | pci_rom_enable);
    }
    update_windows();
}

// Places a capability and links it at the end of the chain, so software finds capabilities in the
// order they were added, whatever their offsets. The body excludes the two header bytes, id and
// next pointer. An offset of 0 asks for automatic placement; an empty mask makes the body
// read-only.
u8 pci_function::add_capability(u8 id, const std::vector<u8>& body, const std::vector<u8>& writable, u8 at)
{
    if (!writable.empty() && writable.size() != body.size())
        throw std::invalid_argument("a capability's writable mask covers its body");
    u32 off = at;
    // Follows the capability added last, rounded up to a dword: one that ends at 0x4a puts the
    // next at 0x4c.
    if (!off)
        off = caps_.empty() ? pci_reg::first_cap : (caps_.back().second + 3) & ~3u;
    u32 end = off + 2 + static_cast<u32>(body.size());
    if (off < pci_reg::first_cap || (off & 3) || end > pci_config_size)
        throw std::invalid_argument("a capability lies dword-aligned in 0x40-0xff");
    // The ranges are half-open, so capabilities may touch without overlapping.
    for (auto& [first, last] : caps_)
        if (off < last && first < end)
            throw std::invalid_argument("capabilities overlap");

    put(off, 1, id);
    // A next pointer of 0 ends the chain; the next capability added overwrites it.
    put(off + 1, 1, 0);
    for (size_t i = 0; i < body.size(); i++)
        put(off + 2 + static_cast<u32>(i), 1, body[i], writable.empty() ? 0 : writable[i]);
    // The first capability is reached through the pointer in the header, later ones through their
    // predecessor's next byte.
    if (last_cap_)
        cfg_[last_cap_ + 1] = static_cast<u8>(off);
    else
        put(pci_reg::cap_ptr, 1, off);
    // Software follows the capability pointer only when this status bit is set.
    cfg_[pci_reg::status] |= pci_status_cap_list;
    if (id == pci_cap_express)
        has_express_ = true;
    last_cap_ = static_cast<u8>(off);
    caps_.emplace_back(off, end);
    return static_cast<u8>(off);
}

// ---------------------------------------------------------------------------
// Decoding.

bool pci_function::memory_decode() const { return cfg_[pci_reg::command] & pci_cmd_memory; }
bool pci_function::io_decode() const { return cfg_[pci_reg::command] & pci_cmd_io; }
// The ROM needs two switches: its own enable bit and the memory bit of the command register.
bool pci_function::rom_decode() const { return rom_size_ && memory_decode() && (cfg_[pci_reg::rom] & pci_rom_enable); }

u32 pci_function::rom_address() const
{
    u32 v = 0;
    std::memcpy(&v, &cfg_[pci_reg::rom], 4);
    return v & ~(pci_rom_min_size - 1);
}

// The address comes from the live register, so it follows whatever the guest wrote. An empty
// result means that nothing decodes: an unused slot, the upper half of a 64-bit BAR, or decoding
// switched off in the command register.
std::optional<u64> pci_function::bar_address(int index) const
{
    if (index == pci_rom_bar)
        return rom_decode() ? std::optional<u64>(rom_address()) : std::nullopt;
    if (index < 0 || index > 5 || !bars_[index].size || upper_half_[index])
        return std::nullopt;
    u32 lo = 0;
    std::memcpy(&lo, &cfg_[bar_reg(index)], 4);
    switch (bars_[index].kind) {
    case bar_kind::io:
        return io_decode() ? std::optional<u64>(lo & ~3u) : std::nullopt;
    case bar_kind::mem32:
        return memory_decode() ? std::optional<u64>(lo & ~0xfu) : std::nullopt;
    case bar_kind::mem64: {
        if (!memory_decode())
            return std::nullopt;
        u32 hi = 0;
        std::memcpy(&hi, &cfg_[bar_reg(index + 1)], 4);
        return static_cast<u64>(hi) << 32 | (lo & ~0xfu);
    }
    }
    return std::nullopt;
}

// Unlike bar_address, this does not depend on decoding: a disabled BAR still has its size.
u64 pci_function::bar_size(int index) const
{
    if (index == pci_rom_bar)
        return rom_size_;
    return index >= 0 && index <= 5 && !upper_half_[index] ? bars_[index].size : 0;
}

// The bus asks for every device access, so the decoded ranges are kept
// ready instead of being worked out from the registers each time.
void pci_function::update_windows()
{
    // The old ranges are kept so that the pages mapped over them can be remapped as well.
    std::vector<window> old = std::move(mem_windows_);
    mem_windows_.clear();
    io_windows_.clear();
    for (int i = 0; i <= pci_rom_bar; i++) {
        auto a = bar_address(i);
        if (!a)
            continue;
        // The index test comes first because the ROM slot has no entry in bars_.
        bool io = i < pci_rom_bar && bars_[i].kind == bar_kind::io;
        (io ? io_windows_ : mem_windows_).push_back({*a, bar_size(i), i});
    }
    // Pages mapped over a window that moved, appeared or went away now
    // reach something else (RAM behind an alias, or nothing).
    if (!machine_ || old == mem_windows_)
        return;
    // Runs only after the new list is complete, so a lookup made during the remapping finds the
    // new ranges. Old ranges are included for pages that lost their target, new ones for pages
    // that gained one.
    for (auto* list : {&old, &mem_windows_})
        for (auto& w : *list)
            machine_->mem().alias_changed(w.base, w.size);
}

// ---------------------------------------------------------------------------
// Default device model: nothing behind the windows.

u64 pci_function::mmio_read(int bar, u64 offset, unsigned size)
{
    // A ROM read that starts inside the image gets zeros for the bytes past its end; one that
    // starts beyond it gets all ones, like any other window without a device behind it.
    if (bar == pci_rom_bar && offset < rom_.size()) {
        u64 v = 0;
        for (unsigned i = 0; i < size && offset + i < rom_.size(); i++)
            v |= static_cast<u64>(rom_[offset + i]) << (8 * i);
        return v;
    }
    // Size 8 is handled apart because shifting by 64 is undefined; size 2 gives 0xffff.
    return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

void pci_function::mmio_write(int, u64, unsigned, u64) {}
std::optional<u64> pci_function::bar_alias(int, u64) { return std::nullopt; }
u32 pci_function::io_read(int, u32, unsigned size) { return size >= 4 ? ~0u : (1u << (8 * size)) - 1; }
void pci_function::io_write(int, u32, unsigned, u32) {}
// From here on update_windows reports moved memory windows to this machine; before that it only
// records them.
void pci_function::attached(machine& m) { machine_ = &m; }

// With the pointer cleared, a function that outlives its machine can still be reconfigured:
// update_windows stops before it touches memory.
void pci_function::detached() { machine_ = nullptr; }

// ---------------------------------------------------------------------------
// Option ROM images.

std::vector<u8> make_option_rom(u16 vendor, u16 device, u32 class24, u32 size, const std::vector<u8>& payload)
{
    // The extra byte keeps room for the checksum behind the payload. With size 0 and a 500-byte
    // payload, 64 + 500 + 1 = 565 bytes round up to 1024, or 2 units.
    u64 need = std::max<u64>(size, rom_payload_at + payload.size() + 1);
    u64 bytes = (need + rom_unit - 1) / rom_unit * rom_unit;
    // The size field in the ROM header is a single byte.
    if (bytes / rom_unit > 0xff)
        throw std::invalid_argument("an option ROM image holds at most 255 units of 512 bytes");
    std::vector<u8> rom(bytes);
    u16 units = static_cast<u16>(bytes / rom_unit);
    rom[0] = rom_sig0;
    rom[1] = rom_sig1;
    rom[rom_size_byte] = static_cast<u8>(units);
    u16 pcir = rom_pcir_at;
    std::memcpy(&rom[rom_pcir_ptr], &pcir, 2);
    std::memcpy(&rom[pcir], "PCIR", 4);
    std::memcpy(&rom[pcir + pcir_vendor], &vendor, 2);
    std::memcpy(&rom[pcir + pcir_device], &device, 2);
    std::memcpy(&rom[pcir + pcir_length], &pcir_struct_size, 2);
    rom[pcir + pcir_class] = static_cast<u8>(class24);
    rom[pcir + pcir_class + 1] = static_cast<u8>(class24 >> 8);
    rom[pcir + pcir_class + 2] = static_cast<u8>(class24 >> 16);
    std::memcpy(&rom[pcir + pcir_image_length], &units, 2);
    rom[pcir + pcir_indicator] = pcir_last_image;
    std::copy(payload.begin(), payload.end(), rom.begin() + rom_payload_at);
    // The last byte is still zero while the sum is taken, so storing the negated sum brings the
    // image's total to 0 modulo 256: a sum of 0x34 stores 0xcc.
    rom.back() = static_cast<u8>(-acpi_sum(rom.data(), rom.size()));
    return rom;
}

// ---------------------------------------------------------------------------
// The bus.

pci_bus::pci_bus(machine& m, std::vector<std::shared_ptr<pci_function>> functions) : m_(m), functions_(std::move(functions))
{
    // Lookups return the first match, so a second function at the same address could never be
    // reached.
    for (size_t i = 0; i < functions_.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (functions_[i]->bus() == functions_[j]->bus() && functions_[i]->devfn() == functions_[j]->devfn())
                throw std::invalid_argument("two PCI functions at the same address");
}

pci_bus::~pci_bus()
{
    // A machine description may keep its functions alive past the machine.
    for (auto& f : functions_)
        f->detached();
}

void pci_bus::boot()
{
    // All functions are attached before any RAM is reserved or any list is built.
    for (auto& f : functions_)
        f->attached(m_);
    for (auto& f : functions_) {
        for (auto [base, size] : f->reserved_ram()) {
            // Testing base first keeps the subtraction from wrapping, and the sum base + size is
            // never formed.
            if (base > m_.mem().ram_bytes() || size > m_.mem().ram_bytes() - base)
                throw std::invalid_argument("RAM reserved for a PCI function lies outside RAM");
            m_.mem().reserve_phys(base, size);
        }
    }
    shadow_video_rom();
    build_host_list();
    if (m_.config().acpi)
        acpi_install(m_, acpi_default_tables(m_));
}

// The firmware copies the video BIOS of the display it starts on into the
// legacy shadow, where old code (and our ROM mapping) looks first.
void pci_bus::shadow_video_rom()
{
    for (auto& f : functions_) {
        // Only the base class is compared, so display controllers of other subclasses qualify too;
        // the first one with a ROM that wants shadowing wins.
        if ((f->class_code() >> 16) != (pci_class_vga >> 16) || f->rom().empty() || !f->rom_shadow())
            continue;
        // With too little RAM to hold the shadow area, boot goes on without one.
        if (m_.mem().ram_bytes() < video_rom_shadow_phys + video_rom_shadow_size)
            return;
        // A longer ROM is cut to the shadow area; a shorter one has the rest zeroed, so the area
        // holds nothing else.
        size_t n = std::min<size_t>(f->rom().size(), video_rom_shadow_size);
        m_.mem().write_ram(video_rom_shadow_phys, f->rom().data(), n);
        if (n < video_rom_shadow_size)
            m_.mem().zero_ram(video_rom_shadow_phys + n, video_rom_shadow_size - n);
        // Keeps the page pool from handing out the shadow's pages.
        m_.mem().reserve_phys(video_rom_shadow_phys, video_rom_shadow_size);
        return;
    }
}

// Builds a circular, doubly linked list in host memory with one entry per function, in bus order
// of registration. The links are 32-bit host addresses, not native pointers. The head is an entry
// without a function; in an empty list it points to itself.
void pci_bus::build_host_list()
{
    list_head_ = m_.mem().host_alloc(sizeof(pci_entry));
    if (!list_head_)
        throw std::runtime_error("no host memory for the PCI list");
    auto entry = [](u32 a) { return host::as<pci_entry>(a); };
    entry(list_head_)->next = list_head_;
    entry(list_head_)->prev = list_head_;
    for (auto& f : functions_) {
        u32 a = m_.mem().host_alloc(sizeof(pci_entry));
        if (!a)
            throw std::runtime_error("no host memory for the PCI list");
        pci_entry* e = entry(a);
        // Vendor in the low half, device in the high half: vendor 0x1234 and device 0x5678 give
        // 0x56781234.
        e->vendor_device = static_cast<u32>(f->vendor_id()) | static_cast<u32>(f->device_id()) << 16;
        e->class_code = f->class_code();
        e->devfn = f->devfn();
        e->bus = f->bus();
        // Append before the head.
        u32 last = entry(list_head_)->prev;
        // For the first function, last is the head itself, so the same four stores link it without
        // a special case.
        e->prev = last;
        e->next = list_head_;
        entry(last)->next = a;
        entry(list_head_)->prev = a;
    }
}

pci_function* pci_bus::find(u32 bus, u32 devfn) const
{
    for (auto& f : functions_)
        if (f->bus() == bus && f->devfn() == devfn)
            return f.get();
    return nullptr;
}

u32 pci_bus::config_read(u32 bus, u32 devfn, u32 reg, unsigned size)
{
    // Nobody answers a cycle to an absent function: the bus floats high.
    pci_function* f = find(bus, devfn);
    if (!f)
        return size >= 4 ? ~0u : (1u << (8 * size)) - 1;
    return f->config_read(reg, size);
}

void pci_bus::config_write(u32 bus, u32 devfn, u32 reg, unsigned size, u32 value)
{
    // A write to an absent function is dropped.
    if (pci_function* f = find(bus, devfn))
        f->config_write(reg, size, value);
}

// Searches only ranges that decode now. If windows overlap, the earlier function wins, and within
// a function the lower BAR, with the ROM last. Comparing the offset with the size avoids computing
// an end address that could overflow.
std::optional<pci_route> pci_bus::route_memory(u64 phys) const
{
    for (auto& f : functions_)
        for (auto& w : f->mem_windows_)
            if (phys >= w.base && phys - w.base < w.size)
                return pci_route{f.get(), w.bar, phys - w.base};
    return std::nullopt;
}

std::optional<pci_route> pci_bus::route_port(u16 port) const
{
    for (auto& f : functions_)
        for (auto& w : f->io_windows_)
            if (port >= w.base && port - w.base < w.size)
                return pci_route{f.get(), w.bar, port - w.base};
    return std::nullopt;
}

}  // namespace sim
