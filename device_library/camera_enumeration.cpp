// Finding the cameras: which capture sources belong to a Q218, the serial and interface number in
// their links, the one native media type accepted per source, and the grouping into cameras.
#include "camera_enumeration.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "backend.h"
#include "flat_interface.h"
#include "platform/vendor_controls.h"

namespace orx {
namespace {

// Lowers byte by byte through unsigned char, so bytes above 0x7F never reach tolower as negative
// values. The length is unchanged, so positions found in the lowered copy index the original text.
std::string to_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool is_hex_digit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

constexpr uint32_t kDepthFourccWords[] = {0x20363159u /* "Y16 " */, 0x2036315Au /* "Z16 " */, 0x20363144u /* "D16 " */};

orx_stream_profile make_profile(uint32_t kind, uint32_t format, uint32_t width, uint32_t height, uint32_t fps,
                                uint32_t stride) {
  orx_stream_profile profile{};
  profile.size = ORX_STREAM_PROFILE_SIZE;
  profile.version = ORX_ABI_VERSION;
  profile.stream_kind = kind;
  profile.pixel_format = format;
  profile.width = width;
  profile.height = height;
  profile.fps = fps;
  profile.stride = stride;
  return profile;
}

}  // namespace

// Searches case-insensitively for "orx" followed by 16 hex digits, 19 characters in all, and
// returns them upper-cased, e.g. "..\orx0123456789abcdef#.." gives "ORX0123456789ABCDEF". A hit
// too close to the end or followed by a non-hex character moves the search 3 characters on, so a
// later hit can still match.
std::optional<std::string> extract_device_serial(std::string_view text) {
  constexpr size_t kSerialLength = 19;
  const std::string lower = to_lower(text);
  size_t from = 0;
  while (true) {
    const size_t hit = lower.find("orx", from);
    if (hit == std::string::npos) return std::nullopt;
    if (text.size() >= hit + kSerialLength) {
      const std::string_view candidate = text.substr(hit, kSerialLength);
      if (std::all_of(candidate.begin() + 3, candidate.end(), is_hex_digit)) {
        std::string serial(candidate);
        for (char& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return serial;
      }
    }
    from = hit + 3;
  }
}

uint8_t parse_interface_number(std::string_view symbolic_link) {
  const std::string lower = to_lower(symbolic_link);
  const size_t hit = lower.find("&mi_");
  // At least three characters must follow "&mi_", although only the first two are read. Example:
  // "&MI_02#" gives 2 and "&mi_0a#" gives 10.
  if (hit == std::string::npos || lower.size() - (hit + 4) < 3) {
    return kNoInterfaceNumber;
  }
  // The two characters after "&mi_", read as an unsigned base-16 number: leading blanks and a sign
  // are accepted and reading stops at the first non-digit. A pair without any digit gives 0xFF
  // for this source alone; it must not end the enumeration of every other camera.
  const std::string_view pair = std::string_view(lower).substr(hit + 4, 2);
  size_t position = 0;
  while (position < pair.size() && std::isspace(static_cast<unsigned char>(pair[position]))) ++position;
  bool negative = false;
  if (position < pair.size() && (pair[position] == '+' || pair[position] == '-')) {
    negative = pair[position] == '-';
    ++position;
  }
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(pair.data() + position, pair.data() + pair.size(), value, 16);
  if (error != std::errc{} || end == pair.data() + position) {
    return kNoInterfaceNumber;
  }
  // Example: "-1" gives the largest unsigned long, which narrows to 0xFF.
  if (negative) value = 0UL - value;  // as an unsigned conversion of a negative text wraps
  return static_cast<uint8_t>(value);
}

std::optional<orx_stream_profile> match_native_media_type(const platform::NativeMediaType& type) {
  if (!type.subtype || !type.frame_size || !type.frame_rate) {
    return std::nullopt;
  }
  // Both values pack two 32-bit halves, high word first: width then height, and numerator then
  // denominator.
  const uint32_t width = static_cast<uint32_t>(*type.frame_size >> 32);
  const uint32_t height = static_cast<uint32_t>(*type.frame_size & 0xFFFFFFFFu);
  const uint32_t numerator = static_cast<uint32_t>(*type.frame_rate >> 32);
  const uint32_t denominator = static_cast<uint32_t>(*type.frame_rate & 0xFFFFFFFFu);
  if (denominator == 0) {
    return std::nullopt;
  }
  // The quotient is truncated, so 30000/1001 gives 29 and does not match 30.
  const uint32_t fps = numerator / denominator;
  // Only the subtype's first 32-bit word is compared against the depth words.
  const bool depth_subtype = std::find(std::begin(kDepthFourccWords), std::end(kDepthFourccWords),
                                       type.subtype->data1) != std::end(kDepthFourccWords);
  // Only two exact modes are accepted. Depth at 640x384 and 15 fps gets stride 1280, which is 640
  // pixels of two bytes. MJPG at 640x480 and 30 fps is marked LEFT_IR with stride 0. That role is
  // provisional: grouping assigns the final one.
  if (depth_subtype && width == 640 && height == 384 && fps == 15) {
    return make_profile(ORX_STREAM_KIND_DEPTH, ORX_PIXEL_FORMAT_DEPTH16_LE, 640, 384, 15, 1280);
  }
  if (*type.subtype == platform::kVideoFormatMjpg && width == 640 && height == 480 && fps == 30) {
    return make_profile(ORX_STREAM_KIND_LEFT_IR, ORX_PIXEL_FORMAT_MJPEG_GRAY8, 640, 480, 30, 0);
  }
  return std::nullopt;
}

std::vector<MediaFoundationSource> enumerate_media_foundation_sources() {
  // The capture platform is started before the sources are listed.
  platform::start_capture_platform();
  std::vector<MediaFoundationSource> sources;
  for (const platform::CaptureSourceInfo& info : platform::enumerate_capture_sources()) {
    const std::string lower = to_lower(info.symbolic_link);
    // A source is kept only if its link contains both tokens, carries a serial, and opens as a
    // reader. Any other source is skipped without an error.
    if (lower.find("vid_a5e7") == std::string::npos || lower.find("pid_4301") == std::string::npos) {
      continue;
    }
    std::optional<std::string> serial = extract_device_serial(info.symbolic_link);
    if (!serial) {
      continue;
    }
    const uint8_t interface_number = parse_interface_number(info.symbolic_link);
    std::unique_ptr<platform::SourceReader> reader = platform::open_source_reader(info.symbolic_link);
    if (!reader) {
      continue;
    }
    // Media types are read by index until none is left. The first match decides the source's
    // profile, and a source with no match is left out.
    for (uint32_t index = 0;; ++index) {
      const std::optional<platform::NativeMediaType> type = reader->native_media_type(index);
      if (!type) break;
      if (const std::optional<orx_stream_profile> profile = match_native_media_type(*type)) {
        sources.push_back(MediaFoundationSource{info.symbolic_link, *serial, info.friendly_name, interface_number,
                                                *type->subtype, *profile});
        break;
      }
    }
  }
  return sources;
}

std::vector<DeviceRecord> group_sources_into_devices(const std::vector<MediaFoundationSource>& sources) {
  // A std::map keyed by serial makes the cameras come out in ascending serial order.
  std::map<std::string, std::vector<const MediaFoundationSource*>> groups;  // ascending byte order
  for (const MediaFoundationSource& source : sources) {
    groups[source.serial].push_back(&source);
  }
  std::vector<DeviceRecord> devices;
  for (const auto& [serial, members] : groups) {
    std::vector<const MediaFoundationSource*> depth;
    std::vector<const MediaFoundationSource*> others;
    for (const MediaFoundationSource* member : members) {
      (member->profile.pixel_format == ORX_PIXEL_FORMAT_DEPTH16_LE ? depth : others).push_back(member);
    }
    // A camera is kept only with exactly one depth source and two others. A missing or extra
    // interface drops that camera without an error.
    if (depth.size() != 1 || others.size() != 2) {
      continue;
    }
    // The lower interface number becomes LEFT_IR and the higher RIGHT_IR. stable_sort keeps
    // enumeration order when both numbers are equal.
    std::stable_sort(others.begin(), others.end(),
                     [](const auto* a, const auto* b) { return a->interface_number < b->interface_number; });

    DeviceRecord record;
    record.info.size = ORX_DEVICE_INFO_SIZE;
    record.info.version = ORX_ABI_VERSION;
    record.info.vendor_id = kVendorId;
    record.info.product_id = kProductId;
    copy_fixed_text(record.info.serial, sizeof record.info.serial, serial);
    // The name comes from whichever source of the camera was enumerated first.
    copy_fixed_text(record.info.name, sizeof record.info.name, members.front()->friendly_name);
    copy_fixed_text(record.info.backend, sizeof record.info.backend, kBackendName);
    record.info.metadata_source = platform::device_metadata_source(std::string(serial));

    const std::pair<const MediaFoundationSource*, uint32_t> roles[] = {
        {depth[0], ORX_STREAM_KIND_DEPTH}, {others[0], ORX_STREAM_KIND_LEFT_IR}, {others[1], ORX_STREAM_KIND_RIGHT_IR}};
    for (const auto& [source, kind] : roles) {
      StreamEntry entry;
      entry.profile = source->profile;
      // The role overwrites the matched stream kind, which is how the second MJPG source becomes
      // RIGHT_IR.
      entry.profile.stream_kind = kind;
      entry.symbolic_link = source->symbolic_link;
      entry.interface_number = source->interface_number;
      record.streams.push_back(std::move(entry));
    }
    devices.push_back(std::move(record));
  }
  return devices;
}

orx_status enumerate_backend_devices(std::vector<DeviceRecord>& devices) {
  std::vector<MediaFoundationSource> sources;
  try {
    sources = enumerate_media_foundation_sources();
  } catch (const std::exception& error) {
    return fail(ORX_STATUS_IO_ERROR, error.what());
  }
  // Assigned only after the try, so a failed enumeration leaves the list unchanged. An empty
  // result still returns OK.
  devices = group_sources_into_devices(sources);
  return ORX_STATUS_OK;
}

}  // namespace orx
