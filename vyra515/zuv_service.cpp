// The "DISPLAY" service: refuses everything until the desktop is taken
// over, serves the version, the mode list and mode sets under kd.lock, and
// hands the client codes to the client dispatcher.
#include <vyra515/zuv_service.h>

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <vantu/errno.h>
#include <vantu/fpu.h>
#include <vantu/kthread.h>
#include <vantu/mutex.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>
#include <vyra515/zuv_client.h>
#include <vyra515/zuv_desktop.h>

namespace vmod {

namespace {

enum : u32 {
    svc_code_version = 0,
    svc_code_mode_list = 1,
    svc_code_mode_set = 2,
};

constexpr u32 svc_answer_bpp = 32;

bool svc_listed(const drm_kms_mode* mode) { return mode->hdisplay <= kd_max_width && mode->vdisplay <= kd_max_height; }

s32 svc_version(const zuv_service_request* req)
{
    if (!req->output || req->out_size != sizeof(u32))
        return zuv_service_refused;
    u32 version = zuv_service_version;
    return copy_to_user_checked(host_ptr(req->output), &version, sizeof version) ? zuv_service_refused : 0;
}

// The desktop connector's listed modes, counted, and the first `capacity`
// of them copied into *out (allocated; the caller frees it).
int svc_collect_modes(u32 capacity, zuv_display_mode_record** out, u32* count)
{
    *out = nullptr;
    *count = 0;
    drm_kms_connector* connector = kd.connector;
    if (!connector)
        return 0;
    mutex_guard config(&kd.dev->mode_config.mutex);
    u32 listed = 0;
    for (const drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head))
        listed += svc_listed(mode);
    if (!capacity) {
        *count = listed;
        return 0;
    }
    u32 n = listed < capacity ? listed : capacity;
    if (!n)
        return 0;
    auto* records = static_cast<zuv_display_mode_record*>(kmalloc(n * sizeof(zuv_display_mode_record), ALLOC_KERNEL));
    if (!records)
        return -ENOMEM;
    u32 filled = 0;
    for (const drm_kms_mode* mode : drm_list_entries(&connector->modes, &drm_kms_mode::head)) {
        if (filled == n)
            break;
        if (svc_listed(mode))
            records[filled++] = {mode->hdisplay, mode->vdisplay, svc_answer_bpp,
                                 static_cast<u32>(drm_mode_refresh_hz(mode))};
    }
    *out = records;
    *count = filled;
    return 0;
}

// The output word holds the array's capacity in entries on entry and the
// count on return. A null array or a capacity of 0 asks for the count
// alone. Otherwise the capacity is cut to what the input buffer holds, so
// no entry is written past it, and the answer is the number of entries
// written: a program that trusts the count to fit its array never reads
// past it, even when its buffer holds none.
s32 svc_mode_list(const zuv_service_request* req)
{
    if (!req->output || req->out_size != sizeof(u32))
        return zuv_service_refused;
    void* count_word = host_ptr(req->output);
    u32 capacity;
    if (copy_from_user_checked(&capacity, count_word, sizeof capacity))
        return zuv_service_refused;
    void* array = host_ptr_as<void>(req->input);
    bool count_only = !array || !capacity;
    u32 room = req->inp_size / sizeof(zuv_display_mode_record);
    capacity = count_only ? 0 : capacity < room ? capacity : room;
    if (capacity && !zuv_user_range_ok(array, usize{capacity} * sizeof(zuv_display_mode_record)))
        return zuv_service_refused;

    zuv_display_mode_record* records = nullptr;
    u32 count = 0;
    if ((count_only || capacity) && svc_collect_modes(capacity, &records, &count))
        return zuv_service_refused;
    int ret = records ? copy_to_user_checked(array, records, usize{count} * sizeof(*records)) : 0;
    kfree(records);
    if (!ret)
        ret = copy_to_user_checked(count_word, &count, sizeof count);
    return ret ? zuv_service_refused : 0;
}

s32 svc_mode_set(const zuv_service_request* req)
{
    zuv_display_mode_record rec;
    if (!req->input || req->inp_size != sizeof(rec) || copy_from_user_checked(&rec, host_ptr(req->input), sizeof rec))
        return zuv_service_refused;
    // The native mode again: nothing to do, also while scaled.
    if (rec.width == static_cast<u32>(kd.mode_width) && rec.height == static_cast<u32>(kd.mode_height) &&
        (rec.refresh == 0 || rec.refresh == static_cast<u32>(kd.refresh)))
        return 0;
    int ret = kd_set_mode(static_cast<s32>(rec.width), static_cast<s32>(rec.height), static_cast<s32>(rec.refresh));
    return ret ? zuv_service_refused : 0;
}

s32 svc_call(void* arg) { return zuv_display_service(static_cast<const zuv_service_request*>(arg)); }

}  // namespace

s32 zuv_display_service(const zuv_service_request* req)
{
    if (!kd.ready)
        return zuv_service_refused;
    if (zuv_client_code_accepted(req->io_code))
        return zuv_drm_client_request(kd.dev, req);

    kernel_fpu_guard fpu;
    mutex_guard lock(&kd.lock);
    switch (req->io_code) {
    case svc_code_version:
        return svc_version(req);
    case svc_code_mode_list:
        return svc_mode_list(req);
    case svc_code_mode_set:
        return svc_mode_set(req);
    default:
        return zuv_service_refused;
    }
}

s32 HOSTCALL zuv_display_service_entry(zuv_service_request* req)
{
    // One reading of the host's record: the program cannot change a field
    // between its check and its use.
    zuv_service_request copy = *req;
    return zuv_run_on_big_stack(svc_call, &copy);
}

}  // namespace vmod
