// The USB commands through the real loopback HTTP bridge: a firmware and a calibration package reach the
// simulated camera with ordered progress on the command's channel, device information shows the new values,
// and failures arrive as the commands' plain texts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "device_management/device_management_commands.h"
#include "host/assets.h"
#include "host/http_transport.h"
#include "device_library/sim_cameras.h"

namespace {

using orx::host::Json;

// Serial of the one simulated camera that SetUp plugs before the commands are registered.
const std::string kSerial = "ORX00000000000003A0";

class UsbHttpBridge : public ::testing::Test {
 protected:
  // Order matters: the camera is plugged before anything queries it, the commands are registered
  // and installed into the app before the transport serves requests, and start() returns an error
  // only on failure, so an empty result means the bridge is listening on the port read back later.
  void SetUp() override {
    cameras.plug(kSerial);
    app = orx::host::AppContext::create();
    registry = std::make_shared<orx::core::CommandRegistry>(app);
    orx::device_management::register_device_management_commands(*registry);
    registry->install();
    transport = std::make_unique<orx::host::HttpTransport>(
        app, orx::host::build_manifest(orx::host::AssetTable(orx::host::embedded_assets())),
        orx::host::TransportOptions{0, true, ""});
    ASSERT_FALSE(transport->start().has_value());
  }
  // The transport stops first so no new request arrives while drain lets the app's pending
  // commands finish.
  void TearDown() override {
    transport->stop();
    app->drain();
  }

  // A fresh client per request; the 60-second read timeout leaves room for multi-MiB uploads to
  // finish before the reply.
  httplib::Client client() {
    httplib::Client cli("127.0.0.1", transport->port());
    cli.set_read_timeout(60, 0);
    return cli;
  }
  // Every request carries the transport's bearer token in the Authorization header.
  httplib::Headers auth() { return {{"Authorization", "Bearer " + transport->token()}}; }

  httplib::Result post(const std::string& command, const Json& body) {
    return client().Post(("/ipc/" + command).c_str(), auth(), body.dump(), "application/json");
  }

  // Calls the command with a progress channel and returns the reply and the channel's messages in order.
  std::pair<httplib::Result, std::vector<Json>> post_with_progress(const std::string& command, Json body,
                                                                   const std::string& channel_id) {
    // The subscriber thread reads the channel's event stream while the command runs; the callback
    // appends raw bytes and returns true to keep reading until the server ends the stream.
    std::string stream;
    std::thread subscriber([&] {
      client().Get(("/channel/" + channel_id).c_str(), auth(), [&](const char* data, size_t n) {
        stream.append(data, n);
        return true;
      });
    });
    // The onProgress argument names the channel by the "__channel__" prefix followed by its id.
    body["onProgress"] = "__channel__" + channel_id;
    httplib::Result reply = post(command, body);
    subscriber.join();  // the stream ends once the command has answered
    std::vector<Json> messages;
    // Each server-sent event is "id: N", then "data: JSON", then a blank line; ids must run 0, 1,
    // 2 with no gap, and the stream must close with an "event: end" marker.
    const std::regex event(R"(id: (\d+)\ndata: ([^\n]*)\n\n)");
    size_t expected_id = 0;
    for (auto it = std::sregex_iterator(stream.begin(), stream.end(), event); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(std::stoul((*it)[1].str()), expected_id++);
      messages.push_back(Json::parse((*it)[2].str()));
    }
    EXPECT_NE(stream.find("event: end"), std::string::npos);
    return {std::move(reply), std::move(messages)};
  }

  orx::test::SimCameras cameras;
  orx::test::ScratchDir files;
  std::shared_ptr<orx::host::AppContext> app;
  std::shared_ptr<orx::core::CommandRegistry> registry;
  std::unique_ptr<orx::host::HttpTransport> transport;
};

TEST_F(UsbHttpBridge, PackagesReachTheCameraWithOrderedProgressAndNewInformation) {
  auto before = post("query_device_info", {{"serial", kSerial}});
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;
  const Json info0 = Json::parse(before->body);
  EXPECT_EQ(info0["firmwareVersion"], "1.0.0");

  // 3 MiB + 5 bytes gives five messages: 0, 1 MiB, 2 MiB, 3 MiB and finally the full size for the
  // five-byte tail.
  const uint64_t size = 3 * (1u << 20) + 5;
  const std::string firmware = files.write("q218-fw-7.1.0.tar.gz", orx::test::random_bytes(size));
  auto [reply, progress] =
      post_with_progress("upload_firmware_usb", {{"serial", kSerial}, {"packagePath", firmware}}, "fw1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The body is the result encoded as JSON, so the success text arrives inside quotes.
  EXPECT_EQ(reply->body, "\"installed firmware q218-fw-7.1.0.tar.gz\"");
  std::vector<Json> want;
  for (uint64_t sent : {uint64_t{0}, uint64_t{1} << 20, uint64_t{2} << 20, uint64_t{3} << 20, size}) {
    want.push_back({{"sentBytes", sent}, {"totalBytes", size}});
  }
  EXPECT_EQ(progress, want);

  const std::string calibration = files.write("station-calib.tar.gz", orx::test::random_bytes(4000, 9));
  auto [creply, cprogress] =
      post_with_progress("upload_calibration_usb", {{"serial", kSerial}, {"calibrationPackage", calibration}}, "cal1");
  ASSERT_TRUE(creply);
  EXPECT_EQ(creply->status, 200);
  // 4000 bytes fit in a single chunk, so exactly two messages arrive: 0 and 4000.
  EXPECT_EQ(cprogress.size(), 2u);

  auto after = post("query_device_info", {{"serial", kSerial}});
  ASSERT_TRUE(after);
  const Json info1 = Json::parse(after->body);
  EXPECT_EQ(info1["firmwareVersion"], "q218-fw-7.1.0");
  // Calibration times are compared as unsigned integers, which fails if either reply held null.
  EXPECT_GT(info1["calibrationMtime"].get<uint64_t>(), info0["calibrationMtime"].get<uint64_t>());
}

TEST_F(UsbHttpBridge, FailuresArriveAsPlainTexts) {
  const std::string good = files.write("fw.tar.gz", {1, 2, 3});
  const std::string empty = files.write("empty.tar.gz", "");
  struct Case {
    std::string command;
    Json args;
    std::string text;
    bool with_channel;
  };
  // Upload failures are posted with a subscribed channel to prove no progress is sent even when
  // someone is listening; the missing-packagePath row names a channel nobody subscribes to, and
  // the last row's empty text means only the prefix is checked, since the rest is the decoder's
  // own text.
  const Case cases[] = {
      {"upload_firmware_usb",
       {{"serial", " "}, {"packagePath", good}},
       "USB update requires a device serial number: connect a Dravolune Q218 first",
       true},
      {"upload_firmware_usb",
       {{"serial", kSerial}, {"packagePath", files.path().string()}},
       "USB OTA firmware package does not exist or is not a regular file: " + files.path().string(),
       true},
      {"upload_calibration_usb",
       {{"serial", kSerial}, {"calibrationPackage", empty}},
       "USB update failed: file is empty or larger than 256 MiB",
       true},
      {"upload_calibration_usb",
       {{"serial", "ORX1111111111111111"}, {"calibrationPackage", good}},
       "no device with serial number ORX1111111111111111 found: SDK device serial ORX1111111111111111 is not present",
       true},
      {"query_device_info",
       {{"serial", ""}},
       "no device with serial number  found: SDK device serial  is not present",
       false},
      {"upload_firmware_usb",
       {{"serial", kSerial}, {"onProgress", "__channel__x"}},
       "invalid args `packagePath` for command `upload_firmware_usb`: command upload_firmware_usb missing required key "
       "packagePath",
       false},
      {"query_device_info", {{"serial", 5}}, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each channel row gets its own id, f0, f1 and so on, so streams from different rows never
    // mix.
    auto [r, progress] = c.with_channel ? post_with_progress(c.command, c.args, "f" + std::to_string(n++))
                                        : std::make_pair(post(c.command, c.args), std::vector<Json>{});
    EXPECT_TRUE(progress.empty()) << "no progress before the camera accepted the upload";
    ASSERT_TRUE(r);
    // Every failure is a 400 whose body is the plain text itself, not a JSON string.
    EXPECT_EQ(r->status, 400);
    if (c.text.empty()) {
      EXPECT_EQ(r->body.rfind("invalid args `serial` for command `query_device_info`", 0), 0u) << r->body;
    } else {
      EXPECT_EQ(r->body, c.text);
    }
  }
}

}  // namespace
