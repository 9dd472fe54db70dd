// Shared helpers of the station tests: a configuration text built from a valid base that each case
// changes in one place (and the shared scratch folder under the names the tests use).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "support/fixtures/scratch_dir.h"

namespace orx::station::test {

using orx::test::read_file;
using orx::test::ScratchDir;

// A valid configuration; each field can be replaced or (with std::nullopt) removed.
struct ConfigText {
  std::map<std::string, std::optional<std::string>> robot = {
      {"park_counts", "[2043, 2092, 1195, 1250, 2000, 1200]"},
      {"move_speed", "300"},
      {"joint_limits", "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]"},
  };
  std::string movements = "[[movements]]\nname = \"g1\"\ncenter = [2048, 2048, 2048, 2048, 2048, 1200]\n";
  std::optional<std::string> calibration =
      "pattern = \"8x6\"\nspacing_mm = 25.0\nmin_pairs = 12\nmin_pitch_px = 18.0\nexpect_baseline_mm = 50.0\n"
      "baseline_tolerance_mm = 1.5\n";

  ConfigText& set(const std::string& key, std::optional<std::string> value) {
    robot[key] = std::move(value);
    return *this;
  }
  std::string str() const {
    std::string out = "[robot]\n";
    for (const auto& [k, v] : robot) {
      if (v) out += k + " = " + *v + "\n";
    }
    out += "\n" + movements + "\n";
    if (calibration) out += "[calibration]\n" + *calibration;
    return out;
  }
};

}  // namespace orx::station::test