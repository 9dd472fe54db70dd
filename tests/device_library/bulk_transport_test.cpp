// The bulk-pipe transport against a scripted USB interface: write pieces, read sizes, the time-out policy set
// on every call, and the texts of each failure.
#include <gtest/gtest.h>

#include <functional>

#include "file_service_transport.h"

namespace fs = orx::file_service;
using orx::platform::UsbResult;

namespace {

// Stands in for the USB layer. Every pipe call is recorded with its pipe number and length, and
// each result is scripted through the public fields, so a test can steer the transport into a
// failure and also check what it asked for.
class ScriptedUsb : public orx::platform::UsbInterface {
 public:
  // Descriptor queries simply answer false; none of the tests below depend on them.
  bool query_interface_settings(uint8_t, orx::platform::InterfaceDescriptor&) override { return false; }
  bool query_pipe(uint8_t, uint8_t, orx::platform::PipeInfo&) override { return false; }
  // Each call's pipe and timeout are logged, so a test can count how often the policy was set and
  // on which pipe.
  UsbResult set_pipe_timeout(uint8_t pipe, uint32_t timeout_ms) override {
    policies.emplace_back(pipe, timeout_ms);
    return policy_result;
  }
  // Reports the whole piece as sent unless zero_write is set. With zero_write it reports 0 bytes
  // while still returning write_result.
  UsbResult write_pipe(uint8_t pipe, const uint8_t*, size_t length, size_t& transferred) override {
    writes.emplace_back(pipe, length);
    transferred = zero_write ? 0 : length;
    return write_result;
  }
  // Always claims 7 bytes arrived, whatever the capacity, so a test can tell whether the transport
  // copied the count out to its caller.
  UsbResult read_pipe(uint8_t pipe, uint8_t*, size_t capacity, size_t& transferred) override {
    reads.emplace_back(pipe, capacity);
    transferred = 7;
    return read_result;
  }

  std::vector<std::pair<uint8_t, uint32_t>> policies;
  std::vector<std::pair<uint8_t, size_t>> writes;
  std::vector<std::pair<uint8_t, size_t>> reads;
  // Default-constructed results count as success for the transport, which the first two tests rely
  // on.
  UsbResult policy_result, write_result, read_result;
  bool zero_write = false;
};

struct Fixture {
  // Kept as a raw pointer so the mock can be scripted and inspected after ownership passes through
  // the unique_ptr below. It is declared first so it exists when transport is built.
  ScriptedUsb* usb = new ScriptedUsb;
  // Reads go to 0x81 and writes to 0x02, as the expected call logs below show.
  orx::WinUsbTransport transport{std::unique_ptr<orx::platform::UsbInterface>(usb), 0x81, 0x02};
};

TEST(BulkTransport, WritesGoOutIn64KiBPiecesAfterSettingTheTimeOut) {
  Fixture f;
  std::vector<uint8_t> data(200'000);
  ASSERT_TRUE(f.transport.write(data.data(), data.size(), 20'000).ok());
  // 200000 bytes split as 3 × 65536 = 196608, plus a remainder of 3392, all on pipe 2.
  const std::vector<std::pair<uint8_t, size_t>> want = {{2, 65536}, {2, 65536}, {2, 65536}, {2, 3392}};
  EXPECT_EQ(f.usb->writes, want);
  // A write of several pieces sets the time-out once, before the first piece, not once per piece.
  EXPECT_EQ(f.usb->policies, (std::vector<std::pair<uint8_t, uint32_t>>{{2, 20'000}}));
  // An empty write only sets the policy.
  ASSERT_TRUE(f.transport.write(nullptr, 0, 5'000).ok());
  // Still four: a zero-length write sends nothing and only adds a policy entry.
  EXPECT_EQ(f.usb->writes.size(), 4u);
  EXPECT_EQ(f.usb->policies.back(), std::make_pair(uint8_t{2}, uint32_t{5'000}));
}

TEST(BulkTransport, ReadIsOneTransferCappedAt4GiBMinusOne) {
  Fixture f;
  uint8_t buf[8];
  uint64_t received = 0;
  ASSERT_TRUE(f.transport.read(buf, sizeof buf, received, 1'000).ok());
  EXPECT_EQ(received, 7u);
  // The capacity is only passed on, never touched, so a huge figure is safe to show the cap.
  ASSERT_TRUE(f.transport.read(buf, 5'000'000'000ull, received, 1'000).ok());
  // 5000000000 does not fit in 32 bits and is cut to 4294967295 (2^32 − 1). The first read passes
  // its 8-byte capacity unchanged.
  const std::vector<std::pair<uint8_t, size_t>> want = {{0x81, 8}, {0x81, 4'294'967'295ull}};
  EXPECT_EQ(f.usb->reads, want);
  // Unlike the write test, each read sets the policy again, one entry per call.
  EXPECT_EQ(f.usb->policies.size(), 2u);
}

TEST(BulkTransport, FailuresCarryTheirTexts) {
  // Code 121 shows up as 0x00000079 in the expected texts, and the trailing CR LF of the system
  // message is dropped.
  const UsbResult timeout = UsbResult::failure(121, "The semaphore timeout period has expired.\r\n");
  // An empty system message leaves two spaces between the colon and the code in the text.
  const UsbResult silent = UsbResult::failure(0x1F, "");
  struct Case {
    const char* name;
    std::function<void(ScriptedUsb&)> setup;
    bool on_write;
    const char* text;
  };
  const Case cases[] = {
      {"policy on write", [&](ScriptedUsb& u) { u.policy_result = timeout; }, true,
       "WinUSB pipe timeout setup failed: The semaphore timeout period has expired. (0x00000079)"},
      {"policy on read", [&](ScriptedUsb& u) { u.policy_result = timeout; }, false,
       "WinUSB pipe timeout setup failed: The semaphore timeout period has expired. (0x00000079)"},
      {"write", [&](ScriptedUsb& u) { u.write_result = timeout; }, true,
       "WinUSB bulk write failed: The semaphore timeout period has expired. (0x00000079)"},
      {"write of zero bytes", [&](ScriptedUsb& u) { u.zero_write = true; }, true,
       "WinUSB bulk write returned zero bytes"},
      {"read", [&](ScriptedUsb& u) { u.read_result = timeout; }, false,
       "WinUSB bulk read failed: The semaphore timeout period has expired. (0x00000079)"},
      {"read, no system message", [&](ScriptedUsb& u) { u.read_result = silent; }, false,
       "WinUSB bulk read failed:  (0x0000001f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so one case's scripted failure cannot leak into the next.
    Fixture f;
    c.setup(*f.usb);
    uint8_t buf[4] = {};
    uint64_t received = 99;
    // The policy is set before any transfer, so in the policy cases its failure is the one
    // reported.
    const fs::Outcome out = c.on_write ? f.transport.write(buf, 4, 10) : f.transport.read(buf, 4, received, 10);
    EXPECT_EQ(out.code, fs::Code::io_error);
    EXPECT_EQ(out.message, c.text);
    if (!c.on_write) {
      // A failed read leaves the caller's count at its old value rather than the 7 the mock
      // reports.
      EXPECT_EQ(received, 99u);
    }
  }
}

}  // namespace
