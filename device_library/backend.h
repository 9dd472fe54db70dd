// The fixed set of operations through which the flat functions reach the platform, bound at build
// time. The runtime controls go through the camera's vendor-control channel; a camera without one
// answers UNSUPPORTED with the same texts as a plain UVC backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_record.h"
#include "orx.h"

namespace orx {

// Replaces `devices` with the cameras found (OK, possibly none), or IO_ERROR with the error's text
// as the last error, leaving `devices` as it was.
orx_status enumerate_backend_devices(std::vector<DeviceRecord>& devices);

orx_status backend_get_intrinsics(const DeviceRecord& device, const StreamEntry& entry, orx_intrinsics& out);
orx_status backend_get_depth_filter(const DeviceRecord& device, orx_depth_filter_config& out);
orx_status backend_set_depth_filter(const DeviceRecord& device, const orx_depth_filter_config& config);
orx_status backend_get_exposure(const DeviceRecord& device, orx_exposure_config& out);
orx_status backend_set_exposure(const DeviceRecord& device, const orx_exposure_config& config);
orx_status backend_get_firmware_info(const DeviceRecord& device, orx_firmware_info& out);
orx_status backend_get_clock(const DeviceRecord& device, orx_device_clock& out);
orx_status backend_get_temperature(const DeviceRecord& device, orx_temperature& out);
orx_status backend_get_imu_sample(const DeviceRecord& device, orx_imu_sample& out);
orx_status backend_get_illumination(const DeviceRecord& device, orx_illumination& out);
orx_status backend_set_illumination(const DeviceRecord& device, const orx_illumination& request);
// Writes the camera's file of `kind` (only calibration: calibration.tar.gz) to `path`, reporting
// progress when a callback is given. Arguments are checked by the caller.
orx_status backend_download_file(const DeviceRecord& device, uint32_t kind, const char* path,
                                 orx_upload_progress_callback progress, void* user);

// Forwarded to the file service (defined by the file-service code):
//   backend_get_file_service_info, backend_upload_file, backend_file_service_request.
// Capture streams (defined by the capture code): create_native_stream.

}  // namespace orx
