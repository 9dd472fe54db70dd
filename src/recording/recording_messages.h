// The recording's protobuf encoders: each message is sized exactly, then written once into a buffer
// of that size, fields in number order and default values left out, as proto3 writes them. Also the
// embedded descriptor set that every schema record of a recording carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orx::recording {

// The serialized FileDescriptorSet of the recording's .proto files (generated at build time).
const std::vector<uint8_t>& recording_descriptor_set();

enum class StreamRole : uint32_t { Depth = 1, LeftIr = 2, RightIr = 3 };
enum class SessionState : uint32_t {
  Started = 1,
  CleanStop = 2,
  RecoveredStop = 3,
  DeviceLoss = 4,
  IncompleteFinalization = 5,
};

struct DeviceInfoMessage {
  std::string serial;
  uint32_t usb_vendor_id = 0;
  uint32_t usb_product_id = 0;
  std::string model;
  std::string firmware_version;
  std::string calibration_id;
};

struct SessionEventMessage {
  SessionState state = SessionState::Started;
  std::string device_serial;
  uint64_t host_time_ns = 0;
  std::string detail;
  bool has_anchor = false;  // anchors and clock domain only at the start
  uint64_t device_anchor_us = 0;
  uint64_t epoch_anchor_ns = 0;
};

struct FrameMemberMessage {
  StreamRole stream = StreamRole::Depth;
  uint64_t sequence = 0;
  std::string channel;
};

struct FrameSetMessage {
  uint64_t frame_set_id = 0;
  uint64_t device_timestamp_us = 0;
  std::vector<FrameMemberMessage> members;
  std::vector<StreamRole> selected_streams;
  bool complete = false;
};

struct Vec3 {
  double x = 0, y = 0, z = 0;
};
struct Quat {
  double x = 0, y = 0, z = 0, w = 1;
};

std::vector<uint8_t> encode_device_info(const DeviceInfoMessage& m);
std::vector<uint8_t> encode_session_event(const SessionEventMessage& m);
// `values` in the order given (callers pass them sorted by key).
std::vector<uint8_t> encode_setting_snapshot(uint64_t device_timestamp_us,
                                             const std::vector<std::pair<std::string, std::string>>& values);
std::vector<uint8_t> encode_frame_set(const FrameSetMessage& m);

// A message whose size is known before its bytes: `write` puts exactly `size` bytes at the pointer
// it is given, while the data the message was made from is still alive.
struct SizedMessage {
  std::size_t size = 0;
  std::function<void(uint8_t*)> write;
};

// foxglove messages; `time_ns` is the timestamp field as nanoseconds since 1970. The image and point
// messages also come sized, to be written where they are stored without an intermediate buffer.
SizedMessage sized_raw_image(uint64_t time_ns, uint32_t width, uint32_t height, std::string_view encoding,
                             uint32_t step, std::span<const uint8_t> data, std::string_view frame_id);
SizedMessage sized_compressed_image(uint64_t time_ns, std::span<const uint8_t> data, std::string_view format,
                                    std::string_view frame_id);
SizedMessage sized_point_cloud(uint64_t time_ns, std::string_view frame_id, std::span<const uint8_t> xyz);
// The bytes of the point-cloud message that come before its `xyz_size` bytes of points, which end it:
// written to `out` unless null; their count. For points computed where the message is stored.
std::size_t point_cloud_head(uint64_t time_ns, std::string_view frame_id, std::size_t xyz_size, uint8_t* out);
std::vector<uint8_t> encode_raw_image(uint64_t time_ns, uint32_t width, uint32_t height, std::string_view encoding,
                                      uint32_t step, std::span<const uint8_t> data, std::string_view frame_id);
std::vector<uint8_t> encode_compressed_image(uint64_t time_ns, std::span<const uint8_t> data, std::string_view format,
                                             std::string_view frame_id);
// Points as packed little-endian float32 x, y, z (12 bytes each) at the frame's origin.
std::vector<uint8_t> encode_point_cloud(uint64_t time_ns, std::string_view frame_id, std::span<const uint8_t> xyz);
std::vector<uint8_t> encode_camera_calibration(uint64_t time_ns, uint32_t width, uint32_t height,
                                               std::string_view distortion_model, std::span<const double> d,
                                               std::span<const double, 9> k, std::span<const double, 9> r,
                                               std::span<const double, 12> p, std::string_view frame_id);
std::vector<uint8_t> encode_frame_transform(uint64_t time_ns, std::string_view parent, std::string_view child,
                                            const Vec3& translation, const Quat& rotation);

}  // namespace orx::recording