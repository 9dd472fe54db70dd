// The point-cloud and accuracy commands over the in-process bridge: raw "ORXP" bytes, the export
// reply, request reading errors, and the probe's answers, on a scripted live session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "accuracy/accuracy_commands.h"
#include "core/command_table.h"
#include "core/native_state.h"
#include "live_session/live_command_module.h"
#include "live_session/live_commands.h"
#include "point_cloud/point_cloud_commands.h"
#include "live_session/scripted_source.h"

namespace {

namespace fs = std::filesystem;
using orx::live_session::testing::ScriptedSource;

// invoke answers through a callback that may run on another thread; get() blocks until it has
// fired, and since the lambda captures the local promise by reference, the callback must fire
// exactly once, before call returns.
orx::host::Outcome call(orx::host::AppContext& app, const std::string& name, const std::string& body) {
  std::promise<orx::host::Outcome> promise;
  auto answer = promise.get_future();
  app.invoke(name, body, [&](orx::host::Outcome outcome) { promise.set_value(std::move(outcome)); });
  return answer.get();
}

class PointCloudCommands : public ::testing::Test {
 protected:
  // Order matters: the state is managed by the app before the registry is built, all three command
  // groups are registered before install, and the scripted session is spawned only afterwards and
  // fed frame set 5.
  void SetUp() override {
    app = orx::host::AppContext::create();
    // No SDK library is loaded; frames come only from the scripted source.
    state = std::make_shared<orx::core::NativeState>(orx::core::SdkState{std::nullopt, "no library", std::nullopt});
    app->states.manage(state);
    registry = std::make_shared<orx::core::CommandRegistry>(app);
    orx::live_session::register_live_commands(*registry);  // installs the `orxframe` handler
    orx::point_cloud::register_point_cloud_commands(*registry);
    orx::accuracy::register_accuracy_commands(*registry);
    registry->install();
    char templ[] = "/tmp/orx-pc-commands-XXXXXX";
    dir = ::mkdtemp(templ);

    const auto s = orx::live_session::testing::depth_selection(orx::live_session::testing::depth_intrinsics_4x2());
    auto r = orx::live_session::spawn_acquisition_thread(*state->live, s, std::make_unique<ScriptedSource>(source));
    ASSERT_TRUE(r.ok());
    id = r.value();
    {
      std::lock_guard<std::mutex> lock(source->mutex);
      source->frame_sets.push_back(orx::live_session::testing::depth_frame_set(5));
      source->changed.notify_all();
    }
    // Polls for up to 60 seconds until the session has a latest frame set, so every test starts
    // with set 5 in place.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto latest = orx::live_session::latest_live_frame_set(*state->live, id);
      if (latest && *latest) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Stops the session, lets pending app work finish, releases the managed state, then removes the
  // directory.
  void TearDown() override {
    orx::live_session::stop_current_live_session(*state->live);
    app->drain();
    app->release_states();
    fs::remove_all(dir);
  }
  // Builds {"request": {...}} with ids as strings, both depth bounds 0 and extra fields appended
  // inside the inner object; the text ends in "}}", so inserting before its last character adds a
  // top-level field instead.
  std::string request(const std::string& frame, uint32_t decimation, const std::string& extra = "") {
    return R"({"request": {"sessionId": ")" + id + R"(", "frameSetId": ")" + frame + R"(", "decimation": )" +
           std::to_string(decimation) + R"(, "minimumDepthMm": 0, "maximumDepthMm": 0)" + extra + "}}";
  }
  std::shared_ptr<orx::host::AppContext> app;
  std::shared_ptr<orx::core::NativeState> state;
  std::shared_ptr<orx::core::CommandRegistry> registry;
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  std::string id;
  fs::path dir;
};

TEST_F(PointCloudCommands, GetLivePointCloudAnswersBytesOrErrors) {
  auto ok = call(*app, "get_live_point_cloud", request("5", 1));
  ASSERT_EQ(ok.kind, orx::host::Outcome::Kind::Bytes) << ok.value.dump();
  // A 32-byte header and 12 bytes per point: the 4 x 2 frame at decimation 1 gives 8 points, 32 +
  // 96 = 128 bytes.
  EXPECT_EQ(ok.bytes.size(), 32u + 12 * 8);  // eight pixels of 1000 mm
  EXPECT_EQ(std::string(ok.bytes.begin(), ok.bytes.begin() + 4), "ORXP");

  // Set 4 is older than the latest set 5.
  auto stale = call(*app, "get_live_point_cloud", request("4", 1));
  ASSERT_EQ(stale.kind, orx::host::Outcome::Kind::Failure);
  EXPECT_EQ(stale.value["code"], "LIVE_FRAME_SET_REPLACED");

  // This body uses session "1" and leaves out maximumDepthMm; the failure value is a string naming
  // the missing field.
  auto missing = call(*app, "get_live_point_cloud",
                      R"({"request": {"sessionId": "1", "frameSetId": "5", "decimation": 1, "minimumDepthMm": 0}})");
  ASSERT_EQ(missing.kind, orx::host::Outcome::Kind::Failure);
  EXPECT_NE(missing.value.get<std::string>().find("missing field `maximumDepthMm`"), std::string::npos)
      << missing.value.dump();
}

TEST_F(PointCloudCommands, FrameSchemeServesThePointCloudRoute) {
  // Sends a GET for /<session>/pointcloud on the frame scheme and blocks until the response
  // callback fires.
  auto fetch = [&](const std::string& query) {
    std::promise<orx::host::FrameResponse> promise;
    auto answer = promise.get_future();
    const std::string path = "/" + id + "/pointcloud";
    app->request_frame({"GET", path, query, "http://orxframe.localhost" + path + "?" + query},
                       [&](orx::host::FrameResponse r) { promise.set_value(std::move(r)); });
    return answer.get();
  };
  auto ok = fetch("frame=5&decimation=2&minimum=0&maximum=0");
  EXPECT_EQ(ok.status, 200);
  // Decimation 2 on the 4 x 2 frame gives 2 points, 32 + 24 = 56 bytes.
  ASSERT_EQ(ok.body.size(), 32u + 12 * 2);
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.begin() + 4), "ORXP");
  auto stale = fetch("frame=4&decimation=2&minimum=0&maximum=0");
  // A replaced frame set answers HTTP 410 with the error code in the body.
  EXPECT_EQ(stale.status, 410);
  EXPECT_NE(std::string(stale.body.begin(), stale.body.end()).find("LIVE_FRAME_SET_REPLACED"), std::string::npos);
}

TEST_F(PointCloudCommands, ExportAnswersTheReply) {
  const std::string path = (dir / "c.ply").string();
  auto ok = call(*app, "export_live_point_cloud", request("5", 2, R"(, "path": ")" + path + "\""));
  ASSERT_EQ(ok.kind, orx::host::Outcome::Kind::Json) << ok.value.dump();
  // Decimation 2 keeps columns 0 and 2 of row 0 only.
  EXPECT_EQ(ok.value["pointCount"], 2);  // (0,0) and (2,0)
  EXPECT_EQ(ok.value["frameSetId"], "5");
  EXPECT_EQ(ok.value["unit"], "metres");
  EXPECT_EQ(ok.value["coordinateSystem"], "+X right, +Y down, +Z forward");
  // The same path a second time is refused rather than overwritten.
  auto again = call(*app, "export_live_point_cloud", request("5", 2, R"(, "path": ")" + path + "\""));
  ASSERT_EQ(again.kind, orx::host::Outcome::Kind::Failure);
  EXPECT_EQ(again.value["raw"], "point-cloud output already exists: " + path);
}

// The page exports the cloud on screen; when a newer frame set replaced it, it asks again with `newer`
// and gets the newest, named in the reply. Without `newer`, or for a frame set not yet taken, nothing
// is written.
TEST_F(PointCloudCommands, ExportOfAReplacedFrameSetWithNewerWritesTheNewest) {
  struct Case {
    const char* name;
    const char* frame;
    const char* newer;          // the top-level argument as sent, "" for none
    const char* written_frame;  // nullptr: refused as replaced
  };
  const Case cases[] = {
      {"replaced", "4", "", nullptr},
      {"replaced, newer false", "4", R"(, "newer": false)", nullptr},
      {"replaced, newer null", "4", R"(, "newer": null)", nullptr},
      {"replaced, newer", "4", R"(, "newer": true)", "5"},
      {"latest, newer", "5", R"(, "newer": true)", "5"},
      {"not yet taken, newer", "6", R"(, "newer": true)", nullptr},
  };
  // Each case gets its own file, so one case's write cannot satisfy or spoil another case's
  // existence check.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = dir / ("e" + std::to_string(++n) + ".ply");
    std::string body = request(c.frame, 1, R"(, "path": ")" + path.string() + "\"");
    // Inserting before the final brace makes newer a top-level argument, beside request rather
    // than inside it.
    body.insert(body.size() - 1, c.newer);
    auto reply = call(*app, "export_live_point_cloud", body);
    if (c.written_frame) {
      ASSERT_EQ(reply.kind, orx::host::Outcome::Kind::Json) << c.name << ": " << reply.value.dump();
      EXPECT_EQ(reply.value["frameSetId"], c.written_frame) << c.name;
      EXPECT_TRUE(fs::is_regular_file(path)) << c.name;
    } else {
      ASSERT_EQ(reply.kind, orx::host::Outcome::Kind::Failure) << c.name;
      EXPECT_EQ(reply.value["code"], "LIVE_FRAME_SET_REPLACED") << c.name;
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
  }
  // A number 1 is not accepted as the newer flag, and nothing is written.
  std::string not_a_flag = request("5", 1, R"(, "path": ")" + (dir / "bad.ply").string() + "\"");
  not_a_flag.insert(not_a_flag.size() - 1, R"(, "newer": 1)");
  auto bad = call(*app, "export_live_point_cloud", not_a_flag);
  EXPECT_EQ(bad.kind, orx::host::Outcome::Kind::Failure);
  EXPECT_FALSE(fs::exists(dir / "bad.ply"));
}

TEST_F(PointCloudCommands, AccuracyCommandsAnswerOkFalseForProbeFailures) {
  // This command takes sessionId at the top level, not inside request; before any probe it reports
  // zeros and not running.
  auto progress = call(*app, "accuracy_probe_progress", R"({"sessionId": ")" + id + "\"}");
  EXPECT_EQ(
      progress.value,
      (nlohmann::json{{"ok", true}, {"result", {{"framesRequested", 0}, {"framesUsed", 0}, {"running", false}}}}));
  // Session "77" does not exist; the failure comes back as a value with ok false and the error
  // text.
  auto failed =
      call(*app, "run_accuracy_probe",
           R"({"request": {"sessionId": "77", "left": 0, "top": 0, "width": 2, "height": 2, "frames": null}})");
  EXPECT_EQ(failed.value,
            (nlohmann::json{{"ok", false}, {"error", "failed to get the session: live session was replaced"}}));
}

}  // namespace
