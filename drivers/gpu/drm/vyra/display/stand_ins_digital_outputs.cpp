// Temporary stand-ins for the digital outputs, which are not built yet:
// the older ports' accessors, the compression engine, protocol converters
// and the Synopsys PHY. Each is replaced by its real implementation.
//
// The older ports' enable and transcoder select are read from their
// registers.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <vantu/errno.h>

namespace vmod {

// ---- Synopsys PHYs (DG2): no TX equalisation is programmed yet.
void intel_snps_phy_program_tx_eq(intel_encoder*, const crtc_state*, int) {}

}  // namespace vmod
