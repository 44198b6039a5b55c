// The IOSF sideband of VALLEYVIEW and CHERRYVIEW and the PCH sideband
// interface: a doorbell (or control) word starts a transfer through the
// address and data registers and clears its busy bit when the unit answered.
#include "drivers/gpu/drm/vyra/intel_sideband.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/mutex.h>
#include <vantu/shims.h>

namespace vmod {

namespace {

// Every byte of the data register takes part.
constexpr u32 iosf_all_bytes = 0xf;

constexpr char pipe_letter(u32 pipe) { return static_cast<char>('A' + pipe); }

// The body is empty because being interrupted to run it is enough to bring a processor out of its
// sleep state.
void vlv_iosf_sb_ping_cpu(void*) {}

// 0, -EAGAIN when the channel stayed busy, -ETIMEDOUT when the unit never
// answered.
int vlv_iosf_sb_rw(vyra_device* dev, u32 port, u32 opcode, u32 addr, u32* val)
{
    intel_uncore_unit* uncore = &dev->uncore;
    // Two opcodes count as reads; any other is treated as a write and sends *val.
    bool is_read = opcode == SB_MRD_NP || opcode == SB_CRRDDA_NP;
    const char* dir = is_read ? "read" : "write";
    // The busy bit is part of the prepared word, so a single register write both describes and
    // starts the transfer.
    u32 cmd = field_prep(IOSF_OPCODE, opcode) | field_prep(IOSF_PORT, port) |
              field_prep(IOSF_BYTE_ENABLES, iosf_all_bytes) | IOSF_SB_BUSY;

    // The address and data registers are shared by successive transfers, so the previous one must
    // have finished before they are overwritten. This waits 2 us busily, then up to 5 ms with
    // sleeps, so the caller must be able to sleep.
    if (intel_uncore_poll_reg(uncore, VLV_IOSF_DOORBELL_REQ, IOSF_SB_BUSY, 0, 2, 5, nullptr)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "IOSF sideband idle wait (%s) timed out\n", dir);
        return -EAGAIN;
    }
    intel_uncore_write_fw(uncore, VLV_IOSF_ADDR, addr);
    intel_uncore_write_fw(uncore, VLV_IOSF_DATA, is_read ? 0 : *val);
    // The doorbell comes last: the unit may act on the address and data as soon as busy is set.
    intel_uncore_write_fw(uncore, VLV_IOSF_DOORBELL_REQ, cmd);
    // Up to 10 ms of busy polling; the zero slow time means there is no sleeping phase.
    if (intel_uncore_poll_reg_fw(uncore, VLV_IOSF_DOORBELL_REQ, IOSF_SB_BUSY, 0, 10000, 0, nullptr)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "IOSF sideband finish wait (%s) timed out\n", dir);
        return -ETIMEDOUT;
    }
    // *val is replaced only after a completed read, so on an error it keeps what the caller put
    // there.
    if (is_read)
        *val = intel_uncore_read_fw(uncore, VLV_IOSF_DATA);
    return 0;
}

u32 iosf_read(vyra_device* dev, u32 port, u32 opcode, u32 reg)
{
    // This starting value is what a failed transfer returns, so callers can't tell a failure from
    // a register that holds 0.
    u32 val = 0;
    (void)vlv_iosf_sb_rw(dev, port, opcode, reg, &val);
    return val;
}

int iosf_write(vyra_device* dev, u32 port, u32 opcode, u32 reg, u32 val)
{
    return vlv_iosf_sb_rw(dev, port, opcode, reg, &val);
}

u32 dpio_port(const vyra_device* dev, u32 pipe)
{
    // CHERRYVIEW pipes A and B sit behind the second port; its pipe C and all VALLEYVIEW pipes use
    // the first.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && pipe != PIPE_C)
        return IOSF_PORT_DPIO_2;
    return IOSF_PORT_DPIO;
}

// 0, -EBUSY when the interface stayed busy, -ETIMEDOUT without an answer,
// -ENXIO when the unit reported a failure.
int pch_sbi_rw(vyra_device* dev, u16 reg, intel_sbi_destination dest, u32* val, bool is_read)
{
    intel_uncore_unit* uncore = &dev->uncore;
    const zuv_device* host_dev = &dev->pdev->dev;
    // Waits 2 us busily and then up to 100 ms asleep, under the caller's sb_lock.
    if (intel_uncore_poll_reg_fw(uncore, SBI_CTL_STAT, SBI_BUSY, 0, 2, 100, nullptr)) {
        dev_print_err(host_dev, "[drm] *ERROR* timeout waiting for SBI to become ready\n");
        return -EBUSY;
    }
    intel_uncore_write_fw(uncore, SBI_ADDR, field_prep(SBI_ADDR_OFFSET, reg));
    intel_uncore_write_fw(uncore, SBI_DATA, is_read ? 0 : *val);
    // The destination also decides the operation code: ICLK takes the CRRD form, MPHY the IORD
    // form. Both are read codes, which the write bit below turns into writes.
    u32 cmd = dest == SBI_ICLK ? field_prep(SBI_CTL_DEST, SBI_CTL_DEST_ICLK) | field_prep(SBI_CTL_OP, SBI_CTL_OP_CRRD)
                               : field_prep(SBI_CTL_DEST, SBI_CTL_DEST_MPHY) | field_prep(SBI_CTL_OP, SBI_CTL_OP_IORD);
    if (!is_read)
        cmd |= SBI_CTL_OP_WR;
    intel_uncore_write_fw(uncore, SBI_CTL_STAT, cmd | SBI_BUSY);
    u32 status = 0;
    // The status kept is the very value in which busy was seen clear, so the failure bit tested
    // next belongs to this transfer.
    if (intel_uncore_poll_reg_fw(uncore, SBI_CTL_STAT, SBI_BUSY, 0, 100, 100, &status)) {
        dev_print_err(host_dev, "[drm] *ERROR* timeout waiting for SBI to complete read\n");
        return -ETIMEDOUT;
    }
    if (status & SBI_RESPONSE_FAIL) {
        dev_print_err(host_dev, "[drm] *ERROR* error during SBI read of reg %x\n", reg);
        return -ENXIO;
    }
    if (is_read)
        *val = intel_uncore_read_fw(uncore, SBI_DATA);
    return 0;
}

}  // namespace

void vlv_iosf_sb_acquire(vyra_device* dev, u32 ports)
{
    // The mutex stays held on return, so accessors run by this holder can't interleave with
    // another's transfers, until vlv_iosf_sb_release lets go.
    zuv_mutex_acquire(&dev->sb_lock);
    // A processor in a deep sleep state can hold up the power unit's answer.
    if ((ports & (1u << VLV_IOSF_SB_PUNIT)) && IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        run_on_each_cpu_cond(nullptr, vlv_iosf_sb_ping_cpu, nullptr, true, nullptr);
}

void vlv_iosf_sb_release(vyra_device* dev, u32 ports)
{
    (void)ports;
    zuv_mutex_release(&dev->sb_lock);
}

u32 vlv_punit_reg_read(vyra_device* dev, u32 reg) { return iosf_read(dev, IOSF_PORT_PUNIT, SB_CRRDDA_NP, reg); }
int vlv_punit_reg_write(vyra_device* dev, u32 reg, u32 value)
{
    // Passes the transfer's error on, whereas the other register writes here return nothing and
    // drop it.
    return iosf_write(dev, IOSF_PORT_PUNIT, SB_CRWRDA_NP, reg, value);
}
u32 vlv_bunit_reg_read(vyra_device* dev, u32 reg) { return iosf_read(dev, IOSF_PORT_BUNIT, SB_CRRDDA_NP, reg); }
void vlv_bunit_reg_write(vyra_device* dev, u32 reg, u32 value)
{
    iosf_write(dev, IOSF_PORT_BUNIT, SB_CRWRDA_NP, reg, value);
}
u32 vlv_nc_reg_read(vyra_device* dev, u32 reg) { return iosf_read(dev, IOSF_PORT_NC, SB_CRRDDA_NP, reg); }
u32 vlv_cck_reg_read(vyra_device* dev, u32 reg) { return iosf_read(dev, IOSF_PORT_CCK, SB_CRRDDA_NP, reg); }
void vlv_cck_reg_write(vyra_device* dev, u32 reg, u32 value)
{
    iosf_write(dev, IOSF_PORT_CCK, SB_CRWRDA_NP, reg, value);
}
u32 vlv_ccu_reg_read(vyra_device* dev, u32 reg) { return iosf_read(dev, IOSF_PORT_CCU, SB_CRRDDA_NP, reg); }
void vlv_ccu_reg_write(vyra_device* dev, u32 reg, u32 value)
{
    iosf_write(dev, IOSF_PORT_CCU, SB_CRWRDA_NP, reg, value);
}

u32 vlv_dpio_reg_read(vyra_device* dev, u32 pipe, u32 reg)
{
    // The PHY is addressed with the SB_MRD_NP and SB_MWR_NP opcodes, not the pair the other units
    // use. A failed transfer gives 0 and so does not set off the warning below.
    u32 val = iosf_read(dev, dpio_port(dev, pipe), SB_MRD_NP, reg);
    // All ones usually means the PHY is powered down or its lanes are in reset.
    if (val == ~0u)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "DPIO read pipe %c reg 0x%x == 0x%x\n", pipe_letter(pipe), reg,
                      val);
    return val;
}

void vlv_dpio_reg_write(vyra_device* dev, u32 pipe, u32 reg, u32 value)
{
    iosf_write(dev, dpio_port(dev, pipe), SB_MWR_NP, reg, value);
}

u32 vlv_flisdsi_reg_read(vyra_device* dev, u32 reg) { return iosf_read(dev, IOSF_PORT_FLISDSI, SB_CRRDDA_NP, reg); }
void vlv_flisdsi_reg_write(vyra_device* dev, u32 reg, u32 value)
{
    iosf_write(dev, IOSF_PORT_FLISDSI, SB_CRWRDA_NP, reg, value);
}

u32 vlv_iosf_port_read(vyra_device* dev, u8 port, u32 reg) { return iosf_read(dev, port, SB_CRRDDA_NP, reg); }
void vlv_iosf_port_write(vyra_device* dev, u8 port, u32 reg, u32 value)
{
    // The port goes into the command word as given; nothing here checks that a unit answers to it.
    iosf_write(dev, port, SB_CRWRDA_NP, reg, value);
}

u32 pch_sbi_reg_read(vyra_device* dev, u16 reg, intel_sbi_destination dest)
{
    // Stays 0 if pch_sbi_rw fails at any stage, including when the unit reports an error.
    u32 val = 0;
    (void)pch_sbi_rw(dev, reg, dest, &val, true);
    return val;
}

void pch_sbi_reg_write(vyra_device* dev, u16 reg, u32 value, intel_sbi_destination dest)
{
    (void)pch_sbi_rw(dev, reg, dest, &value, false);
}

}  // namespace vmod
