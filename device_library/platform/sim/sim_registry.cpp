// Which simulated cameras are attached, read from ORX_SIM_DIR at every call so that adding or
// removing a `<serial>.toml` file plugs or unplugs that camera. A camera whose file is unchanged
// keeps its SimCamera (and the control values set on it).
#include "platform/sim/sim_registry.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace orx::sim {
namespace {

namespace fs = std::filesystem;

struct CachedCamera {
  fs::file_time_type modified;
  uintmax_t size = 0;
  std::shared_ptr<SimCamera> camera;
};

struct Registry {
  std::mutex mutex;
  std::map<fs::path, CachedCamera> cameras;   // by file path
  std::map<fs::path, std::string> errors;     // files that are not usable descriptions
  std::shared_ptr<SimCamera> default_camera;  // when ORX_SIM_DIR is unset
  std::vector<std::shared_ptr<SimCamera>> last_scan;
};

Registry& registry() {
  static Registry* const instance = new Registry;  // outlives threads still enumerating at exit
  return *instance;
}

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

}  // namespace

std::vector<std::shared_ptr<SimCamera>> attached_cameras() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<std::shared_ptr<SimCamera>> result;

  const char* dir = std::getenv("ORX_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    if (!reg.default_camera) {
      reg.default_camera = std::make_shared<SimCamera>(parse_sim_camera(kDefaultSerial, ""));
    }
    result.push_back(reg.default_camera);
    reg.last_scan = result;
    return result;
  }

  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // `<name>.serial.toml` is a USB serial adapter on the same simulated bus (orx-servo-sim), not a camera.
    if (path.extension() == ".toml" && !name.starts_with(".") && !name.ends_with(".serial.toml") &&
        it->is_regular_file(error)) {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());

  std::map<fs::path, CachedCamera> still_attached;
  std::map<fs::path, std::string> errors;
  for (const fs::path& path : files) {
    std::error_code stat_error;
    const auto modified = fs::last_write_time(path, stat_error);
    const uintmax_t size = fs::file_size(path, stat_error);
    if (stat_error) continue;  // removed while we looked
    auto cached = reg.cameras.find(path);
    if (cached != reg.cameras.end() && cached->second.modified == modified && cached->second.size == size) {
      still_attached.emplace(path, cached->second);
      result.push_back(cached->second.camera);
      continue;
    }
    try {
      auto camera = std::make_shared<SimCamera>(parse_sim_camera(path.stem().string(), read_file(path), path));
      still_attached.emplace(path, CachedCamera{modified, size, camera});
      result.push_back(std::move(camera));
    } catch (const SimConfigError& failure) {
      errors[path] = path.filename().string() + ": " + failure.what();
    }
  }
  reg.cameras = std::move(still_attached);
  reg.errors = std::move(errors);
  reg.last_scan = result;
  return result;
}

std::vector<std::shared_ptr<SimCamera>> last_scanned_cameras() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.last_scan;
}

std::shared_ptr<SimCamera> find_attached_camera(const std::string& serial) {
  for (std::shared_ptr<SimCamera>& camera : attached_cameras()) {
    if (camera->serial() == serial) return camera;
  }
  return nullptr;
}

std::vector<std::string> sim_config_errors() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<std::string> texts;
  for (const auto& [path, text] : reg.errors) texts.push_back(text);
  return texts;
}

}  // namespace orx::sim
