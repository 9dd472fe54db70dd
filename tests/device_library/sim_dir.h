// Test fixture: a private ORX_SIM_DIR in which tests plug and unplug simulated cameras by writing
// and removing `<serial>.toml` files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace orx::testing {

class SimDir {
 public:
  SimDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orx-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    setenv("ORX_SIM_DIR", path_.c_str(), 1);
  }
  ~SimDir() {
    unsetenv("ORX_SIM_DIR");
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  SimDir(const SimDir&) = delete;
  SimDir& operator=(const SimDir&) = delete;

  // Plugs a camera (or replaces its description): an empty text is a healthy camera.
  void plug(const std::string& serial, const std::string& toml = "") const { write(serial + ".toml", toml); }
  void unplug(const std::string& serial) const { std::filesystem::remove(path_ / (serial + ".toml")); }
  void write(const std::string& name, const std::string& text) const {
    // Written under another name and renamed, so a concurrent enumeration never reads half a file.
    const std::filesystem::path temporary = path_ / (".tmp-" + name);
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, path_ / name);
  }
  void remove(const std::string& name) const { std::filesystem::remove(path_ / name); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orx::testing