// How the camera's information text becomes the firmware version and calibration time, and the JSON reply.
#include <gtest/gtest.h>

#include "device_management/usb_device_info.h"

using orx::device_management::parse_calibration_mtime;
using orx::device_management::parse_usb_device_info;
using orx::device_management::UsbDeviceInfo;

namespace {

// Each line is split at its first '=', and key and value are trimmed of blanks, multibyte UTF-8
// ones included; keys are case-sensitive and lines without '=' are skipped. A later version line
// wins only when its value is non-empty, while every later calibration_mtime line replaces the
// earlier result, even with an invalid value.
TEST(UsbDeviceInfoParse, TableOfInformationTexts) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> firmware;
    std::optional<uint64_t> mtime;
  };
  const Case cases[] = {
      {"empty version line, then values with CR line ends",
       "firmware_version=\nfirmware_version=1.2.3\r\ncalibration_mtime=1700000000\r\n", "1.2.3", 1700000000},
      {"later non-empty version wins", "firmware_version=1.0\nfirmware_version=2.0\n", "2.0", std::nullopt},
      {"empty version after a value keeps it", "firmware_version=1.0\nfirmware_version=  \n", "1.0", std::nullopt},
      {"malformed last time clears an earlier one", "calibration_mtime=1700000000\ncalibration_mtime=abc\n",
       std::nullopt, std::nullopt},
      {"valid last time replaces a malformed one", "calibration_mtime=x\ncalibration_mtime=5\n", std::nullopt, 5},
      {"blanks around key, '=' and value", "  firmware_version \t=  v 1  \n calibration_mtime = 42 \n", "v 1", 42},
      {"neither key", "serial=ORX0000000000000001\nother=1\n", std::nullopt, std::nullopt},
      {"lines without '=' are skipped", "garbage\nfirmware_version=9\n", "9", std::nullopt},
      {"value split at the first '='", "firmware_version=a=b\n", "a=b", std::nullopt},
      {"no final line feed", "calibration_mtime=+42", std::nullopt, 42},
      {"keys are case-sensitive", "Firmware_Version=1\n", std::nullopt, std::nullopt},
      {"unicode blanks are trimmed",
       "firmware_version=\xC2\xA0"
       "7\xE3\x80\x80\n",
       "7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse never fails as a whole: unknown keys and bad lines just leave the fields empty.
    const UsbDeviceInfo info = parse_usb_device_info(c.text);
    EXPECT_EQ(info.firmware_version, c.firmware);
    EXPECT_EQ(info.calibration_mtime, c.mtime);
  }
}

// Accepted times are decimal digits with at most one leading '+', leading zeros allowed, from 1 to
// 18446744073709551615; zero, '-', a second sign, spaces, hex, other characters and values above
// the 64-bit maximum all give no time, so "007" is 7 and "+0" is nothing.
TEST(UsbDeviceInfoParse, CalibrationTimeNumbers) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"1700000000", 1700000000},
      {"+42", 42},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"12ab", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"007", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_calibration_mtime(text), want) << '"' << text << '"';
}

// The reply always carries both members, firmwareVersion before calibrationMtime, with null for a
// missing value; the largest 64-bit time is written as an unsigned integer without loss.
TEST(UsbDeviceInfoParse, ReplyHasBothMembersInOrderWithNulls) {
  EXPECT_EQ(orx::device_management::usb_device_info_json({"1.2.3", 1700000000}).dump(),
            R"({"firmwareVersion":"1.2.3","calibrationMtime":1700000000})");
  EXPECT_EQ(orx::device_management::usb_device_info_json({}).dump(),
            R"({"firmwareVersion":null,"calibrationMtime":null})");
  EXPECT_EQ(orx::device_management::usb_device_info_json({std::nullopt, 18446744073709551615ull}).dump(),
            R"({"firmwareVersion":null,"calibrationMtime":18446744073709551615})");
}

}  // namespace
