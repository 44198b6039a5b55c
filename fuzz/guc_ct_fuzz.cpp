// The GuC-to-host ring of the command transport as the GuC leaves it: the
// receive path reads its descriptor and messages (headers with any length,
// format, origin and type; replies with fences nobody waits for; events of
// every action, dispatched to their handlers: GuC submission's handlers
// check each message's length and context id) until the ring is empty or
// found broken. Input: the descriptor's tail and status, the driver's head,
// then the ring's dwords from index 0.
#include "fuzz/support/fuzz_machine.h"

#include "vyra/vyra_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/workqueue.h>

#include <cstring>

using namespace vmod;

namespace {

vyra_test::early_probe ct_probe;
u32 ct_desc[GUC_CT_DESC_BYTES / 4];
u32 ct_ring[GUC_CT_G2H_DWORDS];

vyra_guc_ct* ct_channel() { return &to_gt(ct_probe.dev.get())->microcontrollers.guc.ct; }

void ct_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_DRIVER);
    std::string err = ct_probe.run();
    if (!err.empty())
        fuzz::finding("early probe: " + err);
    vyra_device* dev = ct_probe.dev.get();
    to_gt(dev)->device = dev;
    intel_guc_ct_setup_early(ct_channel());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), ct_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        vyra_guc_ct* ct = ct_channel();
        fuzz::input_reader in(data, size);
        std::memset(ct_desc, 0, sizeof(ct_desc));
        std::memset(ct_ring, 0, sizeof(ct_ring));
        ct_desc[GUC_CT_DESC_TAIL] = in.word32();
        ct_desc[GUC_CT_DESC_STATUS] = in.word32();
        u32 head = in.word32() % GUC_CT_G2H_DWORDS;
        size_t got;
        const u8* words = in.take(sizeof(ct_ring), &got);
        std::memcpy(ct_ring, words, got);

        guc_ct_ring* r = &ct->g2h;
        *r = {ct_desc, ct_ring, GUC_CT_G2H_DWORDS, GUC_CT_G2H_RESERVED, 0, head,
              GUC_CT_G2H_DWORDS - 1 - GUC_CT_G2H_RESERVED, false};
        ct->is_enabled = true;
        // Every message of the ring, one per event; a ring has fewer
        // messages than dwords.
        for (u32 i = 0; i <= GUC_CT_G2H_DWORDS && !r->is_broken; i++) {
            u32 before = r->head;
            intel_guc_ct_handle_event(ct);
            if (r->head == before)
                break;
            if (r->head >= GUC_CT_G2H_DWORDS)
                fuzz::finding("the head left the ring");
        }
        ct->is_enabled = false;
        tasklet_kill(&ct->rx_tasklet);
        flush_work(&ct->rx_work);
        while (!list_empty(&ct->incoming))
            flush_work(&ct->rx_work);
    });
    return 0;
}
