// Encoders driven by an I2C chip: set-up through the chip's client and the
// forwarding helper operations.
#include <drm/drm_encoder_slave.h>
#include <vantu/errno.h>

namespace vmod {

// Binds an encoder to the I2C chip that drives it and forwards the encoder helper calls to that
// chip's functions. Set-up creates the client, lets the bound driver initialise the encoder, and
// keeps the client in bus_priv for teardown to unregister. The forwarders reach the chip through
// slave_funcs, so set-up must have succeeded before they are used.
int drm_i2c_encoder_setup(drm_dev* dev, drm_encoder_slave* encoder, i2c_bus_adapter* adap,
                          const i2c_board_info_record* info)
{
    i2c_client_record* client = i2c_client_create(adap, info);
    if (IS_ERR(client))
        return static_cast<int>(PTR_ERR(client));

    // This error stands when no driver has bound to the new client.
    int err = -ENODEV;
    if (client->dev.driver) {
        // Steps outward from the generic driver to the I2C driver and then to the encoder driver
        // around it, so the bound driver must be embedded in a drm_i2c_encoder_driver.
        i2c_client_driver* drv = container_of(client->dev.driver, &i2c_client_driver::driver);
        drm_i2c_encoder_driver* encoder_drv = container_of(drv, &drm_i2c_encoder_driver::i2c_driver);
        err = encoder_drv->encoder_init(client, dev, encoder);
    }
    if (err) {
        i2c_client_unregister(client);
        return err;
    }
    encoder->bus_priv = client;
    // slave_funcs must be filled in by the time encoder_init returns, as it is used here
    // unchecked.
    if (info->platform_data)
        encoder->slave_funcs->set_config(&encoder->base, info->platform_data);
    return 0;
}

void drm_i2c_encoder_teardown(drm_kms_encoder* encoder)
{
    drm_encoder_slave* slave = to_encoder_slave(encoder);
    i2c_client_unregister(static_cast<i2c_client_record*>(slave->bus_priv));
    slave->bus_priv = nullptr;
}

static const drm_encoder_slave_funcs* slave_funcs(drm_kms_encoder* encoder)
{
    return to_encoder_slave(encoder)->slave_funcs;
}

void drm_i2c_encoder_dpms(drm_kms_encoder* encoder, int mode) { slave_funcs(encoder)->dpms(encoder, mode); }

// This hook is optional: without it the mode is accepted and adjusted_mode is left as it was.
bool drm_i2c_encoder_mode_fixup(drm_kms_encoder* encoder, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode)
{
    if (!slave_funcs(encoder)->mode_fixup)
        return true;
    return slave_funcs(encoder)->mode_fixup(encoder, mode, adjusted_mode);
}

void drm_i2c_encoder_prepare(drm_kms_encoder* encoder) { drm_i2c_encoder_dpms(encoder, DRM_MODE_DPMS_OFF); }

void drm_i2c_encoder_commit(drm_kms_encoder* encoder) { drm_i2c_encoder_dpms(encoder, DRM_MODE_DPMS_ON); }

void drm_i2c_encoder_mode_set(drm_kms_encoder* encoder, drm_kms_mode* mode, drm_kms_mode* adjusted_mode)
{
    slave_funcs(encoder)->mode_set(encoder, mode, adjusted_mode);
}

drm_connector_status drm_i2c_encoder_detect(drm_kms_encoder* encoder, drm_kms_connector* connector)
{
    return slave_funcs(encoder)->detect(encoder, connector);
}

void drm_i2c_encoder_save(drm_kms_encoder* encoder) { slave_funcs(encoder)->save(encoder); }

void drm_i2c_encoder_restore(drm_kms_encoder* encoder) { slave_funcs(encoder)->restore(encoder); }

}  // namespace vmod
