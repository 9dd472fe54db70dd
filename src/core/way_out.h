// The program's way out as both its ends read it, the program's own tear-down and the unattended mode's:
// what the wind-down left, the one rule that makes the exit code of it, and how long the program's own
// parts (the recording, the live session) may take to end. Header only, below the application core, so
// that the unattended mode's sequence decides its exit with the same rule.
#pragma once

#include <chrono>

namespace orx::core {

// What a tear-down step left behind: nothing, work it could not settle (its console lines say which), or
// such work still going on threads of its own (a stop still parking the arm, a run still computing, an
// upload), which the program's end must not race.
enum class ShutdownOutcome { settled, unsettled, still_working };

// The worse of two: work still going outweighs work left unsettled, which outweighs nothing left.
constexpr ShutdownOutcome worse(ShutdownOutcome a, ShutdownOutcome b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

// The program's exit codes besides the unattended mode's own.
inline constexpr int kExitClean = 0;
inline constexpr int kExitServeFailed = 1;  // the transport did not start, or the token file could not be written
inline constexpr int kExitUsage = 2;        // a bad command line
inline constexpr int kExitUnsettled = 8;    // the way out left work it could not settle: a calibration run that
                                            // did not end in time, an arm not returned or not confirmed in the
                                            // safe pose, or a board upload whose outcome is unknown
inline constexpr int kExitNoContext = 101;  // building the application context failed

// The exit code once the way out has run: `settled_code` (the program's 0, the unattended mode's own
// code) when it left everything settled, else 8, whatever the code would have been.
constexpr int exit_code(ShutdownOutcome left, int settled_code) {
  return left == ShutdownOutcome::settled ? settled_code : kExitUnsettled;
}

// A recording left running is finished under its final name, then the live session is stopped.
inline constexpr std::chrono::milliseconds kRecordingFinishBound{10'000};
inline constexpr std::chrono::milliseconds kSessionEndBound{10'000};

}  // namespace orx::core
