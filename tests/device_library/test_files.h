// Files for file-service tests: chosen content and its checksum as the system tool computes it (the
// scratch folder they go in is the shared one).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures/scratch_dir.h"

namespace orx::test {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// `sha256sum` of a file, as the system's own tool computes it.
inline std::string sha256sum(const std::string& path) {
  const std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::array<char, 65> buf{};
  const size_t n = std::fread(buf.data(), 1, 64, p);
  ::pclose(p);
  return std::string(buf.data(), n);
}

}  // namespace orx::test