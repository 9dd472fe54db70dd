// The writer state of one recording: opens the MCAP file under its partial name (never replacing
// anything), registers the schemas and channels, writes the start messages, each frame set's messages
// (images, calibration geometry, point cloud, transforms, FrameSet) and the end event, and publishes
// the finished file under its final name without replacing an existing one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "live_session/live_frames.h"
#include "recording/mcap_writer.h"
#include "recording/pinhole_points.h"
#include "recording/recording_calibration.h"
#include "recording/recording_messages.h"

namespace orx::recording {

enum class RecorderState { Idle, Recording, Finalized, Incomplete };
const char* recorder_state_name(RecorderState state);

struct RecordingWriterConfig {
  std::string destination;
  std::string serial;
  uint32_t usb_vendor_id = 0xA5E7;
  uint32_t usb_product_id = 0x4301;
  std::string model = "Dravolune Q218 Camera";
  std::string firmware_version;
  std::string calibration_id;
  std::optional<RecordingCalibration> calibration;                    // present: geometry messages are written
  std::vector<std::pair<std::string, std::string>> initial_settings;  // key -> JSON text
  uint64_t device_anchor_us = 0;
  uint64_t epoch_anchor_ns = 0;
  uint64_t start_time_ns = 0;
  uint64_t chunk_size = 786432;
  // The most the session's first frame set takes in the file (frame_set_file_bytes): a start on a disk
  // without room for it, the rest of the chunk it ends in and the file's own records is refused.
  uint64_t first_frame_set_bytes = 0;
  DepthPointsIntoFn depth_points = pinhole_depth_points;
};

// The most one frame set like `set` takes in the file: its images, and with the calibration geometry a
// point per depth pixel at most.
uint64_t frame_set_file_bytes(const live_session::LiveFrameSet& set, bool with_geometry);

// The six settings of the first SettingSnapshot, in key order; `device_info` is the camera's text.
std::vector<std::pair<std::string, std::string>> initial_recording_settings(const std::string& calibration_id,
                                                                            const std::string& device_info);

// Why a start failed: the destination check has a result of its own.
struct StartFailure {
  bool destination_invalid = false;
  std::string text;
};

inline constexpr const char* kDestinationInvalidText = "recording destination must end with .mcap";

// The final path for a destination, or nothing when it must be refused (extension other than mcap).
std::optional<std::string> final_mcap_path(const std::string& destination);

class RecordingWriter {
 public:
  static base::Result<std::unique_ptr<RecordingWriter>, StartFailure> start(RecordingWriterConfig config);
  ~RecordingWriter();

  // Checks and writes one frame set; the recording writer error text on failure.
  std::optional<std::string> write_frame_set(const live_session::LiveFrameSet& frame_set, uint64_t host_receive_ns);
  // The end event (clean or incomplete), then finish; clean also publishes under the final name, and so
  // does `publish_incomplete` for a recording whose every write went through (the capture ended it),
  // and so does a file that a failed write cut back to its last complete chunk, once it closed whole.
  std::optional<std::string> finalize(bool clean, uint64_t host_time_ns, bool publish_incomplete = false);
  // After finalize: the file is under its final name.
  bool published() const { return published_; }

  RecorderState state() const { return state_; }
  // After finalize: how the file ends, and the frame sets it holds (fewer than were written when a
  // failed write cut the file back).
  recording::McapEnding ending() const { return ending_; }
  uint64_t kept_frame_sets() const { return kept_frame_sets_; }
  const std::string& final_path() const { return final_path_; }
  const std::string& partial_path() const { return partial_path_; }

 private:
  explicit RecordingWriter(RecordingWriterConfig config) : config_(std::move(config)) {}
  // Closes and removes the partial file of a start that failed; answers `failure`.
  StartFailure abandon(StartFailure failure);
  std::optional<std::string> register_channel(const std::string& topic, const std::string& schema, uint16_t& id);
  std::optional<std::string> write(uint16_t channel, uint64_t log_time, uint64_t publish_time,
                                   const std::vector<uint8_t>& bytes);
  std::optional<std::string> write(uint16_t channel, uint64_t log_time, uint64_t publish_time,
                                   const SizedMessage& message);
  std::optional<std::string> write_points(uint64_t log_time, uint64_t publish_time, const uint16_t* depth,
                                          uint32_t width, uint32_t height);
  std::optional<std::string> write_session_event(uint32_t state, uint64_t host_time_ns, const std::string& detail,
                                                 bool with_anchor);
  std::optional<std::string> write_geometry(const live_session::LiveFrameSet& set, const std::vector<uint8_t>& depth,
                                            uint32_t depth_width, uint32_t depth_height, uint64_t log_time,
                                            uint64_t publish_time);
  std::optional<std::string> finish_mcap();

  RecordingWriterConfig config_;
  std::unique_ptr<recording::McapWriter> mcap_;
  std::string final_path_, partial_path_;
  RecorderState state_ = RecorderState::Idle;
  recording::McapEnding ending_ = recording::McapEnding::Open;
  uint64_t kept_frame_sets_ = 0;
  bool published_ = false;
  std::array<uint16_t, 3> image_channels_{};
  uint16_t frame_sets_ = 0, device_info_ = 0, discontinuity_ = 0, session_ = 0, settings_ = 0;
  uint16_t depth_info_ = 0, left_info_ = 0, right_info_ = 0, points_ = 0, tf_ = 0;
  std::map<uint16_t, uint32_t> sequences_;
  Quat depth_rotation_{}, right_rotation_{};
  Vec3 right_translation_{};
};

}  // namespace orx::recording