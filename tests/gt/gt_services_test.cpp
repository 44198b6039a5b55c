// GT-wide hardware services on a simulated gen9 GPU, checked on the
// registers the driver touched: the drain of writes made through the GGTT.
#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include "gpu/gpu.h"

using namespace vmod;

namespace {

class GtServices : public ggtt_test::GgttTest {};

}  // namespace

TEST_F(GtServices, DrainingGgttWritesReadsTheRenderRingHeadUnlessTheGgttIsCoherent)
{
    // The render ring's HEAD is at 0x2030 + 4; a coherent GGTT needs no
    // posting read at all.
    const struct {
        bool coherent;
        std::vector<u32> reads;
    } cases[] = {
        {false, {0x2034}},
        {true, {}},
    };
    run_ggtt([&](vyra_device* dev) {
        device_info_record info = dev->__info;
        auto& regs = gpu().regs();
        for (const auto& c : cases) {
            info.has_coherent_ggtt = c.coherent;
            use_record(dev, info);
            size_t from = regs.trace().size();
            regs.record_trace(true);
            intel_gt_drain_ggtt_writes(to_gt(dev));
            regs.record_trace(false);
            std::vector<u32> reads;
            for (size_t i = from; i < regs.trace().size(); i++)
                if (!regs.trace()[i].write)
                    reads.push_back(regs.trace()[i].offset);
            EXPECT_EQ(reads, c.reads) << "coherent " << c.coherent;
        }
    });
}
