// An engine's breadcrumbs: the contexts with requests to signal, the
// requests already signalled whose callbacks still run, and the user
// interrupt that drives them.
#pragma once

#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct gt_engine;

struct gt_signaler {
    kref ref;
    s32 active;
    list_head signalers;
    llist_list signaled_requests;
    s32 signaler_active;
    irq_work_item irq_work;
    u32 irq_enabled;
    bool irq_armed;
    gt_engine* irq_engine;
    bool (*irq_enable)(gt_signaler* b);
    void (*irq_disable)(gt_signaler* b);
    u32 engine_mask;  // engines sharing the record (GuC submission)
};

}  // namespace vmod
