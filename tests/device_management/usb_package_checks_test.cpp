// Input checks of the USB package uploads: the serial, the package path and its name, in the order tested.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "device_library/test_files.h"
#include "device_management/usb_package_upload.h"

namespace dm = orx::device_management;

namespace {

// A serial is refused when nothing remains after trimming blanks, including the multibyte
// ideographic space; a non-empty serial with a trailing space passes unchanged.
TEST(UsbPackageChecks, SerialMustHoldMoreThanWhiteSpace) {
  const char* refused = "USB update requires a device serial number: connect a Dravolune Q218 first";
  const std::pair<std::string, bool> cases[] = {{"", false},
                                                {"   ", false},
                                                {"\t\n", false},
                                                {"\xE3\x80\x80", false},  // ideographic space
                                                {"ORX0000000000000001", true},
                                                {"ORX0000000000000001 ", true},
                                                {"x", true}};
  for (const auto& [serial, ok] : cases) {
    SCOPED_TRACE(serial);
    const auto e = dm::require_usb_serial(serial);
    EXPECT_EQ(e.has_value(), !ok);
    if (e) {
      EXPECT_EQ(*e, refused);
    }
  }
}

// Existence is checked before the name, following symlinks: a link to a regular file passes, a
// dangling link, a folder (even one named .tar.gz) and a missing path are "not a regular file",
// and only then must the file name end in lower-case ".tar.gz", which a name of just ".tar.gz"
// does.
TEST(UsbPackageChecks, PathMustBeARegularTarGz) {
  orx::test::ScratchDir dir;
  const std::string good = dir.write("fw.tar.gz", {1});
  const std::string upper = dir.write("fw.TAR.GZ", {1});
  const std::string tgz = dir.write("fw.tgz", {1});
  const std::string bare = dir.write(".tar.gz", {1});
  const auto link = (dir.path() / "link.tar.gz").string();
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const auto dangling = (dir.path() / "dangling.tar.gz").string();
  ASSERT_EQ(::symlink("/nonexistent/x", dangling.c_str()), 0);
  const auto folder = (dir.path() / "folder.tar.gz").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  // The label is placed after "USB " in both texts, so the firmware call at the end yields "USB
  // OTA firmware package ...".
  const std::string label = "calibration package";
  const std::string not_regular = "USB calibration package does not exist or is not a regular file: ";
  const std::string only = "USB calibration package only accepts .tar.gz packages, got: ";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {good, std::nullopt},
      {link, std::nullopt},
      {bare, std::nullopt},
      {upper, only + "fw.TAR.GZ"},
      {tgz, only + "fw.tgz"},
      {folder, not_regular + folder},
      {dir.path().string(), not_regular + dir.path().string()},
      {dangling, not_regular + dangling},
      {(dir.path() / "missing.tar.gz").string(), not_regular + (dir.path() / "missing.tar.gz").string()},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(dm::check_usb_package_path(path, label), want);
  }
  EXPECT_EQ(dm::check_usb_package_path(folder, "OTA firmware package"),
            "USB OTA firmware package does not exist or is not a regular file: " + folder);
}

// Each package kind carries the library kind number sent to the device, the label for path checks,
// the label for success texts and the name of its path argument; progress JSON lists sentBytes
// before totalBytes.
TEST(UsbPackageChecks, KindsCarryTheirLabelsAndLibraryKinds) {
  const auto& fw = dm::usb_package_info(dm::UsbPackageKind::firmware);
  const auto& cal = dm::usb_package_info(dm::UsbPackageKind::calibration);
  EXPECT_EQ(fw.library_kind, 1u);
  EXPECT_EQ(cal.library_kind, 2u);
  EXPECT_STREQ(fw.check_label, "OTA firmware package");
  EXPECT_STREQ(fw.success_label, "firmware package");
  EXPECT_STREQ(cal.path_argument, "calibrationPackage");
  EXPECT_EQ(dm::upload_progress_json(0, 1048577).dump(), R"({"sentBytes":0,"totalBytes":1048577})");
}

}  // namespace
