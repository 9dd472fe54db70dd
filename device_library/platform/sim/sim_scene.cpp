// Renders the simulated camera's scene by casting one ray per pixel (depth from the left eye, infrared
// from each eye lit by a dot projector between them), then keeps ready-made samples so that a stream
// only copies bytes and stamps the frame-sync block.
#include "sim_scene.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "frame_sync_trailer.h"

namespace orx::sim {
namespace {

struct Vec {
  float x, y, z;
};
Vec operator+(Vec a, Vec b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec operator-(Vec a, Vec b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec operator*(Vec a, float s) {
  return {a.x * s, a.y * s, a.z * s};
}
float dot(Vec a, Vec b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec normalized(Vec a) {
  return a * (1.0f / std::sqrt(dot(a, a)));
}

constexpr float kNoHit = std::numeric_limits<float>::infinity();
constexpr float kMaxRangeMm = 4000.0f;  // beyond this the projector's dots are too faint to match

struct Hit {
  float t = kNoHit;  // ray parameter; rays have z = 1, so t is the depth gained along Z
  Vec normal{0, 0, -1};
  float albedo = 0;
};

// Scene in millimetres, left eye at the origin, X right, Y down, Z forward.
constexpr float kWallZ = 1900.0f, kWallSlope = 0.35f;  // wall recedes to the right (about 19 degrees)
constexpr float kFloorY = 650.0f;
constexpr Vec kBoxMin{150, 330, 1050}, kBoxMax{470, 650, 1370};
constexpr Vec kBallCentre{-330, 420, 1250};
constexpr float kBallRadius = 230.0f;

void hit_wall(Vec o, Vec d, Hit& best) {
  // Z - slope * X = kWallZ
  const float denom = d.z - kWallSlope * d.x;
  if (denom <= 1e-6f) return;
  const float t = (kWallZ - o.z + kWallSlope * o.x) / denom;
  if (t > 0 && t < best.t) best = {t, normalized({kWallSlope, 0, -1}), 0.72f};
}

void hit_floor(Vec o, Vec d, Hit& best) {
  if (d.y <= 1e-6f) return;
  const float t = (kFloorY - o.y) / d.y;
  if (t > 0 && t < best.t) best = {t, {0, -1, 0}, 0.55f};
}

void hit_box(Vec o, Vec d, Hit& best) {
  float t0 = 0, t1 = kNoHit;
  int axis = -1;
  float sign = 1;
  const float os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z};
  const float lo[3] = {kBoxMin.x, kBoxMin.y, kBoxMin.z}, hi[3] = {kBoxMax.x, kBoxMax.y, kBoxMax.z};
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(ds[i]) < 1e-9f) {
      if (os[i] < lo[i] || os[i] > hi[i]) return;
      continue;
    }
    float a = (lo[i] - os[i]) / ds[i], b = (hi[i] - os[i]) / ds[i];
    float s = -1;
    if (a > b) std::swap(a, b), s = 1;
    if (a > t0) t0 = a, axis = i, sign = s;
    t1 = std::min(t1, b);
    if (t0 > t1) return;
  }
  if (axis < 0 || t0 >= best.t) return;
  Vec n{0, 0, 0};
  (axis == 0 ? n.x : axis == 1 ? n.y : n.z) = sign;
  best = {t0, n, 0.85f};
}

void hit_ball(Vec o, Vec d, Hit& best) {
  const Vec oc = o - kBallCentre;
  const float a = dot(d, d), b = dot(oc, d), c = dot(oc, oc) - kBallRadius * kBallRadius;
  const float disc = b * b - a * c;
  if (disc < 0) return;
  const float t = (-b - std::sqrt(disc)) / a;
  if (t > 0 && t < best.t) best = {t, normalized(o + d * t - kBallCentre), 0.65f};
}

Hit cast(Vec origin, Vec dir) {
  Hit best;
  hit_wall(origin, dir, best);
  hit_floor(origin, dir, best);
  hit_box(origin, dir, best);
  hit_ball(origin, dir, best);
  return best;
}

std::uint32_t hash2(std::int32_t x, std::int32_t y) {
  std::uint32_t h = std::uint32_t(x) * 0x8DA6B343u ^ std::uint32_t(y) * 0xD8163841u;
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  return h ^ (h >> 15);
}

// Brightness the dot projector (midway between the eyes) throws on a world point: a fixed pseudo-random
// pattern in the projector's own angles, so both eyes see the same dots shifted by disparity.
float projector_pattern(Vec p) {
  const Vec q = p - Vec{kBaselineMm / 2, 0, 0};
  const float pu = q.x / q.z * kFocalPx * 1.6f, pv = q.y / q.z * kFocalPx * 1.6f;
  const std::uint32_t h = hash2(std::int32_t(std::floor(pu)), std::int32_t(std::floor(pv)));
  return (h % 100) < 14 ? 1.0f : 0.0f;
}

// Fine surface grain in world coordinates (paint, fabric), visible even between the dots.
float surface_grain(Vec p) {
  const std::uint32_t h = hash2(std::int32_t(std::floor(p.x / 7 + p.z / 11)), std::int32_t(std::floor(p.y / 7)));
  return 0.85f + 0.3f * float(h & 0xFF) / 255.0f;
}

std::vector<std::uint16_t> render_depth() {
  std::vector<std::uint16_t> depth(std::size_t(kDepthWidth) * kDepthHeight, 0);
  const Vec left{0, 0, 0}, right{kBaselineMm, 0, 0};
  for (std::uint32_t v = 0; v < kDepthHeight; ++v) {
    for (std::uint32_t u = 0; u < kDepthWidth; ++u) {
      const Vec dir{(float(u) - kDepthCx) / kFocalPx, (float(v) - kDepthCy) / kFocalPx, 1};
      const Hit hit = cast(left, dir);
      if (!(hit.t < kMaxRangeMm)) continue;
      const Vec p = left + dir * hit.t;
      // A stereo camera only measures what both eyes see: points hidden from the right eye or outside
      // its view are holes, as on the real device (the band along the left edge, shadows right of objects).
      const Vec to_p = p - right;
      const float ru = to_p.x / to_p.z * kFocalPx + kDepthCx;
      if (ru < 0 || ru >= float(kDepthWidth)) continue;
      const Vec rdir = to_p * (1.0f / to_p.z);
      if (cast(right, rdir).t < to_p.z - 2.0f) continue;
      depth[std::size_t(v) * kDepthWidth + u] = std::uint16_t(std::lround(p.z));
    }
  }
  return depth;
}

std::vector<std::uint8_t> render_ir(Vec eye) {
  std::vector<std::uint8_t> image(std::size_t(kIrWidth) * kIrHeight, 0);
  for (std::uint32_t v = 0; v < kIrHeight; ++v) {
    for (std::uint32_t u = 0; u < kIrWidth; ++u) {
      const Vec dir{(float(u) - kIrCx) / kFocalPx, (float(v) - kIrCy) / kFocalPx, 1};
      const Hit hit = cast(eye, dir);
      float level = 6.0f;  // dark room background
      if (hit.t < kNoHit) {
        const Vec p = eye + dir * hit.t;
        const float facing = std::fabs(dot(hit.normal, normalized(dir)));
        const float falloff = std::min(1.6f, (1300.0f * 1300.0f) / (p.z * p.z));
        const float lit = hit.albedo * surface_grain(p) * (0.35f + 0.65f * facing) * falloff;
        level += 120.0f * lit + 110.0f * projector_pattern(p) * falloff * facing;
      }
      level += float(hash2(std::int32_t(u), std::int32_t(v) + (eye.x > 0 ? 7919 : 0)) % 9) - 4.0f;  // sensor noise
      image[std::size_t(v) * kIrWidth + u] = std::uint8_t(std::clamp(level, 0.0f, 255.0f));
    }
  }
  return image;
}

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(static_cast<tjhandle>(handle)); }
};

}  // namespace

FrameSynth::FrameSynth()
    : depth_(render_depth()),
      ir_left_(render_ir({0, 0, 0})),
      ir_right_(render_ir({kBaselineMm, 0, 0})),
      jpeg_left_(encode_with_app15(ir_left_)),
      jpeg_right_(encode_with_app15(ir_right_)) {}

FrameSynth::Jpeg FrameSynth::encode_with_app15(const std::vector<std::uint8_t>& gray) {
  std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) throw std::runtime_error("TurboJPEG compressor could not be created");
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(static_cast<tjhandle>(tj.get()), gray.data(), int(kIrWidth), 0, int(kIrHeight), TJPF_GRAY, &out,
                  &out_size, TJSAMP_GRAY, 90, TJFLAG_FASTDCT) != 0) {
    std::string message = tjGetErrorStr2(static_cast<tjhandle>(tj.get()));
    tjFree(out);
    throw std::runtime_error("TurboJPEG compression failed: " + message);
  }
  std::vector<std::uint8_t> encoded(out, out + out_size);
  tjFree(out);

  // The camera puts its block right after the JFIF header; without APP0 it would follow SOI.
  std::size_t insert_at = 2;
  if (encoded.size() > 6 && encoded[2] == 0xFF && encoded[3] == 0xE0)
    insert_at = 4 + (std::size_t(encoded[4]) << 8 | encoded[5]);
  const std::uint8_t header[4] = {0xFF, 0xEF, 0x00, kMinTrailerSegmentLength};
  Jpeg jpeg;
  jpeg.segment_offset = insert_at;
  jpeg.block_offset = insert_at + 4;
  jpeg.bytes.reserve(encoded.size() + 4 + kFrameSyncTrailerSize);
  jpeg.bytes.insert(jpeg.bytes.end(), encoded.begin(), encoded.begin() + std::ptrdiff_t(insert_at));
  jpeg.bytes.insert(jpeg.bytes.end(), header, header + 4);
  jpeg.bytes.resize(jpeg.bytes.size() + kFrameSyncTrailerSize, 0);
  jpeg.bytes.insert(jpeg.bytes.end(), encoded.begin() + std::ptrdiff_t(insert_at), encoded.end());
  return jpeg;
}

namespace {

void stamp(std::uint8_t* block, std::uint64_t sync_id, TrailerFault fault) {
  encode_frame_sync_trailer(fault == TrailerFault::zero_id ? 0 : sync_id, block);
  if (fault == TrailerFault::bad_checksum) block[16] ^= 0x5A;
}

}  // namespace

std::vector<std::uint8_t> FrameSynth::depth_sample(std::uint64_t sync_id, TrailerFault fault,
                                                   std::size_t short_length) const {
  const std::size_t full = std::size_t(kDepthStride) * kDepthHeight;
  const std::size_t length = short_length > 0 ? std::min(short_length, full) : full;
  const auto* image = reinterpret_cast<const std::uint8_t*>(depth_.data());
  std::vector<std::uint8_t> sample(image, image + length);
  if (fault != TrailerFault::missing && length >= kFrameSyncTrailerSize)
    stamp(sample.data() + length - kFrameSyncTrailerSize, sync_id, fault);
  return sample;
}

std::vector<std::uint8_t> FrameSynth::ir_sample(Eye eye, std::uint64_t sync_id, TrailerFault fault) const {
  return sample_of(eye == Eye::left ? jpeg_left_ : jpeg_right_, sync_id, fault);
}

std::vector<std::uint8_t> FrameSynth::encode_ir_sample(const std::vector<std::uint8_t>& gray, std::uint64_t sync_id,
                                                       TrailerFault fault) {
  return sample_of(encode_with_app15(gray), sync_id, fault);
}

std::vector<std::uint8_t> FrameSynth::sample_of(const Jpeg& jpeg, std::uint64_t sync_id, TrailerFault fault) {
  if (fault == TrailerFault::missing) {
    std::vector<std::uint8_t> sample;
    sample.reserve(jpeg.bytes.size());
    const std::size_t segment_end = jpeg.block_offset + kFrameSyncTrailerSize;
    sample.insert(sample.end(), jpeg.bytes.begin(), jpeg.bytes.begin() + std::ptrdiff_t(jpeg.segment_offset));
    sample.insert(sample.end(), jpeg.bytes.begin() + std::ptrdiff_t(segment_end), jpeg.bytes.end());
    return sample;
  }
  std::vector<std::uint8_t> sample(jpeg.bytes);
  stamp(sample.data() + jpeg.block_offset, sync_id, fault);
  return sample;
}

const FrameSynth& shared_frame_synth() {
  static const FrameSynth synth;
  return synth;
}

}  // namespace orx::sim
