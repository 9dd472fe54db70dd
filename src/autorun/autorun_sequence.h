// The unattended mode's sequence: preconditions, the camera choice, the live session, one calibration
// run and the upload of its package, each step through the ports below so that the whole sequence runs
// the same against the application and against a scripted station. Answers the process's exit code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "autorun/autorun_console.h"
#include "autorun/autorun_streams.h"
#include "base/result.h"
#include "core/way_out.h"

namespace orx::autorun {

enum AutorunExit : int {
  kExitUploaded = 0,
  kExitRunFailed = 1,
  kExitNoSerial = 2,
  kExitPrecondition = 3,
  kExitSessionFailed = 4,
  kExitUploadFailed = 5,
  kExitTimedOut = 6,
  kExitStopped = 7,  // the program was told to stop (a stop signal, the window closed) before the upload ended
  // The way out left work unsettled (the arm not returned or not confirmed in the safe pose, a run that did
  // not end in time, an upload whose outcome is unknown), whatever the code would have been: the program's
  // own code for it, decided by the same rule (core::exit_code).
  kExitUnsettled = core::kExitUnsettled,
};

// A failure of a device or live-session command as the mode prints it.
struct AutorunCommandError {
  std::string code;
  std::string raw;
};

struct AutorunStationStatus {
  std::string kind;  // "station" or "stub"
  struct Reason {
    std::string code;
    std::string message;
  };
  std::optional<Reason> reason;
};

struct AutorunCamera {
  std::string serial;
  std::string model;
  std::string usb_identity;
  std::string backend;
  std::string control_transport;
};

struct AutorunCameraList {
  std::vector<AutorunCamera> devices;
  std::vector<nlohmann::json> profiles;  // stream-profile entries
};

// A refused station command: the "code" and "error" texts of its failure object.
// How one bounded step of the exit ended (finishing the recording, ending the live session).
struct WindDownStep {
  enum class End { done, failed, timed_out };
  End end = End::done;
  std::string error;  // failed: the reason
};

struct StationReplyError {
  std::string code;
  std::string error;
};
std::string describe_reply_error(const StationReplyError& e);  // "[code] error"

inline constexpr std::chrono::milliseconds kPollPeriod{500};
inline constexpr std::chrono::seconds kDeployBusyWindow{60};
inline constexpr std::chrono::seconds kBusyNoticeInterval{5};
// Reading the station's state once more after the way out has wound the upload down, for the lines that
// say where it was left.
inline constexpr std::chrono::milliseconds kStopSnapshotBound{5'000};

class AutorunPorts {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~AutorunPorts() = default;

  // The station slot: none when it is not managed yet. Reading it also takes the slot's current source,
  // which every later snapshot and command of the mode goes to.
  virtual std::optional<AutorunStationStatus> read_station() = 0;
  virtual bool native_state_present() = 0;
  // The camera list after a refresh, as the devices page enumerates it.
  virtual base::Result<AutorunCameraList, AutorunCommandError> enumerate_cameras() = 0;
  // Each call below is waited for at most `bound` (the time the mode has left for it): none when it had
  // not answered by then. The call itself may go on; its answer is then dropped.
  // Opens the strict frame-set live session; the new session id.
  virtual std::optional<base::Result<std::string, AutorunCommandError>> open_live_session(
      const std::string& serial, const AutorunStreamChoice& choice, std::chrono::milliseconds bound) = 0;
  // The station's snapshot and command paths: the snapshot record or the reply {ok, result}; a failure
  // object with "code" and "error" otherwise.
  virtual std::optional<base::Result<AutorunSnapshot, nlohmann::json>> station_snapshot(
      std::chrono::milliseconds bound) = 0;
  virtual std::optional<base::Result<nlohmann::json, nlohmann::json>> station_command(
      const std::string& name, std::chrono::milliseconds bound) = 0;

  // Whether the program was told to stop (a stop signal, the window closed) while the mode runs.
  virtual bool stop_requested() = 0;
  // On the way out: finishes a recording left running (its final name published), then ends the live
  // session, each waited for at most `bound`.
  virtual WindDownStep finish_recording(std::chrono::milliseconds bound) = 0;
  virtual WindDownStep end_live_session(std::chrono::milliseconds bound) = 0;
  // The station's part of the way out, through the program's own call: a run still going is stopped
  // (its park, its manifest), an upload still going gets its time to reach a verdict on its owner's
  // signal and is then ended through its owner; each line it says goes to the console with the mode's
  // prefix. Waited for at most its own bound: what it left (work still going when the bound passed).
  virtual core::ShutdownOutcome wind_down_station() = 0;

  // A variable's raw value, none when unset.
  virtual std::optional<std::string> env(const char* name) = 0;
  virtual Instant now() = 0;
  // A pause that a stop request cuts short.
  virtual void sleep(std::chrono::milliseconds period) = 0;
  virtual AutorunConsole& console() = 0;
};

// Later time points saturate at the clock's end instead of wrapping.
AutorunPorts::Instant deadline_after(AutorunPorts::Instant now, const AutorunDuration& duration);

// The longest single wait: a deadline at the clock's end still gives a bound that a wait can add to now.
inline constexpr std::chrono::hours kLongestWait{24 * 365};
// The bound of a wait from `now` until `deadline`: zero once it has passed, at most kLongestWait.
std::chrono::milliseconds time_left(AutorunPorts::Instant now, AutorunPorts::Instant deadline);

// The snapshot path: the snapshot, or "the station snapshot was refused: [code] error"; none without an
// answer within `bound`.
std::optional<base::Result<AutorunSnapshot, std::string>> fetch_station_snapshot(AutorunPorts& ports,
                                                                                 std::chrono::milliseconds bound);
// The command path with empty arguments: the reply text (result.note, else result.line, else the JSON
// of result), or the refusal; none without an answer within `bound`.
std::optional<base::Result<std::string, StationReplyError>> send_station_command(AutorunPorts& ports,
                                                                                 const std::string& name,
                                                                                 std::chrono::milliseconds bound);

// The whole sequence, then the way out: a run or an upload still going is wound down through the
// station's call, the recording is finished and the live session ended; answers the exit code, 8 when the
// way out left work unsettled.
int autorun_main(AutorunPorts& ports);

}  // namespace orx::autorun