// The simulated controller runs one thread that reads request frames from the pseudo-terminal's
// master side, keeps six servos' motion in real time, and writes replies (possibly late) back.
#include "support/servo_bus/servo_bus_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace orx::testing {

using Clock = std::chrono::steady_clock;

namespace {

// The checksum is the low byte of the complement of id + len + instr + every parameter byte. For
// example, id 1, len 2, instr 3 sums to 6, and ~6 & 0xFF = 0xF9.
uint8_t checksum(uint8_t id, uint8_t len, uint8_t instr, const std::vector<uint8_t>& params) {
  unsigned sum = unsigned(id) + len + instr;
  for (uint8_t b : params) sum += b;
  return static_cast<uint8_t>(~sum & 0xFF);
}

// Little-endian, low byte first: 0x1234 pushes 0x34 and then 0x12. A negative v contributes its
// two's-complement low 16 bits.
void put16(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// The reverse of put16: it reads bytes `at` and `at + 1` as a signed little-endian value, and the
// caller must ensure both exist.
int16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int16_t>(uint16_t(b[at]) | (uint16_t(b[at + 1]) << 8));
}

}  // namespace

// The layout is 0xFF 0xFF id len instr params checksum, where len counts the parameters plus two
// (instr and checksum). The frame is therefore params + 6 bytes long; two parameters give len 4
// and an 8-byte frame.
std::vector<uint8_t> ServoBusSim::frame(uint8_t id, uint8_t instr, const std::vector<uint8_t>& params) {
  const auto len = static_cast<uint8_t>(params.size() + 2);
  std::vector<uint8_t> f(params.size() + 6);
  f[0] = f[1] = 0xFF;
  f[2] = id;
  f[3] = len;
  f[4] = instr;
  std::copy(params.begin(), params.end(), f.begin() + 5);
  f.back() = checksum(id, len, instr, params);
  return f;
}

std::vector<uint8_t> ServoBusSim::position_reply(uint8_t id, const ServoCounts& positions, bool bad_checksum) {
  std::vector<uint8_t> params;
  // Six 16-bit coordinate values come first, then the six positions: 24 parameter bytes and a
  // 30-byte frame.
  const int coords[6] = {150, -20, 210, 900, 0, 1200};
  for (int c : coords) put16(params, c);
  for (int16_t p : positions) put16(params, p);
  auto f = frame(id, 0x0B, params);
  // Flipping bits of only the last byte guarantees a checksum mismatch while the rest of the frame
  // stays well formed.
  if (bad_checksum) f.back() ^= 0x5A;
  return f;
}

ServoBusSim::ServoBusSim() : ServoBusSim(Options{}) {}

ServoBusSim::ServoBusSim(Options options) : options_(options) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("cannot open a pseudo-terminal pair");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
  slave_path_ = name;
  // Holding one slave descriptor keeps the master readable while the code under test reopens the line;
  // raw mode here makes the line byte-clean from the first byte.
  slave_keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_keeper_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave side");
  termios tio{};
  ::tcgetattr(slave_keeper_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_keeper_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  const auto now = Clock::now();
  // Each axis starts at rest, with from equal to to and zero duration, so position_locked returns
  // the power-on count.
  for (int i = 0; i < 6; ++i) motion_[i] = Motion{options_.positions[i], options_.positions[i], now, {}};
  // The thread is started last, once every member that run() reads has been set.
  thread_ = std::thread([this] { run(); });
}

ServoBusSim::~ServoBusSim() {
  {
    std::lock_guard l(mu_);
    // stop_ is set under the lock; run() checks it at the top of each loop, which comes round
    // after a poll of at most about 2 ms, so join returns soon.
    stop_ = true;
  }
  thread_.join();
  // hang_up may already have closed these descriptors and set them to -1, hence the guards.
  if (master_ >= 0) ::close(master_);
  if (slave_keeper_ >= 0) ::close(slave_keeper_);
}

void ServoBusSim::set_fault(Fault f, std::chrono::milliseconds late_by) {
  std::lock_guard l(mu_);
  fault_ = f;
  late_by_ = late_by;
  // The snapshot is taken at the moment the fault is set, including mid-travel positions, and
  // stays fixed until the next frozen_cache call.
  if (f == Fault::frozen_cache) {
    const auto now = Clock::now();
    for (int i = 0; i < 6; ++i) frozen_[i] = position_locked(i, now);
  }
}

void ServoBusSim::set_silent_servo(int id) {
  std::lock_guard l(mu_);
  silent_ = id;
}

void ServoBusSim::set_responder(Responder r) {
  std::lock_guard l(mu_);
  responder_ = std::move(r);
}

ServoCounts ServoBusSim::positions() const {
  std::lock_guard l(mu_);
  ServoCounts p{};
  const auto now = Clock::now();
  for (int i = 0; i < 6; ++i) p[i] = position_locked(i, now);
  return p;
}

void ServoBusSim::set_positions(const ServoCounts& p) {
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  for (int i = 0; i < 6; ++i) motion_[i] = Motion{p[i], p[i], now, {}};
}

std::array<bool, 6> ServoBusSim::torque() const {
  std::lock_guard l(mu_);
  return torque_;
}

bool ServoBusSim::moving() const {
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  // An axis counts as moving while its elapsed time is below its duration, so a zero-duration move
  // never reports moving.
  return std::any_of(motion_.begin(), motion_.end(), [&](const Motion& m) { return now - m.start < m.duration; });
}

std::vector<BusFrame> ServoBusSim::frames() const {
  std::lock_guard l(mu_);
  return frames_;
}

void ServoBusSim::clear_frames() {
  std::lock_guard l(mu_);
  frames_.clear();
}

bool ServoBusSim::wait_for_frames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // This returns the predicate's result, and true at once if enough frames are already held. With
  // record_frames off, frames_ never grows, so any n above 0 waits out the whole timeout.
  return frames_cv_.wait_for(l, timeout, [&] { return frames_.size() >= n; });
}

size_t ServoBusSim::replies_sent() const {
  std::lock_guard l(mu_);
  return replies_;
}

void ServoBusSim::hang_up() {
  int probe = -1;
  {
    std::lock_guard l(mu_);
    // The slave is duplicated before anything is closed, so there is still a descriptor on the
    // line to watch for the hang-up once the master is gone.
    if (slave_keeper_ >= 0) probe = ::dup(slave_keeper_);
    if (master_ >= 0) ::close(master_);
    if (slave_keeper_ >= 0) ::close(slave_keeper_);
    master_ = slave_keeper_ = -1;
  }
  // The master is only released once the bus thread's poll on it returns; wait until the line
  // reports the hang-up so the caller's next write is sure to fail.
  if (probe >= 0) {
    // Up to 500 polls of 2 ms each, about a second in all; if no hang-up shows, it returns anyway.
    for (int i = 0; i < 500; ++i) {
      pollfd p{probe, POLLHUP, 0};
      if (::poll(&p, 1, 2) > 0 && (p.revents & POLLHUP)) break;
    }
    ::close(probe);
  }
}

int16_t ServoBusSim::position_locked(int axis, Clock::time_point now) const {
  const Motion& m = motion_[axis];
  const auto elapsed = std::chrono::duration<double, std::milli>(now - m.start);
  // A move that is zero-length, negative or finished reports its target. Otherwise the position is
  // interpolated linearly: from 1000 to 2000 over 100 ms, 25 ms in, gives 1250.
  if (m.duration.count() <= 0 || elapsed >= m.duration) return m.to;
  const double frac = elapsed / m.duration;
  return static_cast<int16_t>(std::lround(m.from + (m.to - m.from) * frac));
}

void ServoBusSim::start_motion_locked(int axis, int16_t target, double ms) {
  const auto now = Clock::now();
  // A new move starts from the current interpolated position, so a command issued mid-travel
  // continues without a jump. The time is multiplied by time_scale, so scale 0 makes every move
  // instant.
  motion_[axis] = Motion{position_locked(axis, now), target, now,
                         std::chrono::duration<double, std::milli>(ms * options_.time_scale)};
}

void ServoBusSim::send_locked(const std::vector<uint8_t>& bytes) {
  if (master_ < 0 || bytes.empty()) return;
  size_t done = 0;
  // The master is non-blocking, so a failed or short write waits up to 1 ms for room, for at most
  // 1000 tries. replies_ rises once per call, however many bytes went out.
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
    } else {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 1);
    }
  }
  ++replies_;
}

void ServoBusSim::handle(const BusFrame& f) {
  const auto now = Clock::now();
  // The responder is asked first. An empty vector reaches send_locked, which returns without
  // sending or counting, while nullopt falls through to the default handling below.
  if (responder_) {
    if (auto bytes = responder_(f)) {
      send_locked(*bytes);
      return;
    }
  }
  switch (f.instr) {
    case 0x0B: {
      // Position reads are handled only when the id byte is 0xFF; other ids get no answer.
      if (f.id != 0xFF) return;
      ServoCounts p{};
      for (int i = 0; i < 6; ++i) p[i] = position_locked(i, now);
      switch (fault_) {
        case Fault::no_reply:
          return;
        case Fault::late_reply:
          // The reply carries the positions at request time; run() sends it once due, checking on
          // each loop pass, so the delay lands with roughly 2 ms granularity.
          pending_.push_back({now + late_by_, position_reply(options_.reply_id, p)});
          return;
        case Fault::bad_checksum:
          send_locked(position_reply(options_.reply_id, p, true));
          return;
        case Fault::short_reply: {
          // Twelve zero bytes give a well-formed frame of len 14 that holds no position bytes.
          std::vector<uint8_t> params(12, 0);
          send_locked(frame(options_.reply_id, 0x0B, params));
          return;
        }
        case Fault::noise_before_reply: {
          std::vector<uint8_t> bytes{0x00, 0x13, 0xFF, 0x42};
          auto foreign_echo = frame(options_.reply_id, 0x33, {1, 2});
          // The foreign reply uses id 0x07 and positions of all ones, so a reader that accepts any
          // id would report wrong counts.
          auto foreign_id = position_reply(0x07, ServoCounts{1, 1, 1, 1, 1, 1});
          bytes.insert(bytes.end(), foreign_echo.begin(), foreign_echo.end());
          bytes.insert(bytes.end(), foreign_id.begin(), foreign_id.end());
          auto good = position_reply(options_.reply_id, p);
          bytes.insert(bytes.end(), good.begin(), good.end());
          send_locked(bytes);
          return;
        }
        case Fault::frozen_cache:
          send_locked(position_reply(options_.reply_id, frozen_));
          return;
        case Fault::stalled:
        // Stalled answers reads normally, from the unmoving motion state; only the move commands
        // below ignore it.
        case Fault::none:
          send_locked(position_reply(options_.reply_id, p));
          return;
      }
      return;
    }
    case 0x45: {  // sync move: six wire values and a speed
      // The 14 parameter bytes are six 16-bit wire values followed by a 16-bit speed.
      if (f.params.size() != 14 || fault_ == Fault::stalled) return;
      const int speed = uint16_t(get16(f.params, 12));
      for (int axis = 1; axis <= 6; ++axis) {
        if (axis == silent_) continue;
        const int wire = uint16_t(get16(f.params, size_t(axis - 1) * 2));
        int target = wire;
        // Axis 2 is mirrored (wire 1000 gives target 3096) and axis 6 is scaled and offset (wire
        // 2000 gives 2641).
        if (axis == 2) target = 4096 - wire;
        if (axis == 6) target = wire * 4 - 5359;
        const int travel = std::abs(target - position_locked(axis - 1, now));
        // The time is travel × 1500 / speed ms before scaling: travel 1000 at speed 1500 takes
        // 1000 ms. Speed 0 moves at once.
        const double ms = speed > 0 ? travel * 3000.0 / (2.0 * speed) : 0.0;
        start_motion_locked(axis - 1, static_cast<int16_t>(target), ms);
      }
      return;
    }
    case 0x33: {  // exact move of one servo: id, target, time
      if (f.params.size() != 5 || fault_ == Fault::stalled) return;
      const int id = f.params[0];
      if (id < 1 || id > 6 || id == silent_) return;
      const int16_t target = get16(f.params, 1);
      const int time = uint16_t(get16(f.params, 3));
      const int travel = std::abs(target - position_locked(id - 1, now));
      // The target is read signed and the time unsigned; ms = 3 × time × travel / 40000, so time
      // 1000 with travel 4000 gives 300 ms.
      start_motion_locked(id - 1, target, 3.0 * time * travel / 40000.0);
      return;
    }
    case 0x03: {  // register write; 0x28 is torque enable
      // Only a two-byte write to register 0x28 on servo 1..6 changes torque, and any non-zero
      // value enables it.
      if (f.id < 1 || f.id > 6 || f.id == silent_ || f.params.size() != 2 || f.params[0] != 0x28) return;
      torque_[f.id - 1] = f.params[1] != 0;
      return;
    }
    default:
      return;
  }
}

void ServoBusSim::run() {
  // States: 0 waits for the first 0xFF, 1 for the second, 2 takes the id, 3 the len, 4 the instr,
  // 5 the params and 6 the checksum. The state and the partial frame persist across reads, so a
  // frame split over several reads is still assembled.
  int state = 0;
  BusFrame cur;
  uint8_t len = 0;
  while (true) {
    int fd;
    {
      std::lock_guard l(mu_);
      if (stop_) return;
      // The descriptor is copied under the lock and polled outside it, so setters are not blocked
      // during the poll; master_ is checked again before the read because hang_up may close it
      // meanwhile.
      fd = master_;
      const auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
          send_locked(it->bytes);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2) <= 0) continue;
    uint8_t buf[256];
    ssize_t n;
    {
      std::lock_guard l(mu_);
      if (master_ < 0) continue;
      n = ::read(master_, buf, sizeof buf);
    }
    for (ssize_t i = 0; i < n; ++i) {
      const uint8_t b = buf[i];
      switch (state) {
        case 0:
          if (b == 0xFF) {
            cur = BusFrame{};
            cur.raw = {b};
            state = 1;
          }
          break;
        case 1:
          // Any other byte restarts the search. A third 0xFF, as in FF FF FF, is taken as the id.
          if (b == 0xFF) {
            cur.raw.push_back(b);
            state = 2;
          } else {
            state = 0;
          }
          break;
        case 2:
          cur.id = b;
          cur.raw.push_back(b);
          state = 3;
          break;
        case 3:
          // A len below 2 cannot hold instr and checksum, so the frame is dropped.
          if (b < 2) {
            state = 0;
            break;
          }
          len = b;
          cur.raw.push_back(b);
          state = 4;
          break;
        case 4:
          cur.instr = b;
          cur.raw.push_back(b);
          state = len == 2 ? 6 : 5;
          break;
        case 5:
          cur.params.push_back(b);
          cur.raw.push_back(b);
          if (cur.params.size() == size_t(len) - 2) state = 6;
          break;
        case 6: {
          cur.raw.push_back(b);
          state = 0;
          // A frame with a wrong checksum is dropped silently: it is neither recorded, counted for
          // wait_for_frames nor answered.
          if (b != checksum(cur.id, len, cur.instr, cur.params)) break;
          cur.at = Clock::now();
          std::lock_guard l(mu_);
          if (options_.record_frames) frames_.push_back(cur);
          frames_cv_.notify_all();
          // handle runs with mu_ held, which is why the helpers it calls are the _locked ones. A
          // Responder also runs under this lock, so it must not call the simulator's public
          // methods, because std::mutex is not recursive.
          handle(cur);
          break;
        }
      }
    }
  }
}

}  // namespace orx::testing
