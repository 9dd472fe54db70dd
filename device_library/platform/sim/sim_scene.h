// Pictures of the simulated camera: one static scene (a tilted wall, a floor, a box and a ball) seen as
// Depth16 640x384 millimetres and as textured infrared 640x480 JPEG from both eyes, and the samples built
// from them with the "ORXF" frame-sync block where the real camera puts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orx::sim {

inline constexpr std::uint32_t kDepthWidth = 640;
inline constexpr std::uint32_t kDepthHeight = 384;
inline constexpr std::uint32_t kDepthStride = kDepthWidth * 2;
inline constexpr std::uint32_t kIrWidth = 640;
inline constexpr std::uint32_t kIrHeight = 480;

// Pinhole model the scene is rendered with; both eyes share the focal length, the right eye sits
// kBaselineMm to the right of the left one, and depth is seen from the left eye.
// Matches the camera's default depth intrinsics.
inline constexpr float kFocalPx = 385.25f;
inline constexpr float kDepthCx = 319.5f, kDepthCy = 191.5f;
inline constexpr float kIrCx = 319.5f, kIrCy = 239.5f;
inline constexpr float kBaselineMm = 50.0f;

enum class Eye { left, right };

// How the frame-sync block of one sample is spoilt, if at all.
enum class TrailerFault {
  none,
  missing,       // no block at all
  bad_checksum,  // block present, check value wrong
  zero_id,       // well-formed block carrying id 0
};

class FrameSynth {
 public:
  FrameSynth();  // renders and encodes once; samples are cheap copies afterwards

  const std::vector<std::uint16_t>& depth_image() const { return depth_; }
  const std::vector<std::uint8_t>& ir_image(Eye eye) const { return eye == Eye::left ? ir_left_ : ir_right_; }

  // Depth16 sample of exactly stride x height bytes; the block occupies its last 20 bytes. A
  // `short_length` above 0 cuts the sample to that many bytes (block still at its end).
  std::vector<std::uint8_t> depth_sample(std::uint64_t sync_id, TrailerFault fault = TrailerFault::none,
                                         std::size_t short_length = 0) const;

  // JFIF JPEG of one eye with the block in an APP15 segment right after APP0.
  std::vector<std::uint8_t> ir_sample(Eye eye, std::uint64_t sync_id, TrailerFault fault = TrailerFault::none) const;

  // The same for any 640x480 grey picture (a scene that changes from frame to frame).
  static std::vector<std::uint8_t> encode_ir_sample(const std::vector<std::uint8_t>& gray, std::uint64_t sync_id,
                                                    TrailerFault fault = TrailerFault::none);

 private:
  struct Jpeg {
    std::vector<std::uint8_t> bytes;  // with an APP15 segment whose block is patched per sample
    std::size_t block_offset = 0;
    std::size_t segment_offset = 0;  // where APP15 starts, to cut it out for a missing block
  };
  static Jpeg encode_with_app15(const std::vector<std::uint8_t>& gray);
  static std::vector<std::uint8_t> sample_of(const Jpeg& jpeg, std::uint64_t sync_id, TrailerFault fault);

  std::vector<std::uint16_t> depth_;
  std::vector<std::uint8_t> ir_left_, ir_right_;
  Jpeg jpeg_left_, jpeg_right_;
};

// Shared, lazily built instance: rendering costs tens of milliseconds, so every simulated stream uses one.
const FrameSynth& shared_frame_synth();

}  // namespace orx::sim
