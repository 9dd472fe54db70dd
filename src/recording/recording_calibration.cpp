// Calibration check of a recording start. Runs on one blocking thread from start to end, so every
// device-library status is read on the thread that made the call.
#include "recording/recording_calibration.h"

#include "base/read_file.h"
#include "base/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <unistd.h>

#include "core/sdk_binding.h"
#include "device_management/usb_device_info.h"

namespace orx::recording {
namespace {

namespace fs = std::filesystem;

// Removes the directory with its contents when the operation ends, whatever the path.
struct TempDirectory {
  fs::path path;
  ~TempDirectory() {
    std::error_code ignored;
    // The path stays empty until create_directory has succeeded, so only a directory this call
    // made is removed; errors are ignored so the destructor cannot throw.
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each of the 32 digest bytes gives two digits, high nibble first: byte 0xA5 becomes "a5", for
  // 64 characters in all.
  for (unsigned char c : digest) out += hex[c >> 4], out += hex[c & 15];
  return out;
}

CheckResult<Quat> validate_calibration_rotation(const std::array<double, 9>& r) {
  // Non-finite values are rejected first because a NaN would pass the tolerance test below, where
  // fabs(NaN - 1) > 0.002 is false.
  for (double v : r)
    if (!std::isfinite(v)) return std::string("nonfinite rotation");
  auto at = [&](int row, int col) { return r[row * 3 + col]; };
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      // The dot product of columns a and b; all nine must match the identity within 0.002, so the
      // columns are unit length and pairwise perpendicular.
      const double dot = at(0, a) * at(0, b) + at(1, a) * at(1, b) + at(2, a) * at(2, b);
      if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > 0.002) return std::string("calibration rotation is not orthonormal");
    }
  const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                     at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                     at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  // An orthonormal matrix has determinant +1 or -1; this refuses the reflections, whose
  // determinant is -1.
  if (std::fabs(det - 1.0) > 0.002) return std::string("invalid rotation determinant");

  double q[3] = {0, 0, 0};
  double w = 1;
  const double t = at(0, 0) + at(1, 1) + at(2, 2);
  // With a positive trace s equals 4w and is never zero; the identity gives t = 3, s = 4, w = 1
  // and q = (0, 0, 0).
  if (t > 0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    w = s / 4;
    q[0] = (at(2, 1) - at(1, 2)) / s;
    q[1] = (at(0, 2) - at(2, 0)) / s;
    q[2] = (at(1, 0) - at(0, 1)) / s;
  } else {
    // Largest diagonal element first keeps s away from zero, 180-degree turns included.
    const int i = (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) ? 0 : (at(1, 1) > at(2, 2) ? 1 : 2);
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    // Example: a half turn about z, diagonal (-1, -1, 1), has t = -1 and picks i = 2, j = 0, k =
    // 1; s = 2 * sqrt(4) = 4, so q[2] = 1 and w = 0.
    const double s = 2.0 * std::sqrt(1.0 + at(i, i) - at(j, j) - at(k, k));
    q[i] = s / 4;
    q[j] = (at(j, i) + at(i, j)) / s;
    q[k] = (at(i, k) + at(k, i)) / s;
    w = (at(k, j) - at(j, k)) / s;
  }
  // Renormalising absorbs the 0.002 tolerance, so the returned quaternion has unit length even for
  // a slightly imperfect matrix.
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + w * w);
  return Quat{q[0] / norm, q[1] / norm, q[2] / norm, w / norm};
}

CheckResult<std::vector<uint8_t>> extract_calibration_ini(const std::vector<uint8_t>& bytes) {
  struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::string("cannot create the archive reader");
  // Only the gzip filter and the tar format are enabled, so other archive kinds fail at open or at
  // the first header.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive");
  std::optional<std::vector<uint8_t>> ini;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN itself is tolerated; only worse codes end the extraction with the library's
    // error text.
    if (rc < ARCHIVE_WARN) {
      const char* text = archive_error_string(a.get());
      return std::string(text ? text : "damaged archive");
    }
    const char* utf8 = archive_entry_pathname_utf8(entry);
    // A member name that cannot be read as UTF-8 fails the whole extraction rather than being
    // skipped.
    if (!utf8) return std::string("archive member path is not valid Unicode");
    std::string_view path(utf8);
    // A directory member ends with "/": its name is still its last component.
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The match goes by last component at any depth: "a/b/stereo_calib.ini" matches, and so does a
    // directory "stereo_calib.ini/", which the file type check below then refuses.
    if (last != "stereo_calib.ini") {
      archive_read_data_skip(a.get());
      continue;
    }
    const la_int64_t size = archive_entry_size(entry);
    // A second match is refused, which is why the loop scans to the end of the archive; the size
    // bound is checked before the buffer is allocated.
    if (archive_entry_filetype(entry) != AE_IFREG || size < 0 || static_cast<uint64_t>(size) > kMaxIniBytes ||
        ini.has_value())
      return std::string("invalid calibration INI archive member");
    std::vector<uint8_t> data(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < data.size()) {
      const la_ssize_t n = archive_read_data(a.get(), data.data() + got, data.size() - got);
      if (n < 0) {
        const char* text = archive_error_string(a.get());
        return std::string(text ? text : "archive read failed");
      }
      // A zero read before the buffer is full means the member ended early; the size check below
      // turns that into a failure.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != data.size()) return std::string("truncated calibration INI archive member");
    ini = std::move(data);
  }
  if (!ini) return std::string("calibration archive has no stereo_calib.ini");
  return std::move(*ini);
}

CheckResult<RecordingCalibration> verify_device_calibration(const DepthIntrinsicsRecord& session,
                                                            CalibrationArchive archive) {
  RecordingCalibration result;
  result.ini_digest = sha256_hex(archive.ini_bytes);

  std::string_view text = archive.device_info_text;
  constexpr std::string_view kDigestKey = "calibration_ini_sha256=";
  // Only the first line that starts with the key decides; when no line carries it, the loop ends
  // with no comparison and the checks go on.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // CRLF line endings are accepted by dropping the trailing carriage return before the key is
    // matched.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kDigestKey.size()) == kDigestKey) {
      // The device's digest is trimmed and compared without regard to case, so uppercase hex from
      // the device matches the lowercase local digest.
      if (!base::equals_ignoring_ascii_case(base::trim(line.substr(kDigestKey.size())), result.ini_digest))
        return std::string("downloaded calibration differs from device GET_INFO");
      break;
    }
  }
  if (session.width == 0 || session.height == 0 || !std::isfinite(session.fx) || !std::isfinite(session.fy) ||
      !std::isfinite(session.cx) || !std::isfinite(session.cy) || !(session.fx > 0) || !(session.fy > 0))
    return std::string("invalid profile-matching depth intrinsics");
  const orx_stereo_calibration& c = archive.calibration;
  if (c.source_view_width == 0 || c.source_view_height == 0 || !(c.left_k[0] > 0) || !(c.right_k[0] > 0) ||
      !std::isfinite(c.stereo_t[0]) || !std::isfinite(c.stereo_t[1]) || !std::isfinite(c.stereo_t[2]))
    return std::string("invalid stereo calibration");
  std::array<double, 9> r1, stereo_r;
  std::copy(std::begin(c.r1), std::end(c.r1), r1.begin());
  std::copy(std::begin(c.stereo_r), std::end(c.stereo_r), stereo_r.begin());
  // The quaternions serve only as proof that the rotations are valid; they are not stored in the
  // result.
  if (auto q = validate_calibration_rotation(r1); !q) return q.error();
  if (auto q = validate_calibration_rotation(stereo_r); !q) return q.error();
  // The archive moves into the result only once every check has passed.
  result.archive = std::move(archive);
  result.depth_intrinsics = session;
  return result;
}

CheckResult<CalibrationArchive> fetch_calibration_archive(const orx_device* device) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The name joins the process id with the clock in nanoseconds so that concurrent calls in one or
  // several processes pick different directories.
  if (now.count() < 0) return std::string("system clock is before 1970");
  TempDirectory dir;
  const fs::path path =
      fs::temp_directory_path() / ("orx-calibration-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  std::error_code ec;
  // create_directory returns false without an error code when the path already exists; that case
  // gets its own message.
  if (!fs::create_directory(path, ec)) return ec ? ec.message() : std::string("temporary directory already exists");
  dir.path = path;

  const std::string archive_path = (path / "calibration.tar.gz").string();
  std::vector<char> message(1024, '\0');
  if (auto r = core::sdk_status_to_result(orx_device_download_file(
          device, ORX_FILE_KIND_CALIBRATION, archive_path.c_str(), nullptr, nullptr, message.data(), message.size()));
      !r)
    return r.error();

  CalibrationArchive out;
  {
    // The downloaded file is read back with an upper bound of kMaxArchiveBytes, so an oversized
    // download fails here rather than being loaded whole.
    auto read = base::read_file(archive_path, kMaxArchiveBytes);
    if (!read) {
      using Kind = base::ReadFileError::Kind;
      if (read.error().kind == Kind::cannot_open) return std::string(std::strerror(read.error().code));
      if (read.error().kind == Kind::too_large) return std::string("calibration archive is too large");
      return std::string("cannot read the calibration archive");
    }
    out.archive_bytes.assign(read->begin(), read->end());
  }
  auto ini = extract_calibration_ini(out.archive_bytes);
  if (!ini) return ini.error();
  out.ini_bytes = std::move(*ini);

  const std::string ini_path = (path / "stereo_calib.ini").string();
  {
    // The extracted bytes are written out because the device library loads the INI from a path;
    // the parsed calibration and the digest therefore come from the same bytes.
    std::ofstream ini_file(ini_path, std::ios::binary);
    ini_file.write(reinterpret_cast<const char*>(out.ini_bytes.data()),
                   static_cast<std::streamsize>(out.ini_bytes.size()));
    if (!ini_file) return std::string("cannot write the calibration INI");
  }
  out.calibration = core::prepared_record<orx_stereo_calibration>();
  if (auto r = core::sdk_status_to_result(orx_calibration_load_ini(ini_path.c_str(), &out.calibration)); !r)
    return r.error();

  std::string error;
  auto info = device_management::read_device_info_text(device, error);
  if (!info) return error;
  out.device_info_text = std::move(*info);
  return out;
}

CheckResult<RecordingCalibration> check_recording_calibration(const std::string& serial,
                                                              const DepthIntrinsicsRecord& session) {
  auto context = core::open_sdk_context();
  if (!context) return context.error();
  struct ContextCloser {
    core::SdkContext& c;
    // The context is closed on every return after it opened; device is declared later, so its
    // handle is destroyed before the context is closed.
    ~ContextCloser() { core::close_sdk_context(c); }
  } close_context{context.value()};
  if (auto r = core::sdk_status_to_result(orx_context_refresh(context->handle)); !r) return r.error();

  auto opened = core::open_device_by_serial(context->handle, serial);
  if (!opened) return opened.error();
  core::DeviceHandle device(opened.value());

  auto profiles = core::list_stream_profiles(device.get());
  if (!profiles) return profiles.error();
  const core::SdkStreamProfile* depth = nullptr;
  // The first depth profile with the DEPTH16_LE format and the session's width and height is used.
  for (const auto& p : profiles.value())
    if (p.stream_kind == ORX_STREAM_KIND_DEPTH && p.pixel_format == ORX_PIXEL_FORMAT_DEPTH16_LE &&
        p.width == session.width && p.height == session.height) {
      depth = &p;
      break;
    }
  if (!depth) return std::string("recording depth profile is no longer available");
  auto intrinsics = core::read_profile_intrinsics(device.get(), depth->profile_index);
  if (!intrinsics) return intrinsics.error();
  const auto& camera = intrinsics.value();
  // Each intrinsic may differ by at most 0.001: an fx of 600.0 against 600.0005 passes, while
  // 600.002 fails.
  if (std::fabs(camera.fx - session.fx) > 0.001f || std::fabs(camera.fy - session.fy) > 0.001f ||
      std::fabs(camera.cx - session.cx) > 0.001f || std::fabs(camera.cy - session.cy) > 0.001f)
    return std::string("device calibration changed; reconnect before recording");

  auto archive = fetch_calibration_archive(device.get());
  if (!archive) return archive.error();
  auto verified = verify_device_calibration(session, std::move(*archive));
  // Only failures of verify_device_calibration get this prefix; failures from opening, profiles
  // and download go out unchanged.
  if (!verified) return "recording geometry failed: " + verified.error();
  return verified;
}

}  // namespace orx::recording
