// The flat file-service functions and the transport over the simulated camera's bulk pipes: the interface
// search, argument checks and their texts, uploads that reach the camera, and time-outs of the real pipes.
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "file_service_transport.h"
#include "orx.h"
#include "platform/sim/sim_file_service.h"
#include "platform/sim/sim_hooks.h"
#include "platform/sim/sim_registry.h"
#include "device_library/sim_cameras.h"

namespace fs = orx::file_service;
using orx::test::SimCameras;

namespace {

// Plugged by the fixture before every test, so each test starts with this camera attached.
const std::string kSerial = "ORX0000000000000A1F";

// A fresh serial per table row: the simulator keeps a camera while its file looks unchanged (same time and
// size), so rewriting one file quickly could leave the previous row's camera attached.
std::string row_serial(size_t row) {
  // The prefix has fourteen digits after "ORX" and %02zX adds two, making the 16 hex digits a
  // serial needs; row 0xEE gives "ORX00000000000001EE". A row above 0xFF would print three digits
  // and break that format.
  char text[24];
  std::snprintf(text, sizeof text, "ORX00000000000001%02zX", row);
  return text;
}

// Each test owns a SimCameras set and plugs the shared camera first.
class FileServiceApi : public ::testing::Test {
 protected:
  void SetUp() override { cameras.plug(kSerial); }
  SimCameras cameras;
};

// The serial may be in any case or embedded in a longer text; a 15-digit serial gets the format
// error, while a well-formed serial with no camera gets the not-found text, which repeats the
// caller's text as given rather than the serial found inside it.
TEST_F(FileServiceApi, TransportSearchFindsTheCameraByAnySpellingOfItsSerial) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: found
  };
  const Case cases[] = {
      {kSerial, nullptr},
      {"orx0000000000000a1f", nullptr},
      {"usb#vid_a5e7&" + kSerial + "#rest", nullptr},
      {"ORX0000000000000A1", "Device serial is not ORX followed by 16 hex digits"},
      {"ORX1111111111111111", "No WinUSB file service interface found for serial ORX1111111111111111"},
      {"x orx1111111111111111 y", "No WinUSB file service interface found for serial x orx1111111111111111 y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto t = orx::open_winusb_transport(c.text, error);
    if (c.error) {
      EXPECT_FALSE(t);
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(t) << error;
    }
  }
}

// An interface counts only when class, subclass and protocol match and its endpoints include a
// bulk in and a bulk out pipe; an extra interrupt endpoint is allowed. Every refusal answers the
// same not-found text.
TEST_F(FileServiceApi, TransportSearchChecksTheInterfaceDescriptorAndPipes) {
  struct Case {
    const char* name;
    const char* toml;
    bool found;
  };
  const Case cases[] = {
      {"healthy", "", true},
      {"no file service", "file_service = false\n", false},
      {"wrong class", "[file_service]\ninterface_class = 0xFE\n", false},
      {"wrong subclass", "[file_service]\ninterface_subclass = 0x4E\n", false},
      {"wrong protocol", "[file_service]\ninterface_protocol = 0x53\n", false},
      {"interrupt, bulk in, bulk out", "[file_service]\nendpoints = [\"interrupt_in\", \"bulk_in\", \"bulk_out\"]\n",
       true},
      {"two bulk in, no bulk out", "[file_service]\nendpoints = [\"bulk_in\", \"bulk_in\"]\n", false},
      {"no endpoints", "[file_service]\nendpoints = []\n", false},
  };
  for (size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.name);
    const std::string serial = row_serial(row);
    cameras.plug(serial, c.toml);
    std::string error;
    auto t = orx::open_winusb_transport(serial, error);
    EXPECT_EQ(static_cast<bool>(t), c.found) << error;
    if (!c.found) {
      EXPECT_EQ(error, "No WinUSB file service interface found for serial " + serial);
    }
  }
}

// Nothing is queued on the camera's in pipe, so the read must block for the full 200 ms and fail
// with io_error carrying the system's time-out text.
TEST_F(FileServiceApi, ReadOnASilentPipeReallyWaitsForItsTimeOut) {
  std::string error;
  auto t = orx::open_winusb_transport(kSerial, error);
  ASSERT_TRUE(t);
  uint8_t buf[16];
  uint64_t received = 77;
  const auto start = std::chrono::steady_clock::now();
  const fs::Outcome out = t->read(buf, sizeof buf, received, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(out.code, fs::Code::io_error);
  EXPECT_EQ(out.message, "WinUSB bulk read failed: The semaphore timeout period has expired. (0x00000079)");
  EXPECT_EQ(received, 77u) << "the count is not written on failure";
}

// Every case must answer INVALID_ARGUMENT with its own text. The 60-byte record is below the 64
// bytes the valid record uses, version 2 is refused, kind 3 and finish value 2 are out of range,
// and the message buffer is 8 bytes preset to "stale".
TEST_F(FileServiceApi, ArgumentChecksAnswerTheirTexts) {
  auto device = orx::test::open_device(kSerial);
  ASSERT_TRUE(device);
  orx_device* d = device.get();
  char msg[8] = "stale";
  struct Case {
    const char* name;
    std::function<orx_status()> call;
    const char* text;
  };
  orx_file_service_info small{};
  small.size = 60;
  small.version = 1;
  orx_file_service_info v2{};
  v2.size = 64;
  v2.version = 2;
  char info[4];
  uint8_t payload[4] = {};
  // One byte over 1 MiB, so the request payload limit is exceeded by exactly one.
  std::vector<uint8_t> big((1u << 20) + 1);
  const Case cases[] = {
      {"info: null device",
       [&] {
         orx_file_service_info i{};
         i.size = 64;
         i.version = 1;
         return orx_device_get_file_service_info(nullptr, &i);
       },
       "file service info output is null, too small, or uses an unsupported ABI version"},
      {"info: small record", [&] { return orx_device_get_file_service_info(d, &small); },
       "file service info output is null, too small, or uses an unsupported ABI version"},
      {"info: version 2", [&] { return orx_device_get_file_service_info(d, &v2); },
       "file service info output is null, too small, or uses an unsupported ABI version"},
      {"upload: empty path", [&] { return orx_device_upload_file(d, 1, "", 1, nullptr, nullptr, msg, sizeof msg); },
       "upload arguments are invalid"},
      {"upload: kind 3", [&] { return orx_device_upload_file(d, 3, "/x", 1, nullptr, nullptr, msg, sizeof msg); },
       "upload arguments are invalid"},
      {"upload: finish 2", [&] { return orx_device_upload_file(d, 1, "/x", 2, nullptr, nullptr, msg, sizeof msg); },
       "upload arguments are invalid"},
      {"upload: null buffer with capacity",
       [&] { return orx_device_upload_file(d, 1, "/x", 1, nullptr, nullptr, nullptr, 4); },
       "upload arguments are invalid"},
      {"request: null payload with length",
       [&] { return orx_device_file_service_request(d, 8, nullptr, 1, nullptr, 0, nullptr); },
       "file service request arguments are invalid"},
      {"request: payload over 1 MiB",
       [&] { return orx_device_file_service_request(d, 8, big.data(), big.size(), nullptr, 0, nullptr); },
       "file service request arguments are invalid"},
      {"request: null response with capacity",
       [&] { return orx_device_file_service_request(d, 8, payload, 4, nullptr, 4, nullptr); },
       "file service request arguments are invalid"},
      {"info text: capacity 1", [&] { return orx_device_get_info_text(d, info, 1); },
       "info text buffer is null or too small"},
      {"info text: null device", [&] { return orx_device_get_info_text(nullptr, info, sizeof info); },
       "info text buffer is null or too small"},
      {"download: firmware",
       [&] { return orx_device_download_file(d, 1, "/tmp/x", nullptr, nullptr, msg, sizeof msg); },
       "download arguments are invalid (only calibration can be downloaded)"},
      {"fetch: empty path", [&] { return orx_device_fetch_calibration(d, ""); },
       "calibration fetch needs a device and a non-empty output path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), ORX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(orx_get_last_error(), c.text);
  }
  // With valid arguments the fetch still answers UNSUPPORTED, and the text points to orx-upload
  // instead.
  EXPECT_EQ(orx_device_fetch_calibration(d, "/tmp/x"), ORX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(orx_get_last_error(),
               "this SDK build has no zlib; fetch the archive with orx-upload and extract stereo_calib.ini");
}

// Row 0xEE gives a serial no other test uses. Both info text and upload answer UNSUPPORTED with
// the not-found text, and both output buffers, preset to "stale", must come back as empty strings.
TEST_F(FileServiceApi, CameraWithoutTheServiceAnswersUnsupportedEverywhere) {
  const std::string serial = row_serial(0xEE);
  cameras.plug(serial, "file_service = false\n");
  auto device = orx::test::open_device(serial);
  ASSERT_TRUE(device);
  const std::string text = "No WinUSB file service interface found for serial " + serial;
  char buf[64] = "stale";
  EXPECT_EQ(orx_device_get_info_text(device.get(), buf, sizeof buf), ORX_STATUS_UNSUPPORTED);
  EXPECT_EQ(orx_get_last_error(), text);
  EXPECT_STREQ(buf, "");
  orx::test::ScratchDir dir;
  const std::string path = dir.write("p.tar.gz", {1, 2});
  char msg[16] = "stale";
  EXPECT_EQ(orx_device_upload_file(device.get(), 1, path.c_str(), 1, nullptr, nullptr, msg, sizeof msg),
            ORX_STATUS_UNSUPPORTED);
  EXPECT_EQ(orx_get_last_error(), text);
  EXPECT_STREQ(msg, "");
}

// Records every progress call; the void* user argument carries the Progress instance back into the
// static callback.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  static void record(uint64_t sent, uint64_t total, void* user) {
    static_cast<Progress*>(user)->calls.emplace_back(sent, total);
  }
};

TEST_F(FileServiceApi, UploadReachesTheCameraAndChangesItsInformation) {
  auto device = orx::test::open_device(kSerial);
  ASSERT_TRUE(device);
  char before[1024];
  ASSERT_EQ(orx_device_get_info_text(device.get(), before, sizeof before), ORX_STATUS_OK);
  EXPECT_NE(std::string(before).find("firmware_version=1.0.0\n"), std::string::npos) << before;

  orx::test::ScratchDir dir;
  const auto bytes = orx::test::random_bytes((1u << 20) + 1);
  const std::string path = dir.write("q218-fw-9.9.9.tar.gz", bytes);
  Progress progress;
  char msg[512];
  ASSERT_EQ(orx_device_upload_file(device.get(), 1, path.c_str(), 1, &Progress::record, &progress, msg, sizeof msg),
            ORX_STATUS_OK)
      << orx_get_last_error();
  EXPECT_STREQ(msg, "installed firmware q218-fw-9.9.9.tar.gz");
  const uint64_t size = bytes.size();
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, size}, {1u << 20, size}, {size, size}};
  EXPECT_EQ(progress.calls, want);

  // The simulator keeps the last package per kind; kind 1 is the one just uploaded.
  auto service = orx::sim::file_service_of(orx::sim::find_attached_camera(kSerial));
  EXPECT_EQ(service->last_package(1)->sha256_hex, orx::test::sha256sum(path));

  char after[1024];
  ASSERT_EQ(orx_device_get_info_text(device.get(), after, sizeof after), ORX_STATUS_OK);
  EXPECT_NE(std::string(after).find("firmware_version=q218-fw-9.9.9\n"), std::string::npos) << after;

  orx_file_service_info info{};
  info.size = 80;  // a larger caller record keeps its size word
  info.version = 1;
  ASSERT_EQ(orx_device_get_file_service_info(device.get(), &info), ORX_STATUS_OK);
  EXPECT_EQ(info.size, 80u);
  EXPECT_EQ(info.max_transfer_bytes, 1u << 20);
  EXPECT_STREQ(info.text0, "q218-file-service");
}

// The caller's record is checked again after the exchange with the camera: one that became invalid
// meanwhile is refused and left as it is, never written.
TEST_F(FileServiceApi, InfoRecordSpoiledDuringTheExchangeIsNotWritten) {
  auto device = orx::test::open_device(kSerial);
  ASSERT_TRUE(device);
  orx_file_service_info info{};
  info.size = sizeof info;
  info.version = 1;
  // The observer runs while the request is written to the camera and spoils the version, so the
  // check after the exchange must refuse the record; it is cleared right after so later tests run
  // without it.
  orx::sim::set_file_service_write_observer([&] { info.version = 2; });
  const orx_status status = orx_device_get_file_service_info(device.get(), &info);
  orx::sim::set_file_service_write_observer(nullptr);
  EXPECT_EQ(status, ORX_STATUS_INVALID_ARGUMENT);
  // This later check has its own text, different from the up-front info-record check.
  EXPECT_STREQ(orx_get_last_error(), "output structure is null, too small, or uses an unsupported ABI version");
  EXPECT_EQ(info.max_transfer_bytes, 0u);
  EXPECT_EQ(info.text0[0], '\0');
}

// Each row plugs a camera with one injected fault and uploads kind 2: status 2 from finish maps to
// BUSY and status 5 to INTERNAL_ERROR with the device message appended, a bad magic to the
// malformed-response error, a response cut to 40 bytes to the truncated-response error, and a 50
// ms delay stays within the time-out and succeeds.
TEST_F(FileServiceApi, DeviceFaultsFromTheCameraDescriptionReachTheCaller) {
  struct Case {
    const char* name;
    const char* toml;
    orx_status status;
    const char* text;
  };
  const Case cases[] = {
      {"busy at finish", "[[file_service.faults]]\nopcode = \"finish\"\nstatus = 2\nmessage = \"flashing\"\n",
       ORX_STATUS_BUSY, "device is busy: flashing"},
      {"install failed", "[[file_service.faults]]\nopcode = \"finish\"\nstatus = 5\nmessage = \"bad image\"\n",
       ORX_STATUS_INTERNAL_ERROR, "device install failed: bad image"},
      {"malformed begin answer", "[[file_service.faults]]\nkind = \"bad_magic\"\nopcode = \"begin\"\n",
       ORX_STATUS_PROTOCOL_ERROR, "device returned a malformed file-service response"},
      {"short data answer", "[[file_service.faults]]\nkind = \"short_response\"\nopcode = \"data\"\ncut_to = 40\n",
       ORX_STATUS_PROTOCOL_ERROR, "device returned a truncated file-service response"},
      {"slow device within the time-out", "[[file_service.faults]]\nkind = \"delay\"\ndelay_ms = 50\n", ORX_STATUS_OK,
       ""},
  };
  orx::test::ScratchDir dir;
  const std::string path = dir.write("p.tar.gz", orx::test::random_bytes(1000));
  for (size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.name);
    cameras.plug(row_serial(row), c.toml);
    auto device = orx::test::open_device(row_serial(row));
    ASSERT_TRUE(device);
    char msg[64];
    const orx_status status =
        orx_device_upload_file(device.get(), 2, path.c_str(), 1, nullptr, nullptr, msg, sizeof msg);
    EXPECT_EQ(status, c.status);
    // The text is only compared on failure; after a success the last error is left unchecked.
    if (status != ORX_STATUS_OK) {
      EXPECT_STREQ(orx_get_last_error(), c.text);
    }
  }
}

// A 1024-character info text needs 1025 bytes with its terminator: that capacity succeeds, while
// 1024 is refused with the truncation text and the buffer emptied.
TEST_F(FileServiceApi, InfoTextCapacityEdges) {
  cameras.plug(row_serial(0xEF), "[file_service]\ninfo_text = \"" + std::string(1024, 'k') + "\"\n");
  auto device = orx::test::open_device(row_serial(0xEF));
  ASSERT_TRUE(device);
  std::vector<char> buf(1025, 'x');
  ASSERT_EQ(orx_device_get_info_text(device.get(), buf.data(), 1025), ORX_STATUS_OK);
  EXPECT_EQ(std::strlen(buf.data()), 1024u);
  std::fill(buf.begin(), buf.end(), 'x');
  EXPECT_EQ(orx_device_get_info_text(device.get(), buf.data(), 1024), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "response truncated: buffer too small");
  EXPECT_STREQ(buf.data(), "");

  // 99 marks the length as unwritten; a 10-byte response buffer is refused, yet the call still
  // reports the 1024 bytes it needed.
  size_t length = 99;
  std::vector<uint8_t> small(10);
  EXPECT_EQ(orx_device_file_service_request(device.get(), 8, nullptr, 0, small.data(), small.size(), &length),
            ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(length, 1024u);
}

}  // namespace

namespace {

// Returns the value after the first "key=" up to the next newline, or empty when the key is
// absent; with no newline, find gives npos and substr takes the rest of the text.
std::string info_value(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest the camera reports in its info text must equal the digest the simulator computes over
// the archive it serves, both before and after uploading a new calibration package.
TEST_F(FileServiceApi, CalibrationDigestMatchesTheArchiveTheCameraServes) {
  auto device = orx::test::open_device(kSerial);
  ASSERT_TRUE(device);
  orx::test::ScratchDir dir;
  // Downloads kind 2 into the scratch directory and hands the archive bytes to the simulator's
  // digest helper.
  auto digest_of_served_ini = [&] {
    const std::string archive = (dir.path() / "served.tar.gz").string();
    char msg[8];
    EXPECT_EQ(orx_device_download_file(device.get(), 2, archive.c_str(), nullptr, nullptr, msg, sizeof msg),
              ORX_STATUS_OK)
        << orx_get_last_error();
    const std::string bytes = read_all(archive);
    return orx::sim::calibration_ini_digest({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  };
  auto reported_digest = [&] {
    char text[1024];
    EXPECT_EQ(orx_device_get_info_text(device.get(), text, sizeof text), ORX_STATUS_OK);
    return info_value(text, "calibration_ini_sha256");
  };
  EXPECT_EQ(reported_digest(), digest_of_served_ini());

  // A real package: stereo_calib.ini among other files in a .tar.gz.
  std::filesystem::create_directories(dir.path() / "pkg");
  dir.write("pkg/stereo_calib.ini", {'[', 'x', ']', '\n'});
  dir.write("pkg/manifest.json", {'{', '}'});
  const std::string package = (dir.path() / "calib.tar.gz").string();
  // The archive is built with the system tar from the scratch directory, so the ini sits under
  // pkg/ next to a manifest rather than at the top level.
  ASSERT_EQ(std::system(("tar -C '" + dir.path().string() + "' -czf '" + package + "' pkg").c_str()), 0);
  ASSERT_EQ(orx_device_upload_file(device.get(), 2, package.c_str(), 1, nullptr, nullptr, nullptr, 0), ORX_STATUS_OK)
      << orx_get_last_error();
  // After the upload the reported digest is the SHA-256 of exactly the four ini bytes, so only the
  // ini inside the archive is hashed.
  EXPECT_EQ(reported_digest(), orx::sim::sha256_hex(std::vector<uint8_t>{'[', 'x', ']', '\n'}));
  EXPECT_EQ(reported_digest(), digest_of_served_ini());
}

}  // namespace
