// A simulated six-servo arm controller at the far end of a pseudo-terminal, for tests that drive the
// arm over a real serial line. It answers position reads, applies torque writes and moves that take
// their travel time, and can be told to misbehave (no reply, late reply, bad checksum, a silent servo,
// servos that never move).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orx::testing {

using ServoCounts = std::array<int16_t, 6>;

// One request frame as the bus received it.
struct BusFrame {
  uint8_t id = 0;
  uint8_t instr = 0;
  std::vector<uint8_t> params;
  std::vector<uint8_t> raw;  // the bytes on the wire, checksum included
  std::chrono::steady_clock::time_point at;
};

class ServoBusSim {
 public:
  struct Options {
    ServoCounts positions{2048, 2048, 2048, 2048, 2048, 2045};
    uint8_t reply_id = 0x5A;    // the controller answers position reads from this id
    double time_scale = 1.0;    // multiplies every travel time (small values make tests quick)
    bool record_frames = true;  // false: frames() stays empty (a long-running bus keeps no history)
  };

  enum class Fault {
    none,
    no_reply,            // position reads go unanswered
    late_reply,          // position reads are answered after `late_by`
    bad_checksum,        // position replies carry a wrong checksum
    short_reply,         // position replies carry only the 12 coordinate bytes
    noise_before_reply,  // garbage, a foreign echo and a foreign id come before the real reply
    frozen_cache,        // position reads keep answering the positions held when the fault was set
    stalled,             // every servo answers and takes its commands, but none moves (power to the motors cut)
  };

  // Custom answer to a request: the bytes to send back (empty: no answer), or nothing for the default.
  using Responder = std::function<std::optional<std::vector<uint8_t>>(const BusFrame&)>;

  ServoBusSim();
  explicit ServoBusSim(Options options);
  ~ServoBusSim();
  ServoBusSim(const ServoBusSim&) = delete;
  ServoBusSim& operator=(const ServoBusSim&) = delete;

  // The terminal the code under test opens.
  const std::string& port_path() const { return slave_path_; }

  void set_fault(Fault f, std::chrono::milliseconds late_by = std::chrono::milliseconds(0));
  // A silent servo (1..6) ignores everything addressed to it and never moves; 0 clears it.
  void set_silent_servo(int id);
  void set_responder(Responder r);

  ServoCounts positions() const;  // where the servos are now (mid-travel counts while moving)
  void set_positions(const ServoCounts& p);
  std::array<bool, 6> torque() const;
  bool moving() const;

  std::vector<BusFrame> frames() const;
  void clear_frames();
  // Waits until at least n frames arrived; false on time-out.
  bool wait_for_frames(size_t n, std::chrono::milliseconds timeout) const;
  size_t replies_sent() const;

  // Closes the controller's end: every later write from the code under test fails.
  void hang_up();

  // Wire encodings the controller shares with the station.
  static std::vector<uint8_t> frame(uint8_t id, uint8_t instr, const std::vector<uint8_t>& params);
  static std::vector<uint8_t> position_reply(uint8_t id, const ServoCounts& positions, bool bad_checksum = false);

 private:
  struct Motion {
    int16_t from = 0, to = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::duration<double, std::milli> duration{0};
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  void run();
  void handle(const BusFrame& f);
  void send_locked(const std::vector<uint8_t>& bytes);
  int16_t position_locked(int axis, std::chrono::steady_clock::time_point now) const;
  void start_motion_locked(int axis, int16_t target, double ms);

  Options options_;
  int master_ = -1;
  int slave_keeper_ = -1;
  std::string slave_path_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable frames_cv_;
  bool stop_ = false;
  Fault fault_ = Fault::none;
  std::chrono::milliseconds late_by_{0};
  int silent_ = 0;
  Responder responder_;
  std::array<Motion, 6> motion_{};
  std::array<bool, 6> torque_{};
  ServoCounts frozen_{};
  std::vector<BusFrame> frames_;
  std::vector<Pending> pending_;
  size_t replies_ = 0;
};

}  // namespace orx::testing