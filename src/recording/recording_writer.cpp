// One recording's MCAP file: layout, channels, start messages, per-frame-set messages and the end.
// The writer thread is the only user of a RecordingWriter; nothing here takes a lock.
#include "recording/recording_writer.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file_publish.h"
#include "base/text.h"
#include "base/utf8.h"

namespace orx::recording {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfile = "velnor.stereo.v2";
constexpr const char* kLibrary = "dravolune-tool mcap 1.0";
constexpr uint32_t kSessionStarted = 1, kSessionCleanStop = 2, kSessionIncomplete = 5;

struct RoleInfo {
  uint32_t stream_id;
  uint32_t format_id;
  const char* topic;
  const char* schema;
  const char* frame_id;
};
constexpr RoleInfo kRoles[3] = {
    {live_session::kStreamDepth, live_session::kFormatDepth16, "/velnor/depth/image_raw", "foxglove.RawImage",
     "velnor_depth"},
    {live_session::kStreamLeftIr, live_session::kFormatMjpegGray8, "/velnor/left_ir/image_compressed",
     "foxglove.CompressedImage", "velnor_left_ir"},
    {live_session::kStreamRightIr, live_session::kFormatMjpegGray8, "/velnor/right_ir/image_compressed",
     "foxglove.CompressedImage", "velnor_right_ir"},
};

constexpr const char* kSelectionMismatch = "frame set selection differs from the recording selection";

std::string io_error(const std::string& text) {
  return "recording I/O failed: " + text;
}
std::string mcap_error(const std::string& text) {
  return "MCAP operation failed: " + text;
}
std::string geometry_error(const std::string& text) {
  return "recording geometry failed: " + text;
}

std::array<double, 9> transposed(const double m[9]) {
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

// Everything of the file but its images, points and schemas: record heads, the small messages of the
// start, of a frame set and of the end, the channels, the summary's indexes and the footer.
constexpr uint64_t kSmallRecordsBytes = 64 * 1024;
// Schema names a recording registers (the image, geometry and velnor messages), each with the whole
// descriptor set, in the data section and again in the summary.
constexpr uint64_t kSchemaNames = 10;

// The room a recording needs before it can keep anything: its start, its first frame set and its end.
// A frame set is kept once the chunk its last message lands in is written whole, and that chunk is only
// closed when it has grown to the chunk size: the next frame set's messages fill it, up to the one that
// takes it past that size, which is at most as large as a whole frame set. A disk that fills up before
// then cuts the file back to the chunk before, without the first frame set's FrameSet.
uint64_t room_needed(const RecordingWriterConfig& c) {
  const uint64_t first_chunk_rest = c.chunk_size + c.first_frame_set_bytes;
  uint64_t bytes = c.first_frame_set_bytes + first_chunk_rest + kSmallRecordsBytes +
                   2 * kSchemaNames * recording_descriptor_set().size();
  if (c.calibration) bytes += c.calibration->archive.archive_bytes.size();
  return bytes;
}

// The text of a refusal when the destination's file system has less room than the recording needs: a
// recording that could only fail a moment later, before its first frame set is in the file, is not
// started.
std::optional<std::string> too_little_room(const std::string& final_path, uint64_t needed) {
  fs::path folder = fs::path(final_path).parent_path();
  if (folder.empty()) folder = ".";
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;  // the file's creation answers for the folder
  const uint64_t room = uint64_t{info.f_bavail} * info.f_frsize;
  if (room >= needed) return std::nullopt;
  return std::string(std::strerror(ENOSPC)) + " (" + std::to_string(room) + " bytes free at " +
         base::echo_plain(folder.string(), base::kPathEchoShown) + ", a recording needs at least " +
         std::to_string(needed) + ")";
}

}  // namespace

const char* recorder_state_name(RecorderState state) {
  switch (state) {
    case RecorderState::Idle:
      return "Idle";
    case RecorderState::Recording:
      return "Recording";
    case RecorderState::Finalized:
      return "Finalized";
    case RecorderState::Incomplete:
      return "Incomplete";
  }
  return "Idle";
}

std::vector<std::pair<std::string, std::string>> initial_recording_settings(const std::string& calibration_id,
                                                                            const std::string& device_info) {
  using nlohmann::json;
  // Device text that is not valid UTF-8 is written with replacement characters, never refused.
  const std::string info = json(base::utf8_lossy(device_info)).dump(-1, ' ', false, json::error_handler_t::replace);
  return {
      {"calibration.sha256", json(calibration_id).dump()},
      {"depth.unit_metres", "0.001"},
      {"device.info", info},
      {"point_cloud.coordinate_frame", "\"velnor_depth\""},
      {"point_cloud.decimation", "1"},
      {"recording.format_version", "2"},
  };
}

uint64_t frame_set_file_bytes(const live_session::LiveFrameSet& set, bool with_geometry) {
  uint64_t bytes = 0;
  for (const auto& m : set.members) {
    if (m.stream_id != live_session::kStreamDepth || m.format_id != live_session::kFormatDepth16) {
      bytes += m.bytes.size();
      continue;
    }
    const uint64_t pixels = uint64_t{m.width} * m.height;
    bytes += pixels * 2;                      // the rows, packed
    if (with_geometry) bytes += pixels * 12;  // x, y, z as floats
  }
  return bytes;
}

std::optional<std::string> final_mcap_path(const std::string& destination) {
  fs::path path(destination);
  if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return std::nullopt;
  const std::string ext = path.extension().string();
  if (ext.empty()) return destination + ".mcap";
  if (!base::equals_ignoring_ascii_case(ext, ".mcap")) return std::nullopt;
  path.replace_extension(".mcap");
  return path.string();
}

StartFailure RecordingWriter::abandon(StartFailure failure) {
  // Nothing of a start that failed is worth keeping, and a partial file left behind would refuse the
  // next start to the same name.
  (void)finish_mcap();
  state_ = RecorderState::Idle;
  std::error_code ec;
  fs::remove(partial_path_, ec);
  return failure;
}

RecordingWriter::~RecordingWriter() {
  // A writer dropped while open finishes what it wrote; the file keeps its partial name.
  if (mcap_) (void)finish_mcap();
}

base::Result<std::unique_ptr<RecordingWriter>, StartFailure> RecordingWriter::start(RecordingWriterConfig config) {
  auto final_path = final_mcap_path(config.destination);
  if (!final_path) return StartFailure{true, kDestinationInvalidText};
  std::unique_ptr<RecordingWriter> w(new RecordingWriter(std::move(config)));
  w->final_path_ = *final_path;
  if (base::anything_at(w->final_path_)) return StartFailure{false, io_error("final MCAP destination already exists")};
  w->partial_path_ = w->final_path_ + ".part";
  if (auto full = too_little_room(w->final_path_, room_needed(w->config_))) return StartFailure{false, io_error(*full)};

  // Created exclusively: a leftover partial file is an error, never truncated; the answer names it, so
  // the user knows what is in the way.
  auto file = base::NewFile::create(w->partial_path_);
  if (!file) {
    const int code = file.error().code;
    return StartFailure{false, io_error(std::string(std::strerror(code)) +
                                        (code == EEXIST ? " (an earlier recording's partial file is left at " : " (") +
                                        base::echo_plain(w->partial_path_, base::kPathEchoShown) + ")")};
  }
  auto opened =
      recording::McapWriter::open(std::make_unique<recording::FileSink>(file->release(), 8 * 1024),
                                  recording::McapWriterOptions{kProfile, kLibrary, true, w->config_.chunk_size});
  if (!opened) return w->abandon(StartFailure{false, mcap_error(opened.error())});
  w->mcap_ = std::move(*opened);
  w->state_ = RecorderState::Recording;
  const RecordingWriterConfig& c = w->config_;
  const uint64_t t0 = c.start_time_ns;

  if (c.calibration) {
    const auto& archive = c.calibration->archive.archive_bytes;
    if (auto e = w->mcap_->write_attachment(t0, t0, "calibration-" + c.calibration_id + ".tar.gz", "application/gzip",
                                            archive.data(), archive.size());
        !e)
      return w->abandon(StartFailure{false, mcap_error(e.error())});
  }
  for (int role = 0; role < 3; ++role)
    if (auto e = w->register_channel(kRoles[role].topic, kRoles[role].schema, w->image_channels_[role]))
      return w->abandon(StartFailure{false, *e});
  const std::pair<const char*, uint16_t*> fixed[] = {{"/velnor/frame_sets", &w->frame_sets_},
                                                     {"/velnor/device_info", &w->device_info_},
                                                     {"/velnor/events/discontinuity", &w->discontinuity_},
                                                     {"/velnor/session", &w->session_},
                                                     {"/velnor/settings", &w->settings_}};
  const char* fixed_schemas[] = {"velnor.stereo.v1.FrameSet", "velnor.stereo.v1.DeviceInfo",
                                 "velnor.stereo.v1.Discontinuity", "velnor.stereo.v1.SessionEvent",
                                 "velnor.stereo.v1.SettingSnapshot"};
  for (int i = 0; i < 5; ++i)
    if (auto e = w->register_channel(fixed[i].first, fixed_schemas[i], *fixed[i].second))
      return w->abandon(StartFailure{false, *e});

  if (c.calibration) {
    const orx_stereo_calibration& cal = c.calibration->archive.calibration;
    auto depth_q = validate_calibration_rotation(transposed(cal.r1));
    if (!depth_q) return w->abandon(StartFailure{false, geometry_error(depth_q.error())});
    auto right_q = validate_calibration_rotation(transposed(cal.stereo_r));
    if (!right_q) return w->abandon(StartFailure{false, geometry_error(right_q.error())});
    w->depth_rotation_ = *depth_q;
    w->right_rotation_ = *right_q;
    const auto rt = transposed(cal.stereo_r);
    const double* t = cal.stereo_t;
    w->right_translation_ = Vec3{-(rt[0] * t[0] + rt[1] * t[1] + rt[2] * t[2]) / 1000.0,
                                 -(rt[3] * t[0] + rt[4] * t[1] + rt[5] * t[2]) / 1000.0,
                                 -(rt[6] * t[0] + rt[7] * t[1] + rt[8] * t[2]) / 1000.0};
    const std::pair<const char*, uint16_t*> geometry[] = {{"/velnor/depth/camera_info", &w->depth_info_},
                                                          {"/velnor/left_ir/camera_info", &w->left_info_},
                                                          {"/velnor/right_ir/camera_info", &w->right_info_}};
    for (const auto& [topic, id] : geometry)
      if (auto e = w->register_channel(topic, "foxglove.CameraCalibration", *id))
        return w->abandon(StartFailure{false, *e});
    if (auto e = w->register_channel("/velnor/depth/points", "foxglove.PointCloud", w->points_))
      return w->abandon(StartFailure{false, *e});
    if (auto e = w->register_channel("/velnor/tf", "foxglove.FrameTransform", w->tf_))
      return w->abandon(StartFailure{false, *e});
  }

  DeviceInfoMessage info{base::utf8_lossy(c.serial),
                         c.usb_vendor_id,
                         c.usb_product_id,
                         base::utf8_lossy(c.model),
                         base::utf8_lossy(c.firmware_version),
                         base::utf8_lossy(c.calibration_id)};
  if (auto e = w->write(w->device_info_, t0, t0, encode_device_info(info))) return w->abandon(StartFailure{false, *e});
  if (auto e = w->write_session_event(kSessionStarted, t0, "", true)) return w->abandon(StartFailure{false, *e});
  for (const auto& [key, value] : c.initial_settings)
    if (!nlohmann::json::accept(value))
      return w->abandon(StartFailure{false, "setting " + key + " does not contain valid JSON"});
  auto sorted = c.initial_settings;
  std::sort(sorted.begin(), sorted.end());
  // The anchor converts to the epoch anchor itself.
  if (auto e = w->write(w->settings_, t0, c.epoch_anchor_ns, encode_setting_snapshot(c.device_anchor_us, sorted)))
    return w->abandon(StartFailure{false, *e});
  return w;
}

std::optional<std::string> RecordingWriter::register_channel(const std::string& topic, const std::string& schema,
                                                             uint16_t& id) {
  auto schema_id = mcap_->add_schema(schema, "protobuf", recording_descriptor_set());
  if (!schema_id) return mcap_error(schema_id.error());
  auto channel_id = mcap_->add_channel(*schema_id, topic, "protobuf");
  if (!channel_id) return mcap_error(channel_id.error());
  id = *channel_id;
  return std::nullopt;
}

std::optional<std::string> RecordingWriter::write(uint16_t channel, uint64_t log_time, uint64_t publish_time,
                                                  const std::vector<uint8_t>& bytes) {
  if (!mcap_ || state_ != RecorderState::Recording)
    return std::string("recorder is ") + recorder_state_name(state_) + ", expected Recording";
  uint32_t& sequence = sequences_[channel];
  if (auto e = mcap_->write_message(channel, sequence, log_time, publish_time, bytes.data(), bytes.size()); !e)
    return mcap_error(e.error());
  ++sequence;
  return std::nullopt;
}

std::optional<std::string> RecordingWriter::write(uint16_t channel, uint64_t log_time, uint64_t publish_time,
                                                  const SizedMessage& message) {
  if (!mcap_ || state_ != RecorderState::Recording)
    return std::string("recorder is ") + recorder_state_name(state_) + ", expected Recording";
  uint32_t& sequence = sequences_[channel];
  if (auto e = mcap_->write_message(channel, sequence, log_time, publish_time, message.size, message.write); !e)
    return mcap_error(e.error());
  ++sequence;
  return std::nullopt;
}

// The points are computed straight into the open chunk, after room for the largest head the message
// can have; a smaller head (fewer points need a shorter length) moves them down to close the gap.
std::optional<std::string> RecordingWriter::write_points(uint64_t log_time, uint64_t publish, const uint16_t* depth,
                                                         uint32_t width, uint32_t height) {
  if (!mcap_ || state_ != RecorderState::Recording)
    return std::string("recorder is ") + recorder_state_name(state_) + ", expected Recording";
  const DepthIntrinsicsRecord& k = config_.calibration->depth_intrinsics;
  constexpr const char* kFrame = "velnor_depth";
  const std::size_t room = static_cast<std::size_t>(uint64_t{width} * height * 12);
  const std::size_t max_head = point_cloud_head(publish, kFrame, room, nullptr);
  std::optional<std::string> failure;
  uint32_t& sequence = sequences_[points_];
  auto e = mcap_->write_message_upto(points_, sequence, log_time, publish, max_head + room,
                                     [&](uint8_t* out) -> std::optional<std::size_t> {
                                       auto points = config_.depth_points(depth, width, height, k, out + max_head);
                                       if (!points) {
                                         failure = points.error();
                                         return std::nullopt;
                                       }
                                       const std::size_t size = points.value();
                                       if (size > room) {
                                         failure = "more points than depth pixels";
                                         return std::nullopt;
                                       }
                                       const std::size_t head = point_cloud_head(publish, kFrame, size, nullptr);
                                       if (head != max_head) std::memmove(out + head, out + max_head, size);
                                       point_cloud_head(publish, kFrame, size, out);
                                       return head + size;
                                     });
  if (failure) return geometry_error(*failure);
  if (!e) return mcap_error(e.error());
  ++sequence;
  return std::nullopt;
}

std::optional<std::string> RecordingWriter::write_session_event(uint32_t state, uint64_t host_time_ns,
                                                                const std::string& detail, bool with_anchor) {
  SessionEventMessage m;
  m.state = static_cast<SessionState>(state);
  m.device_serial = base::utf8_lossy(config_.serial);
  m.host_time_ns = host_time_ns;
  m.detail = detail;
  m.has_anchor = with_anchor;
  m.device_anchor_us = config_.device_anchor_us;
  m.epoch_anchor_ns = config_.epoch_anchor_ns;
  return write(session_, host_time_ns, host_time_ns, encode_session_event(m));
}

std::optional<std::string> RecordingWriter::write_frame_set(const live_session::LiveFrameSet& set, uint64_t host_ns) {
  if (state_ != RecorderState::Recording)
    return std::string("recorder is ") + recorder_state_name(state_) + ", expected Recording";

  // Each role's member, checked before anything of the frame set is written.
  const live_session::StreamFrameData* members[3] = {};
  for (int role = 0; role < 3; ++role) {
    for (const auto& m : set.members)
      if (m.stream_id == kRoles[role].stream_id) {
        members[role] = &m;
        break;
      }
    if (!members[role] || members[role]->format_id != kRoles[role].format_id) return std::string(kSelectionMismatch);
  }
  uint64_t device_time = members[0]->device_timestamp_us;
  for (const auto* m : members) device_time = std::min(device_time, m->device_timestamp_us);

  // Depth rows may carry padding (stride beyond width x 2): the recording stores them packed.
  const live_session::StreamFrameData& d = *members[0];
  const uint64_t row = uint64_t{d.width} * 2;
  const uint64_t stride = d.stride_bytes ? d.stride_bytes : row;
  if (d.width == 0 || d.height == 0 || stride < row || d.bytes.size() != stride * d.height)
    return std::string(kSelectionMismatch);
  std::vector<uint8_t> packed;
  const std::vector<uint8_t>* depth = &d.bytes;
  if (stride != row) {
    packed.resize(row * d.height);
    for (uint64_t y = 0; y < d.height; ++y) std::memcpy(packed.data() + y * row, d.bytes.data() + y * stride, row);
    depth = &packed;
  }
  for (int role = 1; role < 3; ++role) {
    const auto& b = members[role]->bytes;
    const std::size_t n = b.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[n - 2] != 0xFF || b[n - 1] != 0xD9)
      return std::string(kSelectionMismatch);
  }
  for (const auto* m : members)
    if (m->device_timestamp_us != device_time) return std::string(kSelectionMismatch);

  if (device_time < config_.device_anchor_us) return std::string("device timestamp precedes the session clock anchor");
  const uint64_t delta = device_time - config_.device_anchor_us;
  uint64_t publish = 0;
  if (__builtin_mul_overflow(delta, uint64_t{1000}, &publish) ||
      __builtin_add_overflow(publish, config_.epoch_anchor_ns, &publish))
    return std::string("timestamp conversion overflow");

  if (auto e = write(
          image_channels_[0], host_ns, publish,
          sized_raw_image(publish, d.width, d.height, "16UC1", static_cast<uint32_t>(row), *depth, kRoles[0].frame_id)))
    return e;
  for (int role = 1; role < 3; ++role)
    if (auto e = write(image_channels_[role], host_ns, publish,
                       sized_compressed_image(publish, members[role]->bytes, "jpeg", kRoles[role].frame_id)))
      return e;
  if (config_.calibration) {
    for (int role = 1; role < 3; ++role)
      if (members[role]->width != config_.calibration->archive.calibration.source_view_width ||
          members[role]->height != config_.calibration->archive.calibration.source_view_height)
        return geometry_error("raw IR geometry differs from calibration");
    if (auto e = write_geometry(set, *depth, d.width, d.height, host_ns, publish)) return e;
  }

  FrameSetMessage fsm;
  fsm.frame_set_id = set.frame_set_id;
  fsm.device_timestamp_us = device_time;
  for (int role = 0; role < 3; ++role)
    fsm.members.push_back({static_cast<StreamRole>(role + 1), members[role]->native_sequence, kRoles[role].topic});
  fsm.selected_streams = {StreamRole::Depth, StreamRole::LeftIr, StreamRole::RightIr};
  fsm.complete = true;
  return write(frame_sets_, host_ns, publish, encode_frame_set(fsm));
}

std::optional<std::string> RecordingWriter::write_geometry(const live_session::LiveFrameSet&,
                                                           const std::vector<uint8_t>& depth, uint32_t width,
                                                           uint32_t height, uint64_t log_time, uint64_t publish) {
  const RecordingCalibration& cal = *config_.calibration;
  const DepthIntrinsicsRecord& k = cal.depth_intrinsics;
  if (width != k.width || height != k.height)
    return geometry_error("depth geometry differs from the recording's intrinsics");
  if (auto e = write_points(log_time, publish, reinterpret_cast<const uint16_t*>(depth.data()), width, height))
    return e;

  const double zeros[5] = {0, 0, 0, 0, 0};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double dk[9] = {k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1};
  const double dp[12] = {dk[0], dk[1], dk[2], 0, dk[3], dk[4], dk[5], 0, dk[6], dk[7], dk[8], 0};
  if (auto e = write(depth_info_, log_time, publish,
                     encode_camera_calibration(publish, k.width, k.height, "plumb_bob", zeros,
                                               std::span<const double, 9>(dk), std::span<const double, 9>(identity),
                                               std::span<const double, 12>(dp), "velnor_depth")))
    return e;
  const orx_stereo_calibration& s = cal.archive.calibration;
  const struct {
    const double* k;
    const double* d;
    uint16_t channel;
    const char* frame;
  } eyes[2] = {{s.left_k, s.left_d, left_info_, "velnor_left_ir"},
               {s.right_k, s.right_d, right_info_, "velnor_right_ir"}};
  for (const auto& eye : eyes) {
    double p[12];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) p[r * 4 + c] = eye.k[r * 3 + c];
      p[r * 4 + 3] = 0;
    }
    if (auto e = write(
            eye.channel, log_time, publish,
            encode_camera_calibration(publish, s.source_view_width, s.source_view_height, "kannala_brandt",
                                      std::span<const double>(eye.d, 4), std::span<const double, 9>(eye.k, 9),
                                      std::span<const double, 9>(identity), std::span<const double, 12>(p), eye.frame)))
      return e;
  }
  if (auto e = write(tf_, log_time, publish,
                     encode_frame_transform(publish, "velnor_left_ir", "velnor_depth", Vec3{}, depth_rotation_)))
    return e;
  return write(
      tf_, log_time, publish,
      encode_frame_transform(publish, "velnor_left_ir", "velnor_right_ir", right_translation_, right_rotation_));
}

std::optional<std::string> RecordingWriter::finish_mcap() {
  if (!mcap_) return std::nullopt;
  std::unique_ptr<recording::McapWriter> writer = std::move(mcap_);
  auto e = writer->finish();
  auto closed = writer->sink().close();
  ending_ = writer->ending();
  kept_frame_sets_ = writer->kept_message_count(frame_sets_);
  const bool end_event_kept = session_ != 0 && writer->kept_message_count(session_) == sequences_[session_];
  if (!e) {
    // Say what the partial file holds after the failure cut it back.
    const std::string event = end_event_kept ? "with the end event" : "without the end event";
    switch (ending_) {
      case recording::McapEnding::Complete:
        return mcap_error(e.error() + "; the partial file was cut back to its last complete chunk and closed " + event);
      case recording::McapEnding::WithoutSummary:
        return mcap_error(e.error() + "; the partial file was cut back to its last complete chunk and closed " + event +
                          ", without a summary");
      case recording::McapEnding::AfterLastChunk:
        return mcap_error(e.error() + "; the partial file ends after its last complete chunk, " + event +
                          ", without a footer");
      case recording::McapEnding::Torn:
      case recording::McapEnding::Open:
        return mcap_error(e.error() + "; the partial file could not be cut back to its last complete chunk");
    }
  }
  if (closed) return mcap_error(*closed);
  return std::nullopt;
}

std::optional<std::string> RecordingWriter::finalize(bool clean, uint64_t host_time_ns, bool publish_incomplete) {
  if (state_ != RecorderState::Recording)
    return std::string("recorder is ") + recorder_state_name(state_) + ", expected Recording";
  // A failed write (a full disk, a file-size limit) left the file inside a chunk: cut it back to the
  // last complete one, which also frees the room the end event, summary and footer need.
  const bool cut_back = mcap_ && mcap_->broken();
  if (cut_back) {
    if (auto e = mcap_->rewind_to_last_complete_chunk(); !e) {
      state_ = RecorderState::Incomplete;
      (void)finish_mcap();
      return mcap_error(e.error() + "; the partial file could not be cut back to its last complete chunk");
    }
  }
  // The event goes into the open chunk; should that fail, the finish below still closes the file.
  (void)write_session_event(clean ? kSessionCleanStop : kSessionIncomplete, host_time_ns,
                            clean ? "" : "recording worker failed", false);
  state_ = RecorderState::Incomplete;
  if (auto e = finish_mcap()) return e;
  // A file cut back after a failed write holds every frame set up to its last chunk and ends with its
  // footer: it is as whole as one whose capture ended, and is published the same way.
  const bool whole = ending_ == recording::McapEnding::Complete || ending_ == recording::McapEnding::WithoutSummary;
  if (!clean && !publish_incomplete && !(cut_back && whole)) return std::nullopt;
  if (auto published = base::rename_no_replace(partial_path_, final_path_); !published)
    return io_error(std::strerror(published.error().code));
  published_ = true;
  if (clean) state_ = RecorderState::Finalized;
  return std::nullopt;
}

}  // namespace orx::recording