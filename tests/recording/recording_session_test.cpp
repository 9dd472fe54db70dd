// Recordings of the simulated camera read back by @mcap/core and decoded message by message with
// DynamicMessage from the schema data in the file; stop right after start, a failing writer, a
// stalled writer with a full queue, an unplug mid-recording, the start's refusals, padded depth rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "live_session/live_commands.h"
#include "recording/mcap_readback.h"
#include "recording/tiny_filesystem.h"
#include "recording/recording_session.h"
#include "live_session/strict_session.h"
#include "support/fixtures/scratch_dir.h"
#include "support/fixtures/simulated_cameras.h"
#include "support/fixtures/thread_state.h"
#include "support/fixtures/wait_until.h"

namespace {

using namespace orx;
using namespace orx::recording;
namespace fs = std::filesystem;
using google::protobuf::Message;

constexpr const char* kSerial = "ORX00000000000000B9";

using orx::test::wait_until;

std::string json_of(const Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

const char* kTopics[13] = {"/velnor/depth/image_raw",
                           "/velnor/left_ir/image_compressed",
                           "/velnor/right_ir/image_compressed",
                           "/velnor/frame_sets",
                           "/velnor/device_info",
                           "/velnor/events/discontinuity",
                           "/velnor/session",
                           "/velnor/settings",
                           "/velnor/depth/camera_info",
                           "/velnor/left_ir/camera_info",
                           "/velnor/right_ir/camera_info",
                           "/velnor/depth/points",
                           "/velnor/tf"};
const char* kSchemas[13] = {"foxglove.RawImage",
                            "foxglove.CompressedImage",
                            "foxglove.CompressedImage",
                            "velnor.stereo.v1.FrameSet",
                            "velnor.stereo.v1.DeviceInfo",
                            "velnor.stereo.v1.Discontinuity",
                            "velnor.stereo.v1.SessionEvent",
                            "velnor.stereo.v1.SettingSnapshot",
                            "foxglove.CameraCalibration",
                            "foxglove.CameraCalibration",
                            "foxglove.CameraCalibration",
                            "foxglove.PointCloud",
                            "foxglove.FrameTransform"};

// What a recording file holds, decoded.
struct Decoded {
  orx::test::Readback rb;
  std::map<std::string, std::vector<std::string>> json;  // topic -> decoded messages as JSON, in order
  std::string failure;
};

Decoded decode_file(const std::string& path) {
  Decoded d;
  d.rb = orx::test::read_mcap(path);
  if (!d.rb.error.empty()) {
    d.failure = d.rb.error;
    return d;
  }
  std::map<int, std::string> schema_of_channel;
  std::map<int, std::vector<uint8_t>> schema_data;
  std::map<int, std::string> schema_name;
  for (const auto& s : d.rb.report["schemas"]) {
    schema_data[s["id"]] = orx::test::base64_decode(s["data"]);
    schema_name[s["id"]] = s["name"];
  }
  std::map<int, std::unique_ptr<orx::test::SchemaDecoder>> decoders;
  for (const auto& c : d.rb.report["channels"]) {
    const int schema = c["schemaId"];
    schema_of_channel[c["id"]] = schema_name[schema];
    if (!decoders.count(schema)) decoders[schema] = std::make_unique<orx::test::SchemaDecoder>(schema_data[schema]);
  }
  std::map<int, int> schema_id_of_channel;
  for (const auto& c : d.rb.report["channels"]) schema_id_of_channel[c["id"]] = c["schemaId"];
  for (const auto& m : d.rb.messages) {
    auto& decoder = *decoders[schema_id_of_channel[m.channel_id]];
    auto message = decoder.decode(schema_of_channel[m.channel_id], m.data);
    if (!message) {
      d.failure = "message on " + m.topic + " does not decode";
      return d;
    }
    d.json[m.topic].push_back(json_of(*message));
  }
  return d;
}

class RecordingOnSimulatedCamera : public ::testing::Test {
 public:
  // Declared first, so they go last: after the recording and session TearDown stops.
  orx::test::SimulatedCamera camera{kSerial, "", "orx-rec-sim"};
  orx::test::ScratchDir out{"orx-rec-out"};
  fs::path out_dir = out.path();
  orx_context* context = camera.context();
  std::mutex device_library_mutex;
  std::unique_ptr<core::NativeState> state;
  std::unique_ptr<Recorder> recorder;
  std::string session_id;

  void SetUp() override {
    state = std::make_unique<core::NativeState>(core::SdkState{std::nullopt, std::string("test"), std::nullopt});
    recorder = std::make_unique<Recorder>(state->live);
  }
  void TearDown() override {
    (void)stop_active_recording(*recorder);
    live_session::stop_current_live_session(*state->live);
    state.reset();
  }

  live_session::StartLiveSessionRequest request() const {
    const auto& p = camera.profiles();
    return {kSerial, 1, p.depth, p.left, p.right};
  }

  void start_live() {
    live_session::WithDeviceLibrary with = [this](const live_session::DeviceLibraryBody& body) {
      std::lock_guard<std::mutex> hold(device_library_mutex);
      return body(context, std::nullopt);
    };
    auto started = live_session::start_strict_session(*state->live, with, {}, request());
    ASSERT_TRUE(started.ok()) << started.error().raw;
    session_id = *started;
    ASSERT_TRUE(wait_until([&] {
      auto latest = live_session::latest_live_frame_set(*state->live, session_id);
      return latest && *latest;
    })) << "no frame set from the simulated camera";
  }

  RecordingResult<RecordingStatus> record(const std::string& name, const RecordingHooks& hooks = {}) {
    return start_recording(*recorder, {session_id, kSerial, (out_dir / name).string()}, hooks);
  }

  // The status once the recording has ended by itself (a full disk, an unplug); none when it runs on.
  std::optional<RecordingStatus> ended() {
    std::optional<RecordingStatus> end;
    wait_until([&] {
      auto st = get_recording_status(*recorder, session_id);
      if (st && *st && !(*st)->active) end = *st;
      return end.has_value();
    });
    return end;
  }

  RecordingStatus stop() {
    auto stopped = stop_recording(*recorder, session_id);
    EXPECT_TRUE(stopped.ok()) << stopped.error().raw;
    auto status = stopped.value();
    EXPECT_TRUE(status.has_value());
    return status.value_or(RecordingStatus{});
  }
};

void expect_counts_and_sequences(const Decoded& d, uint64_t written) {
  const auto& per = d.rb.report["perChannel"];
  const std::map<std::string, uint64_t> expected = {{"/velnor/depth/image_raw", written},
                                                    {"/velnor/left_ir/image_compressed", written},
                                                    {"/velnor/right_ir/image_compressed", written},
                                                    {"/velnor/frame_sets", written},
                                                    {"/velnor/device_info", 1},
                                                    {"/velnor/session", 2},
                                                    {"/velnor/settings", 1},
                                                    {"/velnor/depth/camera_info", written},
                                                    {"/velnor/left_ir/camera_info", written},
                                                    {"/velnor/right_ir/camera_info", written},
                                                    {"/velnor/depth/points", written},
                                                    {"/velnor/tf", 2 * written}};
  for (const auto& [topic, count] : expected) {
    if (count == 0) {
      EXPECT_FALSE(per.contains(topic)) << topic;
      continue;
    }
    ASSERT_TRUE(per.contains(topic)) << topic;
    EXPECT_EQ(per[topic]["count"].get<uint64_t>(), count) << topic;
    const auto& seq = per[topic]["sequences"];
    for (uint64_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i].get<uint64_t>(), i) << topic;
  }
  EXPECT_FALSE(per.contains("/velnor/events/discontinuity"));
}

TEST_F(RecordingOnSimulatedCamera, FewSecondsReadBackAndDecoded) {
  start_live();
  auto started = record("session.MCAP");
  ASSERT_TRUE(started.ok()) << started.error().raw;
  const auto& s = started.value();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.destination, (out_dir / "session.mcap").string());
  EXPECT_EQ(s.partial_path, (out_dir / "session.mcap.part").string());
  const auto reply = serialize_recording_status(s).dump();
  EXPECT_NE(reply.find("\"writtenFrameSets\":\"0\",\"droppedFrameSets\":\"0\",\"error\":null"), std::string::npos)
      << reply;

  ASSERT_TRUE(wait_until([&] {
    auto st = get_recording_status(*recorder, session_id);
    return st && *st && (*st)->written_frame_sets >= 10;
  }));
  const RecordingStatus end = stop();
  EXPECT_FALSE(end.active);
  EXPECT_FALSE(end.error) << *end.error;
  EXPECT_TRUE(fs::exists(out_dir / "session.mcap"));
  EXPECT_FALSE(fs::exists(out_dir / "session.mcap.part"));

  const Decoded d = decode_file((out_dir / "session.mcap").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  const auto& r = d.rb.report;
  EXPECT_TRUE(r["magicOk"].get<bool>());
  EXPECT_TRUE(r["dataSectionCrcOk"].get<bool>());
  EXPECT_EQ(r["header"]["profile"], "velnor.stereo.v2");
  ASSERT_EQ(r["channels"].size(), 13u);
  std::map<int, std::string> schema_names;
  for (const auto& sc : r["schemas"]) {
    schema_names[sc["id"]] = sc["name"];
    EXPECT_EQ(sc["encoding"], "protobuf");
    EXPECT_EQ(orx::test::base64_decode(sc["data"]), recording_descriptor_set());
  }
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(r["channels"][i]["id"].get<int>(), i + 1);
    EXPECT_EQ(r["channels"][i]["topic"], kTopics[i]);
    EXPECT_EQ(schema_names[r["channels"][i]["schemaId"]], kSchemas[i]) << kTopics[i];
    EXPECT_EQ(r["channels"][i]["messageEncoding"], "protobuf");
  }
  EXPECT_EQ(r["channels"][1]["schemaId"], r["channels"][2]["schemaId"]);  // one CompressedImage schema
  EXPECT_GE(r["chunks"].size(), 2u);
  for (const auto& c : r["chunks"]) EXPECT_EQ(c["compression"], "");
  ASSERT_EQ(r["attachments"].size(), 1u);
  const std::string name = r["attachments"][0]["name"];
  EXPECT_EQ(name.substr(0, 12), "calibration-");
  EXPECT_EQ(name.size(), 12u + 64 + 7);
  EXPECT_EQ(name.substr(76), ".tar.gz");
  EXPECT_EQ(r["attachments"][0]["mediaType"], "application/gzip");
  EXPECT_EQ(r["attachments"][0]["logTime"].get<std::string>(),
            std::to_string(s.started_at_unix_ms / 1000 * 1000).substr(0, 0) +
                r["attachments"][0]["createTime"].get<std::string>());

  expect_counts_and_sequences(d, end.written_frame_sets);
  EXPECT_EQ(r["statistics"]["messageCount"].get<uint64_t>(), 4 + 10 * end.written_frame_sets);

  const auto& session = d.json.at("/velnor/session");
  EXPECT_NE(session.front().find("\"state\":\"SESSION_STATE_STARTED\""), std::string::npos) << session.front();
  EXPECT_NE(session.front().find("\"device_clock_domain\":\"device_monotonic_us\""), std::string::npos);
  EXPECT_NE(session.back().find("\"state\":\"SESSION_STATE_CLEAN_STOP\""), std::string::npos) << session.back();
  EXPECT_EQ(session.back().find("device_anchor_us"), std::string::npos);
  const std::string info = d.json.at("/velnor/device_info").front();
  EXPECT_NE(info.find("\"serial\":\"" + std::string(kSerial) + "\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"calibration_id\":\"" + name.substr(12, 64) + "\""), std::string::npos) << info;
  const std::string settings = d.json.at("/velnor/settings").front();
  for (const char* key : {"calibration.sha256", "depth.unit_metres", "device.info", "point_cloud.coordinate_frame",
                          "point_cloud.decimation", "recording.format_version"})
    EXPECT_NE(settings.find(std::string("\"key\":\"") + key + "\""), std::string::npos) << key;
  const std::string first_set = d.json.at("/velnor/frame_sets").front();
  EXPECT_NE(first_set.find(
                "\"selected_streams\":[\"STREAM_DEPTH\",\"STREAM_LEFT_IR\",\"STREAM_RIGHT_IR\"],\"complete\":true"),
            std::string::npos)
      << first_set;
  const std::string cloud = d.json.at("/velnor/depth/points").front();
  EXPECT_NE(cloud.find("\"point_stride\":12"), std::string::npos);
  const std::string depth_info = d.json.at("/velnor/depth/camera_info").front();
  EXPECT_NE(depth_info.find("\"distortion_model\":\"plumb_bob\""), std::string::npos) << depth_info;
}

TEST_F(RecordingOnSimulatedCamera, StopRightAfterStart) {
  start_live();
  auto started = record("quick.mcap");
  ASSERT_TRUE(started.ok()) << started.error().raw;
  const RecordingStatus end = stop();
  EXPECT_FALSE(end.error);
  ASSERT_TRUE(fs::exists(out_dir / "quick.mcap"));
  EXPECT_FALSE(fs::exists(out_dir / "quick.mcap.part"));
  const Decoded d = decode_file((out_dir / "quick.mcap").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  EXPECT_EQ(d.rb.report["channels"].size(), 13u);
  EXPECT_EQ(d.rb.report["attachments"].size(), 1u);
  // The seeded frame set (and any queued before the stop) is written before the end event.
  EXPECT_GE(end.written_frame_sets, 1u);
  expect_counts_and_sequences(d, end.written_frame_sets);
  EXPECT_NE(d.json.at("/velnor/session").back().find("SESSION_STATE_CLEAN_STOP"), std::string::npos);
  // Nothing left to answer afterwards.
  auto again = get_recording_status(*recorder, session_id);
  EXPECT_FALSE(again.value().has_value());
}

TEST_F(RecordingOnSimulatedCamera, WriterFailureLeavesThePartialFileWithItsEvent) {
  start_live();
  RecordingHooks hooks;
  hooks.depth_points = [](const uint16_t*, uint32_t, uint32_t,
                          const DepthIntrinsicsRecord&) -> orx::base::Result<std::vector<uint8_t>, std::string> {
    return std::string("disk of points is full");
  };
  ASSERT_TRUE(record("failing.mcap", hooks).ok());
  std::optional<RecordingStatus> ended;
  ASSERT_TRUE(wait_until([&] {
    auto st = get_recording_status(*recorder, session_id);
    if (st && *st && !(*st)->active) ended = *st;
    return ended.has_value();
  }));
  EXPECT_EQ(ended->error.value_or(""), "recording geometry failed: disk of points is full");
  // The failure stays the status until the next start.
  auto again = get_recording_status(*recorder, session_id);
  ASSERT_TRUE(again.ok() && again.value().has_value());
  EXPECT_EQ(again.value()->error, ended->error);
  EXPECT_FALSE(again.value()->active);
  EXPECT_FALSE(fs::exists(out_dir / "failing.mcap"));
  ASSERT_TRUE(fs::exists(out_dir / "failing.mcap.part"));
  const Decoded d = decode_file((out_dir / "failing.mcap.part").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  const std::string last = d.json.at("/velnor/session").back();
  EXPECT_NE(last.find("SESSION_STATE_INCOMPLETE_FINALIZATION"), std::string::npos) << last;
  EXPECT_NE(last.find("\"detail\":\"recording worker failed\""), std::string::npos) << last;
}

// The writer stalled in its first frame set until the test lets it go. Whatever ends the test, a
// failed ASSERT included, lets it go too (the guard), so no writer is left waiting for a release that
// never comes; the writer's hook holds the stall itself, which outlives the test's scope.
struct WriterStall {
  std::mutex m;
  std::condition_variable cv;
  bool stalled = false, released = false;
  int calls = 0;

  void in_writer() {
    std::unique_lock<std::mutex> hold(m);
    if (calls++ != 0) return;
    stalled = true;
    cv.notify_all();
    cv.wait(hold, [&] { return released; });
  }
  // Bounded like every wait here: false when the writer never reached its first frame set.
  bool wait_stalled() {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, orx::test::kHangGuard, [&] { return stalled; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(m);
      released = true;
    }
    cv.notify_all();
  }
  struct Guard {
    std::shared_ptr<WriterStall> stall;
    ~Guard() { stall->release(); }
  };
};

TEST_F(RecordingOnSimulatedCamera, StalledWriterDropsOldestAndCountsStayHonest) {
  start_live();
  std::promise<RecordingStatus> stopped;
  std::jthread stopper;  // joined last: after the guard below has let the writer go
  auto stall = std::make_shared<WriterStall>();
  const WriterStall::Guard release_at_exit{stall};
  RecordingHooks hooks;
  hooks.before_frame_set = [stall] { stall->in_writer(); };
  // What is counted here is frame sets, not their points: without its point clouds (3 MB a frame set)
  // the file is a sixth of the size, and writing and reading it back no longer take most of a minute
  // on a loaded machine.
  hooks.depth_points = [](const uint16_t*, uint32_t, uint32_t,
                          const DepthIntrinsicsRecord&) -> orx::base::Result<std::vector<uint8_t>, std::string> {
    return std::vector<uint8_t>{};
  };
  ASSERT_TRUE(record("stalled.mcap", hooks).ok());
  std::shared_ptr<RecorderQueue> queue = (*recorder->active.lock())->queue;
  ASSERT_TRUE(stall->wait_stalled());
  // The queue fills while the writer stalls and then drops its oldest frame sets.
  ASSERT_TRUE(wait_until([&] { return queue->state.lock()->dropped >= 2; }));

  // The stop closes the queue itself before it waits for the stalled writer.
  stopper = std::jthread([&] { stopped.set_value(stop()); });
  ASSERT_TRUE(wait_until([&] { return queue->state.lock()->closed; }));
  const uint64_t accepted = queue->state.lock()->accepted;
  stall->release();
  stopper.join();
  const RecordingStatus end = stopped.get_future().get();
  EXPECT_FALSE(end.error) << *end.error;
  EXPECT_GE(end.dropped_frame_sets, 2u);
  // Every frame set the queue took in was either written or counted as dropped, none twice.
  EXPECT_EQ(end.written_frame_sets + end.dropped_frame_sets, accepted);
  EXPECT_EQ(queue->state.lock()->accepted, accepted) << "nothing is queued after the stop";
  // The stalled frame set, then the full queue of 32 drained before the end event.
  EXPECT_EQ(end.written_frame_sets, 33u);
  // Counts and sequences are the reader's report: decoding every message would only repeat what the
  // other recordings check.
  Decoded d;
  d.rb = orx::test::read_mcap((out_dir / "stalled.mcap").string());
  ASSERT_TRUE(d.rb.error.empty()) << d.rb.error;
  expect_counts_and_sequences(d, end.written_frame_sets);
}

// A recording taken out of the slot and dropped without a stop ends in order: the writer is stopped
// and joined (a running thread is never destroyed), and the file is finished under its final name.
TEST_F(RecordingOnSimulatedCamera, DroppedWithoutAStopFinishesTheFile) {
  start_live();
  ASSERT_TRUE(record("dropped.mcap").ok());
  std::shared_ptr<ActiveRecording> taken = std::move(*recorder->active.lock());
  ASSERT_TRUE(taken);
  taken.reset();
  ASSERT_TRUE(fs::exists(out_dir / "dropped.mcap"));
  const Decoded d = decode_file((out_dir / "dropped.mcap").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  EXPECT_NE(d.json.at("/velnor/session").back().find("SESSION_STATE_CLEAN_STOP"), std::string::npos);
}

// A session start that comes while a recording is starting waits for it, and then stops it before
// the session it records is replaced; the recording never stays active on a session that is gone.
TEST_F(RecordingOnSimulatedCamera, SessionStartDuringARecordingStartStopsItInsteadOfOrphaningIt) {
  start_live();
  std::promise<void> in_check;
  std::promise<void> go_on;
  auto go_on_signal = go_on.get_future().share();
  RecordingHooks hooks;
  hooks.check_calibration = [&](const std::string& serial, const DepthIntrinsicsRecord& k) {
    in_check.set_value();
    go_on_signal.wait();
    return check_recording_calibration(serial, k);
  };
  std::atomic<bool> recording_returned{false};
  RecordingResult<RecordingStatus> recorded = core::CommandError{};
  std::thread recording_thread([&] {
    recorded = record("racing.mcap", hooks);
    recording_returned = true;
  });
  in_check.get_future().wait();
  live_session::WithDeviceLibrary with = [this](const live_session::DeviceLibraryBody& body) {
    std::lock_guard<std::mutex> hold(device_library_mutex);
    return body(context, std::nullopt);
  };
  std::atomic<bool> session_started{false};
  std::atomic<pid_t> starter_id{0};
  bool recording_was_done_first = false;
  std::thread starter([&] {
    starter_id = ::gettid();
    auto started = live_session::start_strict_session(
        *state->live, with, [this] { return recording::stop_recording_in_order(*recorder, std::nullopt); }, request());
    recording_was_done_first = recording_returned.load();
    EXPECT_TRUE(started.ok());
    session_started = true;
  });
  // Let the recording start go on once the session start has either finished or is blocked waiting.
  EXPECT_TRUE(
      wait_until([&] { return session_started || (starter_id != 0 && orx::test::waits_on_a_futex(starter_id)); }));
  go_on.set_value();
  recording_thread.join();
  starter.join();
  EXPECT_TRUE(recording_was_done_first) << "the session start did not wait for the recording start";
  ASSERT_TRUE(recorded.ok()) << recorded.error().raw;
  // The new session's start stopped the recording: nothing is left active, the file is finished.
  EXPECT_FALSE(*recorder->active.lock());
  EXPECT_TRUE(fs::exists(out_dir / "racing.mcap"));
}

TEST_F(RecordingOnSimulatedCamera, UnplugWhileRecordingEndsItAndKeepsWhatWasCaptured) {
  start_live();
  ASSERT_TRUE(record("unplug.mcap").ok());
  ASSERT_TRUE(wait_until([&] {
    auto st = get_recording_status(*recorder, session_id);
    return st && *st && (*st)->written_frame_sets >= 5;
  }));
  camera.cameras().unplug(kSerial);
  // The failed capture ends the recording by itself; nobody stops it.
  const std::optional<RecordingStatus> end = ended();
  ASSERT_TRUE(end.has_value());
  // The capture thread may be waiting for a whole frame set or for one frame when the device goes away.
  EXPECT_THAT(end->error.value_or(""),
              ::testing::AnyOf("live capture failed: native stream failed while waiting for a frame",
                               "live capture failed: native stream failed while waiting for a strict FrameSet"));
  // Every frame set the capture delivered is in the file: it is published under its final name, as a
  // stop would, and its end event says the session did not end by a stop.
  EXPECT_FALSE(fs::exists(out_dir / "unplug.mcap.part"));
  ASSERT_TRUE(fs::exists(out_dir / "unplug.mcap"));
  const Decoded d = decode_file((out_dir / "unplug.mcap").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  EXPECT_EQ(d.json.at("/velnor/frame_sets").size(), end->written_frame_sets);
  expect_counts_and_sequences(d, end->written_frame_sets);
  EXPECT_NE(d.json.at("/velnor/session").back().find("SESSION_STATE_INCOMPLETE_FINALIZATION"), std::string::npos);
}

// A disk that fills up mid-recording: the file is cut back to its last complete chunk, closed whole and
// published under its name as an unplug's is; the error says where it went and stays the status until
// the next start, and the file reads back with every frame set the status counts.
TEST_F(RecordingOnSimulatedCamera, AFullDiskEndsTheRecordingAndPublishesWhatFits) {
  orx::test::TinyFilesystem disk(16u << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  start_live();
  const fs::path destination = disk.path() / "full.mcap";
  auto started = start_recording(*recorder, {session_id, kSerial, destination.string()});
  ASSERT_TRUE(started.ok()) << started.error().raw;
  const std::optional<RecordingStatus> end = ended();
  ASSERT_TRUE(end.has_value());
  const std::string error = end->error.value_or("");
  EXPECT_EQ(error.rfind("MCAP operation failed: No space left on device", 0), 0u) << error;
  EXPECT_THAT(error, ::testing::EndsWith("; what was recorded up to it is saved at " + destination.string()));

  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  ASSERT_TRUE(fs::exists(destination));
  // Read from a copy: the reader writes a side file beside what it reads, and this disk is full.
  fs::copy_file(destination, out_dir / "full.mcap");
  const Decoded d = decode_file((out_dir / "full.mcap").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  EXPECT_GE(end->written_frame_sets, 1u);
  // The last chunk may end inside a frame set: its first images are kept, its FrameSet is not.
  EXPECT_EQ(d.json.at("/velnor/frame_sets").size(), end->written_frame_sets);
  for (const auto& [topic, channel] : d.rb.report["perChannel"].items()) {
    const auto& sequences = channel["sequences"];
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i].get<std::size_t>(), i) << topic;
  }
  EXPECT_NE(d.json.at("/velnor/session").back().find("SESSION_STATE_INCOMPLETE_FINALIZATION"), std::string::npos);

  // Asked again, and again: the same ended status.
  for (int i = 0; i < 2; ++i) {
    auto again = get_recording_status(*recorder, session_id);
    ASSERT_TRUE(again.ok() && again.value().has_value()) << i;
    EXPECT_FALSE(again.value()->active);
    EXPECT_EQ(again.value()->error, end->error);
    EXPECT_EQ(again.value()->written_frame_sets, end->written_frame_sets);
  }
  // The next start ends it, whatever that start answers.
  auto retry = start_recording(*recorder, {session_id, kSerial, destination.string()});
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(retry.error().raw, "recording worker failed: recording I/O failed: final MCAP destination already exists");
  EXPECT_FALSE(get_recording_status(*recorder, session_id).value().has_value());
}

// A start on a disk without room for the session's first frame set (its images and its point cloud,
// about 3.6 MB here) is refused at once, with the room there is, and leaves no partial file that would
// refuse the next start to that name.
TEST_F(RecordingOnSimulatedCamera, AStartOnAFullDiskIsRefused) {
  orx::test::TinyFilesystem disk(4u << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  start_live();
  struct Case {
    const char* name;
    uint64_t leave;
  };
  const Case cases[] = {{"room for a few chunks, not for a frame set", 2u << 20},
                        {"less than a chunk free", 256u << 10},
                        {"nothing free", 0}};  // filling only
  for (const Case& c : cases) {
    ASSERT_TRUE(disk.fill_leaving(c.leave)) << c.name;
    const fs::path destination = disk.path() / "none.mcap";
    auto r = start_recording(*recorder, {session_id, kSerial, destination.string()});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, "RECORDING_WORKER_FAILED") << c.name;
    EXPECT_THAT(r.error().raw,
                ::testing::StartsWith("recording worker failed: recording I/O failed: No space left on "
                                      "device (" +
                                      std::to_string(disk.free_bytes()) + " bytes free at " + disk.path().string()))
        << c.name;
    EXPECT_FALSE(fs::exists(destination.string() + ".part")) << c.name;
    EXPECT_FALSE(get_recording_status(*recorder, session_id).value().has_value()) << c.name;
  }
}

// A disk with room for the first frame set's images and points but not for the rest of the chunk the
// frame set ends in would keep nothing: such a start is refused, with the room a recording needs, and with
// that room free a recording keeps at least its first frame set before the disk fills up.
TEST_F(RecordingOnSimulatedCamera, AStartNeedsRoomForItsFirstChunkWhole) {
  orx::test::TinyFilesystem disk(24u << 20);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  start_live();
  const fs::path destination = disk.path() / "first.mcap";
  uint64_t needed = 0;
  for (const uint64_t leave : {6u << 20, 5u << 20, 4u << 20}) {
    ASSERT_TRUE(disk.fill_leaving(leave)) << leave;
    auto r = start_recording(*recorder, {session_id, kSerial, destination.string()});
    ASSERT_FALSE(r.ok()) << leave << " bytes free: the start was taken";
    const std::string prefix = "recording worker failed: recording I/O failed: No space left on device (" +
                               std::to_string(disk.free_bytes()) + " bytes free at " + disk.path().string() +
                               ", a recording needs at least ";
    ASSERT_EQ(r.error().raw.rfind(prefix, 0), 0u) << r.error().raw;
    needed = std::stoull(r.error().raw.substr(prefix.size()));
    EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  }
  // The room named, and a page the file system rounds to.
  fs::remove(disk.path() / "filler");
  ASSERT_TRUE(disk.fill_leaving(needed + 4096));
  auto started = start_recording(*recorder, {session_id, kSerial, destination.string()});
  ASSERT_TRUE(started.ok()) << started.error().raw;
  const std::optional<RecordingStatus> end = ended();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error.value_or("").rfind("MCAP operation failed: No space left on device", 0), 0u)
      << end->error.value_or("");
  EXPECT_GE(end->written_frame_sets, 1u);
  ASSERT_TRUE(fs::exists(destination));
  // Read from a copy: the reader writes a side file beside what it reads, and this disk is full.
  fs::copy_file(destination, out_dir / "first.mcap");
  const Decoded d = decode_file((out_dir / "first.mcap").string());
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  EXPECT_EQ(d.json.at("/velnor/frame_sets").size(), end->written_frame_sets);
}

// A recording started on a session whose capture has already failed writes the frame set it was
// seeded with and ends; it never waits for frame sets that cannot come.
TEST_F(RecordingOnSimulatedCamera, StartAfterTheCaptureFailedEndsAtOnce) {
  start_live();
  // The camera's calibration, read while it is still there: the start passes its checks.
  auto found = live_session::live_session_for_id(*state->live, session_id);
  ASSERT_TRUE(found.ok());
  const auto& d = found.value()->depth_intrinsics;
  auto calibration = check_recording_calibration(kSerial, {d.width, d.height, d.fx, d.fy, d.cx, d.cy});
  ASSERT_TRUE(calibration.ok()) << calibration.error();
  RecordingHooks hooks;
  hooks.check_calibration = [&](const std::string&, const DepthIntrinsicsRecord&) -> CheckResult<RecordingCalibration> {
    return calibration;
  };
  camera.cameras().unplug(kSerial);
  ASSERT_TRUE(wait_until([&] {
    auto stats = live_session::get_live_session_statistics(*state->live, session_id);
    return stats && stats->own.worker_error.has_value();
  }));
  auto late = record("late.mcap", hooks);
  ASSERT_TRUE(late.ok()) << late.error().raw;
  const std::optional<RecordingStatus> end = ended();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->written_frame_sets, 1u);
  EXPECT_TRUE(fs::exists(out_dir / "late.mcap"));
  EXPECT_FALSE(fs::exists(out_dir / "late.mcap.part"));
  // As above: the capture thread may have been waiting for a frame set or for one frame.
  EXPECT_THAT(end->error.value_or(""),
              ::testing::AnyOf("live capture failed: native stream failed while waiting for a frame",
                               "live capture failed: native stream failed while waiting for a strict FrameSet"));
}

TEST_F(RecordingOnSimulatedCamera, StartRefusals) {
  start_live();
  auto code_of = [](const RecordingResult<RecordingStatus>& r) { return r ? std::string("OK") : r.error().code; };
  auto raw_of = [](const RecordingResult<RecordingStatus>& r) { return r ? std::string() : r.error().raw; };
  std::ofstream(out_dir / "exists.mcap") << "keep";
  std::ofstream(out_dir / "leftover.mcap.part") << "earlier partial";
  RecordingHooks failing_check;
  failing_check.check_calibration = [](const std::string&,
                                       const DepthIntrinsicsRecord&) -> CheckResult<RecordingCalibration> {
    return std::string("device calibration changed; reconnect before recording");
  };
  struct {
    const char* name;
    StartRecordingRequest request;
    RecordingHooks hooks;
    std::string code, raw;
  } cases[] = {
      {"other_extension",
       {session_id, kSerial, (out_dir / "a.txt").string()},
       {},
       "RECORDING_DESTINATION_INVALID",
       "recording destination must end with .mcap"},
      {"serial_case_differs",
       {session_id, "ORX00000000000000b9", (out_dir / "b.mcap").string()},
       {},
       "LIVE_SESSION_REPLACED",
       ""},
      {"unknown_session", {"999", kSerial, (out_dir / "c.mcap").string()}, {}, "LIVE_SESSION_REPLACED", ""},
      {"final_exists",
       {session_id, kSerial, (out_dir / "exists.mcap").string()},
       {},
       "RECORDING_WORKER_FAILED",
       "recording worker failed: recording I/O failed: final MCAP destination already exists"},
      {"partial_left_over",
       {session_id, kSerial, (out_dir / "leftover.mcap").string()},
       {},
       "RECORDING_WORKER_FAILED",
       "recording worker failed: recording I/O failed: File exists (an earlier recording's partial file is left at " +
           (out_dir / "leftover.mcap.part").string() + ")"},
      {"calibration_changed",
       {session_id, kSerial, (out_dir / "d.mcap").string()},
       failing_check,
       "RECORDING_CALIBRATION_FAILED",
       "device calibration changed; reconnect before recording"},
  };
  for (const auto& c : cases) {
    auto r = start_recording(*recorder, c.request, c.hooks);
    EXPECT_EQ(code_of(r), c.code) << c.name;
    if (!c.raw.empty()) {
      EXPECT_EQ(raw_of(r), c.raw) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(out_dir / "a.txt.part"));
  std::ifstream leftover(out_dir / "leftover.mcap.part");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(leftover), {}), "earlier partial");  // not truncated

  ASSERT_EQ(code_of(record("first.mcap")), "OK");
  auto second = record("second.mcap");
  EXPECT_EQ(code_of(second), "RECORDING_ALREADY_ACTIVE");
  EXPECT_FALSE(second.error().retryable);
  auto other = get_recording_status(*recorder, "12345");
  EXPECT_EQ(other.error().code, "RECORDING_SESSION_REPLACED");
  auto other_stop = stop_recording(*recorder, "12345");
  EXPECT_EQ(other_stop.error().code, "RECORDING_SESSION_REPLACED");
  EXPECT_TRUE(stop().written_frame_sets >= 1);
  EXPECT_FALSE(stop_recording(*recorder, session_id).value().has_value());
}

// Sessions without depth geometry are refused with the reason that fits them.
TEST(RecordingStart, SessionsWithoutDepthGeometryAreRefusedClearly) {
  const struct {
    const char* name;
    uint32_t primary_stream_id;
    std::string raw;
  } cases[] = {
      {"pseudo_colour", live_session::kStreamPseudoColor,
       "recording needs a depth session with both infrared streams; a pseudo-colour session cannot be recorded"},
      {"depth_without_intrinsics", live_session::kStreamDepth,
       "recording needs the depth stream's intrinsics, which the camera did not report for this session; restart "
       "the live session or reconnect the camera"},
  };
  for (const auto& c : cases) {
    core::NativeState state(core::SdkState{std::nullopt, std::string("test"), std::nullopt});
    auto session = std::make_shared<live_session::LiveSession>(7);
    session->serial = kSerial;
    session->primary_stream_id = c.primary_stream_id;
    session->latest_frame_set = std::make_shared<base::Guarded<live_session::LatestFrameSetSlot>>();
    (*state.live->state.lock()).session = session;
    Recorder recorder(state.live);
    auto r = start_recording(recorder, {"7", kSerial, "/tmp/never.mcap"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, "POINT_CLOUD_UNAVAILABLE") << c.name;
    EXPECT_EQ(r.error().raw, c.raw) << c.name;
    (*state.live->state.lock()).session.reset();
  }
}

TEST(RecorderQueue, BoundedOldestFirstAndClosedForGood) {
  RecorderQueue queue;
  for (uint64_t i = 1; i <= 40; ++i) {
    auto set = std::make_shared<live_session::LiveFrameSet>();
    set->frame_set_id = i;
    queue.on_frame_set(set);
  }
  EXPECT_EQ(queue.dropped(), 8u);
  EXPECT_EQ(queue.state.lock()->frame_sets.size(), RecorderQueue::kCapacity);
  EXPECT_EQ(queue.pop()->frame_set_id, 9u);  // the oldest went first
  queue.close();
  queue.push(std::make_shared<live_session::LiveFrameSet>());
  EXPECT_EQ(queue.state.lock()->frame_sets.size(), RecorderQueue::kCapacity - 1);
  // What was queued before the close is still drained.
  uint64_t last = 0;
  while (auto set = queue.pop()) last = set->frame_set_id;
  EXPECT_EQ(last, 40u);
}

// The writer sleeps on its queue instead of looking every few milliseconds, so whatever can end its
// wait must wake it: a frame set, the stop's close, a failed capture. Each is tried on a writer that
// is already asleep (a change made without a notify is never heard, and the stop then waits forever)
// and before the writer looks (the change must still be seen, not only announced).
TEST(RecorderQueue, EveryChangeEndsTheWritersWait) {
  struct Case {
    const char* name;
    std::function<void(RecorderQueue&)> change;
    bool frame_set;  // the wait answers a frame set; else null, the queue closed and drained
  };
  const Case cases[] = {
      {"a frame set", [](RecorderQueue& q) { q.on_frame_set(std::make_shared<live_session::LiveFrameSet>()); }, true},
      {"the stop's close", [](RecorderQueue& q) { q.close(); }, false},
      {"a failed capture", [](RecorderQueue& q) { q.on_capture_failed("camera removed"); }, false},
  };
  for (const Case& c : cases) {
    for (const bool asleep : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (asleep ? ", writer asleep" : ", before the writer looks"));
      auto queue = std::make_shared<RecorderQueue>();
      if (!asleep) c.change(*queue);
      // Detached, so that a writer nobody wakes fails the case instead of hanging the test.
      auto woken = std::make_shared<std::promise<bool>>();
      std::future<bool> answer = woken->get_future();
      std::thread([queue, woken] { woken->set_value(queue->wait_pop() != nullptr); }).detach();
      if (asleep) {
        // Seen under the queue's lock, the flag means the writer gave the lock up inside its wait.
        ASSERT_TRUE(wait_until([&] { return queue->state.lock()->writer_waiting; }));
        c.change(*queue);
      }
      ASSERT_EQ(answer.wait_for(orx::test::kHangGuard), std::future_status::ready) << "the writer was not woken";
      EXPECT_EQ(answer.get(), c.frame_set);
    }
  }
}

TEST(RecordingSerial, ParseAndFirmwareLine) {
  EXPECT_FALSE(parse_device_serial("ORX0123456789ABCDEF"));
  EXPECT_TRUE(parse_device_serial("ORX0123456789abcdef"));
  EXPECT_TRUE(parse_device_serial("ORX0123456789ABCDE"));
  EXPECT_TRUE(parse_device_serial("XRO0123456789ABCDEF"));
  EXPECT_EQ(device_firmware_version("model=q\r\nfirmware_version= 2.1.0 \r\nfirmware_version=9\n"), "2.1.0");
  EXPECT_EQ(device_firmware_version("model=q\n"), "");
}

TEST(RecordingDestination, FinalPaths) {
  EXPECT_EQ(final_mcap_path("/x/a.MCAP").value_or("-"), "/x/a.mcap");
  EXPECT_EQ(final_mcap_path("/x/a.Mcap").value_or("-"), "/x/a.mcap");
  EXPECT_EQ(final_mcap_path("/x/a").value_or("-"), "/x/a.mcap");
  EXPECT_EQ(final_mcap_path("/x/a.mcap").value_or("-"), "/x/a.mcap");
  EXPECT_FALSE(final_mcap_path("/x/a.bag"));
  EXPECT_FALSE(final_mcap_path("/x/"));
}

// A start that fails once its partial file exists removes that file: nothing in it is worth keeping,
// and left behind it would refuse the next start to the same name.
TEST(RecordingWriterStart, AFailedStartLeavesNoPartialFile) {
  orx::test::ScratchDir scratch{"orx-rec-start"};
  RecordingWriterConfig config;
  config.destination = (scratch.path() / "again.mcap").string();
  config.serial = kSerial;
  config.initial_settings = {{"recording.format_version", "{not json"}};
  auto failed = RecordingWriter::start(config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "setting recording.format_version does not contain valid JSON");
  EXPECT_FALSE(fs::exists(scratch.path() / "again.mcap.part"));

  config.initial_settings = {{"recording.format_version", "2"}};
  auto retried = RecordingWriter::start(config);
  ASSERT_TRUE(retried.ok()) << retried.error().text;
  EXPECT_FALSE(retried.value()->finalize(true, 1));
  EXPECT_TRUE(fs::exists(scratch.path() / "again.mcap"));
}

// Depth rows with padding are written packed; the writer never fails on them.
TEST(RecordingWriterDepth, PaddedRowsAreRepacked) {
  char templ[] = "/tmp/orx-rec-pad-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  RecordingWriterConfig config;
  config.destination = (dir / "pad.mcap").string();
  config.serial = kSerial;
  config.initial_settings = initial_recording_settings(std::string(64, 'a'), "firmware_version=1\xff\n");
  config.device_anchor_us = 1000;
  config.epoch_anchor_ns = config.start_time_ns = 1700000000000000000ull;
  auto started = RecordingWriter::start(config);
  ASSERT_TRUE(started.ok()) << started.error().text;
  auto& writer = *started.value();
  live_session::LiveFrameSet set;
  set.frame_set_id = 5;
  live_session::StreamFrameData d;
  d.stream_id = 1, d.format_id = 1, d.width = 3, d.height = 2, d.stride_bytes = 8, d.device_timestamp_us = 2000;
  d.bytes = {1, 0, 2, 0, 3, 0, 0xEE, 0xEE, 4, 0, 5, 0, 6, 0, 0xEE, 0xEE};
  live_session::StreamFrameData l;
  l.stream_id = 2, l.format_id = 2, l.width = 4, l.height = 4, l.device_timestamp_us = 2000;
  l.bytes = {0xFF, 0xD8, 1, 0xFF, 0xD9};
  live_session::StreamFrameData r = l;
  r.stream_id = 3;
  set.members = {d, l, r};
  ASSERT_FALSE(writer.write_frame_set(set, 1700000000000000001ull));
  // Earlier than the anchor: refused with its text.
  set.members[0].device_timestamp_us = set.members[1].device_timestamp_us = set.members[2].device_timestamp_us = 999;
  EXPECT_EQ(writer.write_frame_set(set, 1).value_or(""), "device timestamp precedes the session clock anchor");
  ASSERT_FALSE(writer.finalize(true, 1700000000000000002ull));
  const Decoded decoded = decode_file((dir / "pad.mcap").string());
  ASSERT_TRUE(decoded.failure.empty()) << decoded.failure;
  EXPECT_EQ(decoded.rb.report["channels"].size(), 8u);  // no calibration: no geometry channels
  const std::string image = decoded.json.at("/velnor/depth/image_raw").front();
  EXPECT_NE(image.find("\"step\":6,\"data\":\"AQACAAMABAAFAAYA\""), std::string::npos) << image;
  EXPECT_NE(image.find("\"timestamp\":\"2023-11-14T22:13:20.001Z\""), std::string::npos) << image;
  const std::string settings = decoded.json.at("/velnor/settings").front();
  EXPECT_NE(settings.find("firmware_version=1\xEF\xBF\xBD"), std::string::npos) << settings;
  fs::remove_all(dir);
}

}  // namespace
