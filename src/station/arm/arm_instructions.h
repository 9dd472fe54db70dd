// The three things the station asks of the arm controller: read the six servo positions (0x0B),
// move the joints (0x45 sync, 0x33 exact) with an open-loop travel-time wait, and switch torque (0x03).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/arm/arm_types.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"
#include "station/arm/serial_transport.h"

namespace orx::station {

inline constexpr uint8_t kInstrReadPositions = 0x0B;
inline constexpr uint8_t kInstrSyncMove = 0x45;
inline constexpr uint8_t kInstrExactMove = 0x33;
inline constexpr uint8_t kInstrWrite = 0x03;
inline constexpr uint8_t kTorqueRegister = 0x28;

// The station's clock: how long moves wait. Tests substitute one that records instead of sleeping.
class StationClock {
 public:
  virtual ~StationClock() = default;
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  virtual void sleep(std::chrono::milliseconds d);
};

// The note of a move nothing confirmed (confirmed false), and of one whose positions were read back
// within the tolerance band after it (confirmed true).
extern const char* const kOpenLoopMoveNote;
extern const char* const kConfirmedMoveNote;

Result<ArmReadback, StationError> read_arm_positions(SerialTransport& t);

struct JointMoveRequest {
  std::string label;
  Counts6 targets{};
  MoveMode mode = MoveMode::exact;
  uint16_t speed = 0;    // sync mode
  uint16_t time_ms = 0;  // exact mode
  std::chrono::duration<double> settle{0.0};
  std::chrono::duration<double> timeout{20.0};
  JointLimits limits{};
  // When set, the positions are read once after the wait and every joint must lie within this many
  // counts of what was sent; otherwise the report says the move was not confirmed.
  std::optional<Counts6> arrival_tolerance;
};

// What the arm worker carries from one move to the next, so that a move is judged with what the moves
// before it left behind. A position cache that stopped refreshing keeps answering one reading, so where
// the joints were sent last is the better guess of where they stand; and an unchanged reading is only a
// cache that cannot confirm when that reading was on its own move's target when it first came.
struct ArmMoveMemory {
  struct Reading {
    ArmReadback positions;
    // Within the band of the move after which this reading first came; true for a reading with no
    // move of this station behind it, which has no target to be off.
    bool on_own_target = true;
  };
  std::optional<Counts6> last_sent;
  std::optional<Reading> last_reading;

  // After the torque was released (a hand may move the arm) or a move broke off while sending.
  void forget() {
    last_sent.reset();
    last_reading.reset();
  }
};

Result<JointMoveReport, StationError> send_joint_move(SerialTransport& t, StationClock& clock,
                                                      const JointMoveRequest& req,
                                                      const std::optional<ArmReadback>& cached);
// The same with what the moves before left behind, brought up to date by this one.
Result<JointMoveReport, StationError> send_joint_move(SerialTransport& t, StationClock& clock,
                                                      const JointMoveRequest& req,
                                                      const std::optional<ArmReadback>& cached, ArmMoveMemory& memory);
// The longest one joint move keeps the arm worker with the move time-out `timeout`: its whole wait, the
// position reads before and after it and its frames, each at its transport time-out, with room to
// spare; at most an hour, however long the time-out (an exit is not held longer than that).
std::chrono::milliseconds longest_joint_move(std::chrono::duration<double> timeout,
                                             const SerialTransport& transport = SerialTransport{});

// The wire parameters of one sync move (14 bytes).
std::vector<uint8_t> sync_move_params(const Counts6& sent, uint16_t speed);
// The claw count that sync mode actually lands on for a sent count.
int reachable_sync_claw(int sent);
// The travel-time estimate in milliseconds (the cap when speed or time is 0 or the cap is short).
uint32_t estimate_travel_ms(MoveMode mode, uint32_t largest_travel, uint16_t speed, uint16_t time_ms, uint32_t cap_ms);

// Returns the servo ids written (1..6).
Result<std::vector<uint8_t>, StationError> write_torque_all(SerialTransport& t, uint8_t value, bool lock_action);

std::vector<std::string> render_move_report(const JointMoveReport& r);

}  // namespace orx::station