// Value checks of the runtime controls, shared by the flat functions and their tests.
#pragma once

#include "device_record.h"
#include "orx.h"

namespace orx {

bool exposure_config_valid(const orx_exposure_config& config);
bool depth_filter_config_valid(const orx_depth_filter_config& config);
bool illumination_valid(const orx_illumination& request);
// The first DEPTH stream in DEPTH16_LE, which the runtime controls act on; null when there is none.
const StreamEntry* depth_profile_for_control(const DeviceRecord& record);

}  // namespace orx
