// The core ioctl table, the dispatcher behind the device's ioctl file
// operation, the permission rule, and the core's small request handlers.
#include <drm/drm_ioctl.h>

#include <drm/drm_atomic.h>
#include <drm/drm_auth.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_encoder.h>
#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_lease.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_prime.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <drm/drm_syncobj.h>
#include <drm/drm_vblank.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// Receives device ioctls, finds the row for the request number, moves the argument between the
// caller and a kernel buffer, and runs the handler behind a permission check. drm_ioctl_dispatch
// takes the row from the core table, built at compile time, or from the driver's own, then goes
// through drm_ioctl_call, which applies drm_ioctl_permit and may take the global mutex for legacy
// drivers. The handlers defined here work on the kernel copy and write to the caller directly just
// for strings. Those that touch the master's unique name share dev->master_mutex.
constexpr const char* ioctl_warn_label = "drm_ioctl";
constexpr int warn_line_unset_value = 478;
constexpr int warn_line_no_unique = 160;
// A length the copy to the caller cannot take: the size check of user copies.
constexpr const char* ioctl_copy_warn_label = "thread_info";
constexpr int ioctl_line_copy_size = 230;
// One flag for the whole module, not one per device: after the first unset string, later ones are
// silent.
bool warned_unset_value;
bool ioctl_copy_size_warned;

// Arguments up to this size live on the dispatcher's stack.
constexpr u32 drm_ioctl_stack_bytes = 128;

// The interface version the set-version request reports.
constexpr s32 interface_major = 1;
// Highest minor accepted from callers: drm_ioctl_set_version takes 1.0 to 1.4.
constexpr s32 interface_minor = 4;

constexpr u32 nobody_uid = 65534;
// Used when the driver leaves its cursor width or height at zero.
constexpr u32 default_cursor_size = 64;

// ---------------------------------------------------------------------------
// The core table.

struct core_table {
    // Indexed directly by request number, so numbers without a row occupy an empty slot.
    drm_ioctl_row rows[drm_core_ioctl_count];
};

constexpr u32 AMR = DRM_AUTH | DRM_MASTER | DRM_ROOT_ONLY;

// Every row with a number; the table places each at its nr.
constexpr drm_ioctl_row core_rows[] = {
    {0xc0246400, DRM_RENDER_ALLOW, drm_ioctl_version, "DRM_IOCTL_VERSION"},
    {0xc0086401, 0, drm_ioctl_get_unique, "DRM_IOCTL_GET_UNIQUE"},
    {0x80046402, 0, drm_ioctl_get_magic, "DRM_IOCTL_GET_MAGIC"},
    {0xc0106403, DRM_MASTER | DRM_ROOT_ONLY, drm_ioctl_refuse, "DRM_IOWR(0x03, struct drm_irq_busid)"},
    {0xc0186404, 0, drm_ioctl_refuse, "DRM_IOWR(0x04, struct drm_map)"},
    {0xc0186405, 0, drm_ioctl_get_client, "DRM_IOCTL_GET_CLIENT"},
    {0x807c6406, 0, drm_ioctl_get_stats, "DRM_IOCTL_GET_STATS"},
    {0xc0106407, DRM_MASTER, drm_ioctl_set_version, "DRM_IOCTL_SET_VERSION"},
    {0x40086408, 0, drm_ioctl_modeset_ctl, "DRM_IOCTL_MODESET_CTL"},
    {0x40086409, DRM_RENDER_ALLOW, drm_gem_close_ioctl, "DRM_IOCTL_GEM_CLOSE"},
    {0xc008640a, DRM_AUTH, drm_gem_flink_ioctl, "DRM_IOCTL_GEM_FLINK"},
    {0xc010640b, DRM_AUTH, drm_gem_open_ioctl, "DRM_IOCTL_GEM_OPEN"},
    {0xc010640c, DRM_RENDER_ALLOW, drm_ioctl_get_cap, "DRM_IOCTL_GET_CAP"},
    {0x4010640d, 0, drm_ioctl_set_client_cap, "DRM_IOCTL_SET_CLIENT_CAP"},
    {0x40086410, AMR, drm_ioctl_refuse, "DRM_IOCTL_SET_UNIQUE"},
    {0x40046411, DRM_MASTER, drm_ioctl_auth_magic, "DRM_IOCTL_AUTH_MAGIC"},
    {0xc0046412, AMR, drm_ioctl_noop, "DRM_IOCTL_BLOCK"},
    {0xc0046413, AMR, drm_ioctl_noop, "DRM_IOCTL_UNBLOCK"},
    {0x40086414, AMR, drm_ioctl_refuse, "DRM_IOW(0x14, struct drm_control)"},
    {0xc0186415, AMR, drm_ioctl_refuse, "DRM_IOWR(0x15, struct drm_map)"},
    {0xc0186416, AMR, drm_ioctl_refuse, "DRM_IOWR(0x16, struct drm_buf_desc)"},
    {0x40186417, AMR, drm_ioctl_refuse, "DRM_IOW(0x17, struct drm_buf_desc)"},
    {0xc0086418, DRM_AUTH, drm_ioctl_refuse, "DRM_IOWR(0x18, struct drm_buf_info)"},
    {0xc00c6419, DRM_AUTH, drm_ioctl_refuse, "DRM_IOWR(0x19, struct drm_buf_map)"},
    {0x4008641a, DRM_AUTH, drm_ioctl_refuse, "DRM_IOW(0x1a, struct drm_buf_free)"},
    {0x4018641b, DRM_AUTH, drm_ioctl_refuse, "DRM_IOW(0x1b, struct drm_map)"},
    {0x4008641c, AMR, drm_ioctl_refuse, "DRM_IOW(0x1c, struct drm_ctx_priv_map)"},
    {0xc008641d, DRM_AUTH, drm_ioctl_refuse, "DRM_IOWR(0x1d, struct drm_ctx_priv_map)"},
    {0x0000641e, 0, drm_ioctl_set_master, "DRM_IOCTL_SET_MASTER"},
    {0x0000641f, 0, drm_ioctl_drop_master, "DRM_IOCTL_DROP_MASTER"},
    {0xc0086420, DRM_AUTH | DRM_ROOT_ONLY, drm_ioctl_refuse, "DRM_IOWR(0x20, struct drm_ctx)"},
    {0xc0086421, AMR, drm_ioctl_refuse, "DRM_IOWR(0x21, struct drm_ctx)"},
    {0x40086422, AMR, drm_ioctl_refuse, "DRM_IOW(0x22, struct drm_ctx)"},
    {0xc0086423, DRM_AUTH, drm_ioctl_refuse, "DRM_IOWR(0x23, struct drm_ctx)"},
    {0x40086424, AMR, drm_ioctl_refuse, "DRM_IOW(0x24, struct drm_ctx)"},
    {0x40086425, AMR, drm_ioctl_refuse, "DRM_IOW(0x25, struct drm_ctx)"},
    {0xc0086426, DRM_AUTH, drm_ioctl_refuse, "DRM_IOWR(0x26, struct drm_ctx_res)"},
    {0xc0046427, AMR, drm_ioctl_noop, "DRM_IOCTL_ADD_DRAW"},
    {0xc0046428, AMR, drm_ioctl_noop, "DRM_IOCTL_RM_DRAW"},
    {0xc0286429, DRM_AUTH, drm_ioctl_refuse, "DRM_IOWR(0x29, struct drm_dma)"},
    {0x4008642a, DRM_AUTH, drm_ioctl_refuse, "DRM_IOW(0x2a, struct drm_lock)"},
    {0x4008642b, DRM_AUTH, drm_ioctl_refuse, "DRM_IOW(0x2b, struct drm_lock)"},
    {0x4008642c, DRM_AUTH, drm_ioctl_noop, "DRM_IOCTL_FINISH"},
    {0xc00c642d, DRM_RENDER_ALLOW, drm_prime_handle_to_fd_ioctl, "DRM_IOCTL_PRIME_HANDLE_TO_FD"},
    {0xc00c642e, DRM_RENDER_ALLOW, drm_prime_fd_to_handle_ioctl, "DRM_IOCTL_PRIME_FD_TO_HANDLE"},
    {0xc0086438, AMR, drm_ioctl_refuse, "DRM_IOWR(0x38, struct drm_scatter_gather)"},
    {0x40086439, AMR, drm_ioctl_refuse, "DRM_IOW(0x39, struct drm_scatter_gather)"},
    {0xc010643a, DRM_UNLOCKED, drm_ioctl_wait_vblank, "DRM_IOCTL_WAIT_VBLANK"},
    {0xc018643b, 0, drm_ioctl_crtc_get_sequence, "DRM_IOCTL_CRTC_GET_SEQUENCE"},
    {0xc018643c, 0, drm_ioctl_crtc_queue_sequence, "DRM_IOCTL_CRTC_QUEUE_SEQUENCE"},
    {0x4018643f, AMR, drm_ioctl_noop, "DRM_IOCTL_UPDATE_DRAW"},
    {0xc04064a0, 0, drm_ioctl_mode_getresources, "DRM_IOCTL_MODE_GETRESOURCES"},
    {0xc06864a1, 0, drm_ioctl_mode_getcrtc, "DRM_IOCTL_MODE_GETCRTC"},
    {0xc06864a2, DRM_MASTER, drm_ioctl_mode_setcrtc, "DRM_IOCTL_MODE_SETCRTC"},
    {0xc01c64a3, DRM_MASTER, drm_ioctl_mode_cursor, "DRM_IOCTL_MODE_CURSOR"},
    {0xc02064a4, 0, drm_ioctl_mode_getgamma, "DRM_IOCTL_MODE_GETGAMMA"},
    {0xc02064a5, DRM_MASTER, drm_ioctl_mode_setgamma, "DRM_IOCTL_MODE_SETGAMMA"},
    {0xc01464a6, 0, drm_ioctl_mode_getencoder, "DRM_IOCTL_MODE_GETENCODER"},
    {0xc05064a7, 0, drm_ioctl_mode_getconnector, "DRM_IOCTL_MODE_GETCONNECTOR"},
    {0xc04864a8, DRM_MASTER, drm_ioctl_noop, "DRM_IOCTL_MODE_ATTACHMODE"},
    {0xc04864a9, DRM_MASTER, drm_ioctl_noop, "DRM_IOCTL_MODE_DETACHMODE"},
    {0xc04064aa, 0, drm_ioctl_mode_getproperty, "DRM_IOCTL_MODE_GETPROPERTY"},
    {0xc01064ab, DRM_MASTER, drm_ioctl_mode_setproperty, "DRM_IOCTL_MODE_SETPROPERTY"},
    {0xc01064ac, 0, drm_ioctl_mode_getpropblob, "DRM_IOCTL_MODE_GETPROPBLOB"},
    {0xc01c64ad, 0, drm_ioctl_mode_getfb, "DRM_IOCTL_MODE_GETFB"},
    {0xc01c64ae, 0, drm_ioctl_mode_addfb, "DRM_IOCTL_MODE_ADDFB"},
    {0xc00464af, 0, drm_ioctl_mode_rmfb, "DRM_IOCTL_MODE_RMFB"},
    {0xc01864b0, DRM_MASTER, drm_ioctl_mode_page_flip, "DRM_IOCTL_MODE_PAGE_FLIP"},
    {0xc01864b1, DRM_MASTER, drm_ioctl_mode_dirtyfb, "DRM_IOCTL_MODE_DIRTYFB"},
    {0xc02064b2, 0, drm_mode_create_dumb_ioctl, "DRM_IOCTL_MODE_CREATE_DUMB"},
    {0xc01064b3, 0, drm_mode_map_dumb_ioctl, "DRM_IOCTL_MODE_MAP_DUMB"},
    {0xc00464b4, 0, drm_mode_destroy_dumb_ioctl, "DRM_IOCTL_MODE_DESTROY_DUMB"},
    {0xc01064b5, 0, drm_ioctl_mode_getplane_res, "DRM_IOCTL_MODE_GETPLANERESOURCES"},
    {0xc02064b6, 0, drm_ioctl_mode_getplane, "DRM_IOCTL_MODE_GETPLANE"},
    {0xc03064b7, DRM_MASTER, drm_ioctl_mode_setplane, "DRM_IOCTL_MODE_SETPLANE"},
    {0xc06864b8, 0, drm_ioctl_mode_addfb2, "DRM_IOCTL_MODE_ADDFB2"},
    {0xc02064b9, 0, drm_ioctl_mode_obj_getproperties, "DRM_IOCTL_MODE_OBJ_GETPROPERTIES"},
    {0xc01864ba, DRM_MASTER, drm_ioctl_mode_obj_setproperty, "DRM_IOCTL_MODE_OBJ_SETPROPERTY"},
    {0xc02464bb, DRM_MASTER, drm_ioctl_mode_cursor2, "DRM_IOCTL_MODE_CURSOR2"},
    {0xc03864bc, DRM_MASTER, drm_ioctl_mode_atomic, "DRM_IOCTL_MODE_ATOMIC"},
    {0xc01064bd, 0, drm_ioctl_mode_createpropblob, "DRM_IOCTL_MODE_CREATEPROPBLOB"},
    {0xc00464be, 0, drm_ioctl_mode_destroypropblob, "DRM_IOCTL_MODE_DESTROYPROPBLOB"},
    {0xc00864bf, DRM_RENDER_ALLOW, drm_syncobj_create_ioctl, "DRM_IOCTL_SYNCOBJ_CREATE"},
    {0xc00864c0, DRM_RENDER_ALLOW, drm_syncobj_destroy_ioctl, "DRM_IOCTL_SYNCOBJ_DESTROY"},
    {0xc01064c1, DRM_RENDER_ALLOW, drm_syncobj_handle_to_fd_ioctl, "DRM_IOCTL_SYNCOBJ_HANDLE_TO_FD"},
    {0xc01064c2, DRM_RENDER_ALLOW, drm_syncobj_fd_to_handle_ioctl, "DRM_IOCTL_SYNCOBJ_FD_TO_HANDLE"},
    {0xc02064c3, DRM_RENDER_ALLOW, drm_syncobj_wait_ioctl, "DRM_IOCTL_SYNCOBJ_WAIT"},
    {0xc01064c4, DRM_RENDER_ALLOW, drm_syncobj_reset_ioctl, "DRM_IOCTL_SYNCOBJ_RESET"},
    {0xc01064c5, DRM_RENDER_ALLOW, drm_syncobj_signal_ioctl, "DRM_IOCTL_SYNCOBJ_SIGNAL"},
    {0xc01864c6, DRM_MASTER, drm_ioctl_mode_create_lease, "DRM_IOCTL_MODE_CREATE_LEASE"},
    {0xc01064c7, DRM_MASTER, drm_ioctl_mode_list_lessees, "DRM_IOCTL_MODE_LIST_LESSEES"},
    {0xc01064c8, DRM_MASTER, drm_ioctl_mode_get_lease, "DRM_IOCTL_MODE_GET_LEASE"},
    {0xc00464c9, DRM_MASTER, drm_ioctl_mode_revoke_lease, "DRM_IOCTL_MODE_REVOKE_LEASE"},
    {0xc02864ca, DRM_RENDER_ALLOW, drm_syncobj_timeline_wait_ioctl, "DRM_IOCTL_SYNCOBJ_TIMELINE_WAIT"},
    {0xc01864cb, DRM_RENDER_ALLOW, drm_syncobj_query_ioctl, "DRM_IOCTL_SYNCOBJ_QUERY"},
    {0xc02064cc, DRM_RENDER_ALLOW, drm_syncobj_transfer_ioctl, "DRM_IOCTL_SYNCOBJ_TRANSFER"},
    {0xc01864cd, DRM_RENDER_ALLOW, drm_syncobj_timeline_signal_ioctl, "DRM_IOCTL_SYNCOBJ_TIMELINE_SIGNAL"},
    {0xc06864ce, 0, drm_ioctl_mode_getfb2, "DRM_IOCTL_MODE_GETFB2"},
};

constexpr core_table place_core_rows()
{
    // Value initialisation leaves unlisted slots zeroed. Their null func is what the dispatcher
    // later tests to refuse numbers such as 0x0e, which fall between two rows.
    core_table t{};
    for (const drm_ioctl_row& row : core_rows)
        t.rows[drm_ioctl_nr(row.cmd)] = row;
    return t;
}

constexpr bool core_rows_well_formed()
{
    u32 prev = 0;
    for (const drm_ioctl_row& row : core_rows) {
        u32 nr = drm_ioctl_nr(row.cmd);
        // The driver's range is looked up in the driver's table, so a core row placed there could
        // not be reached.
        bool driver_nr = nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END;
        if (drm_ioctl_type(row.cmd) != DRM_IOCTL_TYPE || nr >= drm_core_ioctl_count || driver_nr ||
            (prev && nr <= prev))
            return false;
        // Rising numbers keep a later row from overwriting an earlier one when place_core_rows
        // fills the slots.
        prev = nr;
    }
    return true;
}
static_assert(core_rows_well_formed(), "core rows: family 0x64, ascending, outside the driver's numbers");
// Adding or removing a row means changing this count too, which makes an accidental loss fail the
// build.
static_assert(sizeof(core_rows) / sizeof(core_rows[0]) == 98);

constexpr core_table core_ioctls = place_core_rows();

// A row index that stays inside the table even when the bound check ahead
// of it is mispredicted: all ones when index < size, else 0.
inline u32 index_clamp(u32 index, u32 size)
{
    // The subtraction wraps to a negative value when index is below size, and the arithmetic shift
    // spreads its sign bit. Index 3 of 10 gives -7, mask 0xffffffff, result 3; index 12 gives 2,
    // mask 0, result 0. This holds while both values are below 2^31.
    u32 mask = static_cast<u32>(static_cast<s32>(index - size) >> 31);
    return index & mask;
}

// The row of nr, or null for a number without one of its table's indexes.
const drm_ioctl_row* row_of(const drm_dev* dev, u32 nr)
{
    if (nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END) {
        u32 index = nr - DRM_COMMAND_BASE;
        // A zero or negative count becomes 0, so a driver without requests of its own yields null
        // for its whole range.
        u32 count = dev->driver->num_ioctls > 0 ? static_cast<u32>(dev->driver->num_ioctls) : 0;
        if (index >= count)
            return nullptr;
        return &dev->driver->ioctls[index_clamp(index, count)];
    }
    if (nr >= drm_core_ioctl_count)
        return nullptr;
    // The result can be an empty slot, so a non-null row does not mean there is a handler; callers
    // must check func.
    return &core_ioctls.rows[index_clamp(nr, drm_core_ioctl_count)];
}

u32 device_number(const drm_file_priv* file) { return (DRM_MAJOR * 256 + file->minor->index) & 0xffff; }

// Copies n bytes to the caller when there are any and a buffer; a length
// the host would read as negative never reaches the copy.
int copy_bytes_out(void* user_buf, const void* src, usize n)
{
    // Having nothing to copy is a success, which lets a caller pass a null buffer just to learn a
    // length.
    if (!n || !user_buf)
        return 0;
    if (n > 0x7fffffffu) {
        zuv_warn_once(&ioctl_copy_size_warned, ioctl_copy_warn_label, ioctl_line_copy_size);
        return -EFAULT;
    }
    return copy_to_user_checked(user_buf, src, n);
}

// The master's unique name for an interface version above 1.0: the PCI
// address of the parent, else the device's own unique name.
int master_unique_rebuild(drm_dev* dev, drm_master_state* master)
{
    // The old name goes first and the fields are reset, so a failed allocation below leaves an
    // empty name rather than a dangling pointer. The caller holds dev->master_mutex, which
    // drm_ioctl_get_unique also takes before reading these fields.
    kfree(master->unique);
    master->unique = nullptr;
    master->unique_len = 0;
    if (dev->dev && dev->dev->bus == &pci_bus_type)
        return drm_pci_unique_name(dev, master);
    if (!dev->unique) {
        // A missing device name is reported but is not an error: the master keeps an empty name
        // and the request goes on.
        zuv_warn(ioctl_warn_label, warn_line_no_unique, taint_warn, nullptr);
        return 0;
    }
    master->unique = kmalloc_strdup(dev->unique, ALLOC_KERNEL);
    if (!master->unique)
        return -ENOMEM;
    master->unique_len = static_cast<u32>(strlen(master->unique));
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch.

int drm_ioctl_permit(u32 flags, drm_file_priv* file)
{
    // Render nodes skip the authentication test but accept only rows marked DRM_RENDER_ALLOW. A
    // row with flags 0, such as DRM_IOCTL_GET_STATS, therefore passes on other nodes and gives
    // -EACCES on a render node, while a DRM_AUTH row such as DRM_IOCTL_GEM_FLINK gets past the
    // first test there and fails the last.
    bool render = file->minor->type == DRM_MINOR_RENDER;
    if ((flags & DRM_AUTH) && !render && !file->authenticated)
        return -EACCES;
    if ((flags & DRM_MASTER) && !drm_file_is_current_master(file))
        return -EACCES;
    if (render && !(flags & DRM_RENDER_ALLOW))
        return -EACCES;
    return 0;
}

// Answers for core numbers only and leaves *flags untouched when it returns false. An empty slot
// such as 0x0e still returns true, with flags 0.
bool drm_ioctl_core_flags(u32 nr, u32* flags)
{
    if (nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END)
        return false;
    if (nr >= drm_core_ioctl_count)
        return false;
    *flags = core_ioctls.rows[index_clamp(nr, drm_core_ioctl_count)].flags;
    return true;
}

int drm_ioctl_call(zuv_file* filp, drm_ioctl_fn func, void* data, u32 flags)
{
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    drm_dev* dev = file->minor->dev;
    int idx;
    if (!drm_dev_enter_section(dev, &idx))
        return -ENODEV;
    // The section is left at once: it serves to find out whether the device is still present, and
    // func does not run inside it.
    drm_dev_exit_section(idx);

    // Checked before the mutex is considered, so a refused caller never waits for it.
    int ret = drm_ioctl_permit(flags, file);
    if (ret)
        return ret;
    // The global mutex serialises requests just for drivers with DRIVER_LEGACY, and even there
    // rows with DRM_UNLOCKED, such as DRM_IOCTL_WAIT_VBLANK, run without it. The guard releases
    // the mutex after func returns.
    if (!drm_core_check_feature(dev, DRIVER_LEGACY) || (flags & DRM_UNLOCKED))
        return func(dev, data, file);
    mutex_guard lock(&drm_core_global_mutex);
    return func(dev, data, file);
}

long drm_ioctl_dispatch(zuv_file* filp, u32 cmd, unsigned long arg)
{
    auto* file = static_cast<drm_file_priv*>(filp->private_data);
    drm_dev* dev = file->minor->dev;
    zuv_task* task = zuv_current_task();
    int idx;
    if (!drm_dev_enter_section(dev, &idx))
        return -ENODEV;
    drm_dev_exit_section(idx);

    // A foreign request family gives -ENOTTY, whereas an unknown number within the family gives
    // -EINVAL further down.
    if (drm_ioctl_type(cmd) != DRM_IOCTL_TYPE)
        return -ENOTTY;

    // The number alone selects the row. The size and direction encoded in cmd may differ from the
    // row's and are reconciled below.
    u32 nr = drm_ioctl_nr(cmd);
    const drm_ioctl_row* row = row_of(dev, nr);
    if (!row) {
        drm_debug_print(DRM_DBG_CAT_CORE,
                        "invalid ioctl: comm=\"%s\", pid=%d, dev=0x%lx, auth=%d, cmd=0x%02x, nr=0x%02x\n",
                        task->comm, zuv_task_pid_nr(task), static_cast<unsigned long>(device_number(file)),
                        file->authenticated, cmd, nr);
        drm_debug_print(DRM_DBG_CAT_CORE, "comm=\"%s\", pid=%d, ret=%d\n", task->comm, zuv_task_pid_nr(task),
                        -EINVAL);
        return -EINVAL;
    }

    // A smaller argument than the row's record is zero-extended; a larger
    // one (a newer caller's record) is taken in full and copied back in
    // full, so its whole range must be the caller's. The size field is 14
    // bits: at most 16383 bytes.
    u32 row_size = drm_ioctl_size(row->cmd);
    u32 user_size = drm_ioctl_size(cmd);
    // Data moves in a direction only if both the caller's command and the row declare it. For a
    // row that only returns data, a caller that also claims to send some has in_size 0, and its
    // bytes are not read.
    u32 dir = cmd & row->cmd;
    u32 in_size = (dir & drm_ioctl_dir_in) ? user_size : 0;
    u32 out_size = (dir & drm_ioctl_dir_out) ? user_size : 0;
    // The buffer takes the largest of the three sizes, so the handler can use its full record even
    // when the caller's is shorter. A 16-byte row called with 8 bytes gets a 16-byte buffer, of
    // which 8 are copied in and 8 copied out.
    u32 buf_size = row_size;
    if (in_size > buf_size)
        buf_size = in_size;
    if (out_size > buf_size)
        buf_size = out_size;
    void* user_arg = reinterpret_cast<void*>(arg);

    drm_debug_print(DRM_DBG_CAT_CORE, "comm=\"%s\" pid=%d, dev=0x%lx, auth=%d, %s\n", task->comm,
                    zuv_task_pid_nr(task), static_cast<unsigned long>(device_number(file)), file->authenticated,
                    row->name);

    int ret;
    // Aligned to 8 because handlers cast this raw storage to their argument structures.
    alignas(8) u8 stack_buf[drm_ioctl_stack_bytes];
    u8* buf = stack_buf;
    // Catches the empty slots of the core table as well as driver rows without a handler.
    if (!row->func) {
        drm_debug_print(DRM_DBG_CAT_CORE, "no function\n");
        ret = -EINVAL;
        goto out;
    }
    // A 36-byte record such as DRM_IOCTL_VERSION's stays on the stack; the same request sent with
    // 200 bytes needs the heap.
    if (buf_size > sizeof(stack_buf)) {
        buf = static_cast<u8*>(kmalloc(buf_size, ALLOC_KERNEL));
        if (!buf) {
            // Pointing back at the stack keeps the cleanup test, which compares addresses, from
            // treating the failed allocation as a heap buffer.
            buf = stack_buf;
            ret = -ENOMEM;
            goto out;
        }
    }
    if (in_size && copy_from_user_checked(buf, user_arg, in_size)) {
        ret = -EFAULT;
        goto out;
    }
    // Clears what the caller did not supply. Handlers then read missing fields as zero, and no
    // leftover stack or heap bytes travel back in the output copy.
    if (buf_size > in_size)
        memset(buf + in_size, 0, buf_size - in_size);

    // The flags come from the row, not from the caller's command, so the caller has no influence
    // on the permission check.
    ret = drm_ioctl_call(filp, row->func, buf, row->flags);
    // The copy is evaluated before ret is tested, so results reach the caller even when the
    // handler failed; drm_ioctl_set_version depends on this to report the supported versions. A
    // copy failure becomes -EFAULT only if the handler succeeded.
    if (out_size && copy_to_user_checked(user_arg, buf, out_size) && !ret)
        ret = -EFAULT;

out:
    if (buf != stack_buf)
        kfree(buf);
    if (ret)
        drm_debug_print(DRM_DBG_CAT_CORE, "comm=\"%s\", pid=%d, ret=%d\n", task->comm, zuv_task_pid_nr(task), ret);
    return ret;
}

// *len is the buffer's capacity on entry and the full string length on return, without a
// terminator. With capacity 4 and an 8-character value, 4 bytes are copied and *len becomes 8, so
// the caller can see the cut and ask again with a larger buffer.
int drm_ioctl_copy_string(char* user_buf, u32* len, const char* value)
{
    if (!value) {
        // An unset value warns once and then reads as an empty string, with success.
        if (!warned_unset_value) {
            warned_unset_value = true;
            zuv_warn(ioctl_warn_label, warn_line_unset_value, taint_warn, "BUG: the value to copy was not set!");
        }
        *len = 0;
        return 0;
    }
    usize full = strlen(value);
    usize n = full < *len ? full : *len;
    *len = static_cast<u32>(full);
    return copy_bytes_out(user_buf, value, n);
}

// ---------------------------------------------------------------------------
// Handlers.

int drm_ioctl_refuse(drm_dev*, void*, drm_file_priv*) { return -EINVAL; }

int drm_ioctl_noop(drm_dev*, void*, drm_file_priv*)
{
    drm_debug_print(DRM_DBG_CAT_CORE, "\n");
    return 0;
}

int drm_ioctl_version(drm_dev* dev, void* data, drm_file_priv*)
{
    auto* v = static_cast<drm_version_arg*>(data);
    const drm_driver_desc* driver = dev->driver;
    v->version_major = driver->major;
    v->version_minor = driver->minor;
    v->version_patchlevel = driver->patchlevel;
    // The lengths are updated in the argument itself and go back with it. The first failed copy
    // stops the chain, leaving the later length fields as the caller sent them.
    int err = drm_ioctl_copy_string(static_cast<char*>(user_ptr_from_u32(v->name)), &v->name_len, driver->name);
    if (!err)
        err = drm_ioctl_copy_string(static_cast<char*>(user_ptr_from_u32(v->date)), &v->date_len, driver->date);
    if (!err)
        err = drm_ioctl_copy_string(static_cast<char*>(user_ptr_from_u32(v->desc)), &v->desc_len, driver->desc);
    return err;
}

// A file without a master (every file the host integration makes) has no
// unique name to give: it reads as empty.
int drm_ioctl_get_unique(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* u = static_cast<drm_unique_arg*>(data);
    // Keeps the name and its length consistent while drm_ioctl_set_version may be replacing them
    // under the same mutex.
    mutex_guard lock(&dev->master_mutex);
    drm_master_state* master = file->master;
    if (!master) {
        u->unique_len = 0;
        return 0;
    }
    int ret = 0;
    // All or nothing, unlike drm_ioctl_copy_string: for a 12-byte name and a capacity of 8 nothing
    // is copied, yet 12 is still reported so that the caller can retry.
    if (u->unique_len >= master->unique_len)
        ret = copy_bytes_out(user_ptr_from_u32(u->unique), master->unique, master->unique_len);
    u->unique_len = master->unique_len;
    return ret;
}

int drm_ioctl_get_client(drm_dev*, void* data, drm_file_priv* file)
{
    auto* client = static_cast<drm_client_arg*>(data);
    // Just one client is visible, at index 0; a caller that counts upwards stops at index 1 with
    // -EINVAL.
    if (client->idx != 0)
        return -EINVAL;
    client->auth = file->authenticated;
    // This is the task making the request, which need not be the one that opened the file. The uid
    // is a fixed value, not the caller's.
    client->pid = static_cast<u32>(zuv_task_pid_nr(zuv_current_task()));
    client->uid = nobody_uid;
    client->magic = 0;
    client->iocs = 0;
    return 0;
}

int drm_ioctl_get_stats(drm_dev*, void* data, drm_file_priv*)
{
    // Every counter reads as zero, whatever the device has done.
    memset(data, 0, sizeof(drm_stats_arg));
    return 0;
}

int drm_ioctl_get_cap(drm_dev* dev, void* data, drm_file_priv*)
{
    auto* req = static_cast<drm_get_cap_arg*>(data);
    const drm_driver_desc* driver = dev->driver;
    const mode_config* config = &dev->mode_config;
    req->value = 0;

    // Capabilities in this first switch are answered for any driver. The rest need DRIVER_MODESET,
    // so an unknown capability gives -EOPNOTSUPP without that feature and -EINVAL with it.
    switch (req->capability) {
    case DRM_CAP_TIMESTAMP_MONOTONIC:
        req->value = 1;
        return 0;
    case DRM_CAP_PRIME:
        // Import and export are separate bits, each set only if the driver supplies the matching
        // hook.
        req->value = (driver->prime_fd_to_handle ? DRM_PRIME_CAP_IMPORT : 0) |
                     (driver->prime_handle_to_fd ? DRM_PRIME_CAP_EXPORT : 0);
        return 0;
    case DRM_CAP_SYNCOBJ:
        req->value = drm_core_check_feature(dev, DRIVER_SYNCOBJ);
        return 0;
    case DRM_CAP_SYNCOBJ_TIMELINE:
        req->value = drm_core_check_feature(dev, DRIVER_SYNCOBJ_TIMELINE);
        return 0;
    default:
        break;
    }

    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    switch (req->capability) {
    case DRM_CAP_DUMB_BUFFER:
        req->value = driver->dumb_create ? 1 : 0;
        return 0;
    case DRM_CAP_VBLANK_HIGH_CRTC:
    case DRM_CAP_CRTC_IN_VBLANK_EVENT:
        req->value = 1;
        return 0;
    case DRM_CAP_DUMB_PREFERRED_DEPTH:
        req->value = config->preferred_depth;
        return 0;
    case DRM_CAP_DUMB_PREFER_SHADOW:
        req->value = config->prefer_shadow;
        return 0;
    case DRM_CAP_ASYNC_PAGE_FLIP:
        req->value = config->async_page_flip;
        return 0;
    case DRM_CAP_CURSOR_WIDTH:
        req->value = config->cursor_width ? config->cursor_width : default_cursor_size;
        return 0;
    case DRM_CAP_CURSOR_HEIGHT:
        req->value = config->cursor_height ? config->cursor_height : default_cursor_size;
        return 0;
    case DRM_CAP_ADDFB2_MODIFIERS:
        req->value = config->allow_fb_modifiers;
        return 0;
    case DRM_CAP_PAGE_FLIP_TARGET:
        // Starts as supported, and a single CRTC without the hook clears it. A device with no
        // CRTCs therefore reports 1.
        req->value = 1;
        for (drm_kms_crtc* crtc : drm_list_entries(&dev->mode_config.crtc_list, &drm_kms_crtc::head))
            if (!crtc->funcs->page_flip_target)
                req->value = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

int drm_ioctl_set_client_cap(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_set_client_cap_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    // Every capability but the atomic one takes 0 or 1 only.
    bool boolean = req->value <= 1;
    // Reduces the atomic capability's value 2 to 1, so the file's fields hold 0 or 1.
    u8 on = req->value != 0;
    switch (req->capability) {
    case DRM_CLIENT_CAP_STEREO_3D:
        if (!boolean)
            return -EINVAL;
        file->stereo_allowed = on;
        return 0;
    case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
        if (!boolean)
            return -EINVAL;
        file->universal_planes = on;
        return 0;
    case DRM_CLIENT_CAP_ATOMIC:
        if (!drm_core_check_feature(dev, DRIVER_ATOMIC))
            return -EOPNOTSUPP;
        // Such servers misuse atomic mode setting; they keep the legacy paths.
        if (zuv_current_task()->comm[0] == 'X' && req->value == 1) {
            // The test looks at the first letter of the task's name and at value 1 alone; the same
            // task can still send 0 to switch atomic off, or 2 to switch it on.
            zuv_printk(KERN_INFO "broken atomic modeset userspace detected, disabling atomic\n");
            return -EOPNOTSUPP;
        }
        if (req->value > 2)
            return -EINVAL;
        // Atomic carries the other two settings with it in both directions: value 0 also clears
        // universal planes and aspect ratio, even if they were enabled by their own requests.
        file->atomic = on;
        file->universal_planes = on;
        file->aspect_ratio_allowed = on;
        return 0;
    case DRM_CLIENT_CAP_ASPECT_RATIO:
        if (!boolean)
            return -EINVAL;
        file->aspect_ratio_allowed = on;
        return 0;
    case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
        // Order matters to the caller: atomic has to be enabled on this file before writeback
        // connectors can be changed.
        if (!boolean || !file->atomic)
            return -EINVAL;
        file->writeback_connectors = on;
        return 0;
    default:
        return -EINVAL;
    }
}

int drm_ioctl_set_version(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* sv = static_cast<drm_set_version_arg*>(data);
    const drm_driver_desc* driver = dev->driver;
    mutex_guard lock(&dev->master_mutex);
    int ret = 0;
    // A major of -1 means the caller does not ask for that version, and its check is skipped; the
    // interface and driver pairs are independent in this.
    if (sv->di_major != -1) {
        if (sv->di_major != interface_major || sv->di_minor < 0 || sv->di_minor > interface_minor) {
            ret = -EINVAL;
            goto done;
        }
        // Packs major 1 above a 16-bit minor, so 1.4 becomes 0x10004 and versions compare as plain
        // numbers. The stored version only rises: asking for 1.1 after 1.4 leaves 0x10004.
        u32 wanted = 0x10000u | static_cast<u32>(sv->di_minor);
        if (dev->if_version < wanted)
            dev->if_version = wanted;
        // Version 1.0 leaves the master's name alone; any higher minor rebuilds it, provided the
        // file has a master.
        if (sv->di_minor > 0 && file->master) {
            ret = master_unique_rebuild(dev, file->master);
            if (ret)
                goto done;
        }
    }
    // Runs after the interface part has taken effect, so a rejected driver version does not roll
    // back if_version or the rebuilt name.
    if (sv->dd_major != -1 &&
        (sv->dd_major != driver->major || sv->dd_minor < 0 || sv->dd_minor > driver->minor))
        ret = -EINVAL;
// Failures arrive here too: the argument is overwritten with the versions really supported, and
// the caller can read them next to the error.
done:
    sv->di_major = interface_major;
    sv->di_minor = interface_minor;
    sv->dd_major = driver->major;
    sv->dd_minor = driver->minor;
    return ret;
}

}  // namespace vmod
