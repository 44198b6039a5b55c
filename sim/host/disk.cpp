/*
 * Serves file requests from a real folder that acts as the root of the disk. A request's path is
 * copied out of simulated memory by read_path and turned by resolve into a real path inside the
 * folder, and only then is a file opened. service and load_at take addresses in simulated memory,
 * and readable must approve those before they are dereferenced. put and get work on ordinary
 * strings and vectors and share resolve and the open flags.
 */
#include "disk.h"

#include "machine.h"
#include "memory.h"
#include "sched.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace sim {

namespace fs = std::filesystem;

namespace {

// How a failure of the folder behind the disk reads to the caller.
struct errno_status {
    int err;
    u32 status;
};

// Some entries follow from open_flags: a link in the last component gives ELOOP, and opening a
// pipe without a reader for writing gives ENXIO. Both read as access denied. An errno not listed
// becomes fs_device_error.
constexpr errno_status errno_statuses[] = {
    {ENOENT, fs_not_found},     {ENOTDIR, fs_not_found},     {ENAMETOOLONG, fs_not_found},
    {EISDIR, fs_access_denied}, {EACCES, fs_access_denied},  {EPERM, fs_access_denied},
    {EROFS, fs_access_denied},  {ETXTBSY, fs_access_denied}, {ENXIO, fs_access_denied},
    {ELOOP, fs_access_denied},  {ENOSPC, fs_disk_full},      {EDQUOT, fs_disk_full},
    {EFBIG, fs_disk_full},
};

u32 status_of_errno(int err)
{
    for (auto& e : errno_statuses)
        if (e.err == err)
            return e.status;
    return fs_device_error;
}

// The subfunctions the host serves, and whether they read the buffer.
struct subfunction_row {
    u32 code;
    // When false, the caller's count is taken as 0 and its buffer address is not checked.
    bool reads_buffer;
};

constexpr subfunction_row subfunctions[] = {
    {fs_create, true},
    {fs_write, true},
    {fs_set_size, false},
};

const subfunction_row* find_subfunction(u32 code)
{
    for (auto& s : subfunctions)
        if (s.code == code)
            return &s;
    return nullptr;
}

bool valid_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// Whether p is root or lies below it (both canonical).
bool inside(const fs::path& p, const fs::path& root)
{
    // Compares whole components, so /data/disk2 is not inside /data/disk, which a comparison of
    // string prefixes would accept.
    auto r = root.begin();
    for (auto q = p.begin(); r != root.end(); ++r, ++q)
        if (q == p.end() || *q != *r)
            return false;
    return true;
}

// A descriptor that closes itself.
struct file_handle {
    int fd;
    explicit file_handle(int f) : fd(f) {}
    ~file_handle()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor twice.
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    explicit operator bool() const { return fd >= 0; }
};

// Never follow a link in the last component (resolve has already followed
// the ones that stay inside), and never block on a pipe someone placed there.
constexpr int open_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Asks the open descriptor, not the path, so the answer is about the very file that will be read
// or written.
bool is_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all of [src, src + count) at off; {status, bytes written}.
std::pair<u32, u32> write_all(int fd, const u8* src, u32 count, u64 off)
{
    // pwrite may take only part of the data, so the loop goes on from done. A result of 0 counts
    // as a device error, as retrying it could loop forever. On failure, done still tells how much
    // was written.
    u32 done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd, src + done, count - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {n < 0 ? status_of_errno(errno) : fs_device_error, done};
        done += static_cast<u32>(n);
    }
    return {fs_ok, done};
}

}  // namespace

disk::disk(machine& m, fs::path root) : m_(m), root_(std::move(root))
{
    std::error_code ec;
    // Its error is not looked at: canonical sets ec anew and fails if the folder is not there.
    fs::create_directories(root_, ec);
    // Without a usable folder no path resolves; the disk is then empty.
    canonical_root_ = fs::canonical(root_, ec);
    if (ec || !fs::is_directory(canonical_root_, ec))
        canonical_root_.clear();
}

std::optional<fs::path> disk::resolve(const std::string& host_path) const
{
    if (canonical_root_.empty() || host_path.empty() || host_path[0] != '/')
        return std::nullopt;
    // A NUL would cut the path short at c_str(), so the file opened would differ from the path
    // checked.
    if (host_path.find('\0') != std::string::npos || host_path.find('\\') != std::string::npos)
        return std::nullopt;

    std::vector<std::string_view> parts;
    std::string_view rest(host_path);
    rest.remove_prefix(1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view c = rest.substr(0, slash);
        // Refuses empty components too, so "/", "/a/" and "/a//b" do not resolve. With ".." gone,
        // only links can lead out of the folder.
        if (!valid_component(c))
            return std::nullopt;
        parts.push_back(c);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }

    // Walk the components on the real folder: every link met is followed
    // and must land inside; a link that leads nowhere is refused too, since
    // creating through it would create at its target.
    fs::path cur = canonical_root_;
    size_t i = 0;
    for (; i < parts.size(); i++) {
        cur /= fs::path(std::string(parts[i]));
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                return std::nullopt;
            // cur already holds the missing component, so the loop below must start after it. For
            // /a/b/c with b missing, i becomes 2 and only c is added.
            i++;
            break;  // nothing below a missing component exists to be followed
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            fs::path target = fs::canonical(cur, ec);
            if (ec || !inside(target, canonical_root_))
                return std::nullopt;
            // Going on from the canonical target keeps cur free of links, so the components that
            // follow are looked up in the real directory.
            cur = target;
        }
    }
    for (; i < parts.size(); i++)
        cur /= fs::path(std::string(parts[i]));
    return cur;
}

bool disk::readable(u32 addr, u32 len) const
{
    if (len == 0)
        return true;
    // Written so that the sum cannot overflow. A range may end at the last address: 0xfffffff0
    // with length 0x10 passes, with 0x11 it fails. end is 64 bits wide for the same reason.
    if (addr > 0xffffffffu - (len - 1))
        return false;
    memory& mem = m_.mem();
    thread* t = m_.current_thread();
    u64 end = static_cast<u64>(addr) + len;
    for (u64 page = addr & ~u64(page_size - 1); page < end; page += page_size) {
        u32 va = static_cast<u32>(page);
        u32 pte = mem.pte(va);
        if (!(pte & pg_present))
            return false;
        // Below user_top the page must also be mapped for the current thread's process, so without
        // a thread such addresses fail. Addresses above need only a present page with native
        // memory.
        if (va < user_top && (!t || !mem.user_range_mapped(*t->proc, va, 1)))
            return false;
        // Device registers have no native bytes behind them.
        if (!mem.phys_ptr(pte & ~(page_size - 1)))
            return false;
    }
    return true;
}

std::optional<std::string> disk::read_path(u32 addr, u32* status) const
{
    std::string path;
    for (u32 i = 0; i < fs_path_max; i++) {
        if (addr > 0xffffffffu - i) {
            *status = fs_bad_address;
            return std::nullopt;
        }
        u32 a = addr + i;
        // Mapping changes only at page boundaries, so the first byte and each page start are
        // enough. A path whose NUL is the last byte of a page is accepted even if the next page is
        // unmapped.
        if ((i == 0 || (a & (page_size - 1)) == 0) && !readable(a, 1)) {
            *status = fs_bad_address;
            return std::nullopt;
        }
        char c = static_cast<char>(*memory::ptr(a));
        if (c == '\0')
            return path;
        path.push_back(c);
    }
    *status = fs_not_found;
    return std::nullopt;
}

// Returns {block, size}, or {0, 0} on failure. An empty file still gets a block, so the address
// and not the size tells success. On success the block stays allocated for the caller.
std::pair<u32, u32> disk::load(const char* host_path)
{
    auto p = resolve(host_path);
    if (!p)
        return {0, 0};
    file_handle f(open(p->c_str(), O_RDONLY | open_flags));
    if (!f)
        return {0, 0};
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {0, 0};
    // No file larger than the whole heap can be loaded, and the limit is checked before the size
    // is narrowed to 32 bits.
    if (st.st_size < 0 || static_cast<u64>(st.st_size) > heap_end - heap_base)
        return {0, 0};
    u32 size = static_cast<u32>(st.st_size);
    u32 alloc = std::max<u32>(size, 1);
    u32 block = m_.mem().kernel_alloc(alloc);
    if (!block)
        return {0, 0};
    u8* dst = memory::ptr(block);
    u32 done = 0;
    while (done < size) {
        ssize_t n = pread(f.fd, dst + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The file shrank or failed under us: a part is no file.
            m_.mem().kernel_free(block);
            return {0, 0};
        }
        done += static_cast<u32>(n);
    }
    // Heap pages come back with old contents; what follows the file reads 0.
    u32 block_bytes = (alloc + page_size - 1) / page_size * page_size;
    // With 4096-byte pages, a 5000-byte file has a block of 8192 bytes, of which the last 3192 are
    // cleared.
    std::memset(dst + size, 0, block_bytes - size);
    return {block, size};
}

std::pair<u32, u32> disk::load_at(u32 path_addr)
{
    u32 status = 0;
    auto path = read_path(path_addr, &status);
    if (!path) {
        // Only a bad address is reported as a host error; a path without a NUL in its first
        // fs_path_max bytes just fails to load.
        if (status == fs_bad_address)
            m_.host_error("LoadFile(%#x): the path is not in mapped memory of the caller", path_addr);
        return {0, 0};
    }
    return load(path->c_str());
}

// Returns {status, bytes written}. The checks run from the request itself to the path, the buffer
// and the file, and the first failure decides the status.
std::pair<u32, u32> disk::service(const fs_info& info)
{
    const subfunction_row* sub = find_subfunction(info.subfunction);
    if (!sub || info.zero != 0 || info.offset_high != 0)
        return {fs_unsupported, 0};

    u32 status = 0;
    auto host_path = read_path(info.path, &status);
    if (!host_path) {
        if (status == fs_bad_address)
            m_.host_error("FS_Service: the path %#x is not in mapped memory of the caller", info.path);
        return {status, 0};
    }
    // Check the whole buffer before the file is touched, so that a bad call
    // does not empty the file on its way to failing.
    u32 count = sub->reads_buffer ? info.count : 0;
    if (!readable(info.buffer, count)) {
        m_.host_error("FS_Service: the buffer %#x+%#x is not in mapped memory of the caller", info.buffer, count);
        return {fs_bad_address, 0};
    }
    auto p = resolve(*host_path);
    if (!p)
        return {fs_not_found, 0};

    // Without O_CREAT, a write or a resize of a missing file fails with ENOENT and reads as
    // fs_not_found. Only fs_create makes or empties a file.
    int flags = O_WRONLY | open_flags;
    if (info.subfunction == fs_create) {
        struct stat st;
        // A missing file passes, as it is about to be created; a directory or a pipe is refused
        // before it is opened.
        if (lstat(p->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return {fs_access_denied, 0};
        flags |= O_CREAT | O_TRUNC;
    }
    file_handle f(open(p->c_str(), flags, 0644));
    if (!f)
        return {status_of_errno(errno), 0};
    if (!is_regular(f.fd))
        return {fs_access_denied, 0};

    const u8* src = count ? memory::ptr(info.buffer) : nullptr;
    switch (info.subfunction) {
    case fs_create:
        return write_all(f.fd, src, count, 0);
    case fs_write:
        // Bytes beyond the written range are kept, and a write past the end leaves a gap that
        // reads as zeros.
        return write_all(f.fd, src, count, info.offset);
    case fs_set_size:
        // The new length arrives in the offset field. A longer file is extended with zeros.
        if (ftruncate(f.fd, static_cast<off_t>(info.offset)) != 0)
            return {status_of_errno(errno), 0};
        return {fs_ok, 0};
    }
    // Reached only if a code is added to subfunctions without a case here.
    return {fs_unsupported, 0};
}

bool disk::put(const std::string& host_path, const std::vector<u8>& bytes)
{
    auto p = resolve(host_path);
    if (!p)
        return false;
    std::error_code ec;
    // Missing parent folders are made here, whereas fs_create in service fails with fs_not_found
    // when the folder is missing.
    fs::create_directories(p->parent_path(), ec);
    if (ec)
        return false;
    file_handle f(open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | open_flags, 0644));
    if (!f || !is_regular(f.fd))
        return false;
    if (bytes.size() > 0xffffffffu)
        return false;
    return write_all(f.fd, bytes.data(), static_cast<u32>(bytes.size()), 0).first == fs_ok;
}

std::optional<std::vector<u8>> disk::get(const std::string& host_path) const
{
    auto p = resolve(host_path);
    if (!p)
        return std::nullopt;
    file_handle f(open(p->c_str(), O_RDONLY | open_flags));
    struct stat st;
    if (!f || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // Reads until end of file instead of relying on st_size. An empty file gives an empty vector,
    // while a read error drops what was read so far and gives nullopt.
    std::vector<u8> bytes;
    u8 chunk[16384];
    for (;;) {
        ssize_t n = read(f.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

}  // namespace sim
