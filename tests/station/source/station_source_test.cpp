// The stub source, the snapshot JSON, the argument rules and checks of station_command, and the
// chessboard check on the live left eye.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "station/ipc/command_args.h"
#include "station/ipc/station_command_table.h"
#include "station/ipc/station_views.h"
#include "station/source/live_slot_fixture.h"
#include "station/ipc/station_bodies.h"
#include "station/live_camera/live_session_frame_reader.h"
#include "station/live_camera/station_camera.h"
#include "station/source/chessboard_check.h"
#include "station/source/station_runtime.h"
#include "station/source/station_snapshot.h"
#include "station/source/stub_source.h"

namespace orx::station::source {
namespace {

using json = nlohmann::json;
using namespace ipc;

// Builds a StationCamera that reads the fixture's live slot through a LiveSessionFrameReader.
// wait_ms becomes the camera's frame wait as a millisecond duration: 50 by default, and 2000 in
// the live chessboard test so a grab has time to see a published frame set.
std::shared_ptr<live_camera::StationCamera> camera_over(test::LiveSlotFixture& live, int wait_ms = 50) {
  return std::make_shared<live_camera::StationCamera>(std::make_shared<live_camera::LiveSessionFrameReader>(live.slot),
                                                      std::chrono::milliseconds(wait_ms));
}

// A runtime built over a bare stub and a StationReason reports the stub as its source. It shows
// the capability as not available but simulated, and serialises the reason with its two fields as
// code and message. It also has no config path to offer.
TEST(StubSource, StatusViewCommandsAndFrames) {
  StationRuntime runtime(std::make_shared<StubStationSource>(), "stub",
                         StationReason{"no config here", "station_config"});
  const json status = station_status_json(read_station_status(runtime));
  EXPECT_EQ(status["source"], "stub");
  EXPECT_EQ(status["capability"]["available"], false);
  EXPECT_EQ(status["capability"]["simulated"], true);
  EXPECT_EQ(status["reason"], (json{{"code", "station_config"}, {"message", "no config here"}}));
  EXPECT_EQ(current_station_config_path(runtime), std::nullopt);

  auto source = runtime.current_source();
  // The stub has no camera, so even a well-formed view-mode request is refused as
  // source_unavailable, and the message names the command in quotes.
  auto refused = ipc::call_station_command(StationCommandKind::set_view_mode, json{{"mode", "depth"}}, *source);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "source_unavailable");
  EXPECT_EQ(refused.error().message, "Command \"set_view_mode\" is unavailable: no station is loaded");
  // Frame requests are refused with their own code, frame_unavailable, and the message names the
  // pane.
  auto pane = source->frame(live_camera::Pane::depth);
  EXPECT_EQ(pane.error().code, "frame_unavailable");
  EXPECT_EQ(pane.error().message, "depth pane unavailable: no station is loaded, so there is no camera frame to show");
  // A stub that knows why no station is loaded says so with every refusal.
  StubStationSource held_elsewhere(nullptr, "/dev/pts/7 is in use by another process");
  // This stub is built with no camera and a reason string. The reason is appended in parentheses
  // to the usual "no station is loaded" refusal.
  EXPECT_EQ(ipc::call_station_command(StationCommandKind::start, json::object(), held_elsewhere).error().message,
            "Command \"start\" is unavailable: no station is loaded (/dev/pts/7 is in use by another process)");
  // The arm probe has no camera fallback and is refused with the same code as commands.
  EXPECT_EQ(source->probe_arm().error().code, "source_unavailable");

  // With a camera over the fixture's slot, the stub serves the view commands itself, and the
  // snapshot reflects the new mode.
  test::LiveSlotFixture live;
  StubStationSource with_camera(camera_over(live));
  EXPECT_TRUE(ipc::call_station_command(StationCommandKind::set_view_mode, json{{"mode", "depth"}}, with_camera).ok());
  EXPECT_EQ(snapshot_record_json(with_camera.snapshot(), false, "")["view"]["mode"], "depth");
  // View mode names are matched exactly, so "Depth" is invalid_args rather than a second spelling
  // of depth.
  EXPECT_EQ(
      ipc::call_station_command(StationCommandKind::set_view_mode, json{{"mode", "Depth"}}, with_camera).error().code,
      "invalid_args");
  EXPECT_TRUE(
      ipc::call_station_command(StationCommandKind::set_preview_visible, json{{"visible", false}}, with_camera).ok());
  // visible is optional: an empty object passes the argument checks and the stub accepts it.
  EXPECT_TRUE(ipc::call_station_command(StationCommandKind::set_preview_visible, json::object(), with_camera).ok());
  // Having a camera does not make safe available; it still reaches the stub and is refused as
  // source_unavailable.
  EXPECT_EQ(ipc::call_station_command(StationCommandKind::safe, json::object(), with_camera).error().code,
            "source_unavailable");
}

// Pins the full default snapshot of a stub with no camera: idle state, an enabled start action,
// empty log and pose lists, an unavailable left pane with a null reason, and stereo mode.
TEST(SnapshotJson, StubWithoutCamera) {
  StubStationSource stub;
  auto snap = station_snapshot_json(stub);
  ASSERT_TRUE(snap.ok());
  const json& s = *snap;
  EXPECT_EQ(s["state"], "IDLE");
  EXPECT_EQ(s["primary"], (json{{"action", "start"}, {"enabled", true}, {"label", "Start calibration"}}));
  EXPECT_EQ(s["log"], json::array());
  EXPECT_EQ(s["poses"]["rows"], json::array());
  EXPECT_EQ(s["poses"]["missing"], json::array());
  EXPECT_EQ(s["panes"]["left"], (json{{"available", false}, {"reason", nullptr}}));
  EXPECT_EQ(s["view"], (json{{"depth", false}, {"mode", "stereo"}, {"pair", false}}));
  // The default joint range for j6 is the full 12-bit span, 0 to 4095, which matches the range the
  // move_joint checks enforce.
  EXPECT_EQ(s["poses"]["ranges"]["j6"], (json{0, 4095}));
  // exact_speed defaults to 25. That lies inside the 1..=3400 range that set_move_speed accepts.
  EXPECT_EQ(s["speed"]["exact_speed"], 25);
  // Only the opening of the readout text is pinned. rfind(..., 0) == 0 is a starts-with test, so
  // the text after the prefix may change freely.
  EXPECT_EQ(s["readout"].get<std::string>().rfind("(Arm readout unavailable: Trovik is not verified", 0), 0u);
  // Keys leave in ascending byte order.
  EXPECT_EQ(s.dump().substr(0, 12), "{\"captured\":");
}

// A stub whose record carries a run folder and a log line that are not UTF-8 (a configuration folder
// named in another encoding): the snapshot still serialises, with U+FFFD for the bad bytes.
class NonUtf8Source final : public StationSource {
 public:
  // Each override except snapshot and config_path passes straight through to the wrapped stub. The
  // result is a stub whose records only differ in their text fields.
  std::shared_ptr<live_camera::StationCamera> camera() override { return stub_.camera(); }
  // Takes the stub's snapshot and swaps in a run folder, two log lines and a message. Each of
  // these carries bytes that are not valid UTF-8.
  StationSnapshot snapshot() override {
    StationSnapshot s = stub_.snapshot();
    s.result_run_dir = "/data/st\xE9tion/out/2026-01-01-120000";
    s.log = {"run folder /data/st\xE9tion/out", "fine"};
    // The two bytes open a multi-byte sequence that never finishes. The test below expects the
    // whole cut sequence to become a single replacement character, not two.
    s.message = "cut \xE2\x82";
    return s;
  }
  StationResult command(const StationRequest& request) override { return stub_.command(request); }
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane pane) override {
    return stub_.frame(pane);
  }
  StationCapability capability() override { return stub_.capability(); }
  Result<std::string, StationCommandError> probe_arm() override { return stub_.probe_arm(); }
  // Answers nullopt itself rather than delegating, so the wrapper names no configuration file.
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }

 private:
  StubStationSource stub_;
};

// Checks that station_snapshot_json repairs invalid bytes before building JSON. Each bad byte or
// cut sequence becomes EF BF BD, the UTF-8 encoding of U+FFFD, and valid neighbours such as "fine"
// are kept as they are.
TEST(SnapshotJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  NonUtf8Source source;
  auto snap = station_snapshot_json(source);
  ASSERT_TRUE(snap.ok()) << snap.error().message;
  EXPECT_EQ((*snap)["result"]["run_dir"], "/data/st\xEF\xBF\xBDtion/out/2026-01-01-120000");
  EXPECT_EQ((*snap)["log"], (json{"run folder /data/st\xEF\xBF\xBDtion/out", "fine"}));
  EXPECT_EQ((*snap)["message"], "cut \xEF\xBF\xBD");
  // nlohmann's dump throws on invalid UTF-8 under its default error handler. Dumping without a
  // throw shows that every string was already repaired in the returned object.
  EXPECT_NO_THROW((void)snap->dump());
}

// Builds a record by hand to check the fields that snapshot_record_json computes, not copies: the
// missing pose list, cell text, row labels, the readout and the joint ranges.
TEST(SnapshotJson, DerivedFields) {
  StationSnapshot r;
  // Each row holds a movement name, a shared pose name and six counts whose first value can be
  // set. The empty string and false fill the row's last two fields.
  auto row = [](std::string m, std::string p, int16_t first = 2048) {
    return PoseTableRow{
        std::move(m), std::make_shared<const std::string>(std::move(p)), {first, 1, 2, 3, 4, 5}, "", false};
  };
  // Three rows are given: m1 has center and up, and m2 has only center. These drive the missing
  // list checked below.
  r.pose_rows = {row("m1", "center", -12), row("m2", "center"), row("m1", "up")};
  r.readout = "as read";
  r.joint_ranges = std::map<std::string, std::pair<int32_t, int32_t>>{};
  // The record's own readout is passed through as given, and "unused" does not show up in the
  // checked fields.
  const json s = snapshot_record_json(r, true, "unused");
  // Missing names go movement by movement in first-seen order, and within a movement in up, down,
  // left, right order. m1 lacks down, left and right, and m2 lacks all four, which gives seven
  // names.
  EXPECT_EQ(s["poses"]["missing"], (json{"m1.down", "m1.left", "m1.right", "m2.up", "m2.down", "m2.left", "m2.right"}));
  // Cells are the counts written as decimal text, sign included, so -12 reads "-12".
  EXPECT_EQ(s["poses"]["rows"][0]["cells"][0], "-12");
  EXPECT_EQ(s["poses"]["rows"][0]["label"], "m1.center");
  EXPECT_EQ(s["readout"], "as read");
  // An empty but present ranges map serialises as an empty object; it is not replaced by default
  // ranges.
  EXPECT_EQ(s["poses"]["ranges"], json::object());
}

// The words the front end's schemas read, one row per value of each of the record's kinds.
TEST(SnapshotJson, EveryKindHasItsWords) {
  // Pairs each StationState with the code and the display label expected in the JSON, so each enum
  // value is checked against both words.
  struct StateCase {
    StationState state;
    const char* code;
    const char* label;
  };
  const StateCase states[] = {{StationState::IDLE, "IDLE", "Idle"},
                              {StationState::RUNNING, "RUNNING", "Calibrating"},
                              {StationState::COMPUTING, "COMPUTING", "Computing"},
                              {StationState::TEACHING, "TEACHING", "Teaching"},
                              {StationState::MANUAL, "MANUAL", "Manual teaching"},
                              {StationState::ERROR, "ERROR", "Error"}};
  // A default record is used per case with only the state changed, so any state that fails is
  // named by its code in the output.
  for (const auto& c : states) {
    StationSnapshot r;
    r.state = c.state;
    const json s = snapshot_record_json(r, true, "");
    EXPECT_EQ(s["state"], c.code) << c.code;
    EXPECT_EQ(s["state_label"], c.label) << c.code;
  }
  // next_unit is spelled "continue" in the JSON, which is the same word as the continue command.
  // The other two actions keep their enum names.
  const std::pair<PrimaryAction, const char*> actions[] = {
      {PrimaryAction::start, "start"}, {PrimaryAction::next_unit, "continue"}, {PrimaryAction::wait, "wait"}};
  for (const auto& [action, word] : actions) {
    StationSnapshot r;
    r.primary_action = action;
    EXPECT_EQ(snapshot_record_json(r, true, "")["primary"]["action"], word);
  }
  const std::pair<PictureMode, const char*> modes[] = {{PictureMode::stereo, "stereo"}, {PictureMode::depth, "depth"}};
  for (const auto& [mode, word] : modes) {
    StationSnapshot r;
    r.view_mode = mode;
    EXPECT_EQ(snapshot_record_json(r, true, "")["view"]["mode"], word);
  }
  const std::pair<DeployState, const char*> deploys[] = {{DeployState::idle, "idle"},
                                                         {DeployState::deploying, "deploying"},
                                                         {DeployState::done, "done"},
                                                         {DeployState::failed, "failed"}};
  for (const auto& [deploy, word] : deploys) {
    StationSnapshot r;
    r.deploy_state = deploy;
    EXPECT_EQ(snapshot_record_json(r, true, "")["deploy"]["state"], word);
  }
}

// Covers the argument helpers directly, away from any command.
TEST(CommandArgs, AccessRules) {
  // A null value counts as absent for an optional bool: the call succeeds and holds an empty
  // optional.
  EXPECT_FALSE(optional_bool_arg(json{{"visible", nullptr}}, "visible")->has_value());
  // A wrong type is refused, and the detail names the JSON type that was received, here "got
  // string".
  auto not_bool = optional_bool_arg(json{{"visible", "yes"}}, "visible");
  EXPECT_EQ(not_bool.error().message, "argument visible must be true/false");
  EXPECT_EQ(not_bool.error().detail, "got string");
  // For a required text argument, null does not count as absent. It is invalid_args with "got
  // null", not missing_arg.
  auto null_text = require_text_arg(json{{"movement", nullptr}}, "movement");
  EXPECT_EQ(null_text.error().code, "invalid_args");
  EXPECT_EQ(null_text.error().detail, "got null");
  // Args that are not an object cannot contain the key, so the refusal is missing_arg.
  EXPECT_EQ(require_text_arg(json::array(), "movement").error().code, "missing_arg");
  auto skip = optional_skip_poses_arg(json{{"skip_poses", {"a.b", 3}}});
  // Items are counted from 1 in the message: index 1, the number 3, is reported as item 2.
  EXPECT_EQ(skip.error().message, "argument skip_poses must be a string array (item 2 is not a string)");
  EXPECT_EQ(skip.error().detail, "got number");
  // A single string is not taken as a one-item list.
  EXPECT_EQ(optional_skip_poses_arg(json{{"skip_poses", "a.b"}}).error().detail, "got string");
  EXPECT_TRUE(optional_skip_poses_arg(json{{"skip_poses", json::array()}})->empty());
  // cell_text_arg turns numbers and booleans into their JSON text, so 2150 becomes "2150" and true
  // becomes "true".
  EXPECT_EQ(*cell_text_arg(json{{"text", 2150}}), "2150");
  EXPECT_EQ(*cell_text_arg(json{{"text", true}}), "true");
  // Axis names are matched exactly, in lowercase, so "J1" is unknown.
  EXPECT_EQ(require_joint_axis("J1").error().message, "Unknown joint axis 'J1'; expected j1 / j2 / j3 / j4 / j5 / j6");
}

TEST(StationCommandChecks, RefusalsBeforeTheSource) {
  StubStationSource stub;  // any command that passes the checks reaches the stub and fails there
  struct Case {
    const char* name;
    json args;
    std::string code;
    std::string error;
    std::optional<std::string> detail;
  };
  // A backup name longer than any path: refused, and shown as its beginning and its length.
  const std::string long_backup = "calib-backup-" + std::string(5000, 'b');
  const Case cases[] = {
      {"deploy", json{{"restore_backup", "  " + long_backup}}, "invalid_args",
       "restore_backup " + long_backup.substr(0, 4096) +
           "... (5013 bytes in all) cannot name a backup folder: it is longer than 4095 bytes, the longest path a "
           "system opens",
       "restore_backup names a backup folder on the board"},
      {"Start", json::object(), "unknown_command", "unknown command \"Start\"", std::nullopt},
      {"start", json::array(), "invalid_args",
       "args must be a JSON object (omit it when there are no arguments, or pass {})", "got array"},
      {"move_joint", json{{"counts", {1, 2, 3, 4, 5}}}, "invalid_args",
       "argument counts must be 6 joint counts (axes 1..6); got 5",
       "motion at this station is joint space only: one command must fill in all 6 axes"},
      {"move_joint", json{{"counts", {1, 2, 4096, 4, 5, 6}}}, "invalid_args",
       "counts[2] = 4096 is outside 0..=4095 (axis 3)", "servo counts are 12-bit; the full range is 4095"},
      {"move_joint", json{{"counts", {1.5, 2, 3, 4, 5, 6}}}, "invalid_args", "counts[0] must be an integer (axis 1)",
       "got number"},
      {"move_joint", json{{"counts", {1, 2, 3, 4, 5, 6}}, {"speed", 0}}, "invalid_args",
       "speed = 0 is invalid: 0 means top speed (firmware semantics) and is not allowed for calibration moves; "
       "upper bound 3400",
       "in the firmware 0 means 'use top speed', so it is refused explicitly here instead of being treated as a "
       "default"},
      {"set_move_speed", json{{"speed", 3401}}, "invalid_args",
       "speed = 3401 is invalid: 0 means top speed (firmware semantics); the valid range is 1..=3400",
       "the exact path converts speed into time_ms = 20000/speed; the sync path writes the speed register directly"},
      {"set_move_speed", json{{"speed", "300"}}, "invalid_args",
       "argument speed must be an integer (servo speed register value)", "got string"},
      {"set_move_speed", json::object(), "missing_arg", "command is missing argument speed", std::nullopt},
      {"deploy", json{{"dry_run", true}, {"restore_backup", "backup-1"}}, "invalid_args",
       "arguments dry_run and restore_backup cannot be given together: 'plan only' and 'really copy the backup back' "
       "are two different things",
       "dry_run is read-only (it sends no remote command at all); restore_backup really modifies the board"},
      {"add_pose", json{{"movement", "g"}, {"pose", "p"}, {"from", ""}}, "missing_arg",
       "missing argument from: the 6 counts of a new pose can only be copied from another existing cell (also "
       "spelled copy_from)",
       "no invented numbers: this station will not guess a count for you, because a guessed value drives real "
       "hardware"},
      {"set_view_mode", json{{"mode", "Depth"}}, "invalid_args",
       "unknown view mode \"Depth\"; expected stereo or depth",
       "stationPictures in station-client only has stereo/depth"},
      {"set_axis", json{{"movement", "g"}, {"pose", "p"}, {"joint", "j1"}, {"text", json::array()}}, "invalid_args",
       "argument text must be a string or a number", "got array"},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}}, "missing_arg", "command is missing argument joint",
       std::nullopt},
  };
  // Every case must be refused at the command checks with the exact code and error text. When a
  // detail is expected it must match; otherwise no detail key may appear at all.
  for (const auto& c : cases) {
    auto r = ipc::run_station_command(c.name, c.args, stub);
    ASSERT_FALSE(r.ok()) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error()["code"], c.code) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error()["error"], c.error) << c.name << " " << c.args.dump();
    if (c.detail) {
      EXPECT_EQ(r.error()["detail"], *c.detail) << c.name;
    } else if (c.code != "unknown_command") {
      EXPECT_FALSE(r.error().contains("detail")) << c.name;
    }
  }
  // Only the beginning and end of the known-command list are pinned, so the commands between them
  // can change without breaking this test.
  const auto unknown = ipc::run_station_command("Start", json::object(), stub).error();
  const std::string detail = unknown["detail"];
  EXPECT_EQ(detail.rfind("known commands: start, continue, deploy,", 0), 0u);
  EXPECT_TRUE(detail.ends_with("delete_pose, set_move_speed"));

  // Passing checks: null args count as {}, a blank restore with a dry run passes, and the stub answers.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"stop", nullptr},
           {"deploy", json{{"dry_run", true}, {"restore_backup", "   "}}},
           {"add_pose", json{{"movement", "g"}, {"pose", "p"}, {"copy_from", "center"}}},
           {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"walk", true}, {"joint", nullptr}}},
           {"set_move_speed", json{{"speed", 1}}},
           {"set_move_speed", json{{"speed", 3400}}}}) {
    // These argument sets pass every check: null args, a blank restore with dry_run, copy_from in
    // place of from, a null joint with walk, and both speed bounds 1 and 3400. Each one reaches
    // the camera-less stub.
    auto r = ipc::run_station_command(name, args, stub);
    // Getting source_unavailable instead of invalid_args or missing_arg proves that the checks let
    // the arguments through.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()["code"], "source_unavailable") << name << " " << args.dump();
  }
}

// Each command's first refusal when several arguments are wrong at once: every required key is asked
// for before any value is looked at, and then each value in the command's own order.
TEST(StationCommandChecks, FirstRefusalPerCommand) {
  // A camera-less stub again, so any command that passes its checks would fail with
  // source_unavailable, not with the refusal under test.
  StubStationSource stub;
  struct Case {
    const char* name;
    json args;
    std::string code;
    std::string error;
    std::optional<std::string> detail;
  };
  // Shared detail for the many cases where a number arrives in place of a string or bool.
  const std::string got_number = "got number";
  // Each case pins which of several faults is reported first. For example, set_axis reports a
  // missing pose even though movement is a number, and nudge_to reports a missing text before it
  // looks at the axis name "j9". In add_pose, an empty from falls through to copy_from, whose
  // value is then type-checked.
  const Case cases[] = {
      {"start", json{{"auto", 1}, {"skip_poses", "a"}}, "invalid_args",
       "argument skip_poses must be a string array (e.g. [\"movement4.1\"]); omit it to skip no poses, or pass []",
       "got string"},
      {"continue", json{{"auto_upload", "yes"}, {"teach", 1}}, "invalid_args", "argument teach must be true/false",
       got_number},
      {"deploy", json{{"dry_run", "yes"}, {"board_host", 7}}, "invalid_args", "argument board_host must be a string",
       got_number},
      {"deploy", json{{"dry_run", "yes"}, {"restore_backup", "a\nb"}}, "invalid_args",
       "restore_backup must not contain control characters", "restore_backup names a backup folder on the board"},
      {"deploy", json{{"dry_run", "yes"}, {"restore_backup", "b"}}, "invalid_args",
       "argument dry_run must be true/false", "got string"},
      {"use_device", json{{"right", "yes"}, {"device", 3}}, "invalid_args", "argument device must be a string",
       got_number},
      {"use_device", json{{"right", "yes"}}, "invalid_args", "argument right must be true/false", "got string"},
      {"set_preview_visible", json{{"visible", 1}}, "invalid_args", "argument visible must be true/false", got_number},
      {"set_view_mode", json::object(), "missing_arg", "command is missing argument mode", std::nullopt},
      {"set_view_mode", json{{"mode", 1}}, "invalid_args", "argument mode must be a string", got_number},
      {"set_view_mode", json{{"mode", ""}}, "invalid_args", "unknown view mode \"\"; expected stereo or depth",
       "stationPictures in station-client only has stereo/depth"},
      {"set_axis", json{{"movement", 5}, {"joint", "j1"}}, "missing_arg", "command is missing argument pose",
       std::nullopt},
      {"set_axis", json{{"movement", 5}, {"pose", "p"}, {"joint", "j1"}}, "missing_arg",
       "command is missing argument text", std::nullopt},
      {"set_axis", json{{"movement", "g"}, {"pose", 5}, {"joint", 1}, {"text", "1"}}, "invalid_args",
       "argument pose must be a string", got_number},
      {"set_axis", json{{"movement", "g"}, {"pose", "p"}, {"joint", "J1"}, {"text", nullptr}}, "invalid_args",
       "argument text must be a string or a number", "got null"},
      {"set_axis", json{{"movement", "g"}, {"pose", "p"}, {"joint", "J1"}, {"text", "1"}}, "invalid_args",
       "Unknown joint axis 'J1'; expected j1 / j2 / j3 / j4 / j5 / j6", std::nullopt},
      {"nudge_to", json{{"pose", "p"}, {"walk", "yes"}}, "missing_arg", "command is missing argument movement",
       std::nullopt},
      {"nudge_to", json{{"movement", 5}, {"pose", "p"}, {"walk", "yes"}}, "invalid_args",
       "argument movement must be a string", got_number},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"walk", "yes"}, {"joint", 1}}, "invalid_args",
       "argument walk must be true/false", "got string"},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"walk", true}, {"joint", 1}, {"text", "1"}}, "invalid_args",
       "argument joint must be a string", got_number},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"walk", true}, {"joint", "j1"}, {"text", json::array()}},
       "invalid_args", "argument text must be a string or a number", "got array"},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"walk", true}, {"text", 5}}, "invalid_args",
       "walk:true and text cannot be given together: to write one cell give joint + text (without walk), to walk "
       "this row directly give only movement/pose/walk",
       std::nullopt},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"walk", false}, {"joint", 2}}, "invalid_args",
       "argument joint must be a string", got_number},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"joint", "j9"}}, "missing_arg",
       "command is missing argument text", std::nullopt},
      {"nudge_to", json{{"movement", "g"}, {"pose", "p"}, {"joint", "j9"}, {"text", "1"}}, "invalid_args",
       "Unknown joint axis 'j9'; expected j1 / j2 / j3 / j4 / j5 / j6", std::nullopt},
      {"clone_movement", json{{"name", 3}}, "missing_arg", "command is missing argument source", std::nullopt},
      {"clone_movement", json{{"source", "g"}, {"name", 3}}, "invalid_args", "argument name must be a string",
       got_number},
      {"add_pose", json{{"pose", 5}}, "missing_arg", "command is missing argument movement", std::nullopt},
      {"add_pose", json{{"movement", 5}, {"pose", 5}}, "missing_arg",
       "missing argument from: the 6 counts of a new pose can only be copied from another existing cell (also "
       "spelled copy_from)",
       "no invented numbers: this station will not guess a count for you, because a guessed value drives real "
       "hardware"},
      {"add_pose", json{{"movement", 5}, {"pose", 5}, {"from", 1}}, "invalid_args", "argument from must be a string",
       got_number},
      {"add_pose", json{{"movement", 5}, {"pose", 5}, {"from", ""}, {"copy_from", false}}, "invalid_args",
       "argument copy_from must be a string", "got boolean"},
      {"add_pose", json{{"movement", 5}, {"pose", 5}, {"copy_from", "center"}}, "invalid_args",
       "argument movement must be a string", got_number},
      {"delete_pose", json{{"movement", 5}}, "missing_arg", "command is missing argument pose", std::nullopt},
      {"delete_pose", json{{"movement", "g"}, {"pose", nullptr}}, "invalid_args", "argument pose must be a string",
       "got null"},
      {"set_move_speed", json{{"speed", -1}}, "invalid_args",
       "speed = -1 is invalid: 0 means top speed (firmware semantics); the valid range is 1..=3400",
       "the exact path converts speed into time_ms = 20000/speed; the sync path writes the speed register directly"},
      {"set_move_speed", json{{"speed", 18446744073709551615ull}}, "invalid_args",
       "speed = 18446744073709551615 is invalid: 0 means top speed (firmware semantics); the valid range is "
       "1..=3400",
       "the exact path converts speed into time_ms = 20000/speed; the sync path writes the speed register directly"},
      {"set_move_speed", json{{"speed", 2.5}}, "invalid_args",
       "argument speed must be an integer (servo speed register value)", got_number},
  };
  // Same check as above, except that a case with no detail must have no detail key, unknown
  // commands included.
  for (const auto& c : cases) {
    const std::string what = std::string(c.name) + " " + c.args.dump();
    auto r = ipc::run_station_command(c.name, c.args, stub);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error()["code"], c.code) << what;
    EXPECT_EQ(r.error()["error"], c.error) << what;
    if (c.detail) {
      EXPECT_EQ(r.error().value("detail", "<none>"), *c.detail) << what;
    } else {
      EXPECT_FALSE(r.error().contains("detail")) << what;
    }
  }
}

// Pattern text is columns, a lowercase x, then rows. Each failure comes back as invalid_pattern
// with a message that names the part at fault.
TEST(ChessboardCheck, PatternTexts) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint64_t, uint64_t>> parsed;
    std::string error;
  };
  const Case cases[] = {
      {"8x6", std::pair<uint64_t, uint64_t>{8, 6}, ""},
      {"+9x6", std::pair<uint64_t, uint64_t>{9, 6}, ""},
      {"8X6", std::nullopt, "bad chessboard pattern \"8X6\": write it as 8x6 (inner corner columns x rows)"},
      {"8 x 6", std::nullopt, "the column count in chessboard pattern \"8 x 6\" is not an integer"},
      {"8x6x2", std::nullopt, "the row count in chessboard pattern \"8x6x2\" is not an integer"},
      {"1x6", std::nullopt,
       "invalid chessboard pattern \"1x6\": Invalid board pattern: inner corners must be at least 2 columns × 2 rows, "
       "got 1 × 6"},
      {"18446744073709551616x6", std::nullopt,
       "the column count in chessboard pattern \"18446744073709551616x6\" is not an integer"},
      {"100000x6", std::nullopt,
       "invalid chessboard pattern \"100000x6\": inner corners must be at most 256 columns × 256 rows, got 100000 × 6"},
      {"8x257", std::nullopt,
       "invalid chessboard pattern \"8x257\": inner corners must be at most 256 columns × 256 rows, got 8 × 257"},
  };
  // A parsed case checks both counts. A refused case checks the code and the exact message,
  // including the 2 minimum and the 256 maximum per side, and that 2^64 cannot be read as an
  // integer.
  for (const auto& c : cases) {
    auto r = parse_board_pattern(c.text);
    if (c.parsed) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->cols, c.parsed->first);
      EXPECT_EQ(r->rows, c.parsed->second);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().code, "invalid_pattern");
      EXPECT_EQ(r.error().error, c.error);
    }
  }
}

// Runs the chessboard detection against the fixture's live slot. It is refused with no camera,
// then with no session, then finds the board, then misses with the wrong pattern, then fails to
// decode a frame.
TEST(ChessboardCheck, OnTheLiveLeftEye) {
  ChessboardChecks checks;
  StubStationSource no_camera;
  // Without a camera the check stops at once with station_no_camera and does not reach the frame
  // path.
  EXPECT_EQ(run_detect_station_chessboard("8x6", no_camera, checks).error().code, "station_no_camera");

  test::LiveSlotFixture live;
  StubStationSource stub(camera_over(live, 2000));
  // Before the fixture starts a session, the left pane is unavailable. The frame error is wrapped
  // as chessboard_frame_unavailable, and its text keeps the pane's own message after the grab
  // prefix.
  auto no_session = run_detect_station_chessboard("9x6", stub, checks);
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.error().code, "chessboard_frame_unavailable");
  EXPECT_EQ(no_session.error().error.rfind("left eye frame grab failed: left eye pane unavailable: corvel's", 0), 0u);

  // OpenCV's sample stereo photograph shows a 9x6 board.
  const auto board = test::read_bytes("/usr/share/doc/opencv-doc/examples/data/left01.jpg");
  // The photograph is read from the system's OpenCV examples. An empty read means the file is
  // absent, so the test stops here.
  ASSERT_FALSE(board.empty());
  live.start_session();
  // Frame set 1 holds a small depth member plus two 640x480 members, stride 640, each carrying the
  // photograph. One of those two is what the left eye reads.
  live.publish(1, {test::member(1, 1, test::depth_bytes(2, 1, 4, 900), 2, 1, 4),
                   test::member(2, 2, board, 640, 480, 640), test::member(3, 2, board, 640, 480, 640)});
  // With the session running and the photograph published, a 9x6 search succeeds.
  auto found = run_detect_station_chessboard("9x6", stub, checks);
  ASSERT_TRUE(found.ok()) << found.error().error;
  const json r = chessboard_found_json(*found);
  EXPECT_EQ(r["pattern"], (json{{"cols", 9}, {"rows", 6}}));
  EXPECT_EQ(r["image"], (json{{"height", 480}, {"width", 640}}));
  // A 9x6 board has 9 × 6 = 54 inner corners, one entry for each.
  ASSERT_EQ(r["corners"].size(), 54u);
  // Finds the corners' bounding box, so the reported centre and margin can be checked against it.
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  for (const auto& c : r["corners"]) {
    min_x = std::min(min_x, c[0].get<double>());
    max_x = std::max(max_x, c[0].get<double>());
    min_y = std::min(min_y, c[1].get<double>());
    max_y = std::max(max_y, c[1].get<double>());
  }
  // The reported centre is the midpoint of the bounding box, not the mean of the corners.
  EXPECT_DOUBLE_EQ(r["center"][0].get<double>(), (min_x + max_x) / 2);
  EXPECT_DOUBLE_EQ(r["center"][1].get<double>(), (min_y + max_y) / 2);
  // margin_px is the smallest gap between the bounding box and any edge of the 640x480 image.
  EXPECT_DOUBLE_EQ(r["margin_px"].get<double>(), std::min({min_x, min_y, 640 - max_x, 480 - max_y}));

  // Searching the same frame for 8x6 finds nothing, because the board has 9 columns.
  auto wrong = run_detect_station_chessboard("8x6", stub, checks);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code, "chessboard_not_found");

  // Frame set 2 replaces the photograph with jpeg_envelope bytes. The search that follows fails at
  // decoding rather than at finding the board.
  live.publish(2, {test::member(1, 1, test::depth_bytes(2, 1, 4, 900), 2, 1, 4),
                   test::member(2, 2, test::jpeg_envelope(), 640, 480, 640),
                   test::member(3, 2, test::jpeg_envelope(), 640, 480, 640)});
  EXPECT_EQ(run_detect_station_chessboard("9x6", stub, checks).error().code, "chessboard_decode_failed");
}

}  // namespace
// A left eye whose frame grab waits for the test, and counts the grabs.
class GatedLeftEye final : public live_camera::StationFrameReader {
 public:
  // The shared future is the gate that every grab waits on until the test opens it.
  explicit GatedLeftEye(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  Result<live_camera::ChannelFrame, std::string> frame(live_camera::Pane, std::chrono::milliseconds) override {
    // fetch_add returns the count before the increment, so only the first grab fulfils first_grab.
    // A second set_value on the same promise would throw.
    if (grabs.fetch_add(1) == 0) first_grab.set_value();
    // Every grab, the first included, blocks here until the test opens the gate. This is what
    // keeps the first search under way while the other callers arrive.
    gate_.wait();
    live_camera::ChannelFrame f;
    // Each grab returns the same 640x480 photograph with stride 640 and frame set id "7". Searches
    // that grab separately therefore see identical images.
    f.frame_set_id = "7";
    f.bytes = test::read_bytes("/usr/share/doc/opencv-doc/examples/data/left01.jpg");
    f.width = 640;
    f.height = 480;
    f.stride = 640;
    return f;
  }
  Result<std::pair<live_camera::ChannelFrame, live_camera::ChannelFrame>, std::string> pair(
      std::chrono::milliseconds) override {
    // Only single-pane grabs take part in the search; a pair request fails.
    return fail(std::string("not used"));
  }
  bool running() override { return true; }
  std::optional<std::string> reason() override { return std::nullopt; }
  std::string describe() override { return "gated left eye"; }

  // Counts frame calls across all threads. The test reads it to tell how many searches actually
  // grabbed a frame.
  std::atomic<int> grabs{0};
  // Fulfilled by the first grab. It lets the test wait until the first search is inside the camera
  // before it starts the others.
  std::promise<void> first_grab;

 private:
  std::shared_future<void> gate_;
};

// One search per camera at a time: callers with the same pattern take the answer of the search under
// way, a caller with another pattern waits for it and then searches once itself. The record of the
// searches is the checks object the callers share, not the process.
TEST(ChessboardCheck, OneSearchPerCameraAtATime) {
  std::promise<void> open;
  // The gate stays shut until open.set_value() is called, so no grab returns before then.
  auto eye = std::make_shared<GatedLeftEye>(open.get_future().share());
  auto camera = std::make_shared<live_camera::StationCamera>(eye);
  StubStationSource stub(camera);
  // elsewhere is never used for a search. Its count stays zero, which shows the record lives in
  // the checks object that the callers go through.
  ChessboardChecks checks, elsewhere;
  // "+9x6" parses to the same 9x6 pattern as "9x6", so three callers share one search, while "8x6"
  // differs and needs a search of its own.
  const std::string patterns[] = {"9x6", "+9x6", "9x6", "8x6"};
  std::optional<Result<ChessboardFound, ChessboardFailure>> answers[4];
  std::vector<std::thread> callers;
  // The first caller starts alone and blocks inside its grab, which holds the 9x6 search open.
  callers.emplace_back([&] { answers[0].emplace(run_detect_station_chessboard(patterns[0], stub, checks)); });
  // Waiting for the first grab guarantees that the other three callers arrive while that search is
  // under way.
  eye->first_grab.get_future().wait();
  for (int i = 1; i < 4; ++i)
    callers.emplace_back([&, i] { answers[i].emplace(run_detect_station_chessboard(patterns[i], stub, checks)); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (checks.callers(camera.get()) < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(checks.callers(camera.get()), 4u);
  EXPECT_EQ(elsewhere.callers(camera.get()), 0u);  // the searches belong to the checks they came through
  // Still one grab: the three late callers are either waiting for the 9x6 answer or queued behind
  // it, and none has grabbed a frame.
  EXPECT_EQ(eye->grabs.load(), 1);
  // Opening the gate lets the first search finish. The 8x6 caller's own grab then also passes at
  // once.
  open.set_value();
  for (auto& t : callers) t.join();

  // Exactly two grabs took place: one shared by the three 9x6 callers, and one for the 8x6 search
  // after the first had finished.
  EXPECT_EQ(eye->grabs.load(), 2);
  // The three 9x6 callers all succeed with JSON identical to the first caller's answer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(answers[i]->ok()) << i << ": " << answers[i]->error().error;
    EXPECT_EQ(chessboard_found_json(**answers[i]), chessboard_found_json(**answers[0]));
  }
  EXPECT_EQ((**answers[0]).corners.size(), 54u);
  // The 8x6 search ran on the same 9x6 photograph, so it finds nothing.
  ASSERT_FALSE(answers[3]->ok());
  EXPECT_EQ(answers[3]->error().code, "chessboard_not_found");
  // Once every caller has returned, the camera has no callers left on record in this checks
  // object.
  EXPECT_EQ(checks.callers(camera.get()), 0u);
}

}  // namespace orx::station::source
