// Depth16 to 3-D points: the intrinsics crop/resize adjustment, the one-shot conversion and the
// stateful point-cloud filter, which keeps one precomputed ray per pixel so that an apply with
// unchanged intrinsics costs a multiplication per coordinate.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "flat_interface.h"
#include "orx.h"

// The opaque filter handle. Create copies the checked configuration into it. Apply builds the ray
// table or reuses it, and reset drops the table but keeps its allocation for the next rebuild.
struct orx_point_cloud_filter {
  orx_point_cloud_filter_config config{};
  orx_intrinsics cached{};  // the intrinsics the ray table was built for; all zero without a table
  std::vector<float> rays;  // (x, y) per pixel, row by row; capacity kept across rebuilds
  // rays and cached describe a live table only while this is true; reset and a failed rebuild
  // clear it.
  bool cache_valid = false;
};

namespace {

// Short names for the statuses the guarded lambdas return.
constexpr orx_status kOk = ORX_STATUS_OK, kInvalidArgument = ORX_STATUS_INVALID_ARGUMENT,
                     kInternalError = ORX_STATUS_INTERNAL_ERROR;
// Together with 0, this is the only depth value that valid_depth refuses.
constexpr uint16_t kMissingHigh = 65535;

// True for 1 through 65534; a refused sample yields no point, but it still takes its slot in the
// output.
bool valid_depth(uint16_t d) {
  return d != 0 && d != kMissingHigh;
}

// The pinhole record is usable: header, non-empty image, finite centre and positive focal lengths.
bool usable_intrinsics(const orx_intrinsics* k) {
  // isfinite rejects NaN and infinities before the > 0 tests. A record larger than
  // ORX_INTRINSICS_SIZE passes, but its version must match exactly.
  return k != nullptr && k->size >= ORX_INTRINSICS_SIZE && k->version == ORX_ABI_VERSION && k->width != 0 &&
         k->height != 0 && std::isfinite(k->fx) && std::isfinite(k->fy) && std::isfinite(k->cx) &&
         std::isfinite(k->cy) && k->fx > 0.0f && k->fy > 0.0f;
}

// point capacity is compared with the pixel count, so it counts xyz triples, not floats: a 640x480
// image needs capacity 307200, in a buffer of 921600 floats.
bool buffers_match(const uint16_t* depth, uint64_t count, const orx_intrinsics* k, const float* points,
                   uint64_t capacity) {
  return depth != nullptr && points != nullptr && usable_intrinsics(k) &&
         count == uint64_t{k->width} * uint64_t{k->height} && capacity >= count;
}

// size and version are not compared, so records that differ only in their header still reuse the
// table.
bool same_geometry(const orx_intrinsics& a, const orx_intrinsics& b) {
  // Exact comparison on purpose: a one-ULP change in a centre or focal length must rebuild.
  return a.width == b.width && a.height == b.height && a.fx == b.fx && a.fy == b.fy && a.cx == b.cx && a.cy == b.cy;
}

// False when the table of (x, y) per pixel cannot be held by this host; nothing is allocated then.
bool rebuild_rays(orx_point_cloud_filter& f, const orx_intrinsics& k) {
  // The max_size test keeps resize from being asked for an impossible length. A size that passes
  // can still fail to allocate, and the caller catches that bad_alloc.
  uint64_t pixels = 0, entries = 0;
  if (__builtin_mul_overflow(uint64_t{k.width}, uint64_t{k.height}, &pixels) ||
      __builtin_mul_overflow(pixels, uint64_t{2}, &entries) || entries > f.rays.max_size()) {
    return false;
  }
  f.rays.resize(static_cast<size_t>(entries));  // reuses the old allocation when it is large enough
  float* ray = f.rays.data();
  // One ry serves a whole row. With fx 500 and cx 320, pixel u 420 gets a ray x of 0.2, so a depth
  // giving z 1.5 yields x 0.3.
  for (uint32_t v = 0; v < k.height; ++v) {
    const float ry = (static_cast<float>(v) - k.cy) / k.fy;
    for (uint32_t u = 0; u < k.width; ++u) {
      *ray++ = (static_cast<float>(u) - k.cx) / k.fx;
      *ray++ = ry;
    }
  }
  // These are set only after every entry is written. A throw from resize leaves them as they were,
  // and the caller's reset then clears them.
  f.cached = k;
  f.cache_valid = true;
  return true;
}

}  // namespace

extern "C" {

// Maps pinhole intrinsics onto a crop rectangle scaled to a new size. For 640x480 input with fx
// 500 and cx 320, a crop at x 80 of width 480 resized to width 240 gives sx 0.5, fx 250 and cx
// (320-80)*0.5 = 120.
orx_status orx_intrinsics_adjust(const orx_intrinsics* input, uint32_t crop_x, uint32_t crop_y, uint32_t crop_width,
                                 uint32_t crop_height, uint32_t output_width, uint32_t output_height,
                                 orx_intrinsics* output) {
  return orx::guarded_call(
      [&] {
        constexpr const char* kGeometry = "intrinsics crop/output geometry is invalid";
        if (!usable_intrinsics(input)) return orx::fail(kInvalidArgument, kGeometry);
        // Only width, height and the four parameters are written; the output's other fields keep
        // their values.
        if (!orx::check_record(output, ORX_INTRINSICS_SIZE))
          return orx::fail(kInvalidArgument,
                           "intrinsics output is null, too small, or uses an unsupported ABI version");
        // The 64-bit sums keep crop_x + crop_width from wrapping past the input width, as
        // 0xFFFFFFFF + 2 would in 32 bits.
        if (crop_width == 0 || crop_height == 0 || output_width == 0 || output_height == 0 ||
            uint64_t{crop_x} + crop_width > input->width || uint64_t{crop_y} + crop_height > input->height)
          return orx::fail(kInvalidArgument, kGeometry);
        // sx and sy are separate, so the aspect ratio may change and fx and fy then scale
        // differently.
        const float sx = static_cast<float>(output_width) / static_cast<float>(crop_width);
        const float sy = static_cast<float>(output_height) / static_cast<float>(crop_height);
        // Read everything before writing: input and output may be one record.
        const float fx = input->fx * sx, fy = input->fy * sy;
        const float cx = (input->cx - static_cast<float>(crop_x)) * sx;
        const float cy = (input->cy - static_cast<float>(crop_y)) * sy;
        output->width = output_width;
        output->height = output_height;
        output->fx = fx;
        output->fy = fy;
        output->cx = cx;
        output->cy = cy;
        return kOk;
      },
      "unknown error while adjusting camera intrinsics");
}

// Matches a filter with depth_unit_mm 1, decimation 1 and invalid_as_zero 0, up to float rounding,
// but divides for each pixel instead of using a ray table.
orx_status orx_depth_to_point_cloud(const uint16_t* depth, uint64_t count, const orx_intrinsics* intrinsics,
                                    float* points, uint64_t point_capacity) {
  return orx::guarded_call(
      [&] {
        if (!buffers_match(depth, count, intrinsics, points, point_capacity))
          return orx::fail(kInvalidArgument, "point-cloud buffers do not match the camera intrinsics geometry");
        // Copied once, so the loop reads only local values.
        const orx_intrinsics k = *intrinsics;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (uint32_t v = 0; v < k.height; ++v) {
          const uint16_t* row = depth + uint64_t{v} * k.width;
          // Points share the depth's row-major order, three floats each, so pixel (u, v) starts at
          // float 3*(v*width+u).
          float* out = points + uint64_t{v} * k.width * 3;
          for (uint32_t u = 0; u < k.width; ++u, out += 3) {
            const uint16_t d = row[u];
            // Refused samples become NaN triples, so the output stays width*height points and each
            // still lines up with its pixel.
            if (!valid_depth(d)) {
              out[0] = out[1] = out[2] = nan;
              continue;
            }
            const float z = static_cast<float>(d) * 0.001f;
            out[0] = (static_cast<float>(u) - k.cx) * z / k.fx;
            out[1] = (static_cast<float>(v) - k.cy) * z / k.fy;
            out[2] = z;
          }
        }
        return kOk;
      },
      "unknown error while generating point cloud");
}

orx_status orx_point_cloud_filter_create(const orx_point_cloud_filter_config* config,
                                         orx_point_cloud_filter** out_filter) {
  return orx::guarded_call(
      [&] {
        if (!out_filter) return orx::fail(kInvalidArgument, "output point-cloud filter is null");
        *out_filter = nullptr;
        // decimation 0 is refused because apply divides by it with %. invalid_as_zero must be 0 or
        // 1, and depth_unit_mm must be finite and positive.
        if (!config || config->size < ORX_POINT_CLOUD_FILTER_CONFIG_SIZE || config->version != ORX_ABI_VERSION ||
            config->decimation == 0 || config->invalid_as_zero > 1 || !std::isfinite(config->depth_unit_mm) ||
            !(config->depth_unit_mm > 0.0f))
          return orx::fail(kInvalidArgument, "point-cloud filter configuration is invalid");
        // nothrow new turns an allocation failure into a status. The ray table is not allocated
        // until the first apply.
        auto* filter = new (std::nothrow) orx_point_cloud_filter{};
        if (!filter) return orx::fail(kInternalError, "failed to allocate point-cloud filter");
        // Only the known layout is copied, so a larger caller record is cut to it and size is
        // rewritten to match.
        std::memcpy(&filter->config, config, ORX_POINT_CLOUD_FILTER_CONFIG_SIZE);
        filter->config.size = ORX_POINT_CLOUD_FILTER_CONFIG_SIZE;
        *out_filter = filter;
        return kOk;
      },
      "unknown error while creating point-cloud filter");
}

orx_status orx_point_cloud_filter_apply(orx_point_cloud_filter* filter, const uint16_t* depth, uint64_t count,
                                        const orx_intrinsics* intrinsics, float* points, uint64_t point_capacity) {
  return orx::guarded_call(
      [&] {
        if (!filter || !buffers_match(depth, count, intrinsics, points, point_capacity))
          return orx::fail(kInvalidArgument, "point-cloud filter buffers do not match the intrinsics geometry");
        const orx_intrinsics k = *intrinsics;
        // The table is rebuilt on the first apply or after any change of size, centre or focal
        // length; otherwise the table is reused.
        if (!filter->cache_valid || !same_geometry(filter->cached, k)) {
          bool built = false;
          // Caught here so that a failed rebuild returns INTERNAL_ERROR with the ray-table message
          // and a reset filter, instead of falling through to guarded_call's fixed text.
          try {
            built = rebuild_rays(*filter, k);
          } catch (const std::bad_alloc&) {
          } catch (const std::length_error&) {}
          if (!built) {
            orx_point_cloud_filter_reset(filter);
            return orx::fail(kInternalError, "failed to allocate the point-cloud ray table");
          }
        }
        // With depth_unit_mm 0.1, a sample of 12000 gives z = 12000 * 0.0001 = 1.2.
        const float scale = 0.001f * filter->config.depth_unit_mm;
        const float bad = filter->config.invalid_as_zero ? 0.0f : std::numeric_limits<float>::quiet_NaN();
        // Only pixels whose row and column are both multiples of step become points; all others
        // are written as bad. With step 2 on a 4x2 image, only (0,0) and (2,0) survive.
        const uint32_t step = filter->config.decimation;
        const float* rays = filter->rays.data();
        for (uint32_t v = 0; v < k.height; ++v) {
          const uint64_t base = uint64_t{v} * k.width;
          float* out = points + base * 3;
          if (v % step != 0) {
            for (uint32_t u = 0; u < k.width; ++u, out += 3) out[0] = out[1] = out[2] = bad;
            continue;
          }
          const uint16_t* row = depth + base;
          // The ray table uses the same row-major order, with two floats per pixel.
          const float* ray = rays + base * 2;
          // The step 1 branch avoids a modulo on every pixel.
          if (step == 1) {
            for (uint32_t u = 0; u < k.width; ++u, out += 3) {
              const uint16_t d = row[u];
              if (!valid_depth(d)) {
                out[0] = out[1] = out[2] = bad;
                continue;
              }
              const float z = static_cast<float>(d) * scale;
              out[0] = ray[2 * u] * z;
              out[1] = ray[2 * u + 1] * z;
              out[2] = z;
            }
          } else {
            for (uint32_t u = 0; u < k.width; ++u, out += 3) {
              const uint16_t d = row[u];
              if (u % step != 0 || !valid_depth(d)) {
                out[0] = out[1] = out[2] = bad;
                continue;
              }
              const float z = static_cast<float>(d) * scale;
              out[0] = ray[2 * u] * z;
              out[1] = ray[2 * u + 1] * z;
              out[2] = z;
            }
          }
        }
        return kOk;
      },
      "unknown error while filtering point cloud");
}

void orx_point_cloud_filter_reset(orx_point_cloud_filter* filter) {
  if (!filter) return;
  filter->rays.clear();  // the allocation stays for the next rebuild
  // Zeroing keeps cached all zero whenever no table exists.
  std::memset(static_cast<void*>(&filter->cached), 0, sizeof(filter->cached));
  filter->cache_valid = false;
}

// delete on null does nothing, so a null handle is accepted.
void orx_point_cloud_filter_destroy(orx_point_cloud_filter* filter) {
  delete filter;
}

}  // extern "C"
