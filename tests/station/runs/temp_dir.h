// A fresh folder under /tmp per test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orx::station::runs::testing {

// mkdtemp swaps the XXXXXX for a unique suffix and creates the folder.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orx-station-runs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions come back before removal, so folders a test made unreadable can still be
    // deleted. Errors are dropped through ec.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Parent folders are created first, so deep paths can be written in one call.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orx::station::runs::testing
