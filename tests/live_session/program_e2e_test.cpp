// End to end: the program with --no-window on the simulated camera, a live session started over its
// loopback HTTP bridge, frames fetched through /orxframe/, rendered depth, a snapshot, statistics,
// stop; then an unplug mid-session through ORX_SIM_DIR and a clean SIGTERM tear-down.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program/launched_program.h"
#include "support/fixtures/wait_until.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSerial = "ORX00000000000000E2";

// The program with HOME and ORX_SIM_DIR in the scratch folder, and its bridge.
class Program : public orx::test::LaunchedProgram {
 public:
  explicit Program(const fs::path& sim_dir)
      : LaunchedProgram({.program = ORX_PROGRAM_PATH, .sim_dir = sim_dir, .home = sim_dir}) {}

  httplib::Client client() const {
    httplib::Client c = LaunchedProgram::client();
    c.set_read_timeout(10, 0);
    return c;
  }
  // A command call: the answer's status and body.
  std::pair<int, std::string> call(const std::string& command, const json& args) const {
    return LaunchedProgram::call(command, args, 10);
  }
};

// Each try is a call over the bridge: a longer pause between tries.
template <class Pred>
bool wait_until(Pred&& pred) {
  return orx::test::wait_until(pred, orx::test::PollEvery{std::chrono::milliseconds(20)});
}

class ProgramE2E : public ::testing::Test {
 public:
  fs::path sim_dir;
  void SetUp() override {
    char templ[] = "/tmp/orx-e2e-XXXXXX";
    sim_dir = ::mkdtemp(templ);
    std::ofstream(sim_dir / (std::string(kSerial) + ".toml")) << "";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(sim_dir, ec);
  }
  // Profile indices of depth, left and right as the device reports them.
  static json start_request(uint32_t primary, uint64_t p, uint64_t l, uint64_t r) {
    return {{"request",
             {{"serial", kSerial},
              {"primaryStreamId", primary},
              {"primaryProfileIndex", p},
              {"leftProfileIndex", l},
              {"rightProfileIndex", r}}}};
  }
};

TEST_F(ProgramE2E, LiveSessionOverTheBridgeAndOrxframe) {
  Program program(sim_dir);
  ASSERT_NE(program.port(), 0) << "the program did not print its URL";

  // Find the three profiles by trying the strict rules: the simulated camera lists depth, left, right.
  auto [status, body] = program.call("start_live_session", start_request(1, 0, 1, 2));
  ASSERT_EQ(status, 200) << body;
  const std::string id = json::parse(body);
  EXPECT_EQ(id, "1");

  auto [bad_status, bad_body] = program.call("start_live_session", {{"request", {{"serial", kSerial}}}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_NE(bad_body.find("missing field `primaryStreamId`"), std::string::npos) << bad_body;
  // A refused decode stops nothing: session 1 still runs.
  EXPECT_EQ(program.call("get_live_session_statistics", {{"sessionId", "1"}}).first, 200);

  json frames;
  ASSERT_TRUE(wait_until([&] {
    auto [s, b] = program.call("poll_live_stream_frames", {{"sessionId", id}});
    if (s != 200 || b == "null") {
      if (s != 200) ADD_FAILURE() << s << " " << b;
      return false;
    }
    const json reply = json::parse(b);
    for (const auto& f : reply["frames"]) frames[std::to_string(int(f["streamId"]))] = f;
    return frames.contains("1") && frames.contains("2") && frames.contains("3");
  }));

  auto client = program.client();
  for (const char* stream : {"2", "3"}) {
    const std::string token = frames[stream]["token"];
    auto res = client.Get("/orxframe/" + id + "/" + stream + "?t=" + token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    ASSERT_GE(res->body.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(res->body[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(res->body[1]), 0xD8);
    EXPECT_EQ(res->body.size(), size_t(frames[stream]["dataSize"]));
  }
  auto stale = client.Get("/orxframe/" + id + "/2?t=0");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 410);
  EXPECT_EQ(stale->body, "frame replaced");
  auto bad_path = client.Get("/orxframe/" + id);
  ASSERT_TRUE(bad_path);
  EXPECT_EQ(bad_path->status, 404);

  std::string palette = "%5B";
  for (int i = 0; i < 1024; ++i) palette += (i ? "%2C" : "") + std::to_string(i % 256);
  palette += "%5D";
  const std::string depth_token = frames["1"]["token"];
  auto rendered = client.Get("/orxframe/" + id + "/1?t=" + depth_token +
                             "&options=%5Btrue%2C300%2C4000%2Ctrue%2C30%2Ctrue%2C2%2C40%5D&palette=" + palette);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->status, 200);
  EXPECT_EQ(rendered->body.substr(0, 4), "ORXR");
  EXPECT_EQ(rendered->body.size(), 16u + 640 * 384 * 4);
  EXPECT_EQ(rendered->body[6], 1);  // automatic range
  EXPECT_FALSE(rendered->has_header("Access-Control-Allow-Origin"));

  // The complete frame set, its depth sample and a snapshot into the Downloads folder.
  json set;
  ASSERT_TRUE(wait_until([&] {
    auto [s, b] = program.call("poll_live_frame_set", {{"sessionId", id}});
    if (s != 200 || b == "null") return false;
    set = json::parse(b);
    return true;
  }));
  auto [snap_status, snap_body] = program.call("snapshot_live_frame_set", {{"request", {{"sessionId", id}}}});
  ASSERT_EQ(snap_status, 200) << snap_body;
  const json snapshot = json::parse(snap_body);
  const fs::path folder = std::string(snapshot["path"]);
  EXPECT_EQ(folder.parent_path(), sim_dir / "Downloads");
  for (const auto& f : snapshot["files"]) EXPECT_TRUE(fs::exists(folder / std::string(f))) << f;

  ASSERT_TRUE(wait_until([&] {
    auto stats = json::parse(program.call("get_live_session_statistics", {{"sessionId", id}}).second);
    return stats["emittedFrameSets"] != "0" && stats["streamPairs"] != "0" && stats["streamPolls"] != "0";
  }));

  EXPECT_EQ(program.call("stop_live_session", {{"sessionId", "01"}}).first, 400);
  auto [stop_status, stop_body] = program.call("stop_live_session", {{"sessionId", id}});
  EXPECT_EQ(stop_status, 200) << stop_body;
  EXPECT_EQ(stop_body, "null");
  auto [after_status, after_body] = program.call("poll_live_frame_set", {{"sessionId", id}});
  EXPECT_EQ(after_status, 400);
  EXPECT_NE(after_body.find("LIVE_SESSION_NOT_STARTED"), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
}

// The page's loop over the real program: poll all three streams, fetch what is handed out. One depth
// frame left unfetched (skipped, or fetched with bad render options or a stale token, which are
// refused) must not stop depth: it holds depth back for the delivery lease at most, then the next depth
// frames follow.
TEST_F(ProgramE2E, ADepthFrameLeftUnfetchedDoesNotStopDepth) {
  Program program(sim_dir);
  ASSERT_NE(program.port(), 0) << "the program did not print its URL";
  auto [status, body] = program.call("start_live_session", start_request(1, 0, 1, 2));
  ASSERT_EQ(status, 200) << body;
  const std::string id = json::parse(body);
  auto client = program.client();
  const std::string render = "&options=%5Btrue%2C300%2C4000%2Ctrue%2C30%2Ctrue%2C2%2C40%5D&palette=turbo";

  // What one poll handed out: the depth frame's frame-set id and what its fetch answered (0: not
  // fetched; no id: no depth frame), and whether it handed out infrared frames.
  struct Pass {
    std::optional<uint64_t> depth;
    int depth_status = 0;
    bool infrared = false;
  };
  // One poll and the fetch of each frame handed out; `depth` decides what becomes of a depth frame (its
  // query, or "" to leave it unfetched).
  const auto pass = [&](const std::function<std::string(const std::string& token)>& depth) {
    Pass out;
    auto [s, b] =
        program.call("poll_live_stream_frames",
                     {{"sessionId", id}, {"streamIds", {1, 2, 3}}, {"activeStreamIds", {1, 2, 3}}, {"waitMs", 200}});
    EXPECT_EQ(s, 200) << b;
    if (s != 200 || b == "null") return out;
    const json reply = json::parse(b);
    for (const auto& f : reply["frames"]) {
      const std::string stream = std::to_string(int(f["streamId"]));
      const std::string token = f["token"];
      const uint64_t frame_set = std::stoull(f["frameSetId"].get<std::string>());
      std::string query = "t=" + token + render;
      out.infrared = out.infrared || stream != "1";
      if (stream == "1") {
        out.depth = frame_set;
        query = depth(token);
        if (query.empty()) continue;
      }
      auto res = client.Get("/orxframe/" + id + "/" + stream + "?" + query);
      EXPECT_TRUE(res) << stream;
      if (res && stream == "1") out.depth_status = res->status;
    }
    return out;
  };
  const auto fetch = [&](const std::string& token) { return "t=" + token + render; };

  // The camera's clock is the infrared frames handed out: each is one the program published, and
  // infrared comes twice per depth frame. A depth frame left unfetched holds depth back until 4 newer
  // depth frames have come (the delivery lease), 8 infrared ones; twice that covers what a loaded machine
  // drops. Past it without a depth frame, depth has stopped. Counted in frames the program published,
  // a slow machine only makes the bound looser.
  constexpr int kDepthDueWithin = 2 * 2 * 4;
  uint64_t last_depth = 0;
  // Polls until a depth frame newer than the last comes: its pass, or nothing once the camera has
  // handed out the due infrared frames without one. The time limit only guards against a camera that
  // stops.
  const auto next_depth = [&](const std::function<std::string(const std::string&)>& depth) -> std::optional<Pass> {
    Pass got;
    int infrared = 0;
    bool late = false;
    const bool ended = wait_until([&] {
      got = pass(depth);
      if (got.depth && *got.depth > last_depth) return true;
      infrared += got.infrared ? 1 : 0;
      late = last_depth != 0 && infrared > kDepthDueWithin;
      return late;
    });
    if (!ended) ADD_FAILURE() << "the camera handed out nothing new after frame set " << last_depth;
    if (late)
      ADD_FAILURE() << "no depth frame after frame set " << last_depth << " in " << infrared << " infrared ones";
    if (!ended || late) return std::nullopt;
    last_depth = *got.depth;
    return got;
  };

  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> fault;
    int status;  // what the fault's fetch answers; 0: not fetched
  };
  const Case cases[] = {
      {"skipped", [](const std::string&) { return std::string(); }, 0},
      {"bad render options", [](const std::string& t) { return "t=" + t + "&options=%5B1%5D&palette=turbo"; }, 400},
      {"stale token", [&](const std::string&) { return "t=0" + render; }, 410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetched = next_depth(fetch);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->depth_status, 200);
    auto faulted = next_depth(c.fault);
    ASSERT_TRUE(faulted);
    EXPECT_EQ(faulted->depth_status, c.status);
    for (int i = 0; i < 3; ++i) {
      auto after = next_depth(fetch);
      ASSERT_TRUE(after) << "depth stopped after one unfetched frame";
      EXPECT_EQ(after->depth_status, 200);
    }
  }
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(ProgramE2E, UnplugMidSessionThenTearDown) {
  Program program(sim_dir);
  ASSERT_NE(program.port(), 0);
  auto [status, body] = program.call("start_live_session", start_request(1, 0, 1, 2));
  ASSERT_EQ(status, 200) << body;
  const std::string id = json::parse(body);
  ASSERT_TRUE(wait_until([&] { return program.call("poll_live_frame_set", {{"sessionId", id}}).second != "null"; }));
  fs::remove(sim_dir / (std::string(kSerial) + ".toml"));
  ASSERT_TRUE(wait_until([&] {
    auto stats = json::parse(program.call("get_live_session_statistics", {{"sessionId", id}}).second);
    return !stats["workerError"].is_null();
  }));
  // The session stays until it is stopped or the program ends; ending it must not hang (a hang fails
  // by the test's time-out) and must end with a clean exit status.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
