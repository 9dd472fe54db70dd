// The device end of the simulated camera's file-service pipes: one SimFileService per attached camera, kept
// while the camera stays attached so uploaded packages and the information text survive between the
// library's calls (each opens its own transport). Options and faults come from the camera's [file_service].
#include <map>
#include <mutex>
#include <ranges>
#include <thread>

#include "platform/sim/sim_calibration.h"
#include "platform/sim/sim_file_service.h"
#include "platform/sim/sim_hooks.h"

namespace orx::sim {
namespace {

FileServiceFault::Kind fault_kind(const std::string& name) {
  using K = FileServiceFault::Kind;
  static const std::pair<const char*, K> kKinds[] = {
      {"status", K::status},
      {"bad_magic", K::bad_magic},
      {"bad_version", K::bad_version},
      {"missing_response_bit", K::missing_response_bit},
      {"wrong_request_id", K::wrong_request_id},
      {"short_payload_length", K::short_payload_length},
      {"short_response", K::short_response},
      {"short_data", K::short_data},
      {"delay", K::delay},
      {"no_response", K::no_response},
  };
  for (const auto& [text, kind] : kKinds) {
    if (name == text) return kind;
  }
  throw SimConfigError("[file_service] fault kind \"" + name + "\" is unknown");
}

uint8_t fault_opcode(const toml::node* node) {
  if (node == nullptr) return 0;
  if (auto number = node->value<int64_t>()) return static_cast<uint8_t>(*number);
  const std::string name = node->value_or(std::string());
  static const std::pair<const char*, uint8_t> kNames[] = {{"any", 0},    {"hello", 1}, {"begin", 2},   {"data", 3},
                                                           {"finish", 4}, {"abort", 5}, {"get_info", 8}};
  for (const auto& [text, opcode] : kNames) {
    if (name == text) return opcode;
  }
  throw SimConfigError("[file_service] fault opcode \"" + name + "\" is unknown");
}

// [file_service] keys (besides the interface shape the USB layer reads):
//   max_transfer_bytes, firmware_version, calibration_mtime, calibration_ini_sha256, info_text,
//   keep_package_bytes (false: only sizes and digests of uploads are kept),
//   and [[file_service.faults]] tables with kind, opcode ("hello", "begin", "data", "finish", "get_info" or a
//   number), after, times, status, message, cut_to, delay_ms.
FileServiceOptions options_for(const SimCamera& camera) {
  FileServiceOptions o;
  o.serial = camera.serial();
  // The digest matches the stereo_calib.ini of the archive the camera serves until a package replaces it.
  const std::string ini = make_calibration_ini(camera.config());
  o.calibration_ini_sha256 = sha256_hex({reinterpret_cast<const uint8_t*>(ini.data()), ini.size()});
  const toml::table* t = camera.config().raw["file_service"].as_table();
  if (t == nullptr) return o;
  o.max_transfer_bytes = static_cast<uint32_t>((*t)["max_transfer_bytes"].value_or(int64_t{o.max_transfer_bytes}));
  o.firmware_version = (*t)["firmware_version"].value_or(o.firmware_version);
  o.calibration_mtime = static_cast<uint64_t>((*t)["calibration_mtime"].value_or(int64_t(o.calibration_mtime)));
  if (auto digest = (*t)["calibration_ini_sha256"].value<std::string>()) o.calibration_ini_sha256 = *digest;
  if (auto text = (*t)["info_text"].value<std::string>()) o.info_text = *text;
  o.retain_package_bytes = (*t)["keep_package_bytes"].value_or(true);
  if (const toml::array* faults = (*t)["faults"].as_array()) {
    for (const toml::node& node : *faults) {
      const toml::table* f = node.as_table();
      if (f == nullptr) throw SimConfigError("[file_service] faults must be tables");
      FileServiceFault fault;
      fault.kind = fault_kind((*f)["kind"].value_or(std::string("status")));
      fault.opcode = fault_opcode(f->get("opcode"));
      fault.after = static_cast<int>((*f)["after"].value_or(int64_t{0}));
      fault.times = static_cast<int>((*f)["times"].value_or(int64_t{-1}));
      fault.status = static_cast<uint32_t>((*f)["status"].value_or(int64_t{0}));
      fault.message = (*f)["message"].value_or(std::string());
      fault.cut_to = static_cast<size_t>((*f)["cut_to"].value_or(int64_t{0}));
      fault.delay_ms = static_cast<uint32_t>((*f)["delay_ms"].value_or(int64_t{0}));
      o.faults.push_back(std::move(fault));
    }
  }
  return o;
}

struct Entry {
  std::weak_ptr<SimCamera> camera;
  std::shared_ptr<SimFileService> service;
};

std::mutex& registry_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: calls may still run at exit
  return *m;
}
std::map<std::string, Entry>& registry() {
  static auto* r = new std::map<std::string, Entry>;
  return *r;
}

std::mutex& observer_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& write_observer() {
  static std::function<void()> observer;
  return observer;
}

class FileServiceDeviceEnd final : public BulkDeviceEnd {
 public:
  explicit FileServiceDeviceEnd(std::shared_ptr<SimFileService> service) : connection_(std::move(service)) {}

  platform::UsbResult on_host_write(const uint8_t* data, size_t length, BulkInQueue& in_queue) override {
    {
      std::lock_guard lock(observer_mutex());
      if (write_observer()) write_observer()();
    }
    connection_.receive({data, length});
    std::vector<uint8_t> response;
    std::chrono::steady_clock::time_point due;
    while (connection_.take_next(response, due)) {
      // A slow device: the host's transfer completes only once the device has its answer ready.
      std::this_thread::sleep_until(due);
      in_queue.push_to_host(std::move(response));
    }
    return platform::UsbResult::success();
  }

 private:
  SimFileService::Connection connection_;
};

}  // namespace

void set_file_service_write_observer(std::function<void()> observer) {
  std::lock_guard lock(observer_mutex());
  write_observer() = std::move(observer);
}

std::shared_ptr<SimFileService> file_service_of(const std::shared_ptr<SimCamera>& camera) {
  std::lock_guard lock(registry_mutex());
  Entry& entry = registry()[camera->serial()];
  // A camera that was unplugged and plugged again (a new SimCamera) starts with a fresh device.
  if (entry.camera.lock() != camera || !entry.service) {
    entry.camera = camera;
    entry.service = std::make_shared<SimFileService>(options_for(*camera));
  }
  return entry.service;
}

std::optional<std::vector<uint8_t>> installed_calibration_archive(const std::shared_ptr<SimCamera>& camera) {
  std::shared_ptr<SimFileService> service;
  {
    std::lock_guard lock(registry_mutex());
    const auto it = registry().find(camera->serial());
    if (it == registry().end() || it->second.camera.lock() != camera) return std::nullopt;
    service = it->second.service;
  }
  for (const StoredPackage& p : service->packages() | std::views::reverse) {
    if (p.kind == 2 && p.finish_flag == 1) {
      if (p.bytes.empty()) return std::nullopt;
      return p.bytes;
    }
  }
  return std::nullopt;
}

std::unique_ptr<BulkDeviceEnd> make_bulk_device_end(const std::shared_ptr<SimCamera>& camera) {
  return std::make_unique<FileServiceDeviceEnd>(file_service_of(camera));
}

}  // namespace orx::sim
