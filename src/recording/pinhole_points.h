// The recording's point clouds: the function types that compute a depth image's points, the pinhole
// back-projection that is a writer's default, and the adapter for functions that return their points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "recording/recording_calibration.h"

namespace orx::recording {

// Points of a depth image as packed little-endian float32 x, y, z in metres (finite points only).
using DepthPointsFn = std::function<base::Result<std::vector<uint8_t>, std::string>(
    const uint16_t* depth, uint32_t width, uint32_t height, const DepthIntrinsicsRecord& intrinsics)>;
// The same points written to `out`, which has room for width x height of them (12 bytes each), so
// that they are computed where the recording stores them; the number of bytes written.
using DepthPointsIntoFn = std::function<base::Result<std::size_t, std::string>(
    const uint16_t* depth, uint32_t width, uint32_t height, const DepthIntrinsicsRecord& intrinsics, uint8_t* out)>;
// Back-projects through the pinhole intrinsics: x = (u - cx) z / fx, y = (v - cy) z / fy, z = depth / 1000.
// The default of a writer; the point-cloud module can replace it.
base::Result<std::size_t, std::string> pinhole_depth_points(const uint16_t* depth, uint32_t width, uint32_t height,
                                                            const DepthIntrinsicsRecord& intrinsics, uint8_t* out);
// A function that returns its points, placed into the room it is given (refused when it returns more).
DepthPointsIntoFn depth_points_into(DepthPointsFn points);

}  // namespace orx::recording