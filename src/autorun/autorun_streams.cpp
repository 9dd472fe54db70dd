// The stream choice of the unattended mode; see autorun_streams.h.
#include "autorun/autorun_streams.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "autorun/autorun_settings.h"

namespace orx::autorun {

using json = nlohmann::json;

namespace {

// A non-negative JSON integer, or none.
std::optional<std::uint64_t> unsigned_of(const json& object, const char* key) {
  // Gives none for a missing key, a negative integer, a float or any non-number.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value built from a signed type is stored as number_integer even when it is non-negative.
  // Such values are accepted here as well.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Missing fields read as 0 and a missing or non-string format as empty. For example, width 640,
// height 480, fps 30 and format "Z16" give "640×480@30 Z16".
std::string describe(const json& entry) {
  auto it = entry.find("nativeFormat");
  const std::string format = it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  return fmt::format("{}\u00d7{}@{} {}", unsigned_of(entry, "width").value_or(0),
                     unsigned_of(entry, "height").value_or(0), unsigned_of(entry, "fps").value_or(0), format);
}

}  // namespace

std::vector<std::uint64_t> primary_candidates(const std::optional<std::string>& raw) {
  // Only a valid, fully decimal value narrows the list. For example, " 4 " gives {4], while "abc",
  // "-1" or invalid UTF-8 give the defaults {1, 4}.
  if (raw) {
    if (auto text = trim_unicode(*raw))
      if (auto id = parse_unsigned_decimal(*text)) return {*id};
  }
  return {1, 4};
}

// All four tests must pass. A "supported" that is the string "true" or the number 1 does not
// count, since only a JSON boolean true does.
bool preview_entry_matches(const json& entry, const std::string& serial, std::uint64_t stream_id) {
  if (!entry.is_object()) return false;
  auto device = entry.find("deviceSerial");
  if (device == entry.end() || !device->is_string() || device->get_ref<const std::string&>() != serial) return false;
  auto stream = unsigned_of(entry, "streamId");
  if (!stream || *stream != stream_id) return false;
  auto support = entry.find("previewSupport");
  if (support == entry.end() || !support->is_object()) return false;
  auto supported = support->find("supported");
  return supported != support->end() && supported->is_boolean() && supported->get<bool>();
}

std::optional<PreviewableProfile> find_previewable_profile(const std::vector<json>& entries, const std::string& serial,
                                                           const std::vector<std::uint64_t>& candidates) {
  // The candidate order decides, not the entry order. With {1, 4}, an entry for stream 1 anywhere
  // in the list wins over one for stream 4 that comes earlier. Within one candidate, the first
  // matching entry is taken. A missing profileIndex reads as 0.
  for (std::uint64_t candidate : candidates)
    for (const auto& entry : entries)
      if (preview_entry_matches(entry, serial, candidate))
        return PreviewableProfile{unsigned_of(entry, "profileIndex").value_or(0), candidate, describe(entry)};
  return std::nullopt;
}

base::Result<AutorunStreamChoice, std::string> choose_autorun_streams(const std::vector<json>& entries,
                                                                      const std::string& serial,
                                                                      const std::vector<std::uint64_t>& candidates) {
  // The primary stream is looked up first, then the left eye, then the right. The first one
  // missing decides the failure text, for example "no previewable stream for the primary path
  // (tried [1, 4])".
  auto primary = find_previewable_profile(entries, serial, candidates);
  if (!primary)
    return base::fail(
        fmt::format("no previewable stream for the primary path (tried [{}])", fmt::join(candidates, ", ")));
  auto left = find_previewable_profile(entries, serial, {kLeftEyeStream});
  if (!left) return base::fail(std::string("no previewable stream 2 for the left eye"));
  auto right = find_previewable_profile(entries, serial, {kRightEyeStream});
  if (!right) return base::fail(std::string("no previewable stream 3 for the right eye"));
  return AutorunStreamChoice{static_cast<std::uint32_t>(primary->stream_id),
                             primary->profile_index,
                             primary->description,
                             left->profile_index,
                             left->description,
                             right->profile_index,
                             right->description};
}

}  // namespace orx::autorun
