// Package self-check in the board's terms, and atomic writes through unique exclusive temporary files.
#include "calib/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "calib/ini.h"
#include "calib/mesh.h"

namespace orx::calib {

namespace fs = std::filesystem;

namespace {

// One entry per INI section that check_calibration_package demands, with the keys it must carry;
// an absent section yields a single missing_section finding and its keys are not listed one by
// one.
struct Required {
  const char* section;
  std::vector<const char*> keys;
};

// Built once on first call as a function-local static and returned by reference, so every run
// iterates the same order, which fixes the order of the findings.
const std::vector<Required>& required_keys() {
  static const std::vector<Required> table = {
      {"META", {"source_single_view_size"}},
      {"GDC", {"rectified_width", "rectified_height"}},
      {"LEFT_CAM", {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"}},
      {"RIGHT_CAM", {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"}},
      {"STEREO_R", {"rows", "cols", "row0", "row1", "row2"}},
      {"STEREO_T", {"rows", "cols", "row0", "row1", "row2"}},
      {"R1", {"rows", "cols", "row0", "row1", "row2"}},
      {"R2", {"rows", "cols", "row0", "row1", "row2"}},
      {"P1", {"rows", "cols", "row0", "row1", "row2"}},
      {"P2", {"rows", "cols", "row0", "row1", "row2"}},
      {"Q", {"rows", "cols", "row0", "row1", "row2", "row3"}},
  };
  return table;
}

// A filesystem error such as a failed stat counts as absent rather than throwing, so the check
// reports a missing file instead of aborting.
bool exists_with_metadata(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = b[i];
    std::size_t n = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes how many continuation bytes follow and the smallest code point that
    // length may encode; e.g. C1 BF gives cp = (0x01 << 6) | 0x3F = 0x7F, below min 0x80, so that
    // overlong form is refused.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
      min = 0x10000;
    } else
      return false;
    for (std::size_t k = 1; k <= n; ++k) {
      // Testing i + k against the size first makes a sequence cut off at the end of the string
      // fail instead of reading past it.
      if (i + k >= s.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// An open failure, a read error or invalid UTF-8 all give an empty string, so parse_ini then sees
// the same input as for an empty file.
std::string read_text_or_empty(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return {};
  return text;
}

// Runs only when every required key is present; it parses fx of both cameras and the first row of
// P2, and any of them that cannot be read as numbers, or a row shorter than four, ends the check
// with one unparsable_numbers finding.
void projection_check(const IniFile& ini, std::vector<PackageFinding>& findings) {
  const auto left_fx = read_camera_fx(ini, "LEFT_CAM");
  const auto right_fx = read_camera_fx(ini, "RIGHT_CAM");
  std::optional<std::vector<double>> p2_row0;
  if (const auto text = find_ini_value(ini, "P2", "row0")) {
    auto list = parse_ini_number_list(*text, "P2", 0);
    if (list) p2_row0 = std::move(*list);
  }
  if (!left_fx || !right_fx || !p2_row0 || p2_row0->size() < 4) {
    findings.push_back(
        {"Failed to parse intrinsics/projection matrix (fx or P2 is not a number)", "unparsable_numbers"});
    return;
  }
  // A NaN or infinite focal length or baseline term would reach the board's stereo matching as
  // garbage, so it is refused here like a zero one.
  const double baseline_term = (*p2_row0)[3];
  // Element 3 of P2's first row is its fourth column; a zero or non-finite value there, or a focal
  // length that is not finite and above zero, adds one invalid_projection finding.
  const bool bad = !(std::isfinite(*left_fx) && *left_fx > 0.0) || !(std::isfinite(*right_fx) && *right_fx > 0.0) ||
                   !std::isfinite(baseline_term) || baseline_term == 0.0;
  if (bad)
    findings.push_back(
        {"Invalid intrinsics or baseline projection (fx<=0 or P2 column 4 is 0) --the board's "
         "live_camera reports focal lengths/baseline projection are invalid",
         "invalid_projection"});
}

std::string system_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

CalibError write_failed(const fs::path& p, int err) {
  return PackageWriteFailed{p.string(), system_error_text(err)};
}

}  // namespace

PackageCheck check_calibration_package(const fs::path& folder) {
  PackageCheck check;
  check.ini_path = folder / "stereo_calib.ini";
  if (!exists_with_metadata(check.ini_path)) {
    check.findings.push_back(
        {"stereo_calib.ini is missing: a deployable calibration package must contain it", "missing_ini"});
    return check;
  }
  const IniFile ini = parse_ini(read_text_or_empty(check.ini_path));
  for (const auto& req : required_keys()) {
    if (!ini.has_section(req.section)) {
      check.findings.push_back(
          {fmt::format("Section [{}] is missing (the board's live_camera reports missing [{}] section)", req.section,
                       req.section),
           "missing_section"});
      continue;
    }
    for (const char* key : req.keys)
      if (!find_ini_value(ini, req.section, key))
        check.findings.push_back({fmt::format("[{}] is missing {} (the board's live_camera reports missing [{}] {})",
                                              req.section, key, req.section, key),
                                  "missing_key"});
  }
  // Numeric checks run only on an INI with no findings, so a missing key is never reported a
  // second time as an unparsable number.
  if (check.findings.empty()) projection_check(ini, check.findings);

  for (const char* name : {"stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin"}) {
    std::error_code ec;
    // file_size fails for a missing file or a path it cannot size, both reported as missing_mesh;
    // a present file must be exactly kMeshTableBytes long.
    const auto size = fs::file_size(folder / name, ec);
    if (ec)
      check.findings.push_back({fmt::format("{} is missing", name), "missing_mesh"});
    else if (size != kMeshTableBytes)
      check.findings.push_back(
          {fmt::format("{} is {} bytes, expected {} bytes", name, size, kMeshTableBytes), "mesh_size"});
  }
  // Only presence is checked; the manifest's content is not read here.
  if (!exists_with_metadata(folder / "manifest.json"))
    check.findings.push_back(
        {"manifest.json is missing (the board compares sha256 against it after an update)", "missing_manifest"});
  return check;
}

// Writes a temporary file in the target's own folder and renames it over the target, so readers
// see either the old file or the whole new one; sharing the folder keeps the rename on one
// filesystem.
Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return PackageWriteFailed{folder.string(), ec.message()};

  // A unique name created exclusively: two writers (or a stale leftover, or a planted link) can never
  // share or redirect the temporary file.
  std::string pattern = (folder / fmt::format(".{}.tmp-{}-XXXXXX", target.filename().string(), ::getpid())).string();
  // mkostemp rewrites the XXXXXX inside pattern in place, which is why a mutable std::string
  // buffer is passed; O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return write_failed(pattern, errno);
  const fs::path tmp = pattern;
  // Cleanup for failures while fd is still open: close it, remove the temporary file and report
  // err against the path given.
  auto fail = [&](int err, const fs::path& shown) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return write_failed(shown, err);
  };
  // mkostemp creates the file readable by its owner only; 0644 gives the final file ordinary read
  // access.
  if (::fchmod(fd, 0644) != 0) return fail(errno, tmp);
  const auto* p = bytes.data();
  std::size_t left = bytes.size();
  // write may store fewer bytes than asked, so the pointer advances by what was written and EINTR
  // retries the same chunk; an empty span skips the loop and produces an empty file.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, tmp);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushing the data to storage before the rename keeps the target name from ever pointing at
  // contents not yet stored.
  if (::fsync(fd) != 0) return fail(errno, tmp);
  // Does not go through fail because close has already released the descriptor, and it must not be
  // closed twice.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return write_failed(tmp, err);
  }
  // On failure the target keeps its previous content, the temporary file is removed and the error
  // names the target.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return write_failed(target, err);
  }
  return Ok{};
}

Status write_file_atomic(const fs::path& target, const std::string& text) {
  return write_file_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace orx::calib
