// Run folder names and creation, eye-image names and the frame check of a calibration run.
#include "station/runs/run_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/utf8.h"

namespace orx::station::runs {

namespace {

// Counted in bytes, not characters: a 100-byte name passes and a 101-byte one is refused, so each
// byte of a multibyte UTF-8 character counts.
constexpr std::size_t kMaxNamePartBytes = 100;

// Control characters shown as \xNN so a refusal text is itself printable.
std::string printable(std::string_view s) {
  std::string out;
  // Only bytes below 0x20 and 0x7f are escaped, in uppercase hex; every other byte, including
  // those of UTF-8 sequences, is copied unchanged.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

bool all_digits(std::string_view s) {
  // An empty string is not all digits, so a name ending in a bare "-" is not a run name.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "YYYY-MM-DD-HHMMSS" optionally followed by "-<digits>".
struct RunNameKey {
  bool is_run = false;
  std::string_view stamp;
  std::string_view suffix;  // without leading zeros; empty for no suffix
};

// The first 17 bytes must be digits with '-' at offsets 4, 7 and 10; anything after them must be
// "-" and at least one digit.
RunNameKey run_name_key(std::string_view name) {
  RunNameKey k;
  // Anything shorter than 17 bytes keeps is_run false and is ordered as a plain name.
  if (name.size() < 17) return k;
  const std::string_view stamp = name.substr(0, 17);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return k;
  }
  std::string_view rest = name.substr(17);
  if (!rest.empty()) {
    if (rest[0] != '-' || !all_digits(rest.substr(1))) return k;
    // Leading zeros are stripped down to one digit, so "-007" gives suffix "7" and "-000" gives
    // "0".
    rest.remove_prefix(1);
    while (rest.size() > 1 && rest[0] == '0') rest.remove_prefix(1);
  }
  k.is_run = true;
  k.stamp = stamp;
  k.suffix = rest;
  return k;
}

}  // namespace

Result<SavableEyeImage, std::string> classify_eye_image(EyeImage image, std::string_view eye_name) {
  // A depth frame is refused whatever its bytes, before the header is looked at.
  if (image.kind == EyeImage::Kind::depth)
    return fail(
        fmt::format("the {} returned a depth frame: calibration needs whole left/right images, not depth", eye_name));
  const auto& b = image.bytes;
  // Only the signature is checked: a JPEG starts FF D8 FF and a PNG starts with four signature
  // bytes, so a buffer of two bytes fails both tests and is refused.
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
    return SavableEyeImage{std::move(image.bytes), "jpg"};
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47)
    return SavableEyeImage{std::move(image.bytes), "png"};
  return fail(
      fmt::format("the {} frame is neither a whole JPEG nor a PNG (bad byte header):calibration accepts only these two "
                  "whole-frame bitmaps",
                  eye_name));
}

std::string pose_label(std::string_view movement, std::string_view pose) {
  return fmt::format("{}.{}", movement, pose);
}

Status<std::string> check_file_name_part(std::string_view what, std::string_view name) {
  const char* reason = nullptr;
  // The tests run in this order and only the first that fails is reported, so a name that is both
  // too long and contains "/" is refused for its length.
  if (name.empty())
    reason = "it is empty";
  else if (name.size() > kMaxNamePartBytes)
    reason = "it is longer than 100 bytes";
  else if (name.find('/') != std::string_view::npos)
    reason = "it contains \"/\"";
  else if (name.find('\\') != std::string_view::npos)
    reason = "it contains \"\\\"";
  else if (name.find("..") != std::string_view::npos)
    reason = "it contains \"..\"";
  else
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f) {
        reason = "it contains a control character";
        break;
      }
  // The name is shown through printable so that a refused name with control characters still gives
  // a readable text.
  if (reason) return fail(fmt::format("the {} '{}' cannot be part of a file name: {}", what, printable(name), reason));
  return Done{};
}

Result<EyeImageNames, std::string> eye_image_file_names(std::string_view movement, std::string_view pose,
                                                        std::string_view extension) {
  if (auto ok = check_file_name_part("movement name", movement); !ok) return fail(ok.error());
  if (auto ok = check_file_name_part("pose name", pose); !ok) return fail(ok.error());
  // For movement "m", pose "p" and extension "png" the names are "m-p_left.png" and
  // "m-p_right.png".
  const std::string stem = fmt::format("{}-{}", movement, pose);
  return EyeImageNames{fmt::format("{}_left.{}", stem, extension), fmt::format("{}_right.{}", stem, extension)};
}

std::string path_file_name_text(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty()) return {};
  const auto& last = parts.back();
  if (last == ".." || last == path.root_directory() || last == path.root_name()) return {};
  return base::utf8_lossy(last.native());
}

std::string run_folder_base_name(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return std::string(buf, n);
}

Result<std::filesystem::path, std::string> create_run_folder(const std::filesystem::path& output_root,
                                                             std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // An output root that already exists is not an error here.
  std::filesystem::create_directories(output_root, ec);
  if (ec) return fail(fmt::format("failed to create the run root {}: {}", output_root.string(), ec.message()));
  const std::string base = run_folder_base_name(now);
  auto try_claim = [&](const std::string& name) -> Result<bool, std::string> {
    const std::filesystem::path dir = output_root / name;
    // mkdir fails with EEXIST for any existing entry of that name, file or folder; that answers
    // false and the next name is tried, and any other errno ends the search with a failure.
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    return fail(fmt::format("failed to create the run directory {}: {}", dir.string(), std::strerror(errno)));
  };
  // Suffix 1 stands for the bare name, so the tries are base, base-2, and so on up to base-10000.
  for (uint64_t suffix = 1; suffix <= 10000; ++suffix) {
    const std::string name = suffix == 1 ? base : fmt::format("{}-{}", base, suffix);
    auto claimed = try_claim(name);
    if (!claimed) return fail(claimed.error());
    if (*claimed) return output_root / name;
  }
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A single last try with the clock's nanoseconds; if that name exists too, the failure reports
  // EEXIST.
  const std::string name = fmt::format("{}-{}", base, nanos);
  auto claimed = try_claim(name);
  if (!claimed) return fail(claimed.error());
  if (!*claimed)
    return fail(
        fmt::format("failed to create the run directory {}: {}", (output_root / name).string(), std::strerror(EEXIST)));
  return output_root / name;
}

bool run_folder_name_less(std::string_view a, std::string_view b) {
  const RunNameKey ka = run_name_key(a), kb = run_name_key(b);
  // Every plain name sorts before every run name.
  if (ka.is_run != kb.is_run) return !ka.is_run;
  if (!ka.is_run) return a < b;
  // A missing suffix is the first run of that second; longer digit strings are larger numbers.
  auto suffix_key = [](std::string_view s) { return std::make_tuple(!s.empty(), s.size(), s); };
  // The whole name breaks ties, as in "-07" against "-7", which share suffix "7".
  return std::make_tuple(ka.stamp, suffix_key(ka.suffix), a) < std::make_tuple(kb.stamp, suffix_key(kb.suffix), b);
}

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before 1970 gives a negative count, which is clamped to 0.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace orx::station::runs
