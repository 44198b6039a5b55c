// Encoders of I2C chips: set-up through the chip's client, and the helper
// operations forwarded to the chip driver.
#include "outputs_support.h"

#include "i2c/i2c_fixture.h"

#include <drm/drm_encoder_slave.h>

using namespace vmod;

namespace {

// Hooks append here in call order. They are captureless lambdas stored as plain function pointers,
// so the trace has to live at namespace scope, and a test must clear it before use.
std::vector<std::string> slave_test_calls;

// Hooks not assigned here, mode_fixup among them, stay null from the value-initialisation.
const drm_encoder_slave_funcs slave_test_funcs = [] {
    drm_encoder_slave_funcs f{};
    f.dpms = [](drm_kms_encoder*, int mode) { slave_test_calls.push_back("dpms " + std::to_string(mode)); };
    f.save = [](drm_kms_encoder*) { slave_test_calls.push_back("save"); };
    f.restore = [](drm_kms_encoder*) { slave_test_calls.push_back("restore"); };
    f.mode_set = [](drm_kms_encoder*, drm_kms_mode*, drm_kms_mode*) { slave_test_calls.push_back("mode_set"); };
    f.detect = [](drm_kms_encoder*, drm_kms_connector*) {
        slave_test_calls.push_back("detect");
        return connector_status_disconnected;
    };
    return f;
}();

}  // namespace

TEST_F(KmsOutputsTest, AChipWithoutADriverGivesNoEncoderAndLeavesNoClient)
{
    run_kms([&](drm_dev* dev) {
        ASSERT_EQ(i2c_subsystem_init(), 0);
        fake_bus bus("slave bus");
        ASSERT_EQ(i2c_adapter_add_dynamic(&bus.adap), 0);
        i2c_board_info_record info = {};
        string_copy_bounded(info.type, "tfp410", sizeof(info.type));
        info.addr = 0x38;
        drm_encoder_slave slave{};
        EXPECT_EQ(drm_i2c_encoder_setup(dev, &slave, &bus.adap, &info), -ENODEV);
        // Setup failed after being given an address and a bus, so the slave must not keep a
        // pointer to a client that is gone.
        EXPECT_EQ(slave.bus_priv, nullptr);
        // The address is free again.
        i2c_client_record* client = i2c_client_create(&bus.adap, &info);
        // A client left behind at 0x38 would keep the address busy, and this second create with
        // the same info would fail.
        ASSERT_FALSE(IS_ERR_OR_NULL(client));
        i2c_client_unregister(client);
    });
}

TEST_F(KmsOutputsTest, SlaveEncoderHelpersForwardToTheChip)
{
    drm_encoder_slave slave{};
    slave.slave_funcs = &slave_test_funcs;
    // The helpers get only this base pointer, yet reach slave_funcs in the record around it, so
    // the encoder must be embedded in a drm_encoder_slave.
    drm_kms_encoder* encoder = &slave.base;
    drm_kms_mode mode{};
    slave_test_calls.clear();
    drm_i2c_encoder_prepare(encoder);
    drm_i2c_encoder_mode_set(encoder, &mode, &mode);
    drm_i2c_encoder_commit(encoder);
    drm_i2c_encoder_dpms(encoder, DRM_MODE_DPMS_STANDBY);
    EXPECT_EQ(drm_i2c_encoder_detect(encoder, nullptr), connector_status_disconnected);
    drm_i2c_encoder_save(encoder);
    drm_i2c_encoder_restore(encoder);
    EXPECT_TRUE(drm_i2c_encoder_mode_fixup(encoder, &mode, &mode)) << "a chip without a fix-up takes the mode";
    // Prepare and commit have no hooks of their own: they arrive as dpms 3 (off) and dpms 0 (on)
    // around mode_set. Standby is dpms 1, and the fix-up adds no entry.
    EXPECT_EQ(slave_test_calls, (std::vector<std::string>{"dpms 3", "mode_set", "dpms 0", "dpms 1", "detect", "save",
                                                          "restore"}));
}
