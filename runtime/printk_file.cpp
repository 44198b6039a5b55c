// The log file: a 64 KB ring filled by the log core, and the "klog" thread
// that copies the debug board (during start-up) and then the ring into the
// file through the host's file service.
#include <runtime/printk_file.h>

#include <runtime/host_integration.h>
#include <vantu/sched.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr u32 ring_size = 65536;
constexpr u32 staging_size = 4096;
constexpr u32 path_size = 256;

enum log_state : u32 { state_ring = 0, state_startup = 1, state_draining = 2 };

u32 state = state_startup;
char file_path[path_size];
bool file_open;
u32 file_offset;

char ring[ring_size];
u32 ring_read;   // free-running counters; the position is modulo the size
u32 ring_write;

void write_log_block(const char* buf, u32 count)
{
    u32 written = 0;
    zuv_file_write(file_path, buf, file_offset, count, &written);
    // The offset moves by the block whatever the write reports, so later
    // blocks keep their places.
    file_offset += count;
}

}  // namespace

void zuv_log_ring_append(const char* text)
{
    if (!file_open || state != state_ring)
        return;
    irq_lock_guard irq;
    for (; *text && ring_write - ring_read < ring_size; text++)
        ring[ring_write++ % ring_size] = *text;
}

int zuv_log_open_file(const char* path)
{
    if (string_copy_checked(file_path, path, sizeof file_path) < 0)
        return 0;
    if (zuv_file_set_size(file_path, 0) != 0 && zuv_file_create(file_path) != 0)
        return 0;
    file_open = true;
    file_offset = 0;
    return 1;
}

int zuv_log_setup_file(const char* path)
{
    if (!path || !path[0])
        return 0;
    return zuv_log_open_file(path);
}

bool zuv_log_file_is_open() { return file_open; }

void zuv_log_end_startup()
{
    if (state == state_startup)
        state = file_open ? state_draining : state_ring;
}

int zuv_log_thread(void*)
{
    // On the thread's own stack: the host reads the block from there.
    char staging[staging_size];
    for (;;) {
        if (state != state_ring) {
            u32 n = 0;
            u8 b;
            while (host_board_read(&b)) {
                staging[n++] = static_cast<char>(b);
                if (n == staging_size) {
                    write_log_block(staging, n);
                    n = 0;
                }
            }
            if (n)
                write_log_block(staging, n);
            else if (state == state_draining)
                state = state_ring;
            Delay(1);
            continue;
        }
        u32 n = 0;
        {
            irq_lock_guard irq;
            while (n < staging_size && ring_read != ring_write)
                staging[n++] = ring[ring_read++ % ring_size];
        }
        if (n == 0) {
            Delay(1);
            continue;
        }
        write_log_block(staging, n);
        if (n < staging_size)
            Delay(1);
    }
    return 0;
}

}  // namespace vmod
