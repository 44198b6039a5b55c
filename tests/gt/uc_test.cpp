// The GT's microcontrollers on the simulated GuC: the choice of firmware
// from enable_guc and the platform, the checks a firmware file must pass
// (hostile ones included), the upload into WOPCM and the boot with each
// status the GuC can end in, the MMIO request channel, and the command
// transport (round trips, fences, events, replies nobody asked for, broken
// descriptors).
#include "gt/uc_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vmod;
using uc_test::tgl_bridge;
using uc_test::irq_pump;
using uc_test::tgl_gpu;

namespace {

// CSS header dwords and bytes as the file layout places them.
constexpr u32 css_header_dwords = 1, css_total_dwords = 6, css_key_dwords = 7, css_modulus_dwords = 8,
              css_exponent_dwords = 9;
// These two are byte offsets, while the constants above index whole dwords. Both lie in dword 16
// (bytes 64 to 67), so the tests set them with a plain byte store and leave the rest of that dword
// as it was.
constexpr u32 css_minor_byte = 65, css_major_byte = 66;

// The index counts dwords, so index 6 touches bytes 24 to 27. The vector must already be long
// enough, as nothing here grows it. memcpy keeps the access valid whatever the buffer's alignment.
void put_dword(std::vector<u8>& f, u32 index, u32 v) { std::memcpy(&f[index * 4], &v, 4); }
u32 get_dword(const std::vector<u8>& f, u32 index)
{
    u32 v;
    std::memcpy(&v, &f[index * 4], 4);
    return v;
}

// The message bytes of a G2H reply as the GuC writes it.
std::vector<u32> g2h_reply(u32 fence, u32 data)
{
    // The shifts bind tighter than the ors. The first dword holds the fence in its upper 16 bits
    // and a length of 1, the dwords after it; fence 1234 gives 0x04d20001. The second has bit 31
    // for the GuC as origin and type 7 (success) in bits 28 to 30, so its top digit is 0xf and
    // data must fit in the lower 28 bits.
    return {fence << 16 | 1, 1u << 31 | 7u << 28 | data};
}

}  // namespace

// ---------------------------------------------------------------------------
// The shipped setting.

TEST_F(Uc, EnableGucZeroDisablesBothAndOnlyChecksTheWopcmLock)
{
    // One row is a pair of register values and what hw_setup must return for it. Bit 0 is what
    // counts: 0x40000 and 0x80000 pass, while 0x40001 or 0x80001 in either register is enough for
    // -EIO.
    struct lock_case {
        const char* name;
        u32 size_reg;
        u32 offset_reg;
        int result;
    };
    const lock_case cases[] = {
        {"fresh registers", 0, 0, 0},
        {"values without lock bits", 0x40000, 0x80000, 0},
        {"size locked", 0x40001, 0, -EIO},
        {"offset valid", 0, 0x80001, -EIO},
    };
    run_uc(0, [&](vyra_device*, vyra_uc* uc) {
        EXPECT_EQ(uc->guc.fw.status, UC_FW_DISABLED);
        EXPECT_EQ(uc->huc.fw.status, UC_FW_DISABLED);
        EXPECT_STREQ(uc->guc.fw.path, "");
        EXPECT_EQ(uc->guc.fw.image, nullptr) << "nothing is fetched";
        // With enable_guc=0 there is still an operations table, but its fetch and setup entries
        // are null, so callers must test an entry before using it. hw_setup is the one filled in,
        // because the register check has to run without any firmware.
        ASSERT_NE(uc->ops, nullptr);
        EXPECT_EQ(uc->ops->fetch_fw, nullptr);
        EXPECT_EQ(uc->ops->setup, nullptr);
        ASSERT_NE(uc->ops->hw_setup, nullptr);
        for (const lock_case& c : cases) {
            SCOPED_TRACE(c.name);
            gpu().regs().set(0xc050, c.size_reg);
            gpu().regs().set(0xc340, c.offset_reg);
            EXPECT_EQ(uc->ops->hw_setup(uc), c.result);
        }
        // Puts both registers back to zero, so the valid bit of the last case is not left behind
        // in the simulated device.
        gpu().regs().set(0xc050, 0);
        gpu().regs().set(0xc340, 0);
    });
    EXPECT_TRUE(board_has("enable_guc=0 (guc:no submission:no huc:no slpc:no)")) << board();
    EXPECT_FALSE(board_has("Incompatible option")) << board();
}

// enable_guc -1 and odd values, per platform.
TEST_F(Uc, EnableGucDefaultsPerPlatformAndReportsWhatItCannotDo)
{
    // A copy of the Tiger Lake record with nothing but the platform changed, so the different
    // default (2 instead of 0) can come from the platform alone.
    device_info_record dg1 = tigerlake_info;
    dg1.platform = INTEL_DG1;
    // given is the parameter before the early setup and chosen is what must stand in it
    // afterwards. A negative value is replaced by the platform's default; an explicit value is
    // kept even when it is reported, as 4 on Kaby Lake and 1 on Haswell show.
    struct default_case {
        const char* name;
        const device_info_record* info;
        s32 given;
        s32 chosen;
        const char* line;  // an "Incompatible option" reason, or null
    };
    const default_case cases[] = {
        {"Alder Lake P", &alderlake_p_info, -1, 3, nullptr},
        {"Alder Lake S", &alderlake_s_info, -1, 2, nullptr},
        {"DG1", &dg1, -1, 2, "GuC is not supported!"},
        {"Tiger Lake", &tigerlake_info, -1, 0, nullptr},
        {"Ice Lake", &icelake_info, -1, 0, nullptr},
        {"Kaby Lake", &kabylake_gt2_info, -1, 0, nullptr},
        {"an undocumented flag", &kabylake_gt2_info, 4, 4, "undocumented flag"},
        {"no microcontrollers", &haswell_gt2_info, 1, 1, "GuC is not supported!"},
        {"no HuC", &haswell_gt2_info, 2, 2, "HuC is not supported!"},
    };
    for (const default_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_ggtt(
            [&](vyra_device* dev) {
                use_record(dev, *c.info);
                vyra_uc* uc = &to_gt(dev)->microcontrollers;
                // The parameter has to be in place before intel_uc_setup_early, which resolves it
                // in the device's own params; the check below reads the result back from there.
                dev->params.enable_guc = c.given;
                *uc = {};
                // Remembers the log's length so that the search covers what this case printed.
                // Without it a message from an earlier row could satisfy a later one or break a
                // row that expects none.
                usize before = board().size();
                intel_uc_setup_early(uc);
                std::string log = board().substr(before);
                EXPECT_EQ(dev->params.enable_guc, c.chosen);
                if (c.line)
                    EXPECT_NE(log.find(std::string("[drm] Incompatible option enable_guc=") +
                                       std::to_string(c.chosen) + " - " + c.line),
                              std::string::npos)
                        << log;
                else
                    EXPECT_EQ(log.find("Incompatible option"), std::string::npos) << log;
                // Clears the parameter and the early state again before the device is taken down,
                // so that a case such as haswell with 1 does not carry its setting on.
                dev->params.enable_guc = 0;
                *uc = {};
            },
            false, DRM_DBG_CAT_DRIVER);
    }
}

// ---------------------------------------------------------------------------
// Firmware choice and checks.

TEST_F(Uc, TheBlobFollowsPlatformRevisionAndParameters)
{
    // A row fixes the platform, revision and parameters and names the expected path and state for
    // both firmwares. A null path goes with UC_FW_NOT_SUPPORTED, where the platform has no such
    // firmware; an empty path goes with UC_FW_DISABLED, where it has one that the parameters leave
    // out. enable_guc=2 asks for the HuC but must select the GuC too, since the GuC is what
    // verifies it.
    struct choice_case {
        const char* name;
        const device_info_record* info;
        u8 revision;
        s32 enable_guc;
        const char* guc_param;
        const char* guc_path;  // null: none
        s32 guc_state;
        const char* huc_path;
        s32 huc_state;
    };
    const choice_case cases[] = {
        {"Comet Lake from revision 5", &cometlake_gt2_info, 5, 3, nullptr, "vyra/cml_guc_62.0.0.bin", UC_FW_SELECTED,
         "vyra/cml_huc_4.0.0.bin", UC_FW_SELECTED},
        {"Comet Lake before revision 5", &cometlake_gt2_info, 4, 3, nullptr, "vyra/kbl_guc_62.0.0.bin",
         UC_FW_SELECTED, "vyra/kbl_huc_4.0.0.bin", UC_FW_SELECTED},
        {"GuC alone", &tigerlake_info, 0, 1, nullptr, "vyra/tgl_guc_62.0.0.bin", UC_FW_SELECTED, "",
         UC_FW_DISABLED},
        {"HuC alone keeps the GuC", &skylake_gt2_info, 0, 2, nullptr, "vyra/skl_guc_62.0.0.bin", UC_FW_SELECTED,
         "vyra/skl_huc_2.0.0.bin", UC_FW_SELECTED},
        {"the user's file", &kabylake_gt2_info, 0, 1, "mine/guc.bin", "mine/guc.bin", UC_FW_SELECTED, "",
         UC_FW_DISABLED},
        {"no microcontrollers", &haswell_gt2_info, 0, 3, nullptr, nullptr, UC_FW_NOT_SUPPORTED, nullptr,
         UC_FW_NOT_SUPPORTED},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_ggtt(
            [&](vyra_device* dev) {
                use_record(dev, *c.info);
                // The revision is written into the PCI device itself, not into a copy, so the old
                // value is kept and put back at the end of the case.
                u8 revision = dev->pdev->revision;
                dev->pdev->revision = c.revision;
                dev->params.enable_guc = c.enable_guc;
                dev->params.guc_firmware_path = c.guc_param;
                vyra_uc* uc = &to_gt(dev)->microcontrollers;
                *uc = {};
                intel_uc_setup_early(uc);
                // Compares paths that may be null: two nulls are equal, a null and a string are
                // not, and strcmp is reached when both are set. An empty path therefore does not
                // pass for a missing one.
                auto same = [](const char* a, const char* b) { return a == b || (a && b && !std::strcmp(a, b)); };
                EXPECT_TRUE(same(uc->guc.fw.path, c.guc_path)) << (uc->guc.fw.path ? uc->guc.fw.path : "null");
                EXPECT_EQ(uc->guc.fw.status, c.guc_state);
                EXPECT_EQ(uc->guc.fw.path_from_user, c.guc_param != nullptr);
                EXPECT_TRUE(same(uc->huc.fw.path, c.huc_path)) << (uc->huc.fw.path ? uc->huc.fw.path : "null");
                EXPECT_EQ(uc->huc.fw.status, c.huc_state);
                // The wanted major version is 62 for the user's own file as well. That is what
                // lets the fetch still report a version mismatch for a file it goes on to accept.
                if (c.guc_path)
                    EXPECT_EQ(uc->guc.fw.major_wanted, 62);
                dev->pdev->revision = revision;
                dev->params.enable_guc = 0;
                dev->params.guc_firmware_path = nullptr;
                *uc = {};
            },
            false);
    }
}

// Each file is the machine's good image with fields changed; a file that
// fails a check is reported, leaves no object behind and is never uploaded.
TEST_F(Uc, FetchRefusesFilesThatFailTheirHeaderChecks)
{
    const std::vector<u8> good = sim::gpu::uc_image({});
    // The header length in dwords as the file states it, which counts the key, modulus and
    // exponent too. The fetch subtracts those three and must be left with 128 bytes, so one dword
    // more gives the 132 of the third case.
    const u32 header = get_dword(good, css_header_dwords);
    // change edits a fresh copy of the good image, and result, state and line say how the fetch
    // must answer. line can be set along with result 0: a wrong version in a file the user chose
    // is reported but still accepted.
    struct fetch_case {
        const char* name;
        std::function<void(std::vector<u8>&)> change;
        bool user_path;
        int result;
        s32 state;
        const char* line;  // the check's message after "firmware <path>: "
    };
    const fetch_case cases[] = {
        {"good", [](std::vector<u8>&) {}, false, 0, UC_FW_AVAILABLE, nullptr},
        {"127 bytes", [](std::vector<u8>& f) { f.resize(127); }, false, -ENODATA, UC_FW_ERROR,
         "invalid size: 127 < 128"},
        {"132 header bytes", [&](std::vector<u8>& f) { put_dword(f, css_header_dwords, header + 1); }, false,
         -EPROTO, UC_FW_ERROR, "unexpected header size: 132 != 128"},
        {"key, modulus and exponent larger than the header",
         [](std::vector<u8>& f) { put_dword(f, css_modulus_dwords, 0xfffffff0); }, false, -EPROTO, UC_FW_ERROR,
         "unexpected header size"},
        {"key of 63 dwords",
         [](std::vector<u8>& f) {
             // Taking one dword from the key and adding it to the modulus leaves their sum
             // unchanged. The header size check still arrives at 128 bytes and passes, so the key
             // size check is the one that refuses the file.
             put_dword(f, css_key_dwords, 63);
             put_dword(f, css_modulus_dwords, get_dword(f, css_modulus_dwords) + 1);
         },
         false, -EPROTO, UC_FW_ERROR, "unexpected key size: 63 != 64"},
        {"total not above the header", [&](std::vector<u8>& f) { put_dword(f, css_total_dwords, header); }, false,
         -EPROTO, UC_FW_ERROR, "unexpected total size"},
        {"total that wraps 32 bits", [](std::vector<u8>& f) { put_dword(f, css_total_dwords, 0xffffffff); }, false,
         -ENOEXEC, UC_FW_ERROR, "invalid size: "},
        {"header past the end", [](std::vector<u8>& f) { f.resize(f.size() - 4); }, false, -ENOEXEC, UC_FW_ERROR,
         "invalid size: "},
        {"larger than WOPCM",
         [&](std::vector<u8>& f) {
             // The stated total and the file's length grow together, so the checks for a truncated
             // file pass and the WOPCM limit is what fails. Header plus code is 128 + 2097152 =
             // 2097280 bytes against 1048576; the 256 signature bytes at the end are not counted
             // in that sum.
             u32 code = 2u << 20;
             put_dword(f, css_total_dwords, header + code / 4);
             f.resize(128 + code + 256);
         },
         false, -E2BIG, UC_FW_ERROR, "invalid size: 2097280 > 1048576"},
        {"version 62.1", [](std::vector<u8>& f) { f[css_minor_byte] = 1; }, false, 0, UC_FW_AVAILABLE, nullptr},
        {"version 61.9",
         [](std::vector<u8>& f) {
             // A lower major with a higher minor: the minor must not make up for the major.
             // Together with the 62.1 and 63.0 cases this pins the rule that the major has to
             // match and a newer minor is accepted.
             f[css_major_byte] = 61;
             f[css_minor_byte] = 9;
         },
         false, -ENOEXEC, UC_FW_ERROR, "unexpected version: 61.9 != 62.0"},
        {"version 63.0", [](std::vector<u8>& f) { f[css_major_byte] = 63; }, false, -ENOEXEC, UC_FW_ERROR,
         "unexpected version: 63.0 != 62.0"},
        {"version 61.9 the user chose",
         [](std::vector<u8>& f) {
             // The same version bytes as in the refused case above. The user_path flag is the
             // difference, and it turns the refusal into a message.
             f[css_major_byte] = 61;
             f[css_minor_byte] = 9;
         },
         true, 0, UC_FW_AVAILABLE, "unexpected version: 61.9 != 62.0"},
    };
    // This is also the path the automatic choice arrives at on this machine: the cases without a
    // user path leave the parameter null and still expect this name in the log. Each case
    // overwrites the file.
    const std::string path = files().guc;
    for (const fetch_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> file = good;
        c.change(file);
        write_file(path, file);
        run_ggtt(
            [&](vyra_device* dev) {
                // WOPCM and the memory regions have to be set up before the fetch. The size check
                // compares against WOPCM, and an accepted file is kept in a memory object.
                dev->wopcm = {};
                intel_wopcm_init_early(dev);
                ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
                dev->params.enable_guc = 1;
                dev->params.guc_firmware_path = c.user_path ? path.c_str() : nullptr;
                vyra_uc_firmware* fw = &to_gt(dev)->microcontrollers.guc.fw;
                *fw = {};
                // Choosing fills in the path and the wanted version, which the fetch then works
                // from, so it has to come first and after the parameters are set.
                intel_uc_fw_choose_blob(fw, UC_FW_TYPE_GUC);
                usize before = board().size();
                EXPECT_EQ(intel_uc_fw_fetch_file(fw), c.result);
                std::string log = board().substr(before);
                EXPECT_EQ(fw->status, c.state);
                // An image object must exist exactly when the fetch succeeded. A refusal after the
                // file was read may not leave one behind, or it would be taken for something to
                // upload.
                EXPECT_EQ(fw->image != nullptr, c.result == 0);
                if (c.line)
                    EXPECT_NE(log.find("[drm] GuC firmware " + path + ": " + c.line), std::string::npos) << log;
                if (c.result) {
                    EXPECT_NE(log.find("[drm] GuC firmware " + path + ": fetch failed with error " +
                                       std::to_string(c.result)),
                              std::string::npos)
                        << log;
                    EXPECT_NE(log.find("[drm] GuC firmware(s) can be downloaded from "), std::string::npos);
                    EXPECT_EQ(intel_gt_guc_fw_upload_size(to_gt(dev)), 0u) << "nothing to upload";
                } else {
                    // These come from the header: the code is the total minus the header length,
                    // 0x4000 bytes, and the signature is the 64 key dwords, 256 bytes. The upload
                    // covers 128 + 16384 = 16512 bytes, so the signature is not part of it.
                    EXPECT_EQ(fw->code_bytes, 0x4000u);
                    EXPECT_EQ(fw->rsa_bytes, 256u);
                    EXPECT_EQ(fw->file_size, file.size());
                    EXPECT_EQ(intel_gt_guc_fw_upload_size(to_gt(dev)), 128u + 0x4000u);
                }
                // The order matters here: the image is let go first, then pending object frees are
                // drained, and then the memory regions the objects came from are put.
                intel_uc_fw_drop_copy(fw);
                gem_test::gem_state_drain(dev);
                gpu_memory_regions_put_all(dev);
                dev->params.enable_guc = 0;
                dev->params.guc_firmware_path = nullptr;
                *fw = {};
            },
            false);
    }
    // With the file gone the state must be UC_FW_MISSING and not UC_FW_ERROR, which keeps an
    // absent file apart from a bad one. WOPCM and the regions are not set up in this run, as there
    // is no content to check or store.
    remove_file(path);
    run_ggtt(
        [&](vyra_device* dev) {
            dev->params.enable_guc = 1;
            vyra_uc_firmware* fw = &to_gt(dev)->microcontrollers.guc.fw;
            *fw = {};
            intel_uc_fw_choose_blob(fw, UC_FW_TYPE_GUC);
            EXPECT_EQ(intel_uc_fw_fetch_file(fw), -ENOENT);
            EXPECT_EQ(fw->status, UC_FW_MISSING);
            dev->params.enable_guc = 0;
            *fw = {};
        },
        false);
}

// A hostile file fetched through the whole load path: the load stops with
// the GuC uninitialised and the DMA engine never started.
TEST_F(Uc, AHostileFileIsNeverUploaded)
{
    std::vector<u8> file = sim::gpu::uc_image({});
    // As a byte count this is 0xffffffff * 4, which does not fit in 32 bits; cut to 32 bits it
    // would read 0xfffffffc. The size check has to refuse the file on the true size.
    put_dword(file, css_total_dwords, 0xffffffff);
    write_file(files().guc, file);
    run_uc(1, [&](vyra_device*, vyra_uc* uc) {
        EXPECT_EQ(uc->guc.fw.status, UC_FW_ERROR);
        // Neither step reports an error, so a bad firmware file does not fail the driver's load.
        // The register checks below are therefore what shows that nothing was started: bit 0 of
        // 0xc314 starts the DMA and 0xc310 holds its size.
        EXPECT_EQ(uc->ops->setup(uc), 0) << "nothing to set up without the image";
        EXPECT_EQ(uc->ops->hw_setup(uc), 0) << "the system runs on without the GuC";
        EXPECT_EQ(reg(0xc314) & 1, 0u);
        EXPECT_EQ(reg(0xc310), 0u) << "no upload size was ever programmed";
        EXPECT_FALSE(guc().running());
    });
    EXPECT_TRUE(board_has("[drm] GuC is uninitialized")) << board();
}

// ---------------------------------------------------------------------------
// Load and boot.

TEST_F(Uc, LoadUploadsIntoWopcmAndBootsTheGuc)
{
    for (u16 id : {ggtt_test::kbl_gpu, tgl_gpu}) {
        SCOPED_TRACE(id);
        // The machine is switched before files() is read, because the firmware names and versions
        // differ per machine. f is a copy that the log checks after the run use as well.
        use_machine(id, id == tgl_gpu ? tgl_bridge : 0x5904);
        const image_files f = files();
        // The HuC through the GuC, without GuC submission.
        run_uc(2, [&](vyra_device* dev, vyra_uc* uc) {
            EXPECT_EQ(uc->guc.fw.status, UC_FW_AVAILABLE);
            EXPECT_EQ(uc->huc.fw.status, UC_FW_AVAILABLE);
            ASSERT_NE(dev->wopcm.guc_size, 0u);
            // The comparison works both ways: the block must be reserved when the GTT reaches past
            // GUC_GGTT_TOP and must not be when it ends at or below it.
            EXPECT_EQ(drm_mm_block_allocated(&dev->ggtt.uc_fw), dev->ggtt.vm.total > GUC_GGTT_TOP)
                << "the GTT keeps its top for the GuC when it reaches it";
            // The pump has to exist before bring_up. The HuC's verification blocks until a reply
            // arrives on the G2H ring, and the pump is what gets that ring read in this test.
            irq_pump pump(&uc->guc.ct);  // the HuC's verification is a CT request
            bring_up(uc);
            EXPECT_EQ(uc->guc.fw.status, UC_FW_RUNNING);
            EXPECT_TRUE(guc().running()) << "the boot ROM took the uploaded image and its signature";
            EXPECT_TRUE(guc().ct_registered());
            EXPECT_TRUE(uc->guc.ct.is_enabled);
            // The low bits of both registers are flags beside an aligned value: bit 0 locks or
            // validates it, and bit 1 of the offset register is the HuC agent bit. The
            // disabled-GuC test uses the same bit 0 to provoke -EIO.
            EXPECT_EQ(reg(0xc050), dev->wopcm.guc_size | 1);
            EXPECT_EQ(reg(0xc340), dev->wopcm.guc_base | 2 | 1) << "offset, HuC agent and valid bits";
            // What the GuC read at boot.
            const auto& params = guc().boot_params();
            // Compares what the simulated GuC took from its registers with what the driver
            // computed, so a parameter written to the wrong register or after the boot shows up
            // here.
            for (u32 i = 0; i < GUC_BOOT_PARAMS; i++)
                EXPECT_EQ(params[i], uc->guc.boot_params[i]) << i;
            // The first parameter packs two things: flags in the low 12 bits and the log buffer's
            // GGTT address above them. This works because the address is aligned to 4 KiB, and it
            // is why the two halves are checked with opposite masks.
            EXPECT_EQ(params[0] & 0xfff, 0x3d3u);
            EXPECT_EQ(params[0] & ~0xfffu, vyra_vma_offset(uc->guc.log.buffer_binding));
            EXPECT_EQ(params[2], 0x4000u) << "the GuC's scheduler stays off";
            EXPECT_EQ(params[3], 0x40u) << "logging off";
            EXPECT_EQ(guc().ads_address(), vyra_vma_offset(uc->guc.ads_binding));
            EXPECT_EQ(reg(0xc314) & 0xffff, 0u) << "the DMA's flags were cleared";
            // These two registers are checked from graphics version 11 on, so the Tiger Lake pass
            // covers them and the Kaby Lake pass, version 9, skips them.
            if (GRAPHICS_VER(dev) >= 11) {
                EXPECT_EQ(reg(0x190038), 0x80000000u) << "the GuC's interrupt enabled";
                EXPECT_EQ(reg(0x1900e8), 0x7fffffffu);
            }
        });
        EXPECT_TRUE(board_has(std::string("[drm] GuC firmware ") + f.guc + " version 62.0 submission:disabled"))
            << board();
        EXPECT_TRUE(board_has("[drm] GuC SLPC: disabled"));
        EXPECT_TRUE(board_has(std::string("[drm] HuC firmware ") + f.huc + " version " +
                              std::to_string(f.huc_major) + "." + std::to_string(f.huc_minor) +
                              " authenticated:yes"))
            << board();
        EXPECT_TRUE(board_has("GuC communication enabled"));
    }
}

// Each way a boot can end, decoded from the status register; version 9
// tries three times, later versions once.
TEST_F(Uc, BootStatusIsDecodedAndVersion9TriesThreeTimes)
{
    // error is the precise result of the boot, which appears in the log; hw_setup itself turns it
    // into -EIO. line is a piece of the log that tells this ending from the others, and null
    // stands for a successful boot.
    struct boot_case {
        sim::gpu::guc_boot outcome;
        int error;
        const char* line;
    };
    const boot_case cases[] = {
        {sim::gpu::guc_boot::low_power_ready, 0, nullptr},
        {sim::gpu::guc_boot::bad_signature, -ENOEXEC, "GuC firmware signature verification failed"},
        {sim::gpu::guc_boot::exception, -ENXIO, "GuC firmware exception. EIP: 0x2f8c0"},
        {sim::gpu::guc_boot::hang, -ETIMEDOUT, "GuC load failed: status: Reset = 0"},
    };
    for (u16 id : {ggtt_test::kbl_gpu, tgl_gpu}) {
        use_machine(id, id == tgl_gpu ? tgl_bridge : 0x5904);
        for (const boot_case& c : cases) {
            SCOPED_TRACE(std::to_string(id) + " " + sim::gpu::guc_boot_name(c.outcome));
            usize before = board().size();
            run_uc(1, [&](vyra_device* dev, vyra_uc* uc) {
                uc_test::irq_pump pump(&uc->guc.ct);
                // The outcome must be set before hw_setup, which is where the GuC is booted. On
                // version 9 it applies to all three attempts, so a failing case fails each time.
                guc().set_boot(c.outcome);
                ASSERT_EQ(uc->ops->setup(uc), 0);
                EXPECT_EQ(uc->ops->hw_setup(uc), c.error ? -EIO : 0);
                EXPECT_EQ(uc->guc.fw.status, c.error ? UC_FW_LOAD_FAIL : UC_FW_RUNNING);
                // The log must be kept for a failed load and must be absent after a good one,
                // where the normal log buffer remains in use.
                EXPECT_EQ(uc->failed_load_log != nullptr, c.error != 0) << "the failed load's log is kept";
                if (c.error && GRAPHICS_VER(dev) == 9)
                    for (int left : {2, 1, 0})
                        EXPECT_TRUE(board_has("GuC fw load failed: " + std::to_string(c.error) +
                                              "; will reset and retry " + std::to_string(left) + " more time(s)"));
            });
            // Cuts out what this case printed. The count below depends on it, since the same
            // status line appears in the log for the other failing cases too.
            std::string log = board().substr(before);
            if (c.line)
                EXPECT_NE(log.find(c.line), std::string::npos) << log;
            if (c.error) {
                EXPECT_NE(log.find("GuC initialization failed " + std::to_string(c.error)), std::string::npos) << log;
                size_t tries = 0;
                // Counts the status lines, one per failed attempt, moving one character past each
                // hit so that the same line is not found twice. The hang case's own line reads
                // \"status: Reset\" and does not match this text.
                for (size_t at = log.find("GuC load failed: status = "); at != std::string::npos;
                     at = log.find("GuC load failed: status = ", at + 1))
                    tries++;
                EXPECT_EQ(tries, id == tgl_gpu ? 1u : 3u);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The MMIO request channel, on a running GuC.

TEST_F(Uc, MmioRequestsRetryWithinALimitAndCopyTheReply)
{
    run_uc(1, [&](vyra_device*, vyra_uc* uc) {
        bring_up(uc);
        vyra_guc* g = &uc->guc;
        const u32 reset_client = 0x5507;

        // Three retry answers stay within the driver's limit, so the request must still end in 0,
        // with the debug line as the sign that the retry path was taken.
        guc().set_mmio_retries(3);
        EXPECT_EQ(intel_guc_mmio_request(g, &reset_client, 1, nullptr, 0), 0) << "retries, then success";
        EXPECT_TRUE(board_has("mmio request 0x5507: retrying, reason 1")) << board();

        u32 reply[8] = {};
        // The return value is the number of dwords copied, capped by the caller's buffer: room for
        // 2 gives 2, and room for 8 gives 4, since the reply has no more registers than that.
        EXPECT_EQ(intel_guc_mmio_request(g, &reset_client, 1, reply, 2), 2);
        EXPECT_EQ(reply[0] >> 28, 0xfu) << "origin GuC, success";
        EXPECT_EQ(intel_guc_mmio_request(g, &reset_client, 1, reply, 8), 4) << "as many as the send registers";

        guc().set_mmio_retries(0);
        const u32 unknown = 0x0777;
        EXPECT_EQ(intel_guc_mmio_request(g, &unknown, 1, nullptr, 0), -ENXIO);
        EXPECT_TRUE(board_has("[drm] *ERROR* mmio request 0x777: failure 30/0"));

        // Five dwords are one more than the four send registers hold, so the length is refused as
        // an argument error instead of sending a cut message.
        const u32 too_long[5] = {reset_client, 1, 2, 3, 4};
        EXPECT_EQ(intel_guc_mmio_request(g, too_long, 5, nullptr, 0), -EMSGSIZE);

        // A GuC that never stops asking for a retry (its debug line per try
        // left out), or stays busy.
        guc().set_mmio_retries(1u << 30);
        // With up to 2^30 retries asked for, a line per try would flood the log. The debug mask is
        // restored right after, because later checks may rely on driver debug lines.
        zuv515_debug = 0;
        EXPECT_EQ(intel_guc_mmio_request(g, &reset_client, 1, nullptr, 0), -ETIMEDOUT);
        zuv515_debug = DRM_DBG_CAT_DRIVER;
        guc().set_mmio_retries(0);
        // Here the GuC acknowledges nothing in time, in contrast to the endless retries above.
        // Both end in -ETIMEDOUT, but this one is also reported as \"no reply\".
        guc().set_mmio_busy(3'000'000'000ull);
        EXPECT_EQ(intel_guc_mmio_request(g, &reset_client, 1, nullptr, 0), -ETIMEDOUT);
        EXPECT_TRUE(board_has("[drm] *ERROR* mmio request 0x5507: no reply"));
        guc().set_mmio_busy(0);
        // The timed-out request can still be in progress on the GuC's side. Three seconds match
        // the busy time of 3,000,000,000 set above, read as nanoseconds, so it is over before the
        // device is taken down.
        msleep(3000);
    });
}

// ---------------------------------------------------------------------------
// The command transport.

namespace {

// What the ring holds at index i (wrapping).
u32 ring_at(const guc_ct_ring* r, u32 i) { return r->ring[i % r->ring_dwords]; }

// A message on the G2H ring as the GuC writes it, then its interrupt.
void g2h_write(vyra_guc_ct* ct, const std::vector<u32>& msg)
{
    // The descriptor's dwords are head in desc[0], tail in desc[1] and status in desc[2]. The
    // message goes in first and the tail is moved afterwards, because the tail tells the host how
    // far it may read. The helper does not look for free space, so a message must fit.
    guc_ct_ring* r = &ct->g2h;
    u32 tail = r->desc[1];
    for (u32 v : msg) {
        r->ring[tail] = v;
        tail = (tail + 1) % r->ring_dwords;
    }
    r->desc[1] = tail;
    // The handler is called directly instead of through an interrupt, so the message has been
    // taken off the ring when this function returns and callers can check the log at once.
    intel_guc_ct_handle_event(ct);
}

}  // namespace

// A blocking send sleeps until the reply with its fence has been read from the G2H ring, so a pump
// must run for the whole test. The fence shares a dword with the length and has 16 bits, which is
// why it wraps after 0xffff.
TEST_F(Uc, CtBlockingSendsGetTheirRepliesAcrossAFenceWrap)
{
    run_uc(1, [&](vyra_device*, vyra_uc* uc) {
        bring_up(uc);
        vyra_guc_ct* ct = &uc->guc.ct;
        irq_pump pump(ct);
        ASSERT_FALSE(IS_ERR(pump.task));
        const u32 rc_control[] = {0x3004, 1};

        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, nullptr, 0, 0), 0) << "a round trip";
        u32 fence = ct->fence_counter;
        // This send is the first message on the ring, so it starts at index 0. The length of 2
        // leaves out the CT header itself, and the message takes three dwords in all.
        EXPECT_EQ(ring_at(&ct->h2g, 0), fence << 16 | 2) << "CT header: fence and length";
        EXPECT_EQ(ring_at(&ct->h2g, 1), 0x3004u) << "HXG header: a host request";
        EXPECT_EQ(ring_at(&ct->h2g, 2), 1u);
        // 4096 - 1 - 1024 = 3071 dwords is the full credit. A smaller number here would mean that
        // the space set aside for the reply was not given back, and repeated sends would run out
        // of it.
        EXPECT_EQ(ct->g2h.space_dwords, 4096u - 1 - 1024) << "the reply's reservation came back";

        // Sets the counter just before its wrap instead of sending 65536 messages. The tail is
        // noted first, so the next header can be found wherever the ring stands.
        ct->fence_counter = 0xffff;
        u32 at = ct->h2g.tail;
        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, nullptr, 0, 0), 0);
        EXPECT_EQ(ct->fence_counter, 0u);
        EXPECT_EQ(ring_at(&ct->h2g, at) >> 16, 0u) << "the fence after 0xffff is 0";

        // A reply with data into a buffer; an action the GuC refuses.
        u32 reply[4] = {};
        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, reply, 4, 0), 0) << "a success without data dwords";
        const u32 unknown[] = {0x0777};
        EXPECT_EQ(intel_guc_ct_send(ct, unknown, 1, nullptr, 0, 0), -EIO);
        // The status dword reads as origin GuC (bit 31), type 6 for a failure in bits 28 to 30,
        // and the error code 0x30 below. The caller gets -EIO, which is the -5 in the message,
        // whatever the code was.
        EXPECT_TRUE(board_has("[drm] *ERROR* CT: Sending action 0x777 failed (err=-5 status=0XE0000030)")) << board();
        EXPECT_TRUE(guc().refusals().size() >= 1);
    });
}

// Places a three-dword message across the end of the 1024-dword ring: indices 1022, 1023 and 0,
// leaving the tail at (1022 + 3) % 1024 = 1. The sends are non-blocking, so no pump is needed.
TEST_F(Uc, CtMessagesWrapAtTheRingsEnd)
{
    run_uc(1, [&](vyra_device*, vyra_uc* uc) {
        bring_up(uc);
        vyra_guc_ct* ct = &uc->guc.ct;
        // The ring as the GuC left it: both indices 2 dwords before the end.
        {
            // The host's own tail and the descriptor's head and tail are moved together under the
            // lock. Equal indices mean an empty ring; if one lagged behind, the GuC would read
            // stale dwords as messages.
            irq_lock_guard locked;
            ct->h2g.tail = ct->h2g.ring_dwords - 2;
            ct->h2g.desc[0] = ct->h2g.tail;
            ct->h2g.desc[1] = ct->h2g.tail;
        }
        const u32 event[] = {0x3004, 7};
        EXPECT_EQ(intel_guc_ct_send(ct, event, 2, nullptr, 0, GUC_CT_SEND_NB), 0);
        EXPECT_EQ(ring_at(&ct->h2g, 1022) & 0xff, 2u);
        // Type 1 in bits 28 to 30 marks an event, which gets no reply. The blocking sends have 0
        // there, so their header is the bare action.
        EXPECT_EQ(ring_at(&ct->h2g, 1023), 1u << 28 | 0x3004) << "a host event";
        EXPECT_EQ(ring_at(&ct->h2g, 0), 7u) << "the last dword wrapped to index 0";
        EXPECT_EQ(ct->h2g.desc[1], 1u);
        // The simulated GuC reads the ring on its own time, so the test waits before it expects
        // the head to have caught up with the tail.
        msleep(100);
        EXPECT_EQ(ct->h2g.desc[0], 1u) << "the GuC read the wrapped message";

        // A non-blocking send that expects 3 G2H dwords keeps 5.
        u32 space = ct->g2h.space_dwords;
        // The low bits of the flags carry the expected reply length. The 3 dwords need a CT header
        // and an HXG header on top, which makes 5. No such reply arrives here, so the reservation
        // stays taken.
        EXPECT_EQ(intel_guc_ct_send(ct, event, 2, nullptr, 0, GUC_CT_SEND_NB | 3), 0);
        EXPECT_EQ(ct->g2h.space_dwords, space - 5);
    });
}

// Events are handled in two stages: the event handler takes the message off the ring and queues
// it, and rx_work then runs the action's own handler. Replies are matched against the pending list
// while the ring is read, so their errors can be checked without a flush.
TEST_F(Uc, CtEventsAreDispatchedAndUnsolicitedRepliesDropped)
{
    run_uc(1, [&](vyra_device*, vyra_uc* uc) {
        bring_up(uc);
        vyra_guc_ct* ct = &uc->guc.ct;

        // The scheduling-done event gives its dwords back before dispatch;
        // its handler knows no context 5.
        u32 space = ct->g2h.space_dwords;
        usize at = board().size();
        // Two payload dwords plus the CT and HXG headers make the 4 that come back as space. This
        // test reserved nothing for them, so the count ends above where it began. It is checked
        // before the flush, as the credit must not wait for the worker.
        guc().post_event(0x1002, {5, 1});
        intel_guc_ct_handle_event(ct);
        EXPECT_EQ(ct->g2h.space_dwords, space + 4);
        // The context lookup runs in the worker, so its messages are certain to be in the log once
        // the work has been flushed.
        flush_work(&ct->rx_work);
        EXPECT_NE(board().find("[drm] *ERROR* Context is NULL, desc_idx 5", at), std::string::npos) << board();
        EXPECT_NE(board().find("CT: Failed to process request 1002 (-EPROTO)", at), std::string::npos);

        at = board().size();
        guc().post_event(0x1008, {9});
        intel_guc_ct_handle_event(ct);
        flush_work(&ct->rx_work);
        EXPECT_NE(board().find("[drm] *ERROR* Context is NULL, desc_idx 9", at), std::string::npos) << board();
        EXPECT_EQ(ct->g2h.space_dwords, space + 4) << "other events keep the space as it was";

        // A reply for a fence nobody waits for, with one request pending.
        guc_ct_request waiter = {{}, 77, 0, 0, nullptr};
        {
            // The pending list is shared with the code that reads replies, so it is changed under
            // the lock. The waiter lives on this stack frame and has to be unlinked again before
            // the frame ends.
            irq_lock_guard locked;
            list_add_tail(&waiter.link, &ct->pending);
        }
        // Gives the counter a known value, because the error message quotes it as last_fence.
        ct->fence_counter = 80;
        usize before = board().size();
        g2h_write(ct, g2h_reply(1234, 0));
        {
            irq_lock_guard locked;
            list_del(&waiter.link);
        }
        std::string log = board().substr(before);
        EXPECT_NE(log.find("[drm] *ERROR* CT: Unsolicited response (fence 1234)"), std::string::npos) << log;
        EXPECT_NE(log.find("[drm] *ERROR* CT: Could not find fence=1234, last_fence=80"), std::string::npos);
        EXPECT_NE(log.find("[drm] *ERROR* CT: request 77 awaits response"), std::string::npos);
        EXPECT_EQ(waiter.status, 0u) << "the waiter was not released";
        EXPECT_FALSE(ct->g2h.is_broken) << "the message was consumed and the ring stays usable";

        // Messages the host cannot read are reported and dropped.
        before = board().size();
        // The first message has a nonzero format field in bits 12 to 15 of its CT header, which
        // gives -EOPNOTSUPP. The second states a length of 0, so it has no HXG header at all and
        // gives -EBADMSG. Both have a readable extent, so the ring can step over them and stays
        // usable.
        g2h_write(ct, {1u << 12 | 1, 0xf0000000});
        g2h_write(ct, {0});
        log = board().substr(before);
        EXPECT_NE(log.find("CT: Failed to process CT message (-EOPNOTSUPP)"), std::string::npos) << log;
        EXPECT_NE(log.find("CT: Failed to handle HXG message (-EBADMSG)"), std::string::npos) << log;
        EXPECT_FALSE(ct->g2h.is_broken);
    });
}

// Bad indices or a bad status cannot be stepped over like a bad message: the ring is marked broken
// and stays so until a stop and start. Each part therefore restarts the transport before it
// damages the descriptors in another way. No pump is needed, as none of the sends gets as far as
// waiting for a reply.
TEST_F(Uc, CtBrokenDescriptorsStopTheRing)
{
    run_uc(1, [&](vyra_device*, vyra_uc* uc) {
        bring_up(uc);
        vyra_guc_ct* ct = &uc->guc.ct;
        const u32 rc_control[] = {0x3004, 1};

        // A G2H tail outside the ring.
        usize before = board().size();
        // The G2H ring has 4096 dwords, so valid indices run from 0 to 4095. The tail has to be
        // checked before it is used, or the host would read past the ring.
        ct->g2h.desc[1] = 5000;
        intel_guc_ct_handle_event(ct);
        std::string log = board().substr(before);
        EXPECT_NE(log.find("[drm] *ERROR* CT: Invalid tail offset 5000 >= 4096)"), std::string::npos) << log;
        EXPECT_NE(log.find("[drm] *ERROR* CT: Corrupted descriptor head="), std::string::npos);
        EXPECT_EQ(ct->g2h.desc[2], 1u) << "marked in the descriptor's status";
        EXPECT_TRUE(ct->g2h.is_broken);

        // A message longer than what was written.
        intel_guc_ct_stop(ct);
        // After the restart the indices are back at 0, which is why the message below can be
        // written at ring[0] with a tail of 2.
        ASSERT_EQ(intel_guc_ct_start(ct), 0) << "a start resets both rings";
        EXPECT_FALSE(ct->g2h.is_broken);
        before = board().size();
        ct->g2h.ring[0] = 5;  // five dwords follow, one is there
        ct->g2h.ring[1] = 0xf0000000;
        ct->g2h.desc[1] = 2;
        intel_guc_ct_handle_event(ct);
        log = board().substr(before);
        EXPECT_NE(log.find("[drm] *ERROR* CT: Incomplete message"), std::string::npos) << log;
        // The status tells the two faults apart: 1 was set for the index outside the ring, 2 is
        // set for a message that claims more than the tail covers, here 6 dwords with its header
        // against 2.
        EXPECT_EQ(ct->g2h.desc[2], 2u);

        // The H2G descriptor marked by the GuC: sends fail at once after.
        intel_guc_ct_stop(ct);
        ASSERT_EQ(intel_guc_ct_start(ct), 0);
        // The status is set from the GuC's side this time, with head and tail still valid. The
        // host has to look at it before it writes a message, and both kinds of send must then fail
        // with -EPIPE.
        ct->h2g.desc[2] = 1;
        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, nullptr, 0, GUC_CT_SEND_NB), -EPIPE);
        EXPECT_TRUE(board_has("[drm] *ERROR* CT: Corrupted descriptor head=0 tail=0 status=0x1"));
        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, nullptr, 0, 0), -EPIPE);

        // A head outside the ring when the space is looked at again.
        intel_guc_ct_stop(ct);
        ASSERT_EQ(intel_guc_ct_start(ct), 0);
        // The host works from its own count of free space and reads the head again when that runs
        // short. Setting the count to 0 forces the read, so the bad head is noticed by this send.
        ct->h2g.space_dwords = 0;
        ct->h2g.desc[0] = 2048;
        // The send that finds the bad head gets -EBUSY, the same answer as for a full ring, and
        // the ring is marked broken on the way. The next send sees that mark and fails with
        // -EPIPE.
        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, nullptr, 0, GUC_CT_SEND_NB), -EBUSY);
        EXPECT_TRUE(board_has("[drm] *ERROR* CT: Invalid head offset 2048 >= 1024)"));
        EXPECT_EQ(intel_guc_ct_send(ct, rc_control, 2, nullptr, 0, 0), -EPIPE);
    });
}
