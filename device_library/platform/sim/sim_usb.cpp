// The USB half of the platform layer on the simulated camera: device paths of the generic USB
// device class and of the file-service class, and the file-service interface with one bulk IN and
// one bulk OUT pipe whose transfers honour the pipe's time-out policy.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/sim/sim_hooks.h"
#include "platform/sim/sim_registry.h"
#include "platform/usb_device.h"

namespace orx::platform {
namespace {

// Lists the simulated cameras as device paths of two interface classes, and opens a file-service
// path as an interface whose pipes come from the camera's description. Writes on the OUT pipe go
// to the camera's bulk device end, which can answer by queuing transfers through push_to_host.
// Reads on the IN pipe take from that queue, waiting under the pipe's time-out policy. One mutex
// and condition variable, shared by push_to_host and read_pipe, guard the queue and the time-outs.
// A waiting reader notices a detached camera within about 50 ms. The composite device path is
// listed but never opens as an interface.
constexpr uint8_t kFileServiceInterfaceNumber = 0x06;
constexpr uint8_t kBulkInPipe = 0x81;
constexpr uint8_t kBulkOutPipe = 0x01;

std::string usb_device_path(const std::string& serial) {
  return "\\\\?\\usb#vid_a5e7&pid_4301#" + serial + "#" + format_guid(kDeviceInterfaceUsbDevice);
}

// enumerate_device_interfaces and open_usb_interface both build this string, and open matches it
// exactly, so both sides must keep producing the same text for a serial.
std::string file_service_path(const std::string& serial) {
  char interface_part[16];
  std::snprintf(interface_part, sizeof interface_part, "&mi_%02x", kFileServiceInterfaceNumber);
  return std::string("\\\\?\\usb#vid_a5e7&pid_4301") + interface_part + "#7&" + serial + "&0&0006#" +
         format_guid(kDeviceInterfaceFileService);
}

// The file-service interface's descriptor and endpoints; `[file_service]` keys of the camera's
// description can change them to model a wrongly described interface.
struct FileServiceShape {
  InterfaceDescriptor descriptor{0xFF, 0x4F, 0x52, 2};
  std::vector<PipeInfo> pipes{{PipeType::Bulk, kBulkInPipe, 512}, {PipeType::Bulk, kBulkOutPipe, 512}};
};

// Each key left out keeps its default. An `endpoints` array replaces every pipe, numbering IN
// endpoints from 0x81 and OUT endpoints from 0x01 in array order. For example, ["bulk_out",
// "interrupt_in", "bulk_in"] gives 0x01, 0x81 (interrupt, 64 bytes), then 0x82. Unknown kinds and
// non-string entries are skipped.
FileServiceShape shape_of(const sim::SimCamera& camera) {
  FileServiceShape shape;
  const toml::table* table = camera.config().raw["file_service"].as_table();
  if (table == nullptr) return shape;
  // The cast keeps only the low 8 bits, so a configured 0x1FF reads back as 0xFF.
  shape.descriptor.interface_class = static_cast<uint8_t>((*table)["interface_class"].value_or(0xFF));
  shape.descriptor.interface_subclass = static_cast<uint8_t>((*table)["interface_subclass"].value_or(0x4F));
  shape.descriptor.interface_protocol = static_cast<uint8_t>((*table)["interface_protocol"].value_or(0x52));
  if (const toml::array* endpoints = (*table)["endpoints"].as_array()) {
    shape.pipes.clear();
    uint8_t next_in = 0x81;
    uint8_t next_out = 0x01;
    for (const toml::node& endpoint : *endpoints) {
      const std::string kind = endpoint.value_or(std::string());
      if (kind == "bulk_in")
        shape.pipes.push_back({PipeType::Bulk, next_in++, 512});
      else if (kind == "bulk_out")
        shape.pipes.push_back({PipeType::Bulk, next_out++, 512});
      else if (kind == "interrupt_in")
        shape.pipes.push_back({PipeType::Interrupt, next_in++, 64});
    }
  }
  // Set after the pipe list is final, so the count matches what query_pipe can return, even for an
  // empty `endpoints` array.
  shape.descriptor.endpoint_count = static_cast<uint8_t>(shape.pipes.size());
  return shape;
}

class SimUsbInterface final : public UsbInterface, private sim::BulkInQueue {
 public:
  // This relies on camera_ being declared before shape_ and device_end_, since both initialisers
  // read camera_ after the move. The shape is read once, so later description edits do not reach
  // an open interface.
  explicit SimUsbInterface(std::shared_ptr<sim::SimCamera> camera)
      : camera_(std::move(camera)), shape_(shape_of(*camera_)), device_end_(sim::make_bulk_device_end(camera_)) {}

  // Only alternate setting 0 exists.
  bool query_interface_settings(uint8_t alternate_setting, InterfaceDescriptor& out) override {
    if (alternate_setting != 0) return false;
    out = shape_.descriptor;
    return true;
  }

  bool query_pipe(uint8_t alternate_setting, uint8_t endpoint_index, PipeInfo& out) override {
    if (alternate_setting != 0 || endpoint_index >= shape_.pipes.size()) return false;
    out = shape_.pipes[endpoint_index];
    return true;
  }

  // Unknown pipes are rejected; a time-out of 0 brings back waiting forever on later reads.
  UsbResult set_pipe_timeout(uint8_t pipe_id, uint32_t timeout_ms) override {
    if (!has_pipe(pipe_id)) return invalid_parameter();
    std::lock_guard lock(mutex_);
    timeouts_[pipe_id] = timeout_ms;
    return UsbResult::success();
  }

  // Only pipes with bit 7 clear accept writes, and a null buffer is allowed only for a zero-length
  // write. On any failure, including a refusal from the device end, `transferred` stays 0. Without
  // a device end the bytes are accepted and dropped. A success always reports the full length.
  UsbResult write_pipe(uint8_t pipe_id, const uint8_t* data, size_t length, size_t& transferred) override {
    transferred = 0;
    if (!has_pipe(pipe_id) || (pipe_id & 0x80) != 0 || (data == nullptr && length != 0)) return invalid_parameter();
    if (!camera_->attached()) return not_connected();
    if (device_end_) {
      UsbResult result = device_end_->on_host_write(data, length, *this);
      if (!result.ok) return result;
    }
    transferred = length;
    return UsbResult::success();
  }

  // A read returns at most `capacity` bytes of the front transfer and never joins two transfers.
  // For example, a 1000-byte transfer read with capacity 512 yields 512 and then 488, because
  // front_offset_ keeps the remainder. With a time-out set, the wait still wakes every 50 ms. It
  // fails only once the deadline has passed and nothing is ready.
  UsbResult read_pipe(uint8_t pipe_id, uint8_t* buffer, size_t capacity, size_t& transferred) override {
    transferred = 0;
    if (!has_pipe(pipe_id) || (pipe_id & 0x80) == 0 || (buffer == nullptr && capacity != 0)) return invalid_parameter();
    std::unique_lock lock(mutex_);
    const uint32_t timeout_ms = timeouts_.count(pipe_id) ? timeouts_[pipe_id] : 0;
    const auto ready = [this] { return !in_transfers_.empty() || !camera_->attached(); };
    if (timeout_ms == 0) {
      // No policy means "wait forever"; still look for an unplug now and then.
      while (!ready()) changed_.wait_for(lock, std::chrono::milliseconds(50));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!ready()) {
        if (changed_.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline && !ready()) {
          return UsbResult::failure(kErrorSemTimeout, "The semaphore timeout period has expired.");
        }
      }
    }
    // Being ready with an empty queue can only mean a detach; data already queued is still handed
    // out after the camera has gone.
    if (in_transfers_.empty()) return not_connected();
    std::vector<uint8_t>& front = in_transfers_.front();
    const size_t count = std::min(capacity, front.size() - front_offset_);
    std::copy_n(front.data() + front_offset_, count, buffer);
    front_offset_ += count;
    if (front_offset_ == front.size()) {
      in_transfers_.pop_front();
      front_offset_ = 0;
    }
    transferred = count;
    return UsbResult::success();
  }

 private:
  // write_pipe calls the device end without holding mutex_, so a push made from inside
  // on_host_write can take the lock. The notify comes after the lock is released.
  void push_to_host(std::vector<uint8_t> transfer) override {
    {
      std::lock_guard lock(mutex_);
      in_transfers_.push_back(std::move(transfer));
    }
    changed_.notify_all();
  }

  bool has_pipe(uint8_t pipe_id) const {
    return std::any_of(shape_.pipes.begin(), shape_.pipes.end(),
                       [pipe_id](const PipeInfo& pipe) { return pipe.pipe_id == pipe_id; });
  }
  static UsbResult invalid_parameter() {
    return UsbResult::failure(kErrorInvalidParameter, "The parameter is incorrect.");
  }
  static UsbResult not_connected() {
    return UsbResult::failure(kErrorDeviceNotConnected, "The device is not connected.");
  }

  std::shared_ptr<sim::SimCamera> camera_;
  FileServiceShape shape_;
  std::unique_ptr<sim::BulkDeviceEnd> device_end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint8_t, uint32_t> timeouts_;
  std::deque<std::vector<uint8_t>> in_transfers_;
  size_t front_offset_ = 0;
};

}  // namespace

// Paths follow attached_cameras order. File-service paths appear only for cameras whose
// description enables the file service, and any other class yields an empty list.
std::vector<std::string> enumerate_device_interfaces(const Guid& interface_class) {
  std::vector<std::string> paths;
  for (const std::shared_ptr<sim::SimCamera>& camera : sim::attached_cameras()) {
    if (interface_class == kDeviceInterfaceUsbDevice) {
      paths.push_back(usb_device_path(camera->serial()));
    } else if (interface_class == kDeviceInterfaceFileService && camera->config().file_service) {
      paths.push_back(file_service_path(camera->serial()));
    }
  }
  return paths;
}

// A path that matches no attached camera, or a file-service path of a camera without that service,
// ends as CreateFileFailed.
UsbOpenResult open_usb_interface(const std::string& device_path) {
  for (const std::shared_ptr<sim::SimCamera>& camera : sim::attached_cameras()) {
    if (device_path == usb_device_path(camera->serial())) {
      // The composite device itself opens, but it is not bound to the vendor-interface driver.
      return {UsbOpenStage::InitializeFailed, nullptr};
    }
    if (camera->config().file_service && device_path == file_service_path(camera->serial())) {
      return {UsbOpenStage::Opened, std::make_unique<SimUsbInterface>(camera)};
    }
  }
  return {UsbOpenStage::CreateFileFailed, nullptr};
}

}  // namespace orx::platform
