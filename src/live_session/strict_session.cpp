// The start sequence of a strict live session and the pipeline-backed acquisition source. Every
// device-library handle is released on every path; the pipeline belongs to the session's thread
// from the moment the thread is asked to start.
#include "base/text.h"
#include "live_session/strict_session.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace orx::live_session {
namespace {

constexpr uint32_t kQueueDepth = 16;

// Every start failure found after the library context is available is reported with this code
// under the "session" area.
CommandErrorRecord start_failed(const std::string& text) {
  return command_error_with_message("LIVE_SESSION_START_FAILED", "session", text);
}

// Releases the device when the handle leaves scope, so each early return in read_intrinsics and
// list_profiles still releases the device it opened.
struct DeviceHandle {
  orx_device* device = nullptr;
  ~DeviceHandle() { orx_device_release(device); }
};

// Opens the first device whose serial is `serial` byte for byte; the error text otherwise.
base::Result<orx_device*, std::string> open_device_by_serial(orx_context* context, const std::string& serial) {
  const size_t count = orx_context_get_device_count(context);
  for (size_t i = 0; i < count; ++i) {
    orx_device_info info{};
    info.size = sizeof info;
    info.version = ORX_ABI_VERSION;
    const orx_status status = orx_context_get_device_info(context, i, &info);
    if (status != ORX_STATUS_OK) return sdk_status_text(status);
    // Comparing with info.serial reads up to the first zero byte, so a buffer without one must not
    // be compared. Here that ends the whole search with an error; device_index_of skips such an
    // entry instead.
    if (!memchr(info.serial, '\0', sizeof info.serial))
      return std::string("SDK returned an unterminated device serial");
    if (serial != info.serial) continue;
    orx_device* device = nullptr;
    const orx_status opened = orx_context_open_device(context, i, &device);
    if (opened != ORX_STATUS_OK) return sdk_status_text(opened);
    if (!device) return std::string("SDK returned a null device");
    return device;
  }
  // Reached when the library lists no devices or none has a matching serial.
  return "SDK device serial " + base::echo_plain(serial) + " is not present";
}

// Any failure (device not found, library error, values that fail the checks) gives a default-built
// DepthIntrinsics instead of an error, and start_strict_session goes on with it.
DepthIntrinsics read_intrinsics(orx_context* context, const StartLiveSessionRequest& request) {
  DepthIntrinsics out;
  auto opened = open_device_by_serial(context, request.serial);
  if (!opened) return out;
  DeviceHandle device{*opened};
  orx_intrinsics k{};
  k.size = sizeof k;
  k.version = ORX_ABI_VERSION;
  if (orx_device_get_intrinsics(device.device, request.primary_profile_index, &k) != ORX_STATUS_OK) return out;
  // A NaN or infinite fx or fy fails both isfinite and the positivity test; cx and cy need only be
  // finite, so zero or negative values pass.
  const bool valid = k.width > 0 && k.height > 0 && std::isfinite(k.fx) && std::isfinite(k.fy) && k.fx > 0 &&
                     k.fy > 0 && std::isfinite(k.cx) && std::isfinite(k.cy);
  if (!valid) return out;
  out = DepthIntrinsics{true, k.width, k.height, k.fx, k.fy, k.cx, k.cy};
  return out;
}

// One listed profile: its index and the stream kind and pixel format that check_strict_rules
// compares.
struct ProfileRow {
  uint64_t index;
  uint32_t kind;
  uint32_t format;
};

// Opens its own device handle and releases it before returning. A failure to read any one profile
// fails the whole listing, not just that row.
base::Result<std::vector<ProfileRow>, std::string> list_profiles(orx_context* context, const std::string& serial) {
  auto opened = open_device_by_serial(context, serial);
  if (!opened) return opened.error();
  DeviceHandle device{*opened};
  std::vector<ProfileRow> rows;
  const size_t count = orx_device_get_profile_count(device.device);
  for (size_t i = 0; i < count; ++i) {
    orx_stream_profile p{};
    p.size = sizeof p;
    p.version = ORX_ABI_VERSION;
    const orx_status status = orx_device_get_profile(device.device, i, &p);
    if (status != ORX_STATUS_OK) return sdk_status_text(status);
    rows.push_back({i, p.stream_kind, p.pixel_format});
  }
  return rows;
}

// Returns the message of the first broken rule, in this order: primary kind, distinct indices,
// presence of each index, primary format, IR kinds and formats. Example: primary 2, left 2, right
// 5 fails the distinctness check before any row is looked up.
std::optional<std::string> check_strict_rules(const StartLiveSessionRequest& r, const std::vector<ProfileRow>& rows) {
  if (r.primary_stream_id != kStreamDepth && r.primary_stream_id != kStreamPseudoColor)
    return "strict pipeline primary must be Depth or Pseudo Color";
  if (r.primary_profile_index == r.left_profile_index || r.primary_profile_index == r.right_profile_index ||
      r.left_profile_index == r.right_profile_index)
    return "strict pipeline profile indices must be distinct";
  const ProfileRow* found[3] = {nullptr, nullptr, nullptr};
  const uint64_t wanted[3] = {r.primary_profile_index, r.left_profile_index, r.right_profile_index};
  for (int i = 0; i < 3; ++i) {
    // If rows held one index twice, the last match wins. The pointers in found point into rows,
    // which outlives them here.
    for (const auto& row : rows)
      if (row.index == wanted[i]) found[i] = &row;
    if (!found[i]) return "selected profile index " + std::to_string(wanted[i]) + " is unavailable";
  }
  // A Depth primary needs Depth16 and a Pseudo Color primary needs MJPEG RGB; found[0] must match
  // both the kind and this format.
  const uint32_t primary_format = r.primary_stream_id == kStreamDepth ? kFormatDepth16 : kFormatMjpegRgb;
  if (found[0]->kind != r.primary_stream_id || found[0]->format != primary_format)
    return "selected primary profile is not decodable by the strict Corvel session";
  if (found[1]->kind != kStreamLeftIr || found[1]->format != kFormatMjpegGray8 || found[2]->kind != kStreamRightIr ||
      found[2]->format != kFormatMjpegGray8)
    return "strict Corvel session requires MJPEG Left IR and Right IR profiles";
  return std::nullopt;
}

// The index is looked up again because the pipeline is created from the context by index. Entries
// whose info read fails or whose serial is unterminated are skipped here instead of ending the
// search.
std::optional<size_t> device_index_of(orx_context* context, const std::string& serial) {
  const size_t count = orx_context_get_device_count(context);
  for (size_t i = 0; i < count; ++i) {
    orx_device_info info{};
    info.size = sizeof info;
    info.version = ORX_ABI_VERSION;
    if (orx_context_get_device_info(context, i, &info) != ORX_STATUS_OK) continue;
    if (!memchr(info.serial, '\0', sizeof info.serial)) continue;
    if (serial == info.serial) return i;
  }
  return std::nullopt;
}

// Reads one library frame into a record; the library frame is released on every path.
std::optional<std::string> read_frame(orx_frame* frame, StreamFrameData& out) {
  // The guard is built before any check, so the frame is released on every error return as well.
  // out is written only after all checks pass, so a failure leaves it untouched.
  struct Release {
    orx_frame* f;
    ~Release() { orx_frame_release(f); }
  } release{frame};
  orx_frame_info info{};
  info.size = sizeof info;
  info.version = ORX_ABI_VERSION;
  orx_status status = orx_frame_get_info(frame, &info);
  if (status != ORX_STATUS_OK) return sdk_status_text(status);
  orx_sync_metadata sync{};
  sync.size = sizeof sync;
  sync.version = ORX_ABI_VERSION;
  status = orx_frame_get_sync_metadata(frame, &sync);
  if (status != ORX_STATUS_OK) return sdk_status_text(status);
  const void* data = orx_frame_get_data(frame);
  const uint64_t size = orx_frame_get_size(frame);
  // The bytes are copied into out, so the record stays valid after the guard releases the library
  // frame.
  if (!data || size != info.payload_size) return "SDK frame payload is inconsistent";
  out.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  out.device_timestamp_us = static_cast<uint64_t>(info.device_time_us);
  out.stream_id = info.profile.stream_kind;
  out.format_id = info.profile.pixel_format;
  out.width = info.profile.width;
  out.height = info.profile.height;
  out.stride_bytes = info.profile.stride;
  out.native_sequence = info.frame_index;
  out.sync_flags = sync.flags;
  out.sync_id = sync.sync_id;
  return std::nullopt;
}

// Owns the pipeline. stop_and_destroy clears the pointer, so an explicit stop followed by the
// destructor stops and destroys it only once.
class PipelineSource : public AcquisitionSource {
 public:
  PipelineSource(orx_pipeline* pipeline, uint32_t primary) : pipeline_(pipeline), primary_(primary) {}
  ~PipelineSource() override { stop_and_destroy(); }

  WaitOutcome next_frame(uint32_t timeout_ms, StreamFrameData& out, std::string& error) override {
    orx_frame* frame = nullptr;
    const orx_status status = orx_pipeline_wait_frame(pipeline_, timeout_ms, &frame);
    if (status == ORX_STATUS_TIMEOUT) return WaitOutcome::Timeout;
    if (status != ORX_STATUS_OK) return fail(error, sdk_status_text(status));
    if (!frame) return fail(error, "SDK returned a null stream frame");
    if (auto err = read_frame(frame, out)) return fail(error, *err);
    return WaitOutcome::Item;
  }

  WaitOutcome next_frame_set(LiveFrameSet& out, std::string& error) override {
    orx_frameset* set = nullptr;
    // A zero timeout makes this a poll: Timeout comes back at once when no set is ready.
    const orx_status status = orx_pipeline_wait_frameset(pipeline_, 0, &set);
    if (status == ORX_STATUS_TIMEOUT) return WaitOutcome::Timeout;
    if (status != ORX_STATUS_OK) return fail(error, sdk_status_text(status));
    if (!set) return fail(error, "SDK returned a null frame set");
    struct Release {
      orx_frameset* s;
      ~Release() { orx_frameset_release(s); }
    } release{set};
    out.frame_set_id = orx_frameset_get_sync_id(set);
    // A set whose sync id is 0 is refused, since that id becomes frame_set_id.
    if (out.frame_set_id == 0) return fail(error, "SDK returned a frame set without a device ID");
    // Members are read in the fixed order primary, Left IR, Right IR and appended to out.members
    // in that order.
    for (uint32_t kind : {primary_, uint32_t{kStreamLeftIr}, uint32_t{kStreamRightIr}}) {
      orx_frame* member = nullptr;
      const orx_status got = orx_frameset_get_frame(set, kind, &member);
      if (got != ORX_STATUS_OK) return fail(error, sdk_status_text(got));
      if (!member) return fail(error, "SDK returned null FrameSet member");
      StreamFrameData data;
      if (auto err = read_frame(member, data)) return fail(error, *err);
      out.members.push_back(std::move(data));
    }
    return WaitOutcome::Item;
  }

  // Copies the library's six counters in PipelineCounters' field order; on failure out is left as
  // it was.
  bool read_statistics(PipelineCounters& out) override {
    orx_pipeline_statistics s{};
    s.size = sizeof s;
    s.version = ORX_ABI_VERSION;
    if (orx_pipeline_get_statistics(pipeline_, &s) != ORX_STATUS_OK) return false;
    out = PipelineCounters{s.emitted,          s.rejected_metadata, s.rejected_repeated, s.rejected_duplicate,
                           s.dropped_overflow, s.dropped_incomplete};
    return true;
  }

  void stop_and_destroy() override {
    if (!pipeline_) return;
    orx_pipeline_stop(pipeline_);
    orx_pipeline_destroy(pipeline_);
    pipeline_ = nullptr;
  }

 private:
  static WaitOutcome fail(std::string& error, std::string text) {
    error = std::move(text);
    return WaitOutcome::Failed;
  }
  orx_pipeline* pipeline_;
  uint32_t primary_;
};

}  // namespace

// Prefers the library's last-error text when it is non-empty; otherwise status 5, for example,
// gives "SDK status 5".
std::string sdk_status_text(orx_status status) {
  const char* text = orx_get_last_error();
  if (text && *text) return text;
  return "SDK status " + std::to_string(status);
}

std::unique_ptr<AcquisitionSource> make_pipeline_source(orx_pipeline* pipeline, uint32_t primary_stream_id) {
  return std::make_unique<PipelineSource>(pipeline, primary_stream_id);
}

// Everything runs under the lifecycle lock, so two starts cannot interleave. The active recording
// and then the current session are stopped first, and they stay stopped if a later step fails.
StartResult start_strict_session(LiveSessionSlot& slot, const WithDeviceLibrary& device_library,
                                 const StopActiveRecordingHook& stop_active_recording,
                                 const StartLiveSessionRequest& request) {
  auto lifecycle = slot.lifecycle.lock_unless_poisoned();
  if (!lifecycle) return map_live_session_error(live_error(LiveErrorKind::StateLockFailed));
  if (stop_active_recording) {
    if (auto err = stop_active_recording()) return *err;
  }
  if (auto err = stop_current_live_session(slot)) return map_live_session_error(*err);

  return device_library([&](orx_context* context, const std::optional<std::string>& init_error) -> StartResult {
    // A null context means the library is unavailable; the stored initialisation error is
    // reported, or a fixed text when there is none.
    if (!context) {
      CommandErrorRecord e = command_error_with_message("DEVICE_SDK_INITIALIZATION_FAILED", "device",
                                                        init_error.value_or("camera SDK is unavailable"));
      return e;
    }
    StrictSessionSelection selection;
    selection.serial = request.serial;
    selection.primary_profile_index = request.primary_profile_index;
    selection.left_profile_index = request.left_profile_index;
    selection.right_profile_index = request.right_profile_index;
    selection.primary_stream_id = request.primary_stream_id;
    // Intrinsics are read only for a Depth primary, and their failure does not stop the start.
    if (request.primary_stream_id == kStreamDepth) selection.depth_intrinsics = read_intrinsics(context, request);

    auto profiles = list_profiles(context, request.serial);
    if (!profiles) return start_failed(profiles.error());
    if (auto rule = check_strict_rules(request, *profiles)) return start_failed(*rule);

    const auto index = device_index_of(context, request.serial);
    if (!index) return start_failed("SDK device serial " + base::echo_plain(request.serial) + " is not present");

    // Fields in order: struct size, ABI version, primary stream, and the queue depth.
    orx_pipeline_config config{sizeof(orx_pipeline_config), ORX_ABI_VERSION, request.primary_stream_id, kQueueDepth};
    orx_pipeline* pipeline = nullptr;
    const orx_status created =
        orx_pipeline_create_with_profiles(context, *index, request.primary_profile_index, request.left_profile_index,
                                          request.right_profile_index, &config, &pipeline);
    if (created != ORX_STATUS_OK) return start_failed(sdk_status_text(created));
    if (!pipeline) return start_failed("SDK returned a null pipeline");
    const orx_status started = orx_pipeline_start(pipeline);
    // No source owns the pipeline yet, so it is destroyed here. The error text is read first so
    // that it describes the start failure, not the destroy call.
    if (started != ORX_STATUS_OK) {
      std::string text = sdk_status_text(started);
      orx_pipeline_destroy(pipeline);
      return start_failed(text);
    }
    // From here the pipeline travels inside the source handed to the thread; no later path
    // destroys it directly.
    auto spawned = spawn_acquisition_thread(slot, selection, make_pipeline_source(pipeline, request.primary_stream_id));
    if (!spawned) return map_live_session_error(spawned.error());
    // The new session's id.
    return std::move(spawned.value());
  });
}

}  // namespace orx::live_session
