// The "sdk-apartment" start: its three report shapes, the epoch counted by the device-changed callback
// as cameras are plugged into the simulator, and the two ways the thread itself can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "context.h"
#include "core/sdk_apartment.h"
#include "support/fixtures/wait_until.h"

namespace orx::core {
namespace {

namespace fs = std::filesystem;

struct SimDir {
  fs::path path;
  SimDir() {
    path = fs::temp_directory_path() / ("orx-apartment-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    setenv("ORX_SIM_DIR", path.c_str(), 1);
  }
  ~SimDir() {
    unsetenv("ORX_SIM_DIR");
    fs::remove_all(path);
  }
  void plug(const std::string& serial) { std::ofstream(path / (serial + ".toml")) << ""; }
};

// Waits until the counter reaches `value`, and says whether it stopped there; the monitor polls every 250 ms.
bool wait_for_epoch(const DeviceChangeEpoch& epoch, std::uint64_t value) {
  test::wait_until([&] { return epoch->load() >= value; }, test::PollEvery{std::chrono::milliseconds(20)});
  return epoch->load() == value;
}

TEST(SdkApartment, CountsOneChangePerMonitorPass) {
  SimDir sim;
  sim.plug("ORX0000000000000011");
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto report = start_sdk_apartment(epoch);
  ASSERT_TRUE(report.context.has_value()) << report.init_error.value_or("");
  EXPECT_FALSE(report.init_error);
  EXPECT_FALSE(report.monitor_warning);
  EXPECT_EQ(report.context->epoch, epoch);  // the context keeps the callback's counter alive
  EXPECT_EQ(orx_context_get_device_count(report.context->handle), 1u);
  EXPECT_EQ(epoch->load(), 0u);

  const char* serials[] = {"ORX0000000000000012", "ORX0000000000000013", "ORX0000000000000014"};
  std::uint64_t expected = 0;
  for (const char* serial : serials) {
    sim.plug(serial);
    EXPECT_TRUE(wait_for_epoch(epoch, ++expected)) << "after plugging " << serial << " epoch is " << epoch->load();
  }
  fs::remove(sim.path / "ORX0000000000000012.toml");
  EXPECT_TRUE(wait_for_epoch(epoch, ++expected));

  close_sdk_context(*report.context);
  auto frozen = epoch->load();
  sim.plug("ORX0000000000000015");
  // Unregistered: no monitor is left that could count the plug, so the epoch no longer changes.
  EXPECT_TRUE(test::wait_until([] { return live_monitor_threads() == 0; }));
  EXPECT_EQ(epoch->load(), frozen);
}

TEST(SdkApartment, AFailingEnumerationBecomesTheInitError) {
  SimDir sim;
  std::ofstream(sim.path / ".enumeration-fails") << "";
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto report = start_sdk_apartment(epoch);
  EXPECT_FALSE(report.context);
  ASSERT_TRUE(report.init_error);
  EXPECT_FALSE(report.init_error->empty());
  EXPECT_FALSE(report.monitor_warning);
}

TEST(SdkApartment, AThreadThatEndsWithoutReportingIsReported) {
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto silent = start_sdk_apartment_with(epoch, [](std::promise<SdkApartmentReport>, DeviceChangeEpoch) {});
  EXPECT_EQ(silent.init_error, "SDK apartment thread exited before reporting");
  EXPECT_FALSE(silent.context);
  auto throwing = start_sdk_apartment_with(
      epoch, [](std::promise<SdkApartmentReport>, DeviceChangeEpoch) { throw std::runtime_error("panic"); });
  EXPECT_EQ(throwing.init_error, "SDK apartment thread exited before reporting");
}

TEST(SdkApartment, CallbackAndTransportEdges) {
  std::atomic<std::uint64_t> counter{std::numeric_limits<std::uint64_t>::max()};
  bump_device_change_epoch(nullptr, 0, nullptr, 0, nullptr);  // a null pointer changes nothing
  bump_device_change_epoch(nullptr, 0, nullptr, 0, &counter);
  EXPECT_EQ(counter.load(), 0u);  // wraps at 2^64

  auto nul = set_capture_transport_name(std::string_view("uv\0c", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "capture transport contains a NUL byte");
  EXPECT_TRUE(set_capture_transport_name("uvc"));
  auto refused = set_capture_transport_name("UVC");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace orx::core