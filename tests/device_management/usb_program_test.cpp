// The program itself (dravolune-tool --no-window) on a simulated camera: firmware and calibration packages
// reach the camera over its HTTP bridge with ordered progress, query_device_info then shows the new values,
// and failures reach the caller as the commands' texts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/program/launched_program.h"
#include "device_library/test_files.h"

namespace {

using Json = nlohmann::json;
// The simulated camera is defined by a TOML file named after this serial inside the program's sim
// folder.
const std::string kSerial = "ORX00000000000004C0";

// The program with ORX_SIM_DIR set, serving on a free loopback port; killed when the test ends.
class Program : public orx::test::LaunchedProgram {
 public:
  // Starts the program at ORX_PROGRAM_PATH with its sim folder pointed at sim_dir.
  explicit Program(const std::string& sim_dir) : LaunchedProgram({.program = ORX_PROGRAM_PATH, .sim_dir = sim_dir}) {}
};

class UsbProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty <serial>.toml gives one camera with default settings; it has to exist before the
    // program starts so the program finds the camera.
    std::ofstream(sim.path() / (kSerial + ".toml")) << "";
    program = std::make_unique<Program>(sim.path().string());
    // A port of 0 means no URL was read from the program's output, so nothing could be reached.
    ASSERT_NE(program->port(), 0) << "the program printed no URL";
  }

  httplib::Client client() {
    httplib::Client cli = program->client();
    cli.set_read_timeout(60, 0);
    return cli;
  }
  httplib::Result post(const std::string& command, const Json& body) {
    // Unlike the in-process bridge test, no Authorization header is sent to the program.
    return client().Post(("/ipc/" + command).c_str(), body.dump(), "application/json");
  }
  // The reply and the progress messages the command's channel delivered, in order.
  std::pair<httplib::Result, std::vector<Json>> post_with_progress(const std::string& command, Json body,
                                                                   const std::string& id) {
    std::string stream;
    std::thread subscriber([&] {
      client().Get(("/channel/" + id).c_str(), [&](const char* data, size_t n) {
        stream.append(data, n);
        return true;
      });
    });
    body["onProgress"] = "__channel__" + id;
    httplib::Result reply = post(command, body);
    subscriber.join();
    std::vector<Json> messages;
    // Looser than the bridge test: only data lines holding one JSON object are taken, and event
    // ids are not checked.
    const std::regex event(R"(data: (\{[^\n]*\})\n)");
    for (auto it = std::sregex_iterator(stream.begin(), stream.end(), event); it != std::sregex_iterator(); ++it) {
      messages.push_back(Json::parse((*it)[1].str()));
    }
    return {std::move(reply), std::move(messages)};
  }

  orx::test::ScratchDir sim;
  orx::test::ScratchDir files;
  std::unique_ptr<Program> program;
};

// Expected progress is 0 and then steps of 1 MiB capped at size: 2 MiB + 17 gives 0, 1 MiB, 2 MiB
// and 2 MiB + 17, while 5000 gives 0 and 5000, and a size of 0 gives only {0, 0}.
std::vector<Json> progress_for(uint64_t size) {
  std::vector<Json> out = {{{"sentBytes", 0}, {"totalBytes", size}}};
  for (uint64_t sent = 0; sent < size;) {
    sent = std::min<uint64_t>(size, sent + (1u << 20));
    out.push_back({{"sentBytes", sent}, {"totalBytes", size}});
  }
  return out;
}

TEST_F(UsbProgram, PackagesReachTheCameraAndItsInformationChanges) {
  auto before = post("query_device_info", {{"serial", kSerial}});
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;
  const Json info0 = Json::parse(before->body);

  const uint64_t fw_size = 2 * (1u << 20) + 17;
  const std::string firmware = files.write("q218-fw-8.0.1.tar.gz", orx::test::random_bytes(fw_size, 3));
  auto [fw, fw_progress] =
      post_with_progress("upload_firmware_usb", {{"serial", kSerial}, {"packagePath", firmware}}, "fw");
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->status, 200) << fw->body;
  // The body is parsed as JSON, so it is compared as a string value without its quotes.
  EXPECT_EQ(Json::parse(fw->body), "installed firmware q218-fw-8.0.1.tar.gz");
  EXPECT_EQ(fw_progress, progress_for(fw_size));

  const uint64_t cal_size = 5000;
  const std::string calibration = files.write("calib-run-12.tar.gz", orx::test::random_bytes(cal_size, 4));
  auto [cal, cal_progress] =
      post_with_progress("upload_calibration_usb", {{"serial", kSerial}, {"calibrationPackage", calibration}}, "cal");
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->status, 200) << cal->body;
  EXPECT_EQ(cal_progress, progress_for(cal_size));

  auto after = post("query_device_info", {{"serial", kSerial}});
  ASSERT_TRUE(after);
  const Json info1 = Json::parse(after->body);
  EXPECT_EQ(info1["firmwareVersion"], "q218-fw-8.0.1");
  // Confirms the installed version differs from the default one, so the after value cannot be left
  // over from before the upload.
  EXPECT_NE(info1["firmwareVersion"], info0["firmwareVersion"]);
  EXPECT_GT(info1["calibrationMtime"].get<uint64_t>(), info0["calibrationMtime"].get<uint64_t>());
}

// These failures are posted without subscribing to the named channels; the path checks refuse
// before any channel would be used, and the last row queries a serial with no TOML file.
TEST_F(UsbProgram, FailuresReachTheCallerAsTheirTexts) {
  const std::string bad_name = files.write("firmware.zip", {1});
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"upload_firmware_usb",
       {{"serial", kSerial}, {"packagePath", bad_name}, {"onProgress", "__channel__a"}},
       "USB OTA firmware package only accepts .tar.gz packages, got: firmware.zip"},
      {"upload_calibration_usb",
       {{"serial", kSerial}, {"calibrationPackage", files.path().string()}, {"onProgress", "__channel__b"}},
       "USB calibration package does not exist or is not a regular file: " + files.path().string()},
      {"query_device_info",
       {{"serial", "ORX00000000000004C1"}},
       "no device with serial number ORX00000000000004C1 found: SDK device serial ORX00000000000004C1 is not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = post(c.command, c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.text);
  }
}

}  // namespace
