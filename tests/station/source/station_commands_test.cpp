// The station-facing commands through the in-process command bridge: the setup step's stub with its
// reason and diagnostics entry, station_status, the serial-port list from a fake sysfs tree, the port
// text rules and the task-failure reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "accuracy/accuracy_probe.h"
#include "accuracy/station_info.h"
#include "core/native_state.h"
#include "host/app_context.h"
#include "station/config/config_location.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_commands.h"
#include "station/source/deploy_transport.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "station/source/stub_source.h"
#include "station/station_test_util.h"

namespace orx::station::source {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Bridge {
  std::shared_ptr<host::AppContext> app = host::AppContext::create();
  std::shared_ptr<core::CommandRegistry> registry = std::make_shared<core::CommandRegistry>(app);
  std::shared_ptr<core::NativeState> native =
      std::make_shared<core::NativeState>(core::SdkState{std::nullopt, "no library", std::nullopt});

  Bridge() {
    app->states.manage(native);
    ipc::register_station_commands(*registry);
    registry->install();
  }
  ~Bridge() {
    app->drain();
    app->release_states();
  }
  void setup() {
    for (auto& step : registry->setup_steps()) step(*app);
  }
  host::Outcome call(const std::string& name, const json& args) {
    std::promise<host::Outcome> done;
    app->invoke(name, args.dump(), [&](host::Outcome o) { done.set_value(std::move(o)); });
    return done.get_future().get();
  }
};

struct EnvVar {
  std::string name;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

TEST(StationSetup, WithoutConfigurationTheStubCarriesTheReason) {
  test::ScratchDir dir;
  EnvVar config("VELNOR_STATION_CONFIG", (dir.path() / "missing.toml").string());
  Bridge bridge;
  bridge.setup();
  auto status = bridge.call("station_status", json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value["source"], "stub");
  EXPECT_EQ(status.value["reason"]["code"], "station_config");
  const std::string message = status.value["reason"]["message"];
  EXPECT_EQ(message.rfind("the station configuration pointed to by VELNOR_STATION_CONFIG does not exist:", 0), 0u);
  {
    auto held = bridge.native->diagnostics.lock();
    ASSERT_EQ(held->entries().size(), 1u);
    EXPECT_EQ(held->entries().back().summary_key, "logs.stationSourceUnavailable");
    EXPECT_EQ(held->entries().back().code, "station_config");
    EXPECT_EQ(held->entries().back().raw, message);
  }

  // The station camera is managed and the stub holds it: panes report the live view's absence.
  auto snap = bridge.call("station_snapshot", json::object());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap.value["panes"]["left"]["available"], false);
  EXPECT_EQ(snap.value["panes"]["left"]["reason"].get<std::string>().rfind(
                "corvel's strict frame-set session is not running", 0),
            0u);

  auto frame = bridge.call("station_frame", json{{"pane", "left"}});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.value["code"], "frame_unavailable");
  auto command = bridge.call("station_command", json{{"name", "set_view_mode"}, {"args", {{"mode", "depth"}}}});
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command.value, (json{{"ok", true}, {"result", nullptr}}));
  auto board = bridge.call("detect_station_chessboard", json{{"pattern", "8X6"}});
  ASSERT_FALSE(board.ok());
  EXPECT_EQ(board.value["code"], "invalid_pattern");
  auto probe = bridge.call("probe_station_arm", json::object());
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe.value, (json{{"ok", false},
                               {"code", "source_unavailable"},
                               {"error",
                                "This source has no arm to probe: the stub source touches no hardware, so "
                                "there is no online evidence"}}));
  auto listed = bridge.call("list_station_serial_ports", json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value["ok"], false);
  EXPECT_EQ(listed.value["code"], "station_config");
}

// The working folder for a scope, the process's own again after it.
struct InFolder {
  fs::path before = fs::current_path();
  explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(before, ec);
  }
};

// A plain start with no station set up is no fault the window should show: the stub still carries the
// reason, but only a station that was set up and failed to build leaves an error entry.
TEST(StationSetup, OnlyAStationThatWasSetUpAndFailedLeavesAnErrorEntry) {
  if (!list_serial_ports("/sys", std::nullopt).ports.empty())
    GTEST_SKIP() << "this machine has a USB serial port, which may be an arm";
  test::ScratchDir dir;
  // A fresh clone's folder, where the example configuration (with no port chosen) is found.
  dir.write("clone/scripts/config.trovik.toml", test::ConfigText().str());
  fs::create_directories(dir.path() / "bus");
  EnvVar bus("ORX_SIM_DIR", (dir.path() / "bus").string());
  struct Case {
    const char* what;
    std::optional<std::string> config;  // VELNOR_STATION_CONFIG
    bool error_entry;
  };
  const Case cases[] = {
      {"a plain start in a fresh clone", std::nullopt, false},
      {"a configuration named that does not exist", (dir.path() / "missing.toml").string(), true},
      {"the example configuration named, with no port to use",
       (dir.path() / "clone/scripts/config.trovik.toml").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("VELNOR_STATION_CONFIG");
    std::optional<EnvVar> config;
    if (c.config) config.emplace("VELNOR_STATION_CONFIG", *c.config);
    InFolder in(dir.path() / "clone");
    Bridge bridge;
    bridge.setup();
    auto status = bridge.call("station_status", json::object());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value["source"], "stub");
    EXPECT_TRUE(status.value["reason"].is_object()) << status.value.dump();
    auto held = bridge.native->diagnostics.lock();
    if (c.error_entry) {
      ASSERT_EQ(held->entries().size(), 1u);
      EXPECT_EQ(held->entries().back().summary_key, "logs.stationSourceUnavailable");
    } else {
      EXPECT_TRUE(held->entries().empty()) << held->entries().back().summary_key << ": " << held->entries().back().raw;
    }
  }
}

TEST(StationSerialPorts, PortTextRules) {
  struct Case {
    std::string text;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"  /dev/ttyUSB0 ", "/dev/ttyUSB0"},
      {"COM7", "COM7"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"C:\\ports\\a", std::nullopt},
      {"a\"b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\tb", std::nullopt},
      {std::string("a\x01z"), std::nullopt},
      {std::string("a\x7fz"), std::nullopt},
      {std::string("a\0z", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ipc::check_station_serial_port(c.text);
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.stored);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().code, "station_config");
      EXPECT_TRUE(r.error().message.ends_with(
          " cannot be a servo entry: it must be non-empty and must not contain quotes / backslashes / newlines"))
          << r.error().message;
    }
  }
  EXPECT_EQ(ipc::check_station_serial_port("a\x01z").error().message.rfind("serial port path \"a\\u{1}z\"", 0), 0u)
      << ipc::check_station_serial_port("a\x01z").error().message;
}

// A sysfs tree with one USB serial adapter (ttyUSB0 under a CH340 device) and one unrelated tty.
fs::path fake_sysfs(const test::ScratchDir& dir) {
  const fs::path root = dir.path() / "sys";
  const fs::path usb = root / "devices/pci0000:00/usb1/1-1";
  const fs::path port = usb / "1-1:1.0/ttyUSB0";
  fs::create_directories(port);
  fs::create_directories(root / "bus/usb-serial/drivers/ch341-uart");
  fs::create_symlink(root / "bus/usb-serial/drivers/ch341-uart", port / "driver");
  dir.write("sys/devices/pci0000:00/usb1/1-1/idVendor", "1a86\n");
  dir.write("sys/devices/pci0000:00/usb1/1-1/idProduct", "7523\n");
  dir.write("sys/devices/pci0000:00/usb1/1-1/manufacturer", "QinHeng\n");
  dir.write("sys/devices/pci0000:00/usb1/1-1/product", "USB Serial\n");
  fs::create_directories(root / "class/tty/ttyUSB0");
  fs::create_symlink(port, root / "class/tty/ttyUSB0/device");
  fs::create_directories(root / "class/tty/ttyS0");
  return root;
}

TEST(StationSerialPorts, ListFromSysfsAndSelection) {
  test::ScratchDir dir;
  test::ConfigText text;
  const auto config = dir.write("scripts/config.trovik.toml", text.str());
  EnvVar env("VELNOR_STATION_CONFIG", config.string());
  const fs::path sysfs = fake_sysfs(dir);
  StationRuntime runtime(std::make_shared<StubStationSource>(), "stub", std::nullopt);
  auto lister = [&] { return list_serial_ports(sysfs); };

  auto listed = ipc::build_station_serial_port_list(runtime, lister);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(*listed, (json{{"configBaselineMm", 50.0},
                           {"configPath", config.string()},
                           {"currentPort", "/dev/ttyUSB0"},
                           {"note", nullptr},
                           {"activePort", nullptr},
                           {"selectionApplied", false},
                           {"ports",
                            {{{"driver", "ch341-uart"},
                              {"kind", "usbSerial"},
                              {"manufacturer", "QinHeng"},
                              {"path", "/dev/ttyUSB0"},
                              {"product", "USB Serial"},
                              {"productId", 0x7523},
                              {"serialNumber", nullptr},
                              {"vendorId", 0x1a86}}}}}));

  ASSERT_TRUE(store_selected_serial_port(runtime, "/dev/pts/9"));
  EXPECT_EQ((*ipc::build_station_serial_port_list(runtime, lister))["currentPort"], "/dev/pts/9");

  // Without ports and without a selection the current port is empty.
  StationRuntime empty(std::make_shared<StubStationSource>(), "stub", std::nullopt);
  auto none = ipc::build_station_serial_port_list(empty, [&] { return list_serial_ports(dir.path() / "nothing"); });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["currentPort"], "");
  EXPECT_EQ((*none)["ports"], json::array());
}

// A source whose operations fail the way a bug would: by throwing.
class ThrowingSource final : public StationSource {
 public:
  std::shared_ptr<live_camera::StationCamera> camera() override { return nullptr; }
  StationSnapshot snapshot() override { throw std::runtime_error("snapshot broke"); }
  StationResult command(const StationRequest&) override { throw std::runtime_error("command broke"); }
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane) override {
    throw std::runtime_error("frame broke");
  }
  StationCapability capability() override { return {}; }
  Result<std::string, StationCommandError> probe_arm() override { return std::string(); }
  std::optional<fs::path> config_path() override { return std::nullopt; }
};

TEST(StationCommandTask, AFailingBodyAnswersTheTaskFailure) {
  Bridge bridge;
  bridge.app->states.manage(std::make_shared<StationRuntime>(std::make_shared<ThrowingSource>(), "stub", std::nullopt));
  auto command = bridge.call("station_command", json{{"name", "stop"}, {"args", nullptr}});
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.value, (json{{"ok", false},
                                 {"code", "station_command_task_failed"},
                                 {"error",
                                  "station command task failed (the blocking task did not end normally): "
                                  "command broke"}}));
  auto snapshot = bridge.call("station_snapshot", json::object());
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.value["code"], "station_snapshot_task_failed");
  auto frame = bridge.call("station_frame", json{{"pane", "depth"}});
  EXPECT_EQ(frame.value["code"], "station_frame_task_failed");
}

}  // namespace
// The accuracy probe learns the station's configuration and output root from the state the setup
// step leaves in the app context: none on the stub, and results beside a configuration's output root.
TEST(StationSetup, LeavesTheStationInfoTheAccuracyProbeReads) {
  test::ScratchDir dir;
  EnvVar config("VELNOR_STATION_CONFIG", (dir.path() / "missing.toml").string());
  Bridge bridge;
  bridge.setup();
  auto info = bridge.app->states.get<accuracy::StationInfo>();
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->config_path && info->output_root && info->baseline);
  EXPECT_EQ(info->config_path(), std::nullopt);
  EXPECT_EQ(accuracy::accuracy_result_folder(info->output_root(fs::path("scripts/station.toml"))),
            fs::current_path() / "out" / "accuracy");
  EXPECT_EQ(info->output_root(std::nullopt), station_output_root(std::nullopt));
}

// Whatever fails while the hardware source is built at start-up, even by throwing, the station ends on
// the stub with the reason, and the station commands are served.
TEST(StationSetup, AnExceptionWhileOpeningStillGivesTheStub) {
  orx::testing::ServoBusSim bus;
  test::ScratchDir dir;
  // The arm is the one serial port listed on the simulated USB bus, so the start-up open reaches the
  // transport table.
  dir.write("bus/arm.serial.toml", "path = \"" + bus.port_path() + "\"\n");
  EnvVar sim_bus("ORX_SIM_DIR", (dir.path() / "bus").string());
  test::ConfigText text;
  EnvVar config("VELNOR_STATION_CONFIG", dir.write("scripts/config.trovik.toml", text.str()).string());
  Bridge bridge;
  // The program's services, with a board transport that breaks.
  source::StationServices services = ipc::station_services();
  services.make_transport = [](const DeployTransportSettings&) -> std::shared_ptr<DeployTransport> {
    throw std::runtime_error("transport table broke");
  };
  ipc::setup_station(*bridge.app, std::move(services));
  auto status = bridge.call("station_status", json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value["source"], "stub");
  EXPECT_EQ(status.value["reason"],
            (json{{"code", "station_open_failed"},
                  {"message", "the station source could not be built: transport table broke"}}));
  auto command = bridge.call("station_command", json{{"name", "set_view_mode"}, {"args", {{"mode", "depth"}}}});
  EXPECT_EQ(command.value, (json{{"ok", true}, {"result", nullptr}}));
}

// load_station_config answers like the other station rows, so a failed switch is seen; the port list
// tells the chosen port from the one the station really holds until a configuration is loaded.
TEST(StationConfigLoad, ReplyShapeAndThePortInUse) {
  orx::testing::ServoBusSim bus;
  test::ScratchDir dir;
  EnvVar missing("VELNOR_STATION_CONFIG", (dir.path() / "missing.toml").string());
  Bridge bridge;
  bridge.setup();
  auto refused = bridge.call("load_station_config", json{{"path", (dir.path() / "nope.toml").string()}});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value["ok"], false);
  EXPECT_EQ(refused.value["code"], "station_config");
  EXPECT_EQ(refused.value["error"].get<std::string>().rfind("configuration " + (dir.path() / "nope.toml").string(), 0),
            0u);

  test::ConfigText text;
  const fs::path config = dir.write("missing.toml", text.str());
  ASSERT_EQ(bridge.call("set_station_serial_port", json{{"port", bus.port_path()}}).value["ok"], true);
  auto loaded = bridge.call("load_station_config", json{{"path", config.string()}});
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded.value["ok"], true) << loaded.value.dump();
  EXPECT_EQ(loaded.value["result"]["source"], "station");
  EXPECT_EQ(loaded.value["result"]["reason"], nullptr);

  auto listed = bridge.call("list_station_serial_ports", json::object());
  EXPECT_EQ(listed.value["result"]["activePort"], bus.port_path());
  EXPECT_EQ(listed.value["result"]["selectionApplied"], true);
  // Another arm program plugged in: the choice is stored, but the station holds the old link until the
  // configuration is loaded again, and the reply says so.
  auto chosen = bridge.call("set_station_serial_port", json{{"port", "/dev/pts/4242"}});
  EXPECT_EQ(chosen.value["result"]["currentPort"], "/dev/pts/4242");
  EXPECT_EQ(chosen.value["result"]["activePort"], bus.port_path());
  EXPECT_EQ(chosen.value["result"]["selectionApplied"], false);
}

}  // namespace orx::station::source