// The unattended mode's whole sequence against scripted ports: each case is a station (status, cameras,
// live session, a sequence of snapshots and command replies) and the console lines, commands and exit
// code it must produce. The clock is the script's own, advanced only by the mode's pauses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "autorun/autorun_bounded.h"
#include "autorun/autorun_sequence.h"
#include "autorun/autorun_settings.h"

namespace orx::autorun {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;
using Action = AutorunSnapshot::Action;
using SnapshotReply = base::Result<AutorunSnapshot, json>;

// Drives autorun_main end to end through ScriptedPorts, which is both the ports and the console:
// each port call answers with the next scripted value, and the object records the sessions opened,
// the commands sent, the wind-down steps and every printed line. It also tracks, as the station
// would, whether a run or an upload is still going, so its wind-down prints the stop and upload
// lines only when they apply. Time is the script's own: now() starts at one hour, sleep adds its
// period, and a call that never answers jumps the clock by its bound, so minute-long and half-hour
// limits pass at once. cases() holds the table of scripts with their expected exit code, lines and
// commands. The tests after it check exit codes set by the wind-down, a failing wind-down, the
// primary stream variable, the busy-upload retries and run_within.
const std::string kSerial = "ORX0000000000000001";

// A scripted command reply: ok picks success or refusal, and value is the whole JSON handed back
// either way.
struct Reply {
  bool ok = true;
  json value;
};
// An accepted reply whose result carries a note. The cases expect the note's text after "sent
// "<command>":", while a result without a note or line is printed as JSON and a missing result as
// null.
Reply ok_note(const std::string& note) {
  return {true, {{"ok", true}, {"result", {{"note", note}}}}};
}
// A refusal, which the mode prints as "[code] error".
Reply refused(const std::string& code, const std::string& error) {
  return {false, {{"code", code}, {"error", error}}};
}

// What the scripted station's wind-down says of an upload it found going.
const std::string kUploadWoundDown = "[autorun] (the upload's owner: its verdict waited for, then ended)";

// The default script is a station in managed state with native state present, an empty camera
// list, a live session id "7" and the serial variable set to kSerial; with() adds the one camera.
struct Script {
  std::optional<AutorunStationStatus> station = AutorunStationStatus{"station", std::nullopt};
  bool native = true;
  base::Result<AutorunCameraList, AutorunCommandError> cameras = AutorunCameraList{};
  base::Result<std::string, AutorunCommandError> session = std::string("7");
  std::map<std::string, std::string> env = {{kSerialVar, kSerial}};
  // A one-snapshot script therefore keeps showing the same station until a deadline or a stop ends
  // the mode; with no snapshots at all, every fetch is a script_empty refusal.
  std::vector<SnapshotReply> snapshots;  // in fetch order; the last one repeats
  // Refusals repeat the same way, which is how a single deploy_busy reply becomes a whole minute
  // of busy retries.
  std::vector<Reply> replies;            // in send order; the last one repeats
  // The way out: the station's wind-down (as the program's own) stops a run it still holds and winds
  // down an upload still going, each saying so (`stop_lines`, `upload_lines`), and leaves `left`; then
  // how finishing the recording and ending the live session go.
  std::vector<std::string> stop_lines = {
      "[autorun] stopped the calibration run before exiting: This run was cancelled"};
  std::vector<std::string> upload_lines = {kUploadWoundDown};
  // The value wind_down_station returns; the exit-code test sets it to show which outcomes turn
  // the mode's code into 8.
  core::ShutdownOutcome left = core::ShutdownOutcome::settled;
  // Makes wind_down_station throw after recording its step, before any stop or upload line.
  bool wind_down_throws = false;
  WindDownStep recording;
  WindDownStep session_end;
  // The program is told to stop once this many snapshots were read.
  std::optional<std::size_t> stop_after_snapshots;
  // Calls that never answer: the live session's opening, the snapshot and the command of these indices.
  bool session_hangs = false;
  // Indices count calls of each kind from zero, hung and thrown ones included, since every call
  // advances its index.
  std::optional<std::size_t> hang_at_snapshot;
  std::optional<std::size_t> hang_at_reply;
  // Reading the snapshot of this index throws (a fault of the mode itself, not a refusal).
  std::optional<std::size_t> throw_at_snapshot;
  // Called when throw_at_snapshot is reached, so it must be set whenever that index is; what it
  // throws is the fault under test.
  std::function<void()> raise;
};

// Counts snapshot fetches and commands separately. run_held_ and upload_going_ follow what the
// scripted station would still be doing when the mode winds it down.
class ScriptedPorts final : public AutorunPorts, public AutorunConsole {
 public:
  explicit ScriptedPorts(Script script) : script_(std::move(script)) {}

  std::optional<AutorunStationStatus> read_station() override { return script_.station; }
  bool native_state_present() override { return script_.native; }
  base::Result<AutorunCameraList, AutorunCommandError> enumerate_cameras() override { return script_.cameras; }
  // The attempt is recorded before hanging or answering, so a session that never opens still
  // counts as opened.
  std::optional<base::Result<std::string, AutorunCommandError>> open_live_session(
      const std::string& serial, const AutorunStreamChoice& choice, std::chrono::milliseconds bound) override {
    opened.push_back(serial + " " + std::to_string(choice.primary_stream_id));
    if (script_.session_hangs) return hang(bound);
    return script_.session;
  }
  std::optional<SnapshotReply> station_snapshot(std::chrono::milliseconds bound) override {
    // The throw and hang checks come first: either one uses up its index, so the snapshot scripted
    // at that index is never returned and later fetches go on from the next one.
    if (script_.throw_at_snapshot == snapshot_index_) {
      ++snapshot_index_;
      script_.raise();
    }
    if (script_.hang_at_snapshot == snapshot_index_) {
      ++snapshot_index_;
      return hang(bound);
    }
    SnapshotReply reply = next(script_.snapshots, snapshot_index_);
    if (reply) {
      // Only a readable snapshot updates the flags. A run is held while the primary action is wait
      // and the state is not ERROR, so a result, a start button or an ERROR clears it, and an
      // unreadable snapshot leaves it as it was.
      run_held_ = reply->primary_action == Action::wait && reply->state != "ERROR";
      // An upload stops going once its state reads done or failed.
      if (reply->deploy_state == "done" || reply->deploy_state == "failed") upload_going_ = false;
    }
    return reply;
  }
  std::optional<base::Result<json, json>> station_command(const std::string& name,
                                                          std::chrono::milliseconds bound) override {
    // Stopping a run belongs to wind_down_station; a stop sent through this path fails the test.
    EXPECT_NE(name, "stop") << "a stop through the command path";
    sent.push_back(name);
    // A command never answered may have been taken all the same.
    const bool starts_a_run = name == "start" || name == "continue";
    run_held_ = run_held_ || starts_a_run;
    upload_going_ = upload_going_ || name == "deploy";
    if (script_.hang_at_reply == reply_index_) {
      ++reply_index_;
      return hang(bound);
    }
    auto reply = next(script_.replies, reply_index_);
    // A refusal withdraws what this command set: a refused start leaves no run to stop and a
    // refused deploy leaves no upload to wind down. For start and continue the run flag is cleared
    // whatever set it before.
    if (!reply) {
      run_held_ = run_held_ && !starts_a_run;
      upload_going_ = upload_going_ && name != "deploy";
    }
    return reply;
  }
  // True from the fetch that reaches the count on, hung or thrown fetches included; with no count
  // set it is never true.
  bool stop_requested() override {
    return script_.stop_after_snapshots && snapshot_index_ >= *script_.stop_after_snapshots;
  }
  // Records the bound it was given; the tests expect 10000 ms for this step and for ending the
  // session.
  WindDownStep finish_recording(std::chrono::milliseconds bound) override {
    wound_down.push_back("recording within " + std::to_string(bound.count()) + "ms");
    return script_.recording;
  }
  WindDownStep end_live_session(std::chrono::milliseconds bound) override {
    wound_down.push_back("session within " + std::to_string(bound.count()) + "ms");
    return script_.session_end;
  }
  // As the station's: a run is held from an accepted start until a snapshot shows its result, an
  // upload from an accepted deploy until a snapshot shows its verdict.
  core::ShutdownOutcome wind_down_station() override {
    // Recorded before the throw, so a failing wind-down still shows in wound_down. Its stop goes
    // into sent after the mode's own commands.
    wound_down.push_back("station");
    if (script_.wind_down_throws) throw std::runtime_error("the station's state is gone");
    if (run_held_) {
      sent.push_back("stop");
      for (const auto& l : script_.stop_lines) lines.push_back(l);
    }
    if (upload_going_)
      for (const auto& l : script_.upload_lines) lines.push_back(l);
    return script_.left;
  }
  // A name missing from the map reads as unset, so clearing the map unsets the serial too.
  std::optional<std::string> env(const char* name) override {
    auto it = script_.env.find(name);
    if (it == script_.env.end()) return std::nullopt;
    return it->second;
  }
  // The clock moves only through sleep and hang, so a deadline is reached after a set number of
  // passes rather than after real time.
  Instant now() override { return now_; }
  void sleep(std::chrono::milliseconds period) override { now_ += period; }
  // The console is this same object, so lines from the mode and from the scripted wind-down land
  // in one list in the order they were printed.
  AutorunConsole& console() override { return *this; }
  void line(std::string_view text) override { lines.emplace_back(text); }

  Lines lines;
  std::vector<std::string> sent;
  std::vector<std::string> opened;
  std::vector<std::string> wound_down;

 private:
  // A call that never answers: the mode gives up at its bound, which is all the time it had left.
  std::nullopt_t hang(std::chrono::milliseconds bound) {
    // The mode must pass the time it has left. A bound over a day is taken as an unbounded wait:
    // it is flagged and capped so the clock stays usable for the rest of the case.
    if (bound > std::chrono::hours(24)) {
      ADD_FAILURE() << "a call that never answers was waited for without a bound";
      bound = std::chrono::hours(24);
    }
    // Moving the clock by the whole bound makes the caller's deadline due as soon as the call
    // returns without an answer.
    now_ += bound;
    return std::nullopt;
  }
  // An empty list refuses every call with script_empty. Otherwise the index is clamped to the last
  // entry and always advances, so with replies {A, B} calls 0, 1 and 2 get A, B and B.
  static base::Result<json, json> next(const std::vector<Reply>& replies, std::size_t& index) {
    if (replies.empty()) return base::fail(json{{"code", "script_empty"}, {"error", "nothing scripted"}});
    const Reply& r = replies[std::min(index, replies.size() - 1)];
    ++index;
    if (r.ok) return r.value;
    return base::fail(r.value);
  }
  // The same clamping for snapshots; a scripted failure in the list is handed back as it is.
  static SnapshotReply next(const std::vector<SnapshotReply>& snapshots, std::size_t& index) {
    if (snapshots.empty()) return base::fail(json{{"code", "script_empty"}, {"error", "nothing scripted"}});
    return snapshots[std::min(index++, snapshots.size() - 1)];
  }

  Script script_;
  bool run_held_ = false;
  bool upload_going_ = false;
  std::size_t snapshot_index_ = 0;
  std::size_t reply_index_ = 0;
  Instant now_ = Instant(std::chrono::hours(1));
};

// A previewable 640×480@30 MJPG profile of kSerial, matching the descriptions in kSelected.
json camera_profile(std::uint64_t stream, std::uint64_t index) {
  return {{"deviceSerial", kSerial}, {"streamId", stream},
          {"profileIndex", index},   {"width", 640},
          {"height", 480},           {"fps", 30},
          {"nativeFormat", "MJPG"},  {"previewSupport", {{"supported", true}}}};
}

// Streams 1, 2 and 3 at indices 0, 1 and 2 and no stream 4, so the list shows pseudocolor as not
// previewable and the selection takes stream 1 at index 0. The device's last two texts show as
// backend and control transport in kCameraList.
AutorunCameraList one_camera() {
  AutorunCameraList list;
  list.devices.push_back({kSerial, "Dravolune Q218", "a5e7:4301", "mediaFoundation", "uvcVendor"});
  list.profiles = {camera_profile(1, 0), camera_profile(2, 1), camera_profile(3, 2)};
  return list;
}

// A snapshot with the primary button's action and whether it is enabled; edit runs last and may
// set any other field.
AutorunSnapshot snap(Action action, bool enabled = true, const std::function<void(AutorunSnapshot&)>& edit = {}) {
  AutorunSnapshot s;
  s.primary_action = action;
  s.primary_enabled = enabled;
  if (edit) edit(s);
  return s;
}
// An edit setting the state and its label; with an empty label the state prints alone.
std::function<void(AutorunSnapshot&)> in_state(std::string state, std::string label = "") {
  return [state, label](AutorunSnapshot& s) {
    s.state = state;
    s.state_label = label;
  };
}
struct Deploy {
  std::string state;
  std::string line;
};
// A snapshot showing a result under a continue button, with run dir /runs/r1 so the summary's
// package dir is /runs/r1/calib; deploy adds the upload's state and line when given.
AutorunSnapshot finished(bool ok, const std::string& line, std::optional<Deploy> deploy = std::nullopt) {
  return snap(Action::continue_run, true, [&](AutorunSnapshot& s) {
    s.result_ok = ok;
    s.result_line = line;
    s.result_run_dir = "/runs/r1";
    if (deploy) {
      s.deploy_state = deploy->state;
      s.deploy_line = deploy->line;
    }
  });
}
Deploy deploy(const std::string& state, const std::string& line) {
  return {state, line};
}
// A refused snapshot fetch, printed as "[code] error" after "the station snapshot was refused:".
SnapshotReply unreadable(const std::string& code, const std::string& error) {
  return base::fail(json{{"code", code}, {"error", error}});
}

const std::string kStartLine =
    "[autorun] VELNOR_CORVEL_AUTORUN=1: temporary automation harness starting (a temporary tool, not a product "
    "feature)";
const Lines kCameraList = {
    "[autorun] camera candidates (same enumeration path as the \"devices\" page, 1 total):",
    "[autorun]   1. serial=ORX0000000000000001  model=Dravolune Q218",
    "[autorun]      USB=a5e7:4301  backend=mediaFoundation  control transport=uvcVendor",
    "[autorun]      previewable: depth(stream 1)=yes left eye(stream 2)=yes right eye(stream 3)=yes pseudocolor(stream "
    "4)=no",
};
const std::string kSelected =
    "[autorun] selected ORX0000000000000001: primary=stream 1 profileIndex=0 (640\u00d7480@30 MJPG), left "
    "profileIndex=1 (640\u00d7480@30 MJPG), right profileIndex=2 (640\u00d7480@30 MJPG)";
const std::string kSessionOpen =
    "[autorun] strict frame-set session open: session=7 (this is what the station view reads from)";

// The lines up to an open live session, then `rest`.
Lines through_session(const Lines& rest) {
  Lines out = {kStartLine, "[autorun] station source: station"};
  out.insert(out.end(), kCameraList.begin(), kCameraList.end());
  out.push_back(kSelected);
  out.push_back(kSessionOpen);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
// The lines up to the camera list, for cases that end at or before opening the live session.
Lines with_camera_list(const Lines& rest) {
  Lines out = {kStartLine, "[autorun] station source: station"};
  out.insert(out.end(), kCameraList.begin(), kCameraList.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

const std::string kPassed = "Calibration passed: 15 pairs";
const Lines kVerdictAndDeploy = {
    "[autorun] result: " + kPassed,
    "[autorun] verdict for this run: " + kPassed,
    "[autorun] sent \"deploy\": upload started",
    "[autorun] upload: Uploading calibration to the board...",
};

struct Case {
  const char* name;
  Script script;
  int exit;
  Lines lines;
  std::vector<std::string> sent;
};

// Starts from the default script with one camera, so selection and the session succeed unless edit
// changes them.
Script with(std::function<void(Script&)> edit) {
  Script s;
  s.cameras = one_camera();
  edit(s);
  return s;
}

// The cases run from the earliest ways out (station, native state, cameras, serial, streams,
// session) through the run and the upload to time-outs, faults, hangs, stop requests and the
// bounded wind-down steps.
std::vector<Case> cases() {
  std::vector<Case> all;
  // No station status at all ends before the camera list with code 3.
  all.push_back({"station slot not managed",
                 with([](Script& s) { s.station.reset(); }),
                 3,
                 {kStartLine,
                  "[autorun] the station source is not installed in managed state yet (app setup did not finish): "
                  "exiting without doing anything"},
                 {}});
  // A stub station's reason is printed as "[code] message", and the mode still ends with 3.
  all.push_back(
      {"stub station with its reason",
       with([](Script& s) {
         s.station = AutorunStationStatus{"stub", AutorunStationStatus::Reason{"station_config", "no config"}};
       }),
       3,
       {kStartLine, "[autorun] station source: stub (reason: [station_config] no config)",
        "[autorun] the real station source is unavailable (it is a stub now): every command would be rejected, "
        "so exiting without opening a camera or moving the arm"},
       {}});
  // A reason is printed for the real station too; missing native state ends with 3 before any
  // enumeration.
  all.push_back({"native state not managed",
                 with([](Script& s) {
                   s.station = AutorunStationStatus{"station", AutorunStationStatus::Reason{"c", "m"}};
                   s.native = false;
                 }),
                 3,
                 {kStartLine, "[autorun] station source: station (reason: [c] m)",
                  "[autorun] native state is not installed in managed state yet (app setup did not finish): exiting "
                  "without doing anything"},
                 {}});
  // An enumeration error prints its code and message and ends with 3.
  all.push_back({"enumeration fails",
                 with([](Script& s) {
                   s.cameras = base::fail(AutorunCommandError{"DEVICE_SDK_INITIALIZATION_FAILED", "no library"});
                 }),
                 3,
                 {kStartLine, "[autorun] station source: station",
                  "[autorun] camera enumeration failed: [DEVICE_SDK_INITIALIZATION_FAILED] no library (exiting without "
                  "touching a single device)"},
                 {}});
  // An empty list still prints its header with 0 total, then ends with 3.
  all.push_back({"no camera",
                 with([](Script& s) { s.cameras = AutorunCameraList{}; }),
                 3,
                 {kStartLine, "[autorun] station source: station",
                  "[autorun] camera candidates (same enumeration path as the \"devices\" page, 0 total):",
                  "[autorun] no camera was enumerated: not guessing a device, exiting"},
                 {}});
  // The lines for a serial that reads as not set, shared by the cases below that end with 2.
  const Lines not_set = {
      "[autorun] VELNOR_CORVEL_AUTORUN_SERIAL is not set: not guessing a serial number, exiting without opening "
      "any "
      "camera (exit code 2).",
      "[autorun] pick one from the list above and run again, e.g.:",
      "[autorun]   VELNOR_CORVEL_AUTORUN=1 VELNOR_CORVEL_AUTORUN_SERIAL=<serial from above> <this program>"};
  all.push_back({"one camera and no serial", with([](Script& s) { s.env.clear(); }), 2, with_camera_list(not_set), {}});
  // Blanks only trim to empty and invalid UTF-8 gives no value; both read as not set.
  all.push_back(
      {"a serial of blanks", with([](Script& s) { s.env[kSerialVar] = " \t "; }), 2, with_camera_list(not_set), {}});
  all.push_back({"a serial that is not UTF-8",
                 with([](Script& s) { s.env[kSerialVar] = "ORX\xff"; }),
                 2,
                 with_camera_list(not_set),
                 {}});
  // The trimmed value is printed and compared with letter case counted, so a lower-case serial
  // matches no candidate and ends with 3.
  all.push_back(
      {"a serial in other letter case",
       with([](Script& s) { s.env[kSerialVar] = " orx0000000000000001 "; }),
       3,
       with_camera_list({"[autorun] VELNOR_CORVEL_AUTORUN_SERIAL=orx0000000000000001 is not among the "
                         "candidates above: not guessing, and not switching to another device (exit code 3)"}),
       {}});
  // Stream 7 is in no profile, so the choice fails before any session is opened.
  all.push_back(
      {"a primary stream nobody has",
       with([](Script& s) { s.env[kPrimaryStreamVar] = "7"; }),
       3,
       with_camera_list({"[autorun] the profiles for ORX0000000000000001 are incomplete: no previewable stream "
                         "for the primary path (tried [7]) (exiting without opening a single device)"}),
       {}});
  // A failed session opening ends with 4 after the selection line.
  all.push_back({"the live session does not open",
                 with([](Script& s) {
                   s.session = base::fail(AutorunCommandError{"LIVE_SESSION_START_FAILED", "busy"});
                 }),
                 4,
                 with_camera_list({kSelected,
                                   "[autorun] failed to open the strict frame-set session (same path as \"connect\" on "
                                   "the \"devices\" page): [LIVE_SESSION_START_FAILED] busy"}),
                 {}});

  // Trace: the idle snapshot's start is sent; the running one prints its state; the first result
  // is the verdict, and deploy is sent; the deploying line prints, then done gives the upload
  // verdict, the summary and code 0. The finished snapshots carry no state, so no further state
  // line appears.
  all.push_back(
      {"a whole run and its upload",
       with([](Script& s) {
         s.snapshots = {snap(Action::start, true, in_state("IDLE", "Idle")),
                        snap(Action::wait, false, in_state("RUNNING", "Calibrating")), finished(true, kPassed),
                        finished(true, kPassed, deploy("deploying", "Uploading calibration to the board...")),
                        finished(true, kPassed, deploy("done", "Uploaded and confirmed"))};
         s.replies = {ok_note("run started"), ok_note("upload started")};
       }),
       0,
       through_session({"[autorun] state: Idle (IDLE)", "[autorun] sent \"start\": run started",
                        "[autorun] state: Calibrating (RUNNING)", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
                        "[autorun] upload: Uploading calibration to the board...",
                        "[autorun] upload: Uploaded and confirmed", "[autorun] upload verdict: Uploaded and confirmed",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=done"}),
       {"start", "deploy"}});
  // A wait action at the first snapshot means a run is already going: nothing is sent until its
  // result, and the upload still follows.
  all.push_back({"a run already in flight is only watched",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::wait, false), snap(Action::wait, false), finished(true, kPassed),
                                  finished(true, kPassed, deploy("done", "ok"))};
                   s.replies = {ok_note("upload started")};
                 }),
                 0,
                 through_session({"[autorun] the snapshot shows a run already in flight (primary.action=wait): "
                                  "observing only, not sending again",
                                  "[autorun] result: " + kPassed, "[autorun] verdict for this run: " + kPassed,
                                  "[autorun] sent \"deploy\": upload started", "[autorun] upload: ok",
                                  "[autorun] upload verdict: ok",
                                  "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=done"}),
                 {"deploy"}});
  // A result shown before anything was sent is printed but is not this run's verdict. Continue
  // starts the new run, and its reply's line text is what follows "sent".
  all.push_back({"an earlier result: continue starts a new run, the next continue ends it",
                 with([](Script& s) {
                   s.snapshots = {finished(false, "old run failed"), snap(Action::wait, false), finished(true, kPassed),
                                  finished(true, kPassed, deploy("done", "ok"))};
                   s.replies = {{true, {{"ok", true}, {"result", {{"line", "new run"}}}}}, ok_note("upload started")};
                 }),
                 0,
                 through_session({"[autorun] result: old run failed", "[autorun] sent \"continue\": new run",
                                  "[autorun] result: " + kPassed, "[autorun] verdict for this run: " + kPassed,
                                  "[autorun] sent \"deploy\": upload started", "[autorun] upload: ok",
                                  "[autorun] upload verdict: ok",
                                  "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=done"}),
                 {"continue", "deploy"}});
  // A failed result ends with 1 and no deploy. The reply's result has neither note nor line, so it
  // is printed as JSON.
  all.push_back(
      {"a failed run is not uploaded",
       with([](Script& s) {
         s.snapshots = {snap(Action::start), snap(Action::wait, false), finished(false, "only 3 usable poses")};
         s.replies = {{true, {{"ok", true}, {"result", {{"started", true}}}}}};
       }),
       1,
       through_session({"[autorun] sent \"start\": {\"started\":true}", "[autorun] result: only 3 usable poses",
                        "[autorun] verdict for this run: only 3 usable poses",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                        "upload=not uploaded (this run failed)"}),
       {"start"}});
  // An ok reply with no result prints null. ERROR after a start ends with 1, with an empty verdict
  // and an empty run dir in the summary, since no result was ever shown.
  all.push_back({"a reply without a result reads as null",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start), snap(Action::wait, false, in_state("ERROR"))};
                   s.replies = {{true, {{"ok", true}}}};
                 }),
                 1,
                 through_session({"[autorun] sent \"start\": null", "[autorun] state: ERROR",
                                  "[autorun] station state is ERROR: stopping (not pretending this run succeeded)",
                                  "[autorun] verdict for this run: ",
                                  "[autorun] summary: run dir= package dir= upload=not uploaded (this run failed)"}),
                 {"start"}});
  // ERROR with nothing sent is not a failure: the disabled button is waited for until the 1 s
  // budget runs out, giving 6. The empty message leaves a lone blank before the manual flags.
  all.push_back(
      {"ERROR before anything was sent is only watched",
       with([](Script& s) {
         s.env[kTimeoutVar] = "1";
         s.snapshots = {snap(Action::start, false, in_state("ERROR"))};
       }),
       6,
       through_session({"[autorun] state: ERROR",
                        "[autorun] the primary button is unavailable right now, waiting for it ( "
                        "(manual.released=false manual.pending=false))",
                        "[autorun] the whole run timed out (1s): exiting without finishing this run (exit code 6)"}),
       {}});
  // An unreadable snapshot before anything was sent ends with 1 and leaves nothing to stop.
  all.push_back(
      {"an unreadable snapshot in the run phase",
       with([](Script& s) { s.snapshots = {unreadable("station_snapshot_task_failed", "panicked")}; }),
       1,
       through_session({"[autorun] failed to read the station snapshot: the station snapshot was refused: "
                        "[station_snapshot_task_failed] panicked (exiting as a failure, not pretending success)"}),
       {}});
  // A refused start ends with 1; the refusal clears the run flag, so the wind-down sends no stop.
  all.push_back(
      {"start refused",
       with([](Script& s) {
         s.snapshots = {snap(Action::start)};
         s.replies = {refused("arm_busy", "the arm is taught by hand")};
       }),
       1,
       through_session({"[autorun] sending \"start\" was refused: [arm_busy] the arm is taught by hand (exiting "
                        "as a failure)"}),
       {"start"}});
  // The notice about the disabled button is printed once per distinct message: three "Manual mode"
  // snapshots give one, two "Parking" snapshots one more, and then start is enabled and sent.
  all.push_back({"a disabled button: one notice per distinct text",
                 with([](Script& s) {
                   auto released = [](AutorunSnapshot& r) {
                     r.message = "Manual mode";
                     r.manual_released = true;
                     r.manual_pending = false;
                   };
                   auto parking = [](AutorunSnapshot& r) { r.message = "Parking"; };
                   s.snapshots = {snap(Action::start, false, released),
                                  snap(Action::start, false, released),
                                  snap(Action::start, false, released),
                                  snap(Action::start, false, parking),
                                  snap(Action::start, false, parking),
                                  snap(Action::start),
                                  snap(Action::wait, false),
                                  finished(false, "stopped")};
                   s.replies = {ok_note("run started")};
                 }),
                 1,
                 through_session({"[autorun] message: Manual mode",
                                  "[autorun] the primary button is unavailable right now, waiting for it (Manual mode "
                                  "(manual.released=true manual.pending=false))",
                                  "[autorun] message: Parking",
                                  "[autorun] the primary button is unavailable right now, waiting for it (Parking "
                                  "(manual.released=false manual.pending=false))",
                                  "[autorun] sent \"start\": run started", "[autorun] result: stopped",
                                  "[autorun] verdict for this run: stopped",
                                  "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                                  "upload=not uploaded (this run failed)"}),
                 {"start"}});
  // After the run the snapshots show start again with no result; nothing is sent again, and the
  // mode waits out the 2 s budget (its value trimmed first). The last snapshot clears the run
  // flag, so no stop follows.
  all.push_back(
      {"a run that leaves no result waits for the deadline",
       with([](Script& s) {
         s.env[kTimeoutVar] = " 2 ";
         s.snapshots = {snap(Action::start), snap(Action::wait, false), snap(Action::start)};
         s.replies = {ok_note("run started")};
       }),
       6,
       through_session({"[autorun] sent \"start\": run started",
                        "[autorun] the whole run timed out (2s): exiting without finishing this run (exit code 6)"}),
       {"start"}});
  // With a 500 ms budget the first pass still sends start. The next pass reads the wait snapshot,
  // finds the budget spent and ends with 6, and the wind-down stops the held run.
  all.push_back({"half a second: start is still sent, the next pass times out",
                 with([](Script& s) {
                   s.env[kTimeoutVar] = "0.5";
                   s.snapshots = {snap(Action::start), snap(Action::wait, false)};
                   s.replies = {ok_note("run started")};
                 }),
                 6,
                 through_session({"[autorun] sent \"start\": run started",
                                  "[autorun] the whole run timed out (500ms): exiting without finishing this run (exit "
                                  "code 6)",
                                  "[autorun] stopped the calibration run before exiting: This run was cancelled"}),
                 {"start", "stop"}});
  // Each unusable value falls back to 1800 s, printed as 30min.
  for (const char* bad : {"0", "-1", "abc", "NaN", "inf"})
    all.push_back(
        {"an unusable time-out is the default 30 min",
         with([bad](Script& s) {
           s.env[kTimeoutVar] = bad;
           s.snapshots = {snap(Action::start, false)};  // 3600 passes of 500 ms
         }),
         6,
         through_session({"[autorun] the primary button is unavailable right now, waiting for it ( "
                          "(manual.released=false manual.pending=false))",
                          "[autorun] the whole run timed out (30min): exiting without finishing this run (exit "
                          "code 6)"}),
         {}});
  // Huge time-outs saturate instead of failing, so no deadline is ever due and the run and the
  // upload finish with 0.
  all.push_back(
      {"a time-out beyond any deadline still runs",
       with([](Script& s) {
         s.env[kTimeoutVar] = "1e300";
         s.env[kDeployTimeoutVar] = "1e300";
         s.snapshots = {snap(Action::start), finished(true, kPassed), finished(true, kPassed, deploy("done", "ok"))};
         s.replies = {ok_note("run started"), ok_note("upload started")};
       }),
       0,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
                        "[autorun] upload: ok", "[autorun] upload verdict: ok",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=done"}),
       {"start", "deploy"}});
  // A refusal other than deploy_busy ends the upload at once with 5. The refusal clears the upload
  // flag, so no upload wind-down line follows.
  all.push_back({"deploy refused outright",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start), finished(true, kPassed)};
                   s.replies = {ok_note("run started"), refused("deploy_no_board", "no board found")};
                 }),
                 5,
                 through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                                  "[autorun] verdict for this run: " + kPassed,
                                  "[autorun] sending \"deploy\" was refused: [deploy_no_board] no board found",
                                  "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                                  "upload=not uploaded (refused)"}),
                 {"start", "deploy"}});
  // deploy_busy is retried. The notice prints once, an unreadable snapshot during the retries is
  // reported without ending the mode, and the idle upload line prints; the third deploy is
  // accepted, and a failed verdict gives 5.
  all.push_back(
      {"deploy busy for a while, then accepted",
       with([](Script& s) {
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        unreadable("station_snapshot_task_failed", "late"),
                        finished(true, kPassed, deploy("idle", "wrapping up")),
                        finished(true, kPassed, deploy("failed", "board discovery refused"))};
         s.replies = {ok_note("run started"), refused("deploy_busy", "run wrapping up"),
                      refused("deploy_busy", "run wrapping up"), ok_note("upload started")};
       }),
       5,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed,
                        "[autorun] the upload is temporarily refused ([deploy_busy] run wrapping up): the run "
                        "is still wrapping up, retrying every 500ms, waiting up to 1min",
                        "[autorun] failed to read the station snapshot: the station snapshot was refused: "
                        "[station_snapshot_task_failed] late",
                        "[autorun] upload: wrapping up", "[autorun] sent \"deploy\": upload started",
                        "[autorun] upload: board discovery refused", "[autorun] upload failed: board discovery refused",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=failed"}),
       {"start", "deploy", "deploy", "deploy"}});
  // The summary takes the run dir from the newest snapshot, /runs/r2/, and trims its slash for the
  // package dir. deploy_deploying is not busy, so it ends the retries as a refusal.
  all.push_back(
      {"a refusal after busy spells uses the latest snapshot",
       with([](Script& s) {
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        snap(Action::continue_run, true, [](AutorunSnapshot& r) {
                          r.result_ok = true;
                          r.result_run_dir = "/runs/r2/";
                        })};
         s.replies = {ok_note("run started"), refused("deploy_busy", "busy"), refused("deploy_deploying", "x")};
       }),
       5,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed,
                        "[autorun] the upload is temporarily refused ([deploy_busy] busy): the run is still "
                        "wrapping up, retrying every 500ms, waiting up to 1min",
                        "[autorun] sending \"deploy\" was refused: [deploy_deploying] x",
                        "[autorun] summary: run dir=/runs/r2/ package dir=/runs/r2/calib "
                        "upload=not uploaded (refused)"}),
       {"start", "deploy", "deploy"}});
  // While waiting for the verdict, an unreadable snapshot ends with 5 and no summary; the upload
  // is still going, so the wind-down reports it.
  all.push_back(
      {"an unreadable snapshot while waiting for the upload verdict",
       with([](Script& s) {
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        unreadable("station_snapshot_task_failed", "gone")};
         s.replies = {ok_note("run started"), ok_note("upload started")};
       }),
       5,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
                        "[autorun] failed to read the station snapshot: the station snapshot was refused: "
                        "[station_snapshot_task_failed] gone (upload verdict unknown, exiting as a failure)",
                        kUploadWoundDown}),
       {"start", "deploy"}});
  // A 1.5 s upload time-out is printed as 2s, since halves round to even. The summary keeps the
  // last upload state, and the code is 6.
  all.push_back(
      {"an upload that stays deploying past its time-out",
       with([](Script& s) {
         s.env[kDeployTimeoutVar] = "1.5";
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        finished(true, kPassed, deploy("deploying", "Uploading calibration to the board..."))};
         s.replies = {ok_note("run started"), ok_note("upload started")};
       }),
       6,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
                        "[autorun] upload: Uploading calibration to the board...",
                        "[autorun] timed out waiting for the upload verdict (2s): exiting with the last state "
                        "\"deploying\" (exit code 6)",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                        "upload=deploying",
                        kUploadWoundDown}),
       {"start", "deploy"}});

  // The way out of a run that did not end by itself: the run is stopped, whatever its stop answers.
  const Lines timed_out = {"[autorun] sent \"start\": run started",
                           "[autorun] the whole run timed out (1s): exiting without finishing this run (exit code 6)"};
  // Expected lines for a start followed by the 1 s run time-out, then the given extra lines.
  auto after_time_out = [&](Lines more) {
    Lines out = timed_out;
    out.insert(out.end(), more.begin(), more.end());
    return through_session(out);
  };
  // The wind-down's refused stop is only reported: the code stays 6 because the wind-down still
  // returns settled.
  all.push_back({"a run past its deadline whose stop is refused",
                 with([](Script& s) {
                   s.env[kTimeoutVar] = "1";
                   s.snapshots = {snap(Action::start), snap(Action::wait, false)};
                   s.replies = {ok_note("run started")};
                   s.stop_lines = {
                       "[autorun] stopping the calibration run before exiting was refused: [station_internal] the "
                       "arm port is gone"};
                 }),
                 6,
                 after_time_out({"[autorun] stopping the calibration run before exiting was refused: "
                                 "[station_internal] the arm port is gone"}),
                 {"start", "stop"}});
  // An unreadable snapshot after the wait one ends with 1; the run flag is still set from the
  // wait, so the wind-down stops the run.
  all.push_back({"an unreadable snapshot during the run stops the run",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start), snap(Action::wait, false),
                                  unreadable("station_snapshot_task_failed", "gone")};
                   s.replies = {ok_note("run started")};
                 }),
                 1,
                 through_session({"[autorun] sent \"start\": run started",
                                  "[autorun] failed to read the station snapshot: the station snapshot was refused: "
                                  "[station_snapshot_task_failed] gone (exiting as a failure, not pretending success)",
                                  "[autorun] stopped the calibration run before exiting: This run was cancelled"}),
                 {"start", "stop"}});

  // A fault of the mode itself, whatever it throws, still stops the run before the process ends.
  struct Fault {
    const char* name;
    std::function<void()> raise;
    const char* said;
  };
  const Fault faults[] = {
      {"a standard exception during the run", [] { throw std::runtime_error("script broke"); }, "script broke"},
      {"a foreign exception during the run", [] { throw 7; }, "an exception that is not a standard error"},
  };
  for (const auto& fault : faults) {
    all.push_back(
        {fault.name,
         with([&fault](Script& s) {
           s.snapshots = {snap(Action::start), snap(Action::wait, false)};
           s.replies = {ok_note("run started")};
           s.throw_at_snapshot = 2;
           s.raise = fault.raise;
         }),
         1,
         through_session({"[autorun] sent \"start\": run started",
                          fmt::format("[autorun] the automation harness failed: {} (exiting as a failure)", fault.said),
                          "[autorun] stopped the calibration run before exiting: This run was cancelled"}),
         {"start", "stop"}});
  }

  // A call that never answers ends the mode at the deadline it was waited within, as a time-out.
  const std::string kRunTimedOut =
      "[autorun] the whole run timed out (1s): exiting without finishing this run (exit code 6)";
  // The session hang takes the whole 1 s budget, so the run time-out follows the selection line
  // with no session line; the attempt still counts as opened.
  all.push_back({"a live session that never opens",
                 with([](Script& s) {
                   s.env[kTimeoutVar] = "1";
                   s.session_hangs = true;
                 }),
                 6,
                 with_camera_list({kSelected, kRunTimedOut}),
                 {}});
  // The hung start still set the run flag, so the run is stopped on the way out.
  all.push_back(
      {"a start that never answers",
       with([](Script& s) {
         s.env[kTimeoutVar] = "1";
         s.snapshots = {snap(Action::start)};
         s.hang_at_reply = 0;
       }),
       6,
       through_session({kRunTimedOut, "[autorun] stopped the calibration run before exiting: This run was cancelled"}),
       {"start", "stop"}});
  // The hang uses up index 1, the wait snapshot; the flag set by the accepted start stays, so the
  // run is stopped.
  all.push_back({"a snapshot that never answers during the run",
                 with([](Script& s) {
                   s.env[kTimeoutVar] = "1";
                   s.snapshots = {snap(Action::start), snap(Action::wait, false)};
                   s.replies = {ok_note("run started")};
                   s.hang_at_snapshot = 1;
                 }),
                 6,
                 through_session({"[autorun] sent \"start\": run started", kRunTimedOut,
                                  "[autorun] stopped the calibration run before exiting: This run was cancelled"}),
                 {"start", "stop"}});
  // The deploy hang is bounded by one minute, not by the whole run's budget. The summary reads
  // "unknown (no answer)", and the upload counts as going at the wind-down.
  all.push_back({"a deploy that never answers",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start), finished(true, kPassed)};
                   s.replies = {ok_note("run started")};
                   s.hang_at_reply = 1;
                 }),
                 6,
                 through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                                  "[autorun] verdict for this run: " + kPassed,
                                  "[autorun] the station did not answer \"deploy\" within 1min: exiting without an "
                                  "upload verdict (exit code 6)",
                                  "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                                  "upload=unknown (no answer)",
                                  kUploadWoundDown}),
                 {"start", "deploy"}});
  // The hang at the fourth fetch takes the rest of the 1.5 s upload budget, giving the same ending
  // as an upload that stays deploying.
  all.push_back(
      {"a snapshot that never answers while the upload runs",
       with([](Script& s) {
         s.env[kDeployTimeoutVar] = "1.5";
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        finished(true, kPassed, deploy("deploying", "Uploading calibration to the board..."))};
         s.replies = {ok_note("run started"), ok_note("upload started")};
         s.hang_at_snapshot = 3;
       }),
       6,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
                        "[autorun] upload: Uploading calibration to the board...",
                        "[autorun] timed out waiting for the upload verdict (2s): exiting with the last "
                        "state \"deploying\" (exit code 6)",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                        "upload=deploying",
                        kUploadWoundDown}),
       {"start", "deploy"}});

  // Told to stop (a stop signal, the window closed): never exit 0 for an upload that did not finish.
  all.push_back({"told to stop before a run was started",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start, false)};
                   s.stop_after_snapshots = 1;
                 }),
                 7,
                 through_session({"[autorun] the primary button is unavailable right now, waiting for it ( "
                                  "(manual.released=false manual.pending=false))",
                                  "[autorun] the program was told to stop before a run was started: exiting (exit "
                                  "code 7)"}),
                 {}});
  // The stop is seen after the wait snapshot: the run is stopped on the way out, and the code is
  // 7.
  all.push_back({"told to stop during the run",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start), snap(Action::wait, false)};
                   s.replies = {ok_note("run started")};
                   s.stop_after_snapshots = 2;
                 }),
                 7,
                 through_session({"[autorun] sent \"start\": run started",
                                  "[autorun] the program was told to stop during the run: stopping the run and exiting "
                                  "(exit code 7)",
                                  "[autorun] stopped the calibration run before exiting: This run was cancelled"}),
                 {"start", "stop"}});
  // A stop during the busy retries ends before any deploy is accepted, so no upload is wound down
  // and the summary says stopped.
  all.push_back({"told to stop while the upload is refused as busy",
                 with([](Script& s) {
                   s.snapshots = {snap(Action::start), finished(true, kPassed)};
                   s.replies = {ok_note("run started"), refused("deploy_busy", "run wrapping up")};
                   s.stop_after_snapshots = 3;
                 }),
                 7,
                 through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                                  "[autorun] verdict for this run: " + kPassed,
                                  "[autorun] the upload is temporarily refused ([deploy_busy] run wrapping up): the "
                                  "run is still wrapping up, retrying every 500ms, waiting up to 1min",
                                  "[autorun] the program was told to stop before the upload started: not uploading "
                                  "(exit code 7)",
                                  "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib "
                                  "upload=not uploaded (stopped)"}),
                 {"start", "deploy"}});
  const std::string uploading = "Uploading calibration to the board...";
  // The stop is seen while the upload is deploying; the verdict read after the wind-down is done,
  // so the code is 0.
  all.push_back(
      {"told to stop during the upload, whose verdict comes while the way out waits for it",
       with([&](Script& s) {
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        finished(true, kPassed, deploy("deploying", uploading)),
                        finished(true, kPassed, deploy("done", "Uploaded and confirmed"))};
         s.replies = {ok_note("run started"), ok_note("upload started")};
         s.stop_after_snapshots = 3;
       }),
       0,
       through_session({"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
                        "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
                        "[autorun] upload: " + uploading,
                        "[autorun] the program was told to stop while the upload runs: its verdict is waited for "
                        "before exiting",
                        kUploadWoundDown, "[autorun] upload: Uploaded and confirmed",
                        "[autorun] upload verdict: Uploaded and confirmed",
                        "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=done"}),
       {"start", "deploy"}});
  // The way out ends it through its owner: its outcome on the board is unknown.
  all.push_back(
      {"told to stop during an upload that reaches no verdict",
       with([&](Script& s) {
         s.snapshots = {snap(Action::start), finished(true, kPassed),
                        finished(true, kPassed, deploy("deploying", uploading))};
         s.replies = {ok_note("run started"), ok_note("upload started")};
         s.stop_after_snapshots = 3;
         s.left = core::ShutdownOutcome::unsettled;
       }),
       8,
       through_session(
           {"[autorun] sent \"start\": run started", "[autorun] result: " + kPassed,
            "[autorun] verdict for this run: " + kPassed, "[autorun] sent \"deploy\": upload started",
            "[autorun] upload: " + uploading,
            "[autorun] the program was told to stop while the upload runs: its verdict is waited for before exiting",
            kUploadWoundDown,
            "[autorun] the upload reached no verdict after the stop request: exiting with its last state \"deploying\"",
            "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=deploying",
            "[autorun] the way out left work unsettled (see above): exiting with code 8, not 7"}),
       {"start", "deploy"}});

  // Finishing the recording and ending the live session are bounded, and say when they could not.
  all.push_back({"a recording that cannot be finished and a session that does not end in time",
                 with([](Script& s) {
                   s.env.clear();
                   s.recording = {WindDownStep::End::timed_out, {}};
                   s.session_end = {WindDownStep::End::failed, "[LIVE_SESSION_STOP_FAILED] worker stuck"};
                 }),
                 2,
                 with_camera_list({not_set[0], not_set[1], not_set[2],
                                   "[autorun] the running recording could not be finished within 10s: it stays a "
                                   "\".part\" file",
                                   "[autorun] the live session could not be ended: [LIVE_SESSION_STOP_FAILED] worker "
                                   "stuck"}),
                 {}});
  // The finish failure's text is printed as given, and the session's time-out names the 10 s
  // bound.
  all.push_back({"a recording whose finish fails",
                 with([](Script& s) {
                   s.env.clear();
                   s.recording = {WindDownStep::End::failed, "[RECORDING_WORKER_FAILED] disk full"};
                   s.session_end = {WindDownStep::End::timed_out, {}};
                 }),
                 2,
                 with_camera_list({not_set[0], not_set[1], not_set[2],
                                   "[autorun] the running recording could not be finished: [RECORDING_WORKER_FAILED] "
                                   "disk full",
                                   "[autorun] the live session did not end within 10s: exiting with it still open"}),
                 {}});
  return all;
}

TEST(AutorunSequence, SnapshotSequencesToLinesCommandsAndExitCodes) {
  for (auto& c : cases()) {
    ScriptedPorts ports(c.script);
    const int code = autorun_main(ports);
    EXPECT_EQ(code, c.exit) << c.name;
    EXPECT_EQ(ports.lines, c.lines) << c.name;
    EXPECT_EQ(ports.sent, c.sent) << c.name;
    // Codes 2 and 3 end before a live session is tried; every other code in the table comes after
    // exactly one attempt, whether it opened, failed (4) or hung.
    const bool session_expected = c.exit == 0 || c.exit == 1 || c.exit >= 4;
    EXPECT_EQ(ports.opened.size(), session_expected ? 1u : 0u) << c.name;
    // Every way out winds the station down, then finishes the recording, then ends the live session.
    EXPECT_EQ(ports.wound_down,
              (std::vector<std::string>{"station", "recording within 10000ms", "session within 10000ms"}))
        << c.name;
  }
}

// The exit code is decided from what the way out left, by the program's own rule: whatever ended the
// sequence, an arm not returned or not confirmed, a run that did not end in time, an upload whose outcome
// is unknown give 8, and the last line says so; a way out that settled everything keeps the mode's code.
// After a stop during the upload, the verdict the way out waited for decides between 0, 5 and 7.
TEST(AutorunSequence, TheWayOutDecidesTheExitCodeFromWhatTheStationLeft) {
  using core::ShutdownOutcome;
  const std::string uploading = "Uploading calibration to the board...";
  // Scripts for each way out: a stop seen after the wait snapshot, a 1 s run time-out, a failed
  // result, a stop seen while deploying, and an upload past its 1.5 s time-out.
  auto stopped_during_run = [](Script& s) {
    s.snapshots = {snap(Action::start), snap(Action::wait, false)};
    s.replies = {ok_note("run started")};
    s.stop_after_snapshots = 2;
  };
  auto timed_out_run = [](Script& s) {
    s.env[kTimeoutVar] = "1";
    s.snapshots = {snap(Action::start), snap(Action::wait, false)};
    s.replies = {ok_note("run started")};
  };
  auto failed_run = [](Script& s) {
    s.snapshots = {snap(Action::start), snap(Action::wait, false), finished(false, "only 3 usable poses")};
    s.replies = {ok_note("run started")};
  };
  // Told to stop while the upload runs; the snapshot after the way out shows `after`.
  auto stopped_during_upload = [uploading](Deploy after) {
    return [uploading, after](Script& s) {
      s.snapshots = {snap(Action::start), finished(true, kPassed),
                     finished(true, kPassed, deploy("deploying", uploading)), finished(true, kPassed, after)};
      s.replies = {ok_note("run started"), ok_note("upload started")};
      s.stop_after_snapshots = 3;
    };
  };
  auto upload_timed_out = [uploading](Script& s) {
    s.env[kDeployTimeoutVar] = "1.5";
    s.snapshots = {snap(Action::start), finished(true, kPassed),
                   finished(true, kPassed, deploy("deploying", uploading))};
    s.replies = {ok_note("run started"), ok_note("upload started")};
  };
  const std::string stop_line = "[autorun] stopped the calibration run before exiting: This run was cancelled";
  const std::string summary = "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=";
  struct Case {
    const char* name;
    std::function<void(Script&)> station;
    ShutdownOutcome left;
    int exit;
    Lines last;  // the last lines, from the station's wind-down on
  };
  const Case cases[] = {
      {"stopped during the run, the arm parked", stopped_during_run, ShutdownOutcome::settled, 7, {stop_line}},
      {"stopped during the run, the park not confirmed",
       stopped_during_run,
       ShutdownOutcome::unsettled,
       8,
       {stop_line, "[autorun] the way out left work unsettled (see above): exiting with code 8, not 7"}},
      {"stopped during the run, which did not end in time",
       stopped_during_run,
       ShutdownOutcome::still_working,
       8,
       {stop_line, "[autorun] the way out left work unsettled (see above): exiting with code 8, not 7"}},
      {"a run past its time-out, the arm parked", timed_out_run, ShutdownOutcome::settled, 6, {stop_line}},
      {"a run past its time-out, the arm not returned",
       timed_out_run,
       ShutdownOutcome::unsettled,
       8,
       {stop_line, "[autorun] the way out left work unsettled (see above): exiting with code 8, not 6"}},
      {"a failed run, nothing left going",
       failed_run,
       ShutdownOutcome::settled,
       1,
       {summary + "not uploaded (this run failed)"}},
      {"stopped during the upload, whose verdict came",
       stopped_during_upload(deploy("done", "Uploaded and confirmed")),
       ShutdownOutcome::settled,
       0,
       {kUploadWoundDown, "[autorun] upload: Uploaded and confirmed",
        "[autorun] upload verdict: Uploaded and confirmed", summary + "done"}},
      {"stopped during the upload, which failed",
       stopped_during_upload(deploy("failed", "rolled back")),
       ShutdownOutcome::settled,
       5,
       {kUploadWoundDown, "[autorun] upload: rolled back", "[autorun] upload failed: rolled back", summary + "failed"}},
      {"stopped during the upload, which reached no verdict",
       stopped_during_upload(deploy("unknown", "ended at exit")),
       ShutdownOutcome::unsettled,
       8,
       {kUploadWoundDown, "[autorun] upload: ended at exit",
        "[autorun] the upload reached no verdict after the stop request: exiting with its last state \"unknown\"",
        summary + "unknown", "[autorun] the way out left work unsettled (see above): exiting with code 8, not 7"}},
      {"an upload past its time-out, ended without a verdict",
       upload_timed_out,
       ShutdownOutcome::unsettled,
       8,
       {kUploadWoundDown, "[autorun] the way out left work unsettled (see above): exiting with code 8, not 6"}},
  };
  // Names the case in every failure below; only the tail of the lines is compared, from the
  // wind-down on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = with(c.station);
    // left replaces the script's default, so the same station script gives a different code for
    // each outcome.
    script.left = c.left;
    ScriptedPorts ports(script);
    EXPECT_EQ(autorun_main(ports), c.exit);
    ASSERT_GE(ports.lines.size(), c.last.size());
    EXPECT_EQ(Lines(ports.lines.end() - static_cast<std::ptrdiff_t>(c.last.size()), ports.lines.end()), c.last);
    EXPECT_EQ(ports.wound_down,
              (std::vector<std::string>{"station", "recording within 10000ms", "session within 10000ms"}));
  }
}

// A station wind-down that fails itself may have left the run or the upload going: 8, and the recording
// and the live session are still ended.
TEST(AutorunSequence, AWayOutThatFailsEndsWithTheUnsettledCode) {
  // A stop during the run, then a throwing wind-down: the error is printed as a harness failure,
  // and the code turns from 7 into 8.
  Script s = with([](Script& s) {
    s.snapshots = {snap(Action::start), snap(Action::wait, false)};
    s.replies = {ok_note("run started")};
    s.stop_after_snapshots = 2;
    s.wind_down_throws = true;
  });
  ScriptedPorts ports(s);
  EXPECT_EQ(autorun_main(ports), 8);
  ASSERT_GE(ports.lines.size(), 2u);
  EXPECT_EQ(Lines(ports.lines.end() - 2, ports.lines.end()),
            (Lines{"[autorun] the automation harness failed: the station's state is gone (exiting as a failure)",
                   "[autorun] the way out left work unsettled (see above): exiting with code 8, not 7"}));
  EXPECT_EQ(ports.wound_down,
            (std::vector<std::string>{"station", "recording within 10000ms", "session within 10000ms"}));
}

TEST(AutorunSequence, PrimaryStreamVariableReachesTheLiveSession) {
  Script s;
  s.cameras = one_camera();
  // A stream 4 profile at index 3 is added, and "+4" picks it; the unreadable snapshot only ends
  // the case once the session has opened.
  s.cameras->profiles.push_back(camera_profile(4, 3));
  s.env[kPrimaryStreamVar] = "+4";
  s.snapshots = {unreadable("x", "y")};
  ScriptedPorts ports(s);
  EXPECT_EQ(autorun_main(ports), 1);
  EXPECT_EQ(ports.opened, std::vector<std::string>{kSerial + " 4"});
}

TEST(AutorunSequence, DeployBusyRetriesForOneMinuteWithSpacedNotices) {
  Script s;
  s.cameras = one_camera();
  s.snapshots = {snap(Action::start), finished(true, kPassed)};
  s.replies = {ok_note("run started"), refused("deploy_busy", "run wrapping up")};
  ScriptedPorts ports(s);
  // 60 s at 500 ms steps is 120 steps, plus the first try at 0 s, which makes 121 deploys. The
  // last refusal is a plain refusal, giving 5.
  EXPECT_EQ(autorun_main(ports), 5);
  // A try every 500 ms from the verdict until the minute is up, the last one at exactly 60 s.
  EXPECT_EQ(std::count(ports.sent.begin(), ports.sent.end(), "deploy"), 121);
  const std::string notice =
      "[autorun] the upload is temporarily refused ([deploy_busy] run wrapping up): the run is still wrapping up, "
      "retrying every 500ms, waiting up to 1min";
  EXPECT_EQ(std::count(ports.lines.begin(), ports.lines.end(), notice), 12);  // at 0, 5, ..., 55 s
  ASSERT_GE(ports.lines.size(), 2u);
  EXPECT_EQ(ports.lines[ports.lines.size() - 2],
            "[autorun] sending \"deploy\" was refused: [deploy_busy] run wrapping up");
  EXPECT_EQ(ports.lines.back(),
            "[autorun] summary: run dir=/runs/r1 package dir=/runs/r1/calib upload=not uploaded (refused)");
}

// The exit's bounded steps: a call that hangs is given up at its bound (and keeps running on its own
// thread), one that answers in time gives its answer, one that throws passes the exception on.
TEST(AutorunSequence, BoundedCallsGiveUpOnAHangingCallOnly) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The call blocks on a shared future, so with a 20 ms bound run_within returns no value while
  // the call is still waiting.
  auto hung = run_within(std::chrono::milliseconds(20), [released] {
    released.wait();
    return 1;
  });
  EXPECT_FALSE(hung.has_value());
  // Releasing afterwards lets the abandoned call return on its own thread instead of waiting
  // forever.
  release.set_value();

  EXPECT_EQ(run_within(std::chrono::seconds(60), [] { return 42; }), std::optional<int>(42));
  EXPECT_THROW((void)run_within(std::chrono::seconds(60), []() -> int { throw std::runtime_error("stuck"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace orx::autorun
