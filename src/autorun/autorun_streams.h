// The unattended mode's choice of streams for the live session: the primary stream (depth, then pseudo
// colour, unless a variable names one) and the left and right infrared eyes, each the first previewable
// profile of the chosen camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orx::autorun {

inline constexpr std::uint32_t kLeftEyeStream = 2;
inline constexpr std::uint32_t kRightEyeStream = 3;

struct AutorunStreamChoice {
  std::uint32_t primary_stream_id = 0;
  std::uint64_t primary_profile_index = 0;
  std::string primary_description;
  std::uint64_t left_profile_index = 0;
  std::string left_description;
  std::uint64_t right_profile_index = 0;
  std::string right_description;
};

struct PreviewableProfile {
  std::uint64_t profile_index = 0;
  std::uint64_t stream_id = 0;
  std::string description;  // "{w}×{h}@{fps} {format}"
};

// The primary candidates from the primary-stream variable's raw value (none when unset): the one id it
// names when valid, else 1 then 4.
std::vector<std::uint64_t> primary_candidates(const std::optional<std::string>& raw);

bool preview_entry_matches(const nlohmann::json& entry, const std::string& serial, std::uint64_t stream_id);

std::optional<PreviewableProfile> find_previewable_profile(const std::vector<nlohmann::json>& entries,
                                                           const std::string& serial,
                                                           const std::vector<std::uint64_t>& candidates);

base::Result<AutorunStreamChoice, std::string> choose_autorun_streams(const std::vector<nlohmann::json>& entries,
                                                                      const std::string& serial,
                                                                      const std::vector<std::uint64_t>& candidates);

}  // namespace orx::autorun