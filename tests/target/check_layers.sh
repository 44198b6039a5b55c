#!/bin/sh
# Checks that the layers below the host integration include none of its
# headers: what the runtime needs of it is declared in
# runtime/host_integration.h, what the driver needs in
# drivers/gpu/drm/vyra/vyra_host_integration.h, and vyra515/ implements
# both.
#   check_layers.sh SOURCE_DIR
set -eu
cd "$1"
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]vyra515/' \
    runtime lib include drivers arch --include='*.h' --include='*.cpp' || true)
if [ -n "$found" ]; then
    echo "headers of vyra515/ included below it:"
    echo "$found"
    exit 1
fi
