/*
 * Keeps a simulated machine's RAM and 32-bit virtual address space as native mappings. RAM is a
 * memory file, mapped whole at ram_view_ and again page by page inside a reserved 4 GB window,
 * where window base plus virtual address is a native pointer. The tables pte_, backing_ and
 * host_owned_ describe the virtual pages and have to change together with the native mappings.
 * Allocators pair a range from a free list with frames from page_used_; release drops the table
 * entries, resets the native mapping, then returns the range. Device registers have no native
 * access, so read and write route them to PCI functions by physical address.
 */
#include "memory.h"

#include "machine.h"
#include "pci.h"
#include "sched.h"
#include "sim_cpu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Exactly the reach of a u32, so adding any 32-bit address to the window base stays inside the
// reservation.
constexpr u64 window_bytes = 1ull << 32;
constexpr u32 npages_total = 1u << 20;
constexpr u8 freed_pattern = 0xa5;  // freed pages are filled with this

// What backs a virtual page natively.
// open_bus: physical space that neither RAM nor a device decodes; it reads
// as all ones, as a bus that nobody answers does.
enum backing : u8 { none = 0, ram_page, device_alias, device_regs, host_native, open_bus };

u8* window() { return reinterpret_cast<u8*>(static_cast<uintptr_t>(HOST_WINDOW_BASE)); }

// Rounds up: 0 bytes give 0 pages, 4096 give 1, 4097 give 2. The parameter is 64 bits wide so that
// the addition cannot wrap for sizes close to 4 GB.
u32 pages_of(u64 bytes) { return static_cast<u32>((bytes + page_size - 1) / page_size); }

#if defined(__SANITIZE_ADDRESS__)
// Reads shadow memory, which instrumented code may not.
__attribute__((no_sanitize_address)) bool shadow_page_marked(uintptr_t page)
{
    // A shadow byte of zero means fully addressable memory, so one nonzero word is enough to show
    // that the page holds marks.
    auto* words = reinterpret_cast<const u64*>(page);
    for (u32 i = 0; i < page_size / sizeof(u64); i++)
        if (words[i])
            return true;
    return false;
}
#endif

}  // namespace

void release_shadow(void* p, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    // Clearing the shadow byte by byte would give memory to every shadow
    // page of the range. Pages already in memory are cleared where they
    // hold marks and kept: the next machine touches much the same ones, and
    // a page fault costs far more than the clear. The rest are dropped, and
    // read as zero, unmarked shadow.
    size_t scale = 0, offset = 0;
    // Shadow address = (address >> scale) + offset. With a scale of 3, one shadow byte covers 8
    // bytes and one 4 KB shadow page covers 32 KB of the range.
    __asan_get_shadow_mapping(&scale, &offset);
    uintptr_t first = (reinterpret_cast<uintptr_t>(p) >> scale) + offset;
    uintptr_t end = ((reinterpret_cast<uintptr_t>(p) + bytes) >> scale) + offset;
    // The start is rounded up and the end down, so what lies between is whole shadow pages
    // belonging to this range alone. Dropping a partial page would also clear the marks of
    // neighbouring memory.
    uintptr_t inner = (first + page_size - 1) & ~uintptr_t(page_size - 1);
    uintptr_t inner_end = end & ~uintptr_t(page_size - 1);
    // Kept from call to call: a fresh one would fault in pages of its own.
    static thread_local std::vector<unsigned char> resident;
    // mincore fills one byte per shadow page. The vector is empty when the range covers no whole
    // shadow page; then, or when mincore fails, the whole range is unpoisoned directly.
    resident.resize(inner < inner_end ? (inner_end - inner) / page_size : 0);
    if (resident.empty() || mincore(reinterpret_cast<void*>(inner), inner_end - inner, resident.data()) != 0) {
        unpoison(p, bytes);
        return;
    }
    // Walks runs of pages that are all resident or all absent, so that one madvise call serves a
    // whole absent run.
    for (size_t i = 0; i < resident.size();) {
        size_t j = i;
        // Bit 0 alone tells residency; mincore leaves the other bits undefined.
        bool in = resident[i] & 1;
        while (j < resident.size() && (resident[j] & 1) == in)
            j++;
        uintptr_t from = inner + i * page_size, to = inner + j * page_size;
        if (in) {
            for (uintptr_t page = from; page < to; page += page_size)
                if (shadow_page_marked(page))
                    unpoison(reinterpret_cast<void*>((page - offset) << scale), page_size << scale);
        } else if (madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) {
            // The shadow mapping in reverse: the run of shadow pages is turned back into the
            // memory it describes, which is what unpoison takes.
            unpoison(reinterpret_cast<void*>((from - offset) << scale), (to - from) << scale);
        }
        i = j;
    }
    // The partial shadow pages at either end.
    size_t head = (inner - first) << scale, tail = (end - inner_end) << scale;
    unpoison(p, head);
    unpoison(static_cast<u8*>(p) + bytes - tail, tail);
#else
    (void)p, (void)bytes;
#endif
}

// Builds in dependent steps: the RAM file, its full view, the reserved window, the tables, and
// then the linear window, which is mapped over part of the reservation. A RAM size over the limit
// throws invalid_argument, a failing native call runtime_error.
memory::memory(machine& m, u32 ram_mb, u32 pool_start) : m_(m)
{
    // Widened before the shift: 4096 MB would become 0 in 32 bits and pass the test below. 3072 MB
    // gives 0xc0000000 and is still accepted.
    ram_bytes_ = static_cast<u64>(ram_mb) << 20;
    if (ram_bytes_ > 0xc0000000ull)
        throw std::invalid_argument("RAM must stay below the 3 GB PCI hole");
    ram_pages_ = static_cast<u32>(ram_bytes_ / page_size);

    fd_ = memfd_create("sim-ram", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(ram_bytes_)) != 0)
        throw std::runtime_error("cannot create the RAM file");
    // Shared, as are the RAM mappings in the window, so a store through either is seen through the
    // other.
    void* view = mmap(nullptr, ram_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED)
        throw std::runtime_error("cannot map the RAM file");
    ram_view_ = static_cast<u8*>(view);

    // Takes address space without memory or access rights. NOREPLACE makes the call fail instead
    // of overwriting something already mapped there; the later MAP_FIXED calls replace parts of
    // this reservation.
    void* w = mmap(window(), window_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
    // Compared with the wanted address, not with MAP_FAILED: a kernel that does not know NOREPLACE
    // treats the address as a hint and may succeed elsewhere.
    if (w != window())
        throw std::runtime_error("cannot reserve the host address window: " + std::string(std::strerror(errno)));

    pte_.reset(npages_total);
    host_owned_.reset(npages_total);
    backing_.reset(npages_total);  // none
    stack_mapped_.assign(max_slots, 0);

    // Page states: 0 is free, 1 is allocated and may be given to free_page, 2 is reserved and is
    // neither handed out nor freed.
    page_used_.reset(ram_pages_);
    // Pages below the pool are reserved. The clamp keeps the loop inside the table when pool_start
    // lies beyond RAM, which leaves an empty pool. Page 0 has to stay below the pool, because the
    // allocators return 0 for failure.
    pool_first_ = std::min(pool_start / page_size, ram_pages_);
    for (u32 i = 0; i < pool_first_; i++)
        page_used_[i] = 2;
    cursor_ = pool_first_;
    free_count_ = ram_pages_ - pool_first_;

    // The linear window: physical 0 to 8 MB at the kernel base.
    for (u32 off = 0; off < linear_size && off < ram_bytes_; off += page_size) {
        // The physical address is simply the virtual one minus kernel_base, for as much of the
        // window as there is RAM.
        pte_[(kernel_base + off) >> 12] = off | pg_present | pg_write;
        backing_[(kernel_base + off) >> 12] = ram_page;
    }
    if (mmap(ptr(kernel_base), std::min<u64>(linear_size, ram_bytes_), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
             fd_, 0) == MAP_FAILED)
        throw std::runtime_error("cannot map the linear window");

    // Each free list maps a base to a size and starts as a single range covering its whole region.
    heap_free_[heap_base] = heap_end - heap_base;
    space_free_[space_base] = space_end - space_base;
    user_free_[user_base] = user_top - user_base;
}

memory::~memory()
{
    // The next machine's memory starts clean in the sanitizer's shadow:
    // whatever the module marked in the window goes with it.
    release_shadow(window(), window_bytes);
    munmap(window(), window_bytes);
    munmap(ram_view_, ram_bytes_);
    close(fd_);
}

// Does no check. An address without a mapping, or one of device registers, yields a pointer whose
// use faults, since those pages have no access rights.
u8* memory::ptr(u32 addr) { return window() + addr; }

bool memory::in_window(const void* p)
{
    auto v = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(window());
    // The lower bound is tested first, so the unsigned subtraction cannot wrap.
    return v >= b && v - b < window_bytes;
}

// The inverse of ptr, except that a null pointer becomes address 0. Any other pointer outside the
// window throws.
u32 memory::addr(const void* p)
{
    if (!p)
        return 0;
    if (!in_window(p))
        throw std::invalid_argument("pointer outside the host address space");
    return static_cast<u32>(reinterpret_cast<const u8*>(p) - window());
}

// Checks the first byte only; the caller has to keep its length within RAM.
u8* memory::ram(u64 phys) const { return phys < ram_bytes_ ? ram_view_ + phys : nullptr; }

void memory::zero_ram(u64 phys, u64 bytes)
{
    // Written as a subtraction because phys + bytes could overflow; the first test makes sure that
    // ram_bytes_ - phys does not wrap.
    if (phys >= ram_bytes_ || bytes > ram_bytes_ - phys)
        throw std::out_of_range("zero_ram beyond RAM");
    // Punching a hole frees the file's pages, and each mapping of them then reads zero. If the
    // call fails, as it does for a length of zero, memset does the work through the view.
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(phys), static_cast<off_t>(bytes)) != 0) {
        std::memset(ram_view_ + phys, 0, bytes);
        return;
    }
#ifdef MADV_POPULATE_WRITE
    // One call instead of a fault per page; a kernel without it faults them
    // one by one later.
    u64 first = phys & ~u64(page_size - 1);
    (void)madvise(ram_view_ + first, phys + bytes - first, MADV_POPULATE_WRITE);
#endif
}

// Writes through the file, which the shared mappings see at once. pwrite may take less than asked,
// so the loop moves on by what was written; on an error or no progress the remainder is copied
// through the view.
void memory::write_ram(u64 phys, const void* src, u64 bytes)
{
    if (phys >= ram_bytes_ || bytes > ram_bytes_ - phys)
        throw std::out_of_range("write_ram beyond RAM");
    auto* from = static_cast<const u8*>(src);
    while (bytes) {
        ssize_t n = pwrite(fd_, from, bytes, static_cast<off_t>(phys));
        if (n <= 0) {
            std::memcpy(ram_view_ + phys, from, bytes);
            return;
        }
        from += n, phys += static_cast<u64>(n), bytes -= static_cast<u64>(n);
    }
}

// Gives a native pointer for RAM, or for a device window that aliases RAM, and null for registers
// and undecoded space. For an alias the pointer holds only to the end of the page, as the next
// page is looked up separately.
u8* memory::phys_ptr(u64 phys)
{
    if (phys < ram_bytes_)
        return ram_view_ + phys;
    if (auto r = m_.pci().route_memory(phys)) {
        if (auto alias = r->fn->bar_alias(r->bar, r->offset & ~u64(page_size - 1)))
            if (*alias + page_size <= ram_bytes_)
                return ram_view_ + *alias + (phys & (page_size - 1));
    }
    return nullptr;
}

// Reserves each page the range touches: start 0x1800 with size 0x1000 takes pages 1 and 2. The
// part beyond RAM is ignored. The free count falls only for pages that were free, so overlapping
// calls do not count twice. An allocated page becomes reserved too, and free_page then refuses it.
void memory::reserve_phys(u64 start, u64 size)
{
    for (u64 p = start & ~u64(page_size - 1); p < start + size && p < ram_bytes_; p += page_size) {
        u32 i = static_cast<u32>(p / page_size);
        if (page_used_[i] == 0)
            free_count_--;
        page_used_[i] = 2;
    }
}

// ---------------------------------------------------------------------------
// Physical pages. Next-fit, so that pages taken one after the other are
// contiguous and their mappings merge.

u32 memory::alloc_page()
{
    // The first pass runs from the cursor to the end of RAM, the second from the start of the
    // pool, which picks up pages freed behind the cursor. 0 means that none is left.
    for (u32 pass = 0; pass < 2; pass++) {
        for (u32 i = cursor_; i < ram_pages_; i++) {
            if (page_used_[i] == 0) {
                page_used_[i] = 1;
                cursor_ = i + 1;
                free_count_--;
                return i * page_size;
            }
        }
        cursor_ = pool_first_;
    }
    return 0;
}

// All or nothing: when a page is missing, those already taken go back to the pool. An empty result
// means failure, and n = 0 looks the same. The contents are not cleared.
std::vector<u32> memory::alloc_frames(u32 n)
{
    std::vector<u32> frames(n);
    for (u32 j = 0; j < n; j++) {
        frames[j] = alloc_page();
        if (!frames[j]) {
            for (u32 k = 0; k < j; k++)
                free_page(frames[k]);
            return {};
        }
    }
    return frames;
}

// Finds npages free pages starting at a multiple of align. Takes and returns page numbers, not
// addresses, and marks nothing; 0 means no run.
u32 memory::find_run(u32 npages, u32 align)
{
    auto scan = [&](u32 from, u32 to) -> u32 {
        u32 i = (from + align - 1) / align * align;
        while (i + npages <= to) {
            u32 j = 0;
            while (j < npages && page_used_[i + j] == 0)
                j++;
            if (j == npages)
                return i;
            // Page i + j is taken, so no run can contain it and the search resumes at the next
            // aligned page after it. With align 8, i = 16 and page 19 taken, (16 + 3 + 1 + 7) / 8
            // * 8 gives 24.
            i = (i + j + 1 + align - 1) / align * align;
        }
        return 0;
    };
    // The second scan covers the whole pool, not just the part before the cursor, because a free
    // run may straddle the cursor.
    u32 i = scan(cursor_, ram_pages_);
    if (!i)
        i = scan(pool_first_, ram_pages_);
    return i;
}

// Hands out contiguous pages in blocks of 8, aligned to 8 pages: a count of 9 takes 16. free_page
// releases one page at a time, so the extra pages need freeing as well.
u32 memory::alloc_pages(u32 count)
{
    if (count == 0)
        return 0;
    u32 n = (count + 7) / 8 * 8;
    u32 first = find_run(n, 8);
    if (!first)
        return 0;
    for (u32 j = 0; j < n; j++)
        page_used_[first + j] = 1;
    free_count_ -= n;
    cursor_ = first + n;
    return first * page_size;
}

void memory::free_page(u32 phys)
{
    u32 i = phys / page_size;
    // Catches a double free, a reserved page and an address beyond RAM; the error is reported and
    // the tables stay as they are.
    if (i >= ram_pages_ || page_used_[i] != 1) {
        m_.host_error("FreePage(%#x): the page is not allocated", phys);
        return;
    }
    page_used_[i] = 0;
    free_count_++;
    // Filled through the RAM view, so the page need not be mapped in the window. A mapping that
    // still exists shows the pattern.
    std::memset(ram_view_ + static_cast<u64>(i) * page_size, freed_pattern, page_size);
}

// Reserved pages count as in use; addresses beyond RAM do not.
bool memory::page_in_use(u32 phys) const
{
    u32 i = phys / page_size;
    return i < ram_pages_ && page_used_[i] != 0;
}

u32 memory::free_pages() const { return free_count_; }

// ---------------------------------------------------------------------------
// Mapping.

void memory::native_map(u32 va, u32 phys, u32 flags)
{
    // Makes the native mapping of one page match what decodes phys at this moment. Expects phys
    // page-aligned, since it is the key in alias_users_, and the pte_ entry already set by the
    // caller. It also runs again on mapped pages, from alias_changed.
    u32 i = va >> 12;
    int prot = PROT_READ | PROT_WRITE;
    // The write bit is honoured for user addresses only; kernel addresses are writable whatever
    // the flags say.
    if (va < user_top && !(flags & pg_write))
        prot = PROT_READ;
    void* at = ptr(va);
    auto anon_none = [&] {
        if (mmap(at, page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
            throw std::runtime_error("mmap failed");
    };
    auto file = [&](u64 off) {
        if (mmap(at, page_size, prot, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(off)) == MAP_FAILED)
            throw std::runtime_error("mmap of RAM failed: " + std::string(std::strerror(errno)));
    };
    if (phys < ram_bytes_) {
        file(phys);
        backing_[i] = ram_page;
        return;
    }
    // Device space is decoded at each access (and remapped through
    // alias_changed), so a page mapped while no window covers it reaches the
    // device once one does.
    alias_users_[phys].insert(va);
    auto r = m_.pci().route_memory(phys);
    auto alias = r ? r->fn->bar_alias(r->bar, r->offset) : std::nullopt;
    if (alias && *alias + page_size <= ram_bytes_) {
        file(*alias);
        backing_[i] = device_alias;
    } else if (!r) {
        // Nothing decodes the address: a page of all ones that plain loads
        // (a memory mapping of it) read too. What is stored there stays in
        // the page; nothing of the machine sees it.
        if (mmap(at, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        // The fill needs write access, which is why this mapping does not use prot.
        std::memset(at, 0xff, page_size);
        backing_[i] = open_bus;
    } else {
        // An unbacked page is already reserved without access rights.
        if (backing_[i] != none)
            anon_none();
        // Without native access rights a plain load or store faults; the registers are reached
        // through read and write.
        backing_[i] = device_regs;
    }
}

void memory::native_unmap(u32 va, u32 npages)
{
    // Whatever a user of the page marked in the sanitizer's shadow goes
    // with the mapping: the address may come back as anything.
    unpoison(ptr(va), static_cast<size_t>(npages) * page_size);
    // Maps an inaccessible page over the range instead of calling munmap, so the window stays
    // reserved and no unrelated native mapping can land in it.
    if (mmap(ptr(va), static_cast<size_t>(npages) * page_size, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
        throw std::runtime_error("mmap failed");
}

void memory::map(u32 va, u32 phys, u32 flags)
{
    va &= ~(page_size - 1);
    // Flags without the present bit are a request to unmap.
    if (!(flags & pg_present)) {
        unmap(va);
        return;
    }
    u32 i = va >> 12;
    if (va >= kernel_base && va < kernel_base + linear_size) {
        m_.host_error("MapPage(%#x): inside the linear window", va);
        return;
    }
    if (va >= stacks_base && va < stacks_end) {
        m_.host_error("MapPage(%#x): inside the host's thread stacks", va);
        return;
    }
    // The old mapping is dropped completely first: a host-owned frame returns to the pool and
    // alias_users_ forgets the address.
    if (pte_[i] & pg_present)
        unmap(va);
    phys &= ~(page_size - 1);
    pte_[i] = phys | (flags & 0xfff);
    native_map(va, phys, flags);
}

void memory::unmap(u32 va)
{
    va &= ~(page_size - 1);
    if (drop_pte(va))
        native_unmap(va, 1);
}

// Clears the table entries of one page but leaves the native mapping alone. True tells the caller
// that native_unmap is still due, which lets unmap_range gather many pages into one call.
bool memory::drop_pte(u32 va)
{
    u32 i = va >> 12;
    u32 old = pte_[i];
    if (!(old & pg_present))
        return false;
    u32 phys = old & ~(page_size - 1);
    // Only pages outside RAM are listed in alias_users_, under their physical page.
    if (backing_[i] == device_alias || backing_[i] == device_regs || backing_[i] == open_bus) {
        auto it = alias_users_.find(phys);
        if (it != alias_users_.end()) {
            it->second.erase(va);
            if (it->second.empty())
                alias_users_.erase(it);
        }
    }
    // Frames the host allocated for this mapping go back to the pool. Frames passed in through map
    // stay allocated and remain the caller's to free.
    if (host_owned_[i]) {
        host_owned_[i] = 0;
        free_page(phys);
    }
    pte_[i] = 0;
    backing_[i] = none;
    return true;
}

// If pages 0 to 2 and page 4 are mapped and page 3 is not, this makes two native calls. Unmapped
// pages in the range are no error.
void memory::unmap_range(u32 va, u32 bytes)
{
    // One native call for each run of pages that were mapped.
    u32 run = 0, npages = 0;
    for (u32 off = 0; off < bytes; off += page_size) {
        if (drop_pte(va + off)) {
            if (!npages)
                run = va + off;
            npages++;
        } else if (npages) {
            native_unmap(run, npages);
            npages = 0;
        }
    }
    if (npages)
        native_unmap(run, npages);
}

// Maps RAM frames to a range that must be unmapped, since old entries are overwritten without
// being released. With host_owned set, unmapping a page later also frees its frame.
void memory::map_ram_pages(u32 va, const u32* frames, u32 n, u32 flags, bool host_owned)
{
    int prot = PROT_READ | PROT_WRITE;
    if (va < user_top && !(flags & pg_write))
        prot = PROT_READ;
    for (u32 j = 0; j < n;) {
        // Frames that follow each other map with one call.
        u32 k = j + 1;
        // Frames 0x5000, 0x6000 and 0x9000 take two calls: one for the first two, one for the
        // last.
        while (k < n && frames[k] == frames[j] + (k - j) * page_size)
            k++;
        for (u32 x = j; x < k; x++) {
            u32 i = (va >> 12) + x;
            pte_[i] = frames[x] | (flags & 0xfff);
            backing_[i] = ram_page;
            host_owned_[i] = host_owned;
        }
        // The host's blocks are used at once: their pages come in one call.
        if (mmap(ptr(va + j * page_size), static_cast<size_t>(k - j) * page_size, prot,
                 MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd_, static_cast<off_t>(frames[j])) == MAP_FAILED)
            throw std::runtime_error("mmap of RAM failed: " + std::string(std::strerror(errno)));
        j = k;
    }
}

// Maps each virtual page that points into the physical range anew, so its backing follows the
// device's current decoding. Pages of RAM are not affected.
void memory::alias_changed(u64 phys, u64 len)
{
    u64 first = phys & ~u64(page_size - 1);
    for (auto it = alias_users_.lower_bound(first); it != alias_users_.end() && it->first < phys + len;) {
        u64 page = it->first;
        // A copy, because native_map inserts into the original set while the loop runs.
        std::set<u32> users = it->second;
        ++it;
        for (u32 va : users)
            native_map(va, static_cast<u32>(page), pte_[va >> 12]);
    }
}

// ---------------------------------------------------------------------------
// Virtual ranges: first fit over a free list.

u32 memory::alloc_va(std::map<u32, u32>& free_list, u32 size)
{
    // Takes the lowest range that is large enough and leaves its upper part free. Sizes have to be
    // whole pages, or later bases would lose their alignment. 0 means that nothing fits.
    for (auto it = free_list.begin(); it != free_list.end(); ++it) {
        if (it->second >= size) {
            u32 base = it->first;
            u32 left = it->second - size;
            free_list.erase(it);
            if (left)
                free_list[base + size] = left;
            return base;
        }
    }
    return 0;
}

// Merges with the following range first, then with the preceding one, so that free neighbours do
// not stay split. With 0x1000 and 0x3000 free, each 0x1000 long, freeing 0x2000 leaves one range
// at 0x1000 of size 0x3000.
void memory::free_va(std::map<u32, u32>& free_list, u32 base, u32 size)
{
    auto next = free_list.lower_bound(base);
    if (next != free_list.end() && next->first == base + size) {
        size += next->second;
        next = free_list.erase(next);
    }
    if (next != free_list.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == base) {
            prev->second += size;
            return;
        }
    }
    free_list[base] = size;
}

// Takes addresses first, then frames, and gives the addresses back when the frames run out. The
// memory is not cleared. The mapping owns its frames, so kernel_free gets them back through
// unmap_range.
u32 memory::kernel_alloc(u32 size)
{
    if (size == 0 || size > heap_end - heap_base)
        return 0;
    u32 n = pages_of(size);
    u32 va = alloc_va(heap_free_, n * page_size);
    if (!va)
        return 0;
    std::vector<u32> frames = alloc_frames(n);
    if (frames.empty()) {
        free_va(heap_free_, va, n * page_size);
        return 0;
    }
    map_ram_pages(va, frames.data(), n, pg_present | pg_write, true);
    heap_used_[va] = n * page_size;
    return va;
}

// Accepts only the exact address kernel_alloc returned. The pages are unmapped before the range
// joins the free list, so a range on the list has no mappings left.
bool memory::kernel_free(u32 addr)
{
    auto it = heap_used_.find(addr);
    if (it == heap_used_.end())
        return false;
    u32 size = it->second;
    heap_used_.erase(it);
    unmap_range(addr, size);
    free_va(heap_free_, addr, size);
    return true;
}

// Carves small blocks off a zeroed chunk, one after the other, in multiples of 16 bytes: 20
// becomes 32. A request that does not fit starts a new chunk of at least 64 KB, and the rest of
// the old one is left unused.
u32 memory::host_alloc(u32 size)
{
    size = (size + 15) & ~15u;
    if (size > host_arena_left_) {
        u32 chunk = std::max<u32>(64 * 1024, (size + page_size - 1) & ~(page_size - 1));
        host_arena_ = kernel_alloc(chunk);
        if (!host_arena_)
            return 0;
        std::memset(ptr(host_arena_), 0, chunk);
        host_arena_left_ = chunk;
    }
    u32 r = host_arena_;
    host_arena_ += size;
    host_arena_left_ -= size;
    return r;
}

// Reserves addresses only. Until map fills the pages in, read and write report them as unmapped.
u32 memory::alloc_kernel_space(u32 size)
{
    if (size == 0)
        return 0;
    u32 bytes = pages_of(size) * page_size;
    u32 va = alloc_va(space_free_, bytes);
    if (va)
        space_used_[va] = bytes;
    return va;
}

bool memory::free_kernel_space(u32 addr)
{
    auto it = space_used_.find(addr);
    if (it == space_used_.end())
        return false;
    u32 size = it->second;
    space_used_.erase(it);
    // Clears whatever was mapped into the range. Frames that came in through map are not freed
    // here.
    unmap_range(addr, size);
    free_va(space_free_, addr, size);
    return true;
}

std::optional<std::pair<u32, u32>> memory::kernel_space_range(u32 addr) const
{
    // upper_bound finds the first range starting after addr, so the one before it is the only one
    // that can contain addr.
    auto it = space_used_.upper_bound(addr);
    if (it == space_used_.begin())
        return std::nullopt;
    --it;
    if (addr - it->first < it->second)
        return std::make_pair(it->first, it->second);
    return std::nullopt;
}

// Maps whole pages and returns an address with the same offset in its page as phys. For phys
// 0xfed01ff0 and size 0x20, the offset 0xff0 plus the size spans two pages, and the result is va +
// 0xff0. free_kernel_space needs the base of the range, which kernel_space_range finds from such
// an address.
u32 memory::map_io(u32 phys, u32 size, u32 flags)
{
    u32 first = phys & ~(page_size - 1);
    u32 n = pages_of(static_cast<u64>(phys - first) + size);
    u32 va = alloc_kernel_space(n * page_size);
    if (!va)
        return 0;
    for (u32 j = 0; j < n; j++)
        map(va + j * page_size, first + j * page_size, flags | pg_present);
    return va + (phys - first);
}

// ---------------------------------------------------------------------------
// User space.

u32 memory::user_reserve(process& p, u32 size, bool populate)
{
    if (size == 0)
        return 0;
    u32 bytes = pages_of(size) * page_size;
    // The list is shared by all processes, so regions of different processes do not overlap.
    u32 va = alloc_va(user_free_, bytes);
    if (!va)
        return 0;
    // Recorded before the frames are taken, so that user_release can undo the reservation when
    // they run out.
    p.regions.push_back({va, bytes, populate});
    if (populate) {
        u32 n = bytes / page_size;
        std::vector<u32> frames = alloc_frames(n);
        if (frames.empty()) {
            user_release(p, va);
            return 0;
        }
        // Cleared through the RAM view before the user can see them: a recycled page still holds
        // the freed pattern.
        for (u32 frame : frames)
            std::memset(ram(frame), 0, page_size);
        map_ram_pages(va, frames.data(), n, 0x207, true);
    }
    return va;
}

bool memory::user_release(process& p, u32 addr)
{
    auto it = std::find_if(p.regions.begin(), p.regions.end(), [addr](const user_region& r) { return r.base == addr; });
    if (it == p.regions.end())
        return false;
    // Copied, because erasing the entry invalidates the iterator.
    user_region r = *it;
    p.regions.erase(it);
    unmap_range(r.base, r.size);
    free_va(user_free_, r.base, r.size);
    return true;
}

void memory::release_process(process& p)
{
    // user_release removes the front entry from the vector, so the loop takes the new front each
    // time until none is left.
    while (!p.regions.empty())
        user_release(p, p.regions.front().base);
    // The cr3 page is freed here except for a kernel process; setting it to 0 keeps a second call
    // from freeing it again.
    if (p.cr3 && !p.kernel) {
        free_page(p.cr3);
        p.cr3 = 0;
    }
}

bool memory::ram_backed(u32 addr, u32 len) const
{
    // An empty range is refused, and so is one running past 4 GB. 0xfffff000 with length 0x1000
    // just fits, as its last byte is 0xffffffff.
    if (len == 0 || addr > 0xffffffffu - (len - 1))
        return false;
    u64 last = static_cast<u64>(addr) + len - 1;
    // The 64-bit counter lets the loop end after the page at 0xfffff000, where a 32-bit one would
    // wrap to 0.
    for (u64 a = addr & ~u64(page_size - 1); a <= last; a += page_size)
        if (backing_[a >> 12] != ram_page && backing_[a >> 12] != host_native)
            return false;
    return true;
}

// Each page must lie in a region of this process and also be present, and have the write bit if
// writable is asked. The region test is needed because pte_ is shared by all processes. An empty
// range passes.
bool memory::user_range_mapped(const process& p, u32 addr, u32 len, bool writable) const
{
    if (len == 0)
        return true;
    u64 end = static_cast<u64>(addr) + len;
    if (end > user_top)
        return false;
    for (u64 a = addr & ~u64(page_size - 1); a < end; a += page_size) {
        bool owned = std::any_of(p.regions.begin(), p.regions.end(),
                                 [a](const user_region& r) { return a >= r.base && a < u64(r.base) + r.size; });
        u32 pte = pte_[a >> 12];
        if (!owned || !(pte & pg_present) || (writable && !(pte & pg_write)))
            return false;
    }
    return true;
}

u32 memory::tlb_invalidations(u32 va) const
{
    auto it = tlb_invalidated_.find(va >> 12);
    return it == tlb_invalidated_.end() ? 0 : it->second;
}

u64 memory::tlb_invalidations() const
{
    u64 n = 0;
    for (const auto& [page, count] : tlb_invalidated_)
        n += count;
    return n;
}

// ---------------------------------------------------------------------------

void* memory::slot_stack(u32 slot)
{
    // Maps the stack on first use and keeps it for later calls; slot must be below max_slots. The
    // result is the lowest usable byte, just above the guard page, not the top of the stack.
    u32 va = stacks_base + slot * stack_size;
    if (!stack_mapped_[slot]) {
        // The lowest page stays a guard page.
        if (mmap(ptr(va + page_size), stack_size - page_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            throw std::runtime_error("cannot map a thread stack");
        for (u32 off = page_size; off < stack_size; off += page_size) {
            // These pages are anonymous host memory, not RAM of the machine, so the entry carries
            // no physical address.
            pte_[(va + off) >> 12] = pg_present | pg_write;
            backing_[(va + off) >> 12] = host_native;
        }
        stack_mapped_[slot] = 1;
    }
    return ptr(va + page_size);
}

u64 memory::read(u32 va, unsigned size)
{
    u32 i = va >> 12;
    // Size 2 gives 0xffff. Size 8 is handled apart because shifting a 64-bit value by 64 is
    // undefined.
    u64 all_ones = size >= 8 ? ~0ull : ((1ull << (size * 8)) - 1);
    if (!(pte_[i] & pg_present)) {
        m_.host_error("read of %u bytes at unmapped address %#x", size, va);
        return all_ones;
    }
    if (backing_[i] == device_regs) {
        sim_cpu::scope busy;
        u64 phys = (pte_[i] & ~(page_size - 1)) | (va & (page_size - 1));
        // Routed at each access, so a device window that has moved or been switched off since the
        // mapping was made is respected.
        auto r = m_.pci().route_memory(phys);
        if (!r)
            return all_ones;
        return r->fn->mmio_read(r->bar, r->offset, size);
    }
    // Open bus answers all ones here even if a native store has changed the page behind it.
    if (backing_[i] == none || backing_[i] == open_bus)
        return all_ones;
    u64 v = 0;
    // Only the page of va was examined, so an access has to stay within one page; read_bytes
    // splits longer ones.
    std::memcpy(&v, ptr(va), size);
    return v;
}

void memory::write(u32 va, unsigned size, u64 value)
{
    u32 i = va >> 12;
    if (!(pte_[i] & pg_present)) {
        m_.host_error("write of %u bytes at unmapped address %#x", size, va);
        return;
    }
    if (backing_[i] == device_regs) {
        sim_cpu::scope busy;
        u64 phys = (pte_[i] & ~(page_size - 1)) | (va & (page_size - 1));
        if (auto r = m_.pci().route_memory(phys))
            r->fn->mmio_write(r->bar, r->offset, size, value);
        return;
    }
    if (backing_[i] == none || backing_[i] == open_bus)
        return;
    std::memcpy(ptr(va), &value, size);
}

// Tells whether the whole range can be used through ptr. Unlike ram_backed it accepts device
// windows that alias RAM.
bool memory::native_range(u32 va, u32 len) const
{
    if (static_cast<u64>(va) + len > (1ull << 32))
        return false;
    for (u64 a = va & ~u64(page_size - 1); a < static_cast<u64>(va) + len; a += page_size) {
        u8 b = backing_[static_cast<u32>(a) >> 12];
        if (b != ram_page && b != device_alias && b != host_native)
            return false;
    }
    return true;
}

bool memory::read_bytes(u32 va, void* dst, u32 len)
{
    if (static_cast<u64>(va) + len > (1ull << 32))
        return false;
    // Every page is checked before anything is copied, so a false result leaves the destination
    // untouched.
    for (u64 a = va & ~u64(page_size - 1); a < static_cast<u64>(va) + len; a += page_size)
        if (!(pte_[static_cast<u32>(a) >> 12] & pg_present))
            return false;
    auto* d = static_cast<u8*>(dst);
    for (u32 done = 0; done < len;) {
        u32 at = va + done;
        // Each step ends at a page boundary, as the backing may change there: 0x30 bytes at 0x1ff0
        // go as 0x10 and then 0x20.
        u32 n = std::min(len - done, page_size - (at & (page_size - 1)));
        if (backing_[at >> 12] == device_regs || backing_[at >> 12] == none || backing_[at >> 12] == open_bus) {
            // Pages without usable native memory go through read one byte at a time, so a device
            // sees single-byte accesses.
            for (u32 k = 0; k < n; k++)
                d[done + k] = static_cast<u8>(read(at + k, 1));
        } else {
            std::memcpy(d + done, ptr(at), n);
        }
        done += n;
    }
    return true;
}

bool memory::write_bytes(u32 va, const void* src, u32 len)
{
    if (static_cast<u64>(va) + len > (1ull << 32))
        return false;
    // As in read_bytes, a missing page is found before the first byte is stored, so there is no
    // partial write on that account.
    for (u64 a = va & ~u64(page_size - 1); a < static_cast<u64>(va) + len; a += page_size)
        if (!(pte_[static_cast<u32>(a) >> 12] & pg_present))
            return false;
    auto* s = static_cast<const u8*>(src);
    for (u32 done = 0; done < len;) {
        u32 at = va + done;
        u32 n = std::min(len - done, page_size - (at & (page_size - 1)));
        // Register pages get single-byte writes through write, and bytes sent to open bus are
        // dropped there.
        if (backing_[at >> 12] == device_regs || backing_[at >> 12] == none || backing_[at >> 12] == open_bus) {
            for (u32 k = 0; k < n; k++)
                write(at + k, 1, s[done + k]);
        } else {
            std::memcpy(ptr(at), s + done, n);
        }
        done += n;
    }
    return true;
}

}  // namespace sim
