// The program driven from outside as a stranger would: bodies nested far too deep, numbers beyond
// any range, path arguments with control characters or relative to wherever the program was started,
// texts of megabytes that an answer would repeat, and a stop signal during a recording when a display
// is set but the window cannot open.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program/launched_program.h"
#include "support/fixtures/wait_until.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Program = orx::test::LaunchedProgram;

constexpr const char* kSerial = "ORX00000000000000C3";

class OutsideCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orx-outside-XXXXXX";
    root = ::mkdtemp(pattern);
    launch.program = ORX_PROGRAM_PATH;
    launch.sim_dir = root / "sim";
    work_dir = root / "work";
    // The program starts in, and takes as its home, a folder that must stay empty.
    launch.work_dir = work_dir;
    launch.home = work_dir;
    fs::create_directories(launch.sim_dir);
    fs::create_directories(work_dir);
    fs::create_directories(root / "out");
    std::ofstream(launch.sim_dir / (std::string(kSerial) + ".toml")) << "";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::string code_of(const std::string& body) {
    try {
      return json::parse(body).value("code", "");
    } catch (const json::exception&) {
      return "";
    }
  }
  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    return names;
  }

  fs::path root;
  fs::path work_dir;
  orx::test::ProgramLaunch launch;
};

TEST_F(OutsideCalls, DeepNestingAndHugeNumbersAreClearRefusals) {
  Program program(launch);
  ASSERT_GT(program.port(), 0);
  // 135,000 levels in a 270 KB body: refused while parsing, and the program keeps serving.
  const std::size_t depth = 135000;
  const std::string deep = "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto [deep_status, deep_body] = program.post("get_device_change_epoch", deep);
  EXPECT_EQ(deep_status, 400);
  EXPECT_EQ(deep_body,
            "invalid JSON arguments for command `get_device_change_epoch`: arguments nest deeper than 64 levels");

  auto [huge_status, huge_body] = program.post("get_live_session_statistics", R"({"sessionId": 1e999})");
  EXPECT_EQ(huge_status, 400);
  EXPECT_EQ(
      huge_body.rfind("invalid args `sessionId` for command `get_live_session_statistics`: number out of range", 0), 0u)
      << huge_body;

  auto [status, body] = program.call("get_device_change_epoch", json::object());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "\"0\"");
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(OutsideCalls, PathArgumentsWithControlCharactersOrRelativeAreRefused) {
  Program program(launch);
  ASSERT_GT(program.port(), 0);
  const std::string out = (root / "out").string();
  const std::string with_nul = out + "/a" + std::string(1, '\0') + "b";
  struct Case {
    std::string command;
    json args;
    std::string code;
  };
  const auto recording = [](const std::string& destination) {
    return json{{"request", {{"sessionId", "1"}, {"serial", kSerial}, {"destination", destination}}}};
  };
  const auto ply = [](const std::string& path) {
    return json{{"request",
                 {{"path", path},
                  {"sessionId", "1"},
                  {"frameSetId", "1"},
                  {"decimation", 1},
                  {"minimumDepthMm", 100},
                  {"maximumDepthMm", 4000}}}};
  };
  const Case cases[] = {
      {"start_recording", recording(with_nul + ".mcap"), "RECORDING_DESTINATION_INVALID"},
      {"start_recording", recording(out + "/tab\there.mcap"), "RECORDING_DESTINATION_INVALID"},
      {"start_recording", recording("../../../../etc/passwd"), "RECORDING_DESTINATION_INVALID"},
      {"start_recording", recording("take.mcap"), "RECORDING_DESTINATION_INVALID"},
      {"export_live_point_cloud", ply(with_nul + ".ply"), "POINT_CLOUD_PROCESS_FAILED"},
      {"export_live_point_cloud", ply("cloud.ply"), "POINT_CLOUD_PROCESS_FAILED"},
      {"snapshot_live_frame_set",
       {{"request", {{"sessionId", "1"}, {"destination", "snaps"}}}},
       "SNAPSHOT_DESTINATION_INVALID"},
      {"snapshot_live_frame_set",
       {{"request", {{"sessionId", "1"}, {"destination", with_nul}}}},
       "SNAPSHOT_DESTINATION_INVALID"},
      {"export_diagnostics", {{"request", {{"path", "bundle.json"}}}}, "DIAGNOSTICS_EXPORT_INVALID_PATH"},
      {"export_diagnostics", {{"request", {{"path", with_nul + ".json"}}}}, "DIAGNOSTICS_EXPORT_INVALID_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto [status, body] = program.call(c.command, c.args);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(code_of(body), c.code) << body;
  }
  auto [status, body] =
      program.call("upload_firmware_usb",
                   {{"serial", kSerial}, {"packagePath", with_nul + ".tar.gz"}, {"onProgress", "__channel__up1"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "upload package path must not contain control characters");

  // The station and board commands answer in their own forms; each names the argument it refuses.
  struct Answer {
    std::string command;
    json args;
    int status;
    std::string body;
  };
  const std::string board = "127.0.0.1";
  const Answer answers[] = {
      {"load_station_config",
       {{"path", with_nul + ".toml"}},
       200,
       R"({"code":"station_config","error":"station configuration path must not contain control characters","ok":false})"},
      {"load_station_config",
       {{"path", out + "/station\n.toml"}},
       200,
       R"({"code":"station_config","error":"station configuration path must not contain control characters","ok":false})"},
      {"upload_calibration_package",
       {{"boardHost", board}, {"calibDir", with_nul}},
       400,
       "calibration directory must not contain control characters"},
      {"upload_calibration_package",
       {{"boardHost", board}, {"calibDir", out + "\x1b"}},
       400,
       "calibration directory must not contain control characters"},
      {"restore_calibration",
       {{"boardHost", board}, {"backupDir", "/root/calib-backup-1" + std::string(1, '\0')}},
       400,
       "restore failed: backup directory must not contain control characters"},
      {"restore_calibration",
       {{"boardHost", board}, {"backupDir", "/root/calib-backup-1\x7f"}},
       400,
       "restore failed: backup directory must not contain control characters"},
      {"station_command",
       {{"name", "deploy"}, {"args", {{"restore_backup", "/root/calib-backup-1" + std::string(1, '\0') + "x"}}}},
       400,
       R"({"code":"invalid_args","detail":"restore_backup names a backup folder on the board","error":"restore_backup must not contain control characters","ok":false})"},
      {"station_command",
       {{"name", "deploy"}, {"args", {{"restore_backup", "/root/calib-backup-1\tx"}}}},
       400,
       R"({"code":"invalid_args","detail":"restore_backup names a backup folder on the board","error":"restore_backup must not contain control characters","ok":false})"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.command + " " + a.args.dump());
    auto [answer_status, answer_body] = program.call(a.command, a.args);
    EXPECT_EQ(answer_status, a.status) << answer_body;
    EXPECT_EQ(answer_body, a.body);
  }

  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(files_in(root / "out"), std::vector<std::string>{});
  EXPECT_EQ(files_in(work_dir), std::vector<std::string>{});
}

// A caller's text comes back in an answer as its beginning and its length, however long it is; a
// serial port no system could open is refused, not stored.
TEST_F(OutsideCalls, HugeTextsAreEchoedAsTheirBeginningAndLength) {
  fs::create_directories(root / "cfg");
  fs::copy_file(fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml", root / "cfg/station.toml");
  launch.env.push_back("VELNOR_STATION_CONFIG=" + (root / "cfg/station.toml").string());
  Program program(launch);
  ASSERT_GT(program.port(), 0);
  const std::string huge(3'000'000, 'x');
  const std::string in_all = "... (3000000 bytes in all)";
  const std::string path = "/" + huge.substr(1);
  struct Case {
    std::string command;
    json args;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"station_command", {{"name", huge}, {"args", json::object()}}, 400, "unknown_command"},
      {"station_command", {{"name", "set_view_mode"}, {"args", {{"mode", huge}}}}, 400, "invalid_args"},
      {"station_command",
       {{"name", "move_joint"}, {"args", {{"counts", {2043, 2092, 1195, 1250, 2000, 1200}}, {"mode", huge}}}},
       400,
       "invalid_args"},
      {"station_frame", {{"pane", huge}}, 400, "unknown_pane"},
      {"detect_station_chessboard", {{"pattern", huge}}, 400, "invalid_pattern"},
      {"load_station_config", {{"path", path}}, 200, "station_config"},
      {"set_station_serial_port", {{"port", huge}}, 200, "station_config"},
      {"read_device_exposure", {{"serial", huge}}, 400, "CONTROL_UNAVAILABLE"},
      {"query_device_info", {{"serial", huge}}, 400, ""},
      {"start_live_session",
       {{"request",
         {{"serial", huge},
          {"primaryStreamId", 1},
          {"primaryProfileIndex", 0},
          {"leftProfileIndex", 1},
          {"rightProfileIndex", 2}}}},
       400,
       "LIVE_SESSION_START_FAILED"},
      {"upload_firmware_usb", {{"serial", kSerial}, {"packagePath", path}, {"onProgress", "__channel__up1"}}, 400, ""},
      {"upload_calibration_usb",
       {{"serial", kSerial}, {"calibrationPackage", path}, {"onProgress", "__channel__up2"}},
       400,
       ""},
      {"restore_calibration", {{"boardHost", "127.0.0.1"}, {"backupDir", path}}, 400, ""},
      {"station_command", {{"name", "deploy"}, {"args", {{"restore_backup", huge}}}}, 400, "invalid_args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 80));
    auto [status, body] = program.call(c.command, c.args);
    EXPECT_EQ(status, c.status) << body.substr(0, 300);
    EXPECT_EQ(code_of(body), c.code) << body.substr(0, 300);
    // The beginning shown, once or twice, and the rest of the answer: a few kilobytes at most.
    EXPECT_LT(body.size(), 16u << 10);
    EXPECT_NE(body.find(in_all), std::string::npos) << body.substr(0, 300);
  }

  // The longest path a system opens is 4095 bytes: a port just beyond is refused with the same echo.
  const std::string long_port = "/dev/" + std::string(4091, 'p');
  auto [long_status, long_body] = program.call("set_station_serial_port", {{"port", long_port}});
  EXPECT_EQ(long_status, 200);
  EXPECT_EQ(code_of(long_body), "station_config") << long_body.substr(0, 300);
  EXPECT_NE(long_body.find("... (4096 bytes in all)"), std::string::npos) << long_body.substr(0, 300);
  auto [listed_status, listed] = program.call("list_station_serial_ports");
  ASSERT_EQ(listed_status, 200);
  EXPECT_EQ(json::parse(listed)["result"]["currentPort"], "") << "a refused port was stored";

  // A recording's destination no system can open, once a live session has a frame set to record.
  auto [started, session] = program.start_depth_session(kSerial);
  ASSERT_EQ(started, 200) << session;
  const std::string id = json::parse(session);
  int status = 0;
  std::string body;
  ASSERT_TRUE(orx::test::wait_until(
      [&] {
        std::tie(status, body) =
            program.call("start_recording",
                         {{"request", {{"sessionId", id}, {"serial", kSerial}, {"destination", path + ".mcap"}}}});
        return code_of(body) != "RECORDING_FRAME_SET_UNAVAILABLE";
      },
      orx::test::PollEvery{std::chrono::milliseconds(25)}));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(code_of(body), "RECORDING_WORKER_FAILED") << body.substr(0, 300);
  EXPECT_LT(body.size(), 16u << 10);
  EXPECT_NE(body.find("... (3000010 bytes in all)"), std::string::npos) << body.substr(0, 300);
  // The station's log and snapshot keep no caller's text whole either.
  auto [snap_status, snapshot] = program.call("station_snapshot");
  EXPECT_EQ(snap_status, 200);
  EXPECT_LT(snapshot.size(), 16u << 10);
  EXPECT_EQ(program.stop(), 0);
}

// A display name no X server holds: neither its socket nor its lock file exists (X servers of other
// tests and sessions take numbers of their own).
std::string display_without_a_server() {
  for (int n = 1000; n < 2000; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) return ":" + number;
  }
  return ":1999";
}

// With a display named but no server behind it the window cannot open and the program serves
// without one; a SIGTERM must still run the orderly tear-down and finish the recording.
TEST_F(OutsideCalls, SigtermDuringARecordingWhenTheWindowCannotOpenFinishesTheFile) {
  launch.window = true;
  launch.env.push_back("DISPLAY=" + display_without_a_server());
  Program program(launch);
  ASSERT_GT(program.port(), 0) << "the program did not fall back to serving without a window";

  auto [started, session] = program.start_depth_session(kSerial);
  ASSERT_EQ(started, 200) << session;
  const std::string id = json::parse(session);
  const fs::path destination = root / "out" / "take.mcap";
  // The recording needs a frame set first; the live session delivers one within a few ticks.
  int status = 0;
  std::string body;
  const orx::test::PollEvery between_calls{std::chrono::milliseconds(25)};
  orx::test::wait_until(
      [&] {
        std::tie(status, body) = program.call(
            "start_recording",
            {{"request", {{"sessionId", id}, {"serial", kSerial}, {"destination", destination.string()}}}});
        return status == 200 || code_of(body) != "RECORDING_FRAME_SET_UNAVAILABLE";
      },
      between_calls);
  ASSERT_EQ(status, 200) << body;
  orx::test::wait_until(
      [&] {
        std::tie(status, body) = program.call("get_recording_status", {{"sessionId", id}});
        return status != 200 || json::parse(body)["writtenFrameSets"] != "0";
      },
      between_calls);
  ASSERT_EQ(status, 200) << body;

  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
  ASSERT_TRUE(fs::exists(destination));
  std::ifstream in(destination, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string magic("\x89MCAP0\r\n", 8);
  ASSERT_GT(bytes.size(), 2 * magic.size());
  EXPECT_EQ(bytes.substr(0, 8), magic);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), magic) << "the file was not finished";
}

}  // namespace
