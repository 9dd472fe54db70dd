// Recordings made by the whole program over its loopback bridge, on the simulated camera: a camera
// removed mid-recording, or a file that reaches the program's file-size limit, ends the recording by
// itself, and the partial file that stays behind is read back by @mcap/core and decoded with the
// schemas it carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program/launched_program.h"
#include "recording/mcap_readback.h"
#include "support/fixtures/wait_until.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSerial = "ORX00000000000000C4";

// Each try is a call over the bridge: a longer pause between tries.
template <class Pred>
bool eventually(Pred&& pred) {
  return orx::test::wait_until(pred, orx::test::PollEvery{std::chrono::milliseconds(20)});
}

std::string code_of(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  return j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : std::string();
}

// The messages of one topic decoded to JSON text, in file order.
std::vector<std::string> decoded_topic(const orx::test::Readback& rb, const std::string& topic) {
  std::map<int, std::vector<uint8_t>> schema_data;
  std::map<int, std::string> schema_name;
  for (const auto& s : rb.report["schemas"]) {
    schema_data[s["id"]] = orx::test::base64_decode(s["data"]);
    schema_name[s["id"]] = s["name"];
  }
  int schema = -1;
  for (const auto& c : rb.report["channels"])
    if (c["topic"] == topic) schema = c["schemaId"];
  std::vector<std::string> out;
  if (schema < 0) return out;
  orx::test::SchemaDecoder decoder(schema_data[schema]);
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  for (const auto& m : rb.messages) {
    if (m.topic != topic) continue;
    auto message = decoder.decode(schema_name[schema], m.data);
    std::string text = "<does not decode>";
    if (message) (void)google::protobuf::util::MessageToJsonString(*message, &text, options);
    out.push_back(text);
  }
  return out;
}

class RecordingProgram : public ::testing::Test {
 public:
  fs::path root;
  orx::test::ProgramLaunch launch;

  void SetUp() override {
    char templ[] = "/tmp/orx-rec-program-XXXXXX";
    root = ::mkdtemp(templ);
    fs::create_directories(root / "sim");
    fs::create_directories(root / "home");
    fs::create_directories(root / "out");
    std::ofstream(root / "sim" / (std::string(kSerial) + ".toml")) << "";
    launch.program = ORX_PROGRAM_PATH;
    launch.sim_dir = root / "sim";
    launch.home = root / "home";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Starts the live session and a recording into `destination`; the session id.
  std::string start_recording(const orx::test::LaunchedProgram& program, const fs::path& destination) {
    auto [started, session] = program.start_depth_session(kSerial);
    EXPECT_EQ(started, 200) << session;
    if (started != 200) return {};
    const std::string id = json::parse(session);
    int status = 0;
    std::string body;
    // The recording needs the session's first frame set.
    EXPECT_TRUE(eventually([&] {
      std::tie(status, body) = program.call(
          "start_recording", {{"request", {{"sessionId", id}, {"serial", kSerial}, {"destination", destination}}}});
      return status == 200 || code_of(body) != "RECORDING_FRAME_SET_UNAVAILABLE";
    }));
    EXPECT_EQ(status, 200) << body;
    return id;
  }

  static json recording_status(const orx::test::LaunchedProgram& program, const std::string& id) {
    auto [status, body] = program.call("get_recording_status", {{"sessionId", id}});
    EXPECT_EQ(status, 200) << body;
    return json::parse(body, nullptr, false);
  }
};

TEST_F(RecordingProgram, ARemovedCameraEndsTheRecordingWithoutARefresh) {
  orx::test::LaunchedProgram program(launch);
  ASSERT_GT(program.port(), 0) << "the program did not print its URL";
  const fs::path destination = root / "out" / "unplugged.mcap";
  const std::string id = start_recording(program, destination);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] {
    const json s = recording_status(program, id);
    return s.is_object() && std::stoull(s["writtenFrameSets"].get<std::string>()) >= 3;
  }));

  fs::remove(root / "sim" / (std::string(kSerial) + ".toml"));
  // Only status queries from here on: nothing asks for the device list again.
  json ended;
  ASSERT_TRUE(eventually([&] {
    ended = recording_status(program, id);
    return ended.is_object() && ended["active"] == false;
  })) << ended.dump();
  // The capture thread may be waiting for a whole frame set or for one frame when the device goes away.
  EXPECT_THAT(ended["error"].get<std::string>(),
              ::testing::AnyOf("live capture failed: native stream failed while waiting for a frame",
                               "live capture failed: native stream failed while waiting for a strict FrameSet"))
      << ended.dump();
  EXPECT_EQ(recording_status(program, id), ended) << "an ended recording stays the status until the next start";

  auto [stats_status, stats] = program.call("get_live_session_statistics", {{"sessionId", id}});
  ASSERT_EQ(stats_status, 200) << stats;
  EXPECT_EQ("live capture failed: " + json::parse(stats)["workerError"].get<std::string>(), ended["error"]);

  // Everything written before the removal is in the file, published under its final name as a stop
  // would and closed by the incomplete event.
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  const auto rb = orx::test::read_mcap(destination.string());
  ASSERT_TRUE(rb.error.empty()) << rb.error;
  EXPECT_EQ(decoded_topic(rb, "/velnor/frame_sets").size(), std::stoull(ended["writtenFrameSets"].get<std::string>()));
  const auto events = decoded_topic(rb, "/velnor/session");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events.front().find("SESSION_STATE_STARTED"), std::string::npos) << events.front();
  EXPECT_NE(events.back().find("SESSION_STATE_INCOMPLETE_FINALIZATION"), std::string::npos) << events.back();

  // The program carries on and ends cleanly.
  auto [epoch_status, epoch] = program.call("get_device_change_epoch");
  EXPECT_EQ(epoch_status, 200) << epoch;
  EXPECT_EQ(program.stop(), 0);
}

// The same end for a file that can take no more bytes: with a file-size limit on the running program
// the writes past it fail (EFBIG; the program does not let SIGXFSZ end it), the file is cut back to
// its last complete chunk, closed with the incomplete event and published under its name, and the
// live session goes on.
TEST_F(RecordingProgram, AFileThatReachesTheSizeLimitEndsTheRecordingAndTheSessionGoesOn) {
  orx::test::LaunchedProgram program(launch);
  ASSERT_GT(program.port(), 0) << "the program did not print its URL";
  constexpr rlim_t kLimit = 16u << 20;
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

  const fs::path destination = root / "out" / "full.mcap";
  const std::string id = start_recording(program, destination);
  ASSERT_FALSE(id.empty());
  json ended;
  ASSERT_TRUE(eventually([&] {
    ended = recording_status(program, id);
    return ended.is_object() && ended["active"] == false;
  })) << ended.dump();
  ASSERT_TRUE(ended["error"].is_string()) << ended.dump();
  EXPECT_EQ(ended["error"].get<std::string>().rfind("MCAP operation failed: File too large", 0), 0u) << ended.dump();
  EXPECT_THAT(ended["error"].get<std::string>(),
              ::testing::EndsWith("; what was recorded up to it is saved at " + destination.string()));
  EXPECT_EQ(recording_status(program, id), ended) << "the failure stays the status until the next start";

  // The session still delivers new frame sets, and its capture did not fail.
  auto [first_status, first] = program.call("poll_live_frame_set", {{"sessionId", id}});
  ASSERT_EQ(first_status, 200) << first;
  const std::string seen = json::parse(first)["frameSetId"];
  ASSERT_TRUE(eventually([&] {
    auto [status, body] = program.call("poll_live_frame_set", {{"sessionId", id}, {"afterFrameSetId", seen}});
    const json next = json::parse(body, nullptr, false);
    return status == 200 && next.is_object() && next["frameSetId"] != seen;
  }));
  auto [stats_status, stats] = program.call("get_live_session_statistics", {{"sessionId", id}});
  ASSERT_EQ(stats_status, 200) << stats;
  EXPECT_EQ(json::parse(stats)["workerError"], nullptr);

  // The file under its name: within the limit, every frame set the status counts, each message
  // decodable, the channels' sequences without a gap, closed by the incomplete event.
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  ASSERT_TRUE(fs::exists(destination));
  EXPECT_LE(fs::file_size(destination), kLimit);
  const auto rb = orx::test::read_mcap(destination.string(), true);
  ASSERT_TRUE(rb.error.empty()) << rb.error;
  EXPECT_FALSE(rb.report.contains("streamError") && rb.report["streamError"].is_string()) << rb.report["streamError"];
  const auto frame_sets = decoded_topic(rb, "/velnor/frame_sets");
  EXPECT_GE(frame_sets.size(), 1u);
  EXPECT_EQ(frame_sets.size(), std::stoull(ended["writtenFrameSets"].get<std::string>()));
  for (const auto& [topic, channel] : rb.report["perChannel"].items()) {
    SCOPED_TRACE(topic);
    const auto& sequences = channel["sequences"];
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i].get<std::size_t>(), i);
    for (const auto& text : decoded_topic(rb, topic)) EXPECT_NE(text, "<does not decode>");
  }
  const auto events = decoded_topic(rb, "/velnor/session");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events.front().find("SESSION_STATE_STARTED"), std::string::npos) << events.front();
  EXPECT_NE(events.back().find("SESSION_STATE_INCOMPLETE_FINALIZATION"), std::string::npos) << events.back();

  auto [stopped, stop_body] = program.call("stop_live_session", {{"sessionId", id}});
  EXPECT_EQ(stopped, 200) << stop_body;
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
