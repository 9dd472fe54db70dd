// The USB device-management routines end to end on simulated cameras: device information, package uploads
// with their progress and every failure text in the order the checks run.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

#include "platform/sim/sim_file_service.h"
#include "platform/sim/sim_registry.h"
#include "device_library/sim_cameras.h"
#include "device_management/usb_device_info.h"
#include "device_management/usb_package_upload.h"

namespace dm = orx::device_management;

namespace {

// Builds a distinct serial for each table row or test by appending the row as at least two
// uppercase hex digits to a fixed prefix, so row 0x10 ends in "10" and row 0x2A in "2A"; the
// 24-byte buffer holds the 17-character prefix, the digits and the terminator.
std::string serial_for(size_t row) {
  char text[24];
  std::snprintf(text, sizeof text, "ORX00000000000002%02zX", row);
  return text;
}

// Each test gets a fresh set of simulated cameras and a fresh scratch folder for package files, so
// plugs and files from one test do not reach another.
class UsbCommands : public ::testing::Test {
 protected:
  orx::test::SimCameras cameras;
  orx::test::ScratchDir files;
};

TEST_F(UsbCommands, DeviceInformationFromTheCamera) {
  // A non-null error selects the failure branch; firmware and mtime are then unused, and an empty
  // optional means the parsed value must be absent.
  struct Case {
    const char* name;
    std::string toml;
    std::optional<std::string> firmware;
    std::optional<uint64_t> mtime;
    const char* error;
  };
  // The rows cover the default camera (empty configuration), parse quirks that still succeed (CR
  // line ends, a later version overriding an empty one, a time of 2^64 or -5 leaving only the time
  // empty), and three failures: whitespace-only text, a camera without its file service, and a
  // get_info fault whose message is carried into the error.
  const Case cases[] = {
      {"default camera", "", "1.0.0", 1700000000, nullptr},
      {"CR line ends and overrides",
       "[file_service]\ninfo_text = "
       "\"firmware_version=\\r\\nfirmware_version=1.2.3\\r\\ncalibration_mtime=1700000000\\r\\n\"\n",
       "1.2.3", 1700000000, nullptr},
      {"2^64 is no time", "[file_service]\ninfo_text = \"calibration_mtime=18446744073709551616\\n\"\n", std::nullopt,
       std::nullopt, nullptr},
      {"-5 is no time", "[file_service]\ninfo_text = \"firmware_version=x\\ncalibration_mtime=-5\\n\"\n", "x",
       std::nullopt, nullptr},
      {"blank text", "[file_service]\ninfo_text = \"  \\n \\n\"\n", std::nullopt, std::nullopt,
       "failed to read device info: the device returned empty device information"},
      {"no file service", "file_service = false\n", std::nullopt, std::nullopt,
       "failed to read device info: No WinUSB file service interface found for serial "},
      {"device refuses", "[[file_service.faults]]\nopcode = \"get_info\"\nstatus = 3\nmessage = \"flash worn\"\n",
       std::nullopt, std::nullopt, "failed to read device info: device I/O error: flash worn"},
  };
  // Each row plugs its own camera under serial_for(row), so one row's configuration never applies
  // to another row's query.
  for (size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.name);
    const std::string serial = serial_for(row);
    cameras.plug(serial, c.toml);
    const dm::UsbDeviceInfoResult r = dm::query_device_info(serial);
    if (c.error) {
      EXPECT_FALSE(r.info);
      std::string want = c.error;
      // The no-file-service text ends with the serial, which is only known per row, so a wanted
      // text ending in "serial " gets the row's serial appended.
      if (want.ends_with("serial ")) want += serial;
      EXPECT_EQ(r.error, want);
    } else {
      // ASSERT returns from the whole test, so a failed query stops the remaining rows; the
      // streamed error text says why it failed.
      ASSERT_TRUE(r.info) << r.error;
      EXPECT_EQ(r.info->firmware_version, c.firmware);
      EXPECT_EQ(r.info->calibration_mtime, c.mtime);
    }
  }
}

// With one camera plugged, an unknown serial, the plugged serial plus a trailing space (the lookup
// does not trim) and the empty string all get the not-present text, which quotes the serial twice.
TEST_F(UsbCommands, DeviceInformationForACameraThatIsNotThere) {
  cameras.plug(serial_for(0));
  for (const std::string& serial : {std::string("ORX1111111111111111"), serial_for(0) + " ", std::string()}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(dm::query_device_info(serial).error,
              "no device with serial number " + serial + " found: SDK device serial " + serial + " is not present");
  }
}

// Records every progress callback as a (sent, total) pair in call order; fn captures this, so the
// Sink must outlive any upload that uses the returned function.
struct Sink {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  dm::UploadProgressSink fn() {
    return [this](uint64_t sent, uint64_t total) { calls.emplace_back(sent, total); };
  }
};

TEST_F(UsbCommands, UploadsReachTheCameraWithOrderedProgress) {
  const std::string serial = serial_for(0x10);
  cameras.plug(serial);
  // Sizes of exactly 1 MiB and 1 MiB + 1 test the chunk boundary: 1048576 bytes give {0, 1048576}
  // and {1048576, 1048576}, while 1048577 bytes add a third call {1048577, 1048577} for the
  // partial last chunk.
  for (uint64_t size : {uint64_t{1} << 20, (uint64_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::string path =
        files.write("q218-fw-5.0.0.tar.gz", orx::test::random_bytes(size, static_cast<uint32_t>(size)));
    Sink sink;
    const dm::UsbUploadResult r = dm::run_usb_package_upload(serial, path, dm::UsbPackageKind::firmware, sink.fn());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "installed firmware q218-fw-5.0.0.tar.gz");
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0, size}, {1u << 20, size}};
    if (size > (1u << 20)) want.emplace_back(size, size);
    EXPECT_EQ(sink.calls, want);
    // The simulated camera keeps a record of the package it received; its SHA-256 must equal what
    // the system sha256sum computes for the file on disk, proving every byte arrived unchanged.
    const auto service = orx::sim::file_service_of(orx::sim::find_attached_camera(serial));
    EXPECT_EQ(service->last_package(1)->sha256_hex, orx::test::sha256sum(path));
  }
  // After a firmware install the reported version is the package's file name without ".tar.gz".
  EXPECT_EQ(dm::query_device_info(serial).info->firmware_version, "q218-fw-5.0.0");

  // The time before may be absent, so both sides use value_or(0); the calibration upload passes an
  // empty progress function, so uploads must work with no sink at all.
  const auto before = dm::query_device_info(serial).info->calibration_mtime;
  const std::string calib = files.write("calib.tar.gz", orx::test::random_bytes(2000));
  const dm::UsbUploadResult r = dm::run_usb_package_upload(serial, calib, dm::UsbPackageKind::calibration, {});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "installed calibration calib.tar.gz");
  EXPECT_GT(dm::query_device_info(serial).info->calibration_mtime.value_or(0), before.value_or(0));
}

// Each row is built to fail at one check while passing all earlier ones: blank serial before the
// path, path existence before the .tar.gz name, device presence before file size, file size before
// the file service, and the file service before the install step.
TEST_F(UsbCommands, UploadFailuresInTheOrderTheyAreChecked) {
  const std::string serial = serial_for(0x20);
  cameras.plug(serial);
  const std::string no_service = serial_for(0x21);
  cameras.plug(no_service, "file_service = false\n");
  const std::string refusing = serial_for(0x22);
  cameras.plug(refusing, "[[file_service.faults]]\nopcode = \"finish\"\nstatus = 5\nmessage = \"image rejected\"\n");
  const std::string good = files.write("fw.tar.gz", {1, 2, 3});
  const std::string empty = files.write("empty.tar.gz", "");
  const std::string tgz = files.write("fw.tgz", {1});
  const std::string folder = files.path().string();
  struct Case {
    std::string serial;
    std::string path;
    dm::UsbPackageKind kind;
    std::string text;
  };
  const dm::UsbPackageKind fw = dm::UsbPackageKind::firmware;
  const dm::UsbPackageKind cal = dm::UsbPackageKind::calibration;
  // The first row pairs a blank serial with a folder path to show the serial is checked first; the
  // fifth row adds a space to the serial, which yields a double space in the quoted text because
  // the serial is used as given.
  const Case cases[] = {
      {"  ", folder, fw, "USB update requires a device serial number: connect a Dravolune Q218 first"},
      {serial, folder, fw, "USB OTA firmware package does not exist or is not a regular file: " + folder},
      {serial, folder, cal, "USB calibration package does not exist or is not a regular file: " + folder},
      {serial, tgz, cal, "USB calibration package only accepts .tar.gz packages, got: fw.tgz"},
      {serial + " ", good, fw,
       "no device with serial number " + serial + "  found: SDK device serial " + serial + "  is not present"},
      {serial, empty, fw, "USB update failed: file is empty or larger than 256 MiB"},
      {no_service, good, fw, "USB update failed: No WinUSB file service interface found for serial " + no_service},
      {refusing, good, cal, "USB update failed: device install failed: image rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sink sink;
    const dm::UsbUploadResult r = dm::run_usb_package_upload(c.serial, c.path, c.kind, sink.fn());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
    // The refusing camera only fails at its finish step, after the bytes were sent, so progress
    // may legitimately have been reported for that row alone.
    if (c.serial != refusing) {
      EXPECT_TRUE(sink.calls.empty()) << "no progress before the camera accepted the upload";
    }
  }
}

// A finish fault with status 0 counts as success; because its message holds only blanks, the
// result falls back to the default text naming the package kind.
TEST_F(UsbCommands, BlankCompletionTextGivesTheDefaultSuccessText) {
  const std::string serial = serial_for(0x30);
  cameras.plug(serial, "[[file_service.faults]]\nopcode = \"finish\"\nstatus = 0\nmessage = \" \\t \"\n");
  const std::string path = files.write("fw.tar.gz", {1, 2, 3});
  EXPECT_EQ(dm::run_usb_package_upload(serial, path, dm::UsbPackageKind::firmware, {}).text,
            "Uploaded firmware package; the device is restarting its service");
  EXPECT_EQ(dm::run_usb_package_upload(serial, path, dm::UsbPackageKind::calibration, {}).text,
            "Uploaded calibration package; the device is restarting its service");
}

// Calls upload_usb_package directly; its own existence check words the failure differently from
// run_usb_package_upload's path check, for a missing file and for a path with an embedded NUL.
TEST_F(UsbCommands, PackageRemovedBeforeTheUploadStarts) {
  const std::string serial = serial_for(0x40);
  cameras.plug(serial);
  const std::string gone = (files.path() / "gone.tar.gz").string();
  EXPECT_EQ(dm::upload_usb_package(serial, gone, dm::UsbPackageKind::firmware, {}).text,
            "the USB update package does not exist or is not a regular file: " + gone);
  // The length argument keeps the NUL byte inside the string; constructing from the bare literal
  // would stop at "a", and the expected text quotes all three bytes.
  EXPECT_EQ(dm::upload_usb_package(serial, std::string("a\0b", 3), dm::UsbPackageKind::firmware, {}).text,
            "the USB update package does not exist or is not a regular file: " + std::string("a\0b", 3));
}

}  // namespace
