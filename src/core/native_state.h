// NativeState: the managed application state every device, live, recording, point-cloud and
// diagnostics command receives. Each member has its own lock (or is atomic); its SessionControl owns
// the order in which things stop: the recording, the live session, then the device library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "core/command_error.h"
#include "core/diagnostics_log.h"
#include "core/sdk_binding.h"
#include "core/session_control.h"

namespace orx::core {

struct SdkState {
  std::optional<SdkContext> context;
  std::optional<std::string> init_error;       // present exactly when context is absent
  std::optional<std::string> monitor_warning;  // the callback could not be registered
};

// A running strict live session. The live-session module derives its session from this, so the core
// and the device refresh can see which camera streams without knowing how it streams.
class LiveSession {
 public:
  explicit LiveSession(std::uint64_t id, std::string device_serial = {})
      : id_(id), device_serial_(std::move(device_serial)) {}
  virtual ~LiveSession() = default;
  std::uint64_t id() const { return id_; }
  // The camera the session streams from (a device refresh stops the session when it is gone).
  virtual std::string device_serial() const { return device_serial_; }

 private:
  std::uint64_t id_;
  std::string device_serial_;
};

struct LiveSessionSlotState {
  std::shared_ptr<LiveSession> session;
  std::uint64_t next_session_id = 1;
};

// Shared with the station camera and the frame scheme.
struct LiveSessionSlot {
  base::Guarded<LiveSessionSlotState> state;
  base::GuardedMutex lifecycle;  // serialises session start and stop, recording stop and device refresh
};

struct NativeState {
  NativeState(SdkState sdk_state, std::uint64_t epoch_start = 0);
  explicit NativeState(SdkState sdk_state, std::shared_ptr<std::atomic<std::uint64_t>> epoch);
  ~NativeState();  // control.stop_all(): recording, session, device
  NativeState(const NativeState&) = delete;
  NativeState& operator=(const NativeState&) = delete;

  base::Guarded<SdkState> sdk;
  std::shared_ptr<LiveSessionSlot> live = std::make_shared<LiveSessionSlot>();
  std::shared_ptr<std::atomic<std::uint64_t>> device_change_epoch;
  std::atomic<std::uint64_t> last_seen_device_change_epoch{0};
  base::Guarded<DiagnosticsLog> diagnostics;
  // Built with the state; the recording and live-session modules hand in their stops at registration.
  SessionControl control;

  // Appends to the diagnostics ring; false when its lock is poisoned.
  bool push_diagnostic(DiagnosticEntry entry);

 private:
  void close_device();
};

}  // namespace orx::core