// A calibration run's folder: its name and creation under the station output root, the names of the
// captured eye images (movement and pose names from the configuration made safe for file names), the
// frame check that decides whether an eye's frame may be saved, and the text form of paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "station/errors/result.h"

namespace orx::station::runs {

// ---- eye images ----

// The station camera's picture of one eye: encoded bytes as the camera delivered them, or a frame of
// 16-bit depth samples (which calibration cannot use).
struct EyeImage {
  enum class Kind { encoded, depth };
  Kind kind = Kind::encoded;
  std::vector<uint8_t> bytes;
};

struct SavableEyeImage {
  std::vector<uint8_t> bytes;  // unchanged
  std::string extension;       // "jpg" or "png"
};

// Takes the image and answers its bytes with the file extension, or the refusal text. `eye_name` is
// "left eye" or "right eye". Only the leading bytes are looked at.
Result<SavableEyeImage, std::string> classify_eye_image(EyeImage image, std::string_view eye_name);

// ---- names ----

// "{movement}.{pose}": how runs, statuses and manifests name a pose.
std::string pose_label(std::string_view movement, std::string_view pose);

// Names that come from the configuration and end up in file names must be non-empty, at most 100
// bytes, and free of "/", "\", "..", and control characters. Answers the refusal text otherwise;
// `what` names the kind of name ("movement name", "pose name").
Status<std::string> check_file_name_part(std::string_view what, std::string_view name);

struct EyeImageNames {
  std::string left;   // "{movement}-{pose}_left.{extension}"
  std::string right;  // "{movement}-{pose}_right.{extension}"
};

// The two file names of a pose's images inside the run folder; the same names for every grab of a pose.
Result<EyeImageNames, std::string> eye_image_file_names(std::string_view movement, std::string_view pose,
                                                        std::string_view extension);

// The final component of a path as text (invalid UTF-8 replaced by U+FFFD); empty for a root or a path
// ending in "..".
std::string path_file_name_text(const std::filesystem::path& path);

// ---- the run folder ----

// "%Y-%m-%d-%H%M%S" of `t` in UTC. UTC, not local time: folder names then sort in start order across
// daylight-saving and time-zone changes, which the run history relies on to find the newest run.
std::string run_folder_base_name(std::chrono::system_clock::time_point t);

// Creates the output root (with missing parents) and a new run folder in it named by `now`; when that
// name is taken, "{name}-2", "{name}-3", ... up to 10000, then "{name}-{nanoseconds since 1970}".
// Claiming the folder is atomic (an existing entry is never reused). Failure texts:
// "failed to create the run root {}: {}" and "failed to create the run directory {}: {}".
Result<std::filesystem::path, std::string> create_run_folder(const std::filesystem::path& output_root,
                                                             std::chrono::system_clock::time_point now);

// Orders folder names oldest first: run-folder names by start time and then by their numeric suffix
// ("-10" after "-9"); names of another form come before every run-folder name, in byte order.
bool run_folder_name_less(std::string_view a, std::string_view b);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t unix_seconds_now();

}  // namespace orx::station::runs