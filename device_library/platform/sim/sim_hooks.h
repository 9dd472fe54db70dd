// Seams where other parts of the simulator slot in: the sample producer behind a source reader
// (the camera's frames) and the device end of the file-service bulk pipes. Each seam is one
// function defined in its own file (sim_frames.cpp, sim_file_service_device.cpp); until an area
// fills it in, reads on a capture interface simply time out and the bulk IN pipe stays silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/media_foundation.h"
#include "platform/sim/sim_camera.h"
#include "platform/usb_device.h"

namespace orx::sim {

// Produces the samples of one open capture interface at its current media type.
class SampleProducer {
 public:
  virtual ~SampleProducer() = default;
  // Blocks until a sample, an end of stream, a failure or the time-out.
  virtual platform::ReadResult read_sample(uint32_t timeout_ms) = 0;
};

// Called when a reader's current media type is set; null means "no frames" (reads time out).
std::unique_ptr<SampleProducer> make_sample_producer(const std::shared_ptr<SimCamera>& camera,
                                                     const SimCaptureInterface& capture_interface,
                                                     const platform::NativeMediaType& media_type);

// The host side of the device's bulk IN pipe, as seen by the device end: each push is one transfer
// that the host receives over one or more reads.
class BulkInQueue {
 public:
  virtual ~BulkInQueue() = default;
  virtual void push_to_host(std::vector<uint8_t> transfer) = 0;
};

// The device end of the file-service interface for one opened interface (one host call).
class BulkDeviceEnd {
 public:
  virtual ~BulkDeviceEnd() = default;
  // One bulk OUT transfer from the host. A failure result is what the host's write reports.
  virtual platform::UsbResult on_host_write(const uint8_t* data, size_t length, BulkInQueue& in_queue) = 0;
};

// Called when the host opens the file-service interface of a camera; null means a device end
// that accepts writes and never answers.
std::unique_ptr<BulkDeviceEnd> make_bulk_device_end(const std::shared_ptr<SimCamera>& camera);

// Test seam: run on the device end for every host write to a file-service pipe, before the device
// answers (so a test can act while a library call is inside its exchange). Empty to remove.
void set_file_service_write_observer(std::function<void()> observer);

}  // namespace orx::sim
