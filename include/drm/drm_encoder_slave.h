// Encoders driven by a chip on an I2C bus: the encoder's helper operations
// forward to the chip driver's slave operations.
#pragma once

#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <vantu/i2c.h>

namespace vmod {

struct drm_dev;

struct drm_encoder_slave_funcs {
    void (*set_config)(drm_kms_encoder* encoder, void* params);
    void (*destroy)(drm_kms_encoder* encoder);
    void (*dpms)(drm_kms_encoder* encoder, int mode);
    void (*save)(drm_kms_encoder* encoder);
    void (*restore)(drm_kms_encoder* encoder);
    bool (*mode_fixup)(drm_kms_encoder* encoder, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
    int (*mode_valid)(drm_kms_encoder* encoder, drm_kms_mode* mode);
    void (*mode_set)(drm_kms_encoder* encoder, drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
    drm_connector_status (*detect)(drm_kms_encoder* encoder, drm_kms_connector* connector);
    int (*get_modes)(drm_kms_encoder* encoder, drm_kms_connector* connector);
    int (*create_resources)(drm_kms_encoder* encoder, drm_kms_connector* connector);
    int (*set_property)(drm_kms_encoder* encoder, drm_kms_connector* connector, drm_kms_property* property,
                        u64 value);
};

struct drm_encoder_slave {
    drm_kms_encoder base;
    const drm_encoder_slave_funcs* slave_funcs;
    void* slave_priv;  // the chip driver's
    void* bus_priv;    // the I2C client
};

inline drm_encoder_slave* to_encoder_slave(drm_kms_encoder* encoder)
{
    return container_of(encoder, &drm_encoder_slave::base);
}

// The driver of a chip: its I2C driver and the set-up of its encoders.
struct drm_i2c_encoder_driver {
    i2c_client_driver i2c_driver;
    int (*encoder_init)(i2c_client_record* client, drm_dev* dev, drm_encoder_slave* encoder);
};

// Creates the chip's client on the adapter and lets its driver set the
// encoder up; -ENODEV when no driver took the client, or the driver's
// error (the client removed either way).
[[nodiscard]] int drm_i2c_encoder_setup(drm_dev* dev, drm_encoder_slave* encoder, i2c_bus_adapter* adap,
                                        const i2c_board_info_record* info);
void drm_i2c_encoder_teardown(drm_kms_encoder* encoder);

// Encoder helper operations forwarded to the slave.
void drm_i2c_encoder_dpms(drm_kms_encoder* encoder, int mode);
bool drm_i2c_encoder_mode_fixup(drm_kms_encoder* encoder, const drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
void drm_i2c_encoder_prepare(drm_kms_encoder* encoder);
void drm_i2c_encoder_commit(drm_kms_encoder* encoder);
void drm_i2c_encoder_mode_set(drm_kms_encoder* encoder, drm_kms_mode* mode, drm_kms_mode* adjusted_mode);
drm_connector_status drm_i2c_encoder_detect(drm_kms_encoder* encoder, drm_kms_connector* connector);
void drm_i2c_encoder_save(drm_kms_encoder* encoder);
void drm_i2c_encoder_restore(drm_kms_encoder* encoder);

}  // namespace vmod
