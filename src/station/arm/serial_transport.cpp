// Serial link to the arm controller on Linux termios. Reads go one byte per call with short polls so
// every deadline is honoured; the frame and reply rules are the controller's wire protocol.
#include "station/arm/serial_transport.h"

#include "base/read_file.h"
#include "base/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <toml++/toml.h>

namespace orx::station {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The sum is kept in an unsigned int so no byte overflows on the way; only the low byte of its
// complement is sent. Example: id 0xFF, length 2, instruction 0x01 and no params sum to 0x102,
// whose inverted low byte is 0xFD.
uint8_t arm_frame_checksum(uint8_t id, uint8_t length, uint8_t instr, const std::vector<uint8_t>& params) {
  unsigned sum = unsigned(id) + length + instr;
  for (uint8_t b : params) sum += b;
  return static_cast<uint8_t>(~sum & 0xFF);
}

Result<std::vector<uint8_t>, TransportError> build_arm_frame(uint8_t id, uint8_t instr,
                                                             const std::vector<uint8_t>& params) {
  // The length byte counts the params plus the instruction and the checksum, so 253 params give
  // length 255, the most one byte holds.
  if (params.size() > kMaxFrameParams) return fail(TransportError::payload_too_long(params.size(), kMaxFrameParams));
  const auto length = static_cast<uint8_t>(params.size() + 2);
  // A whole frame is the params plus six bytes: two 0xFF header bytes, id, length, instruction and
  // checksum.
  std::vector<uint8_t> frame{0xFF, 0xFF, id, length, instr};
  frame.insert(frame.end(), params.begin(), params.end());
  frame.push_back(arm_frame_checksum(id, length, instr, params));
  return frame;
}

// ---------------------------------------------------------------------------------------------

void ReplyParser::reset() {
  // Back to hunting for the first 0xFF header byte; a partly collected frame is thrown away.
  state_ = 0;
  buffer_.clear();
}

// States: 0 and 1 wait for the two 0xFF header bytes, 2 takes the id, 3 the length, 4 the echo, 5
// collects length-2 params and 6 takes the checksum and emits the frame. Any byte that breaks the
// header sends the parser back to state 0.
std::optional<ArmReplyFrame> ReplyParser::feed(uint8_t b) {
  switch (state_) {
    case 0:
      state_ = b == 0xFF ? 1 : 0;
      break;
    case 1:
      state_ = b == 0xFF ? 2 : 0;
      break;
    case 2:
      id_ = b;
      state_ = 3;
      break;
    case 3:
      // A length below 2 cannot hold the echo and checksum it counts, so the frame is dropped and
      // the header hunt starts again.
      if (b < 2) {
        state_ = 0;
      } else {
        length_ = b;
        state_ = 4;
      }
      break;
    case 4:
      echo_ = b;
      buffer_.clear();
      // Length 2 means no params, so the next byte is already the checksum.
      state_ = length_ == 2 ? 6 : 5;
      break;
    case 5:
      buffer_.push_back(b);
      // Example: length 5 collects three param bytes before the checksum.
      if (buffer_.size() == size_t(length_) - 2) state_ = 6;
      break;
    case 6: {
      ArmReplyFrame f;
      f.id = id_;
      f.length = length_;
      f.echo = echo_;
      f.params = std::move(buffer_);
      f.checksum = b;
      // The received and the recomputed checksums are both handed out; arm_transaction fails the
      // exchange when they differ.
      f.computed = arm_frame_checksum(id_, length_, echo_, f.params);
      reset();
      return f;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

SerialTransport::SerialTransport(SerialTransport&& o) noexcept
    : write_timeout(o.write_timeout),
      default_reply_timeout(o.default_reply_timeout),
      position_read_timeout(o.position_read_timeout),
      fd_(std::exchange(o.fd_, -1)),
      port_(std::move(o.port_)),
      parser_(std::move(o.parser_)) {}

// The self-move guard matters because close() would otherwise shut the descriptor about to be
// kept; closing first keeps the old descriptor from leaking.
SerialTransport& SerialTransport::operator=(SerialTransport&& o) noexcept {
  if (this != &o) {
    close();
    write_timeout = o.write_timeout;
    default_reply_timeout = o.default_reply_timeout;
    position_read_timeout = o.position_read_timeout;
    fd_ = std::exchange(o.fd_, -1);
    port_ = std::move(o.port_);
    parser_ = std::move(o.parser_);
  }
  return *this;
}

SerialTransport::~SerialTransport() {
  close();
}

void SerialTransport::close() {
  // fd_ of -1 marks a closed link, so calling close again does nothing and is_open() reports
  // false.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

bool has_control_character(const std::string& s) {
  // The cast to unsigned char keeps bytes of 0x80 and above, such as UTF-8 text, from counting as
  // control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

std::string errno_text(int err) {
  return render_system_error(system_error_from_errno(err));
}

// Pseudo-terminals and some adapters have no modem lines; that is not a failure to configure.
bool no_modem_lines(int err) {
  return err == ENOTTY || err == EINVAL;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Waits are capped at 100 ms so every poll wakes often enough to recheck the deadline and
  // whether the link is still open. Example: 250 ms left gives 100, 40 ms left gives 40, a passed
  // deadline gives 0.
  return left <= 0 ? 0 : int(std::min<long long>(left, 100));
}

// One line of a sysfs attribute, without its line end; none when absent or empty.
std::optional<std::string> read_sysfs_text(const fs::path& file) {
  auto read = base::read_file(file, base::kSysfsAttributeMaxBytes);
  if (!read) return std::nullopt;
  // With no line end, find returns npos and the whole text is kept.
  std::string s = read->substr(0, read->find('\n'));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Result<SerialTransport, TransportError> open_serial_transport(const std::string& port) {
  // The trimmed path is what gets opened; errors and the stored port name keep the text as it was
  // given.
  const std::string path(base::trim(port));
  if (path.empty())
    return fail(TransportError::open(port, "serial port path is empty: write it as /dev/ttyUSB0 or /dev/ttyACM0"));
  if (has_control_character(path))
    return fail(TransportError::open(
        port, fmt::format("serial port path contains a control character: {}", quote_escaped(path))));

  // Refuse anything but a character device before opening it: opening a FIFO or a file is never meant.
  struct stat st {};
  // stat follows symlinks, so a link to a terminal passes while a link to a regular file does not.
  if (::stat(path.c_str(), &st) != 0) return fail(TransportError::open(port, errno_text(errno)));
  if (!S_ISCHR(st.st_mode))
    return fail(TransportError::open(port, fmt::format("{} is not a character device", quote_escaped(path))));

  // O_NOCTTY keeps the port from becoming this process's controlling terminal, and O_NONBLOCK
  // makes writes return EAGAIN, which write_arm_frame answers with poll.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(TransportError::open(port, errno_text(errno)));
  // Until the SerialTransport is built nothing owns fd, so every failure after this point closes
  // it through one of these two helpers.
  auto fail_open = [&](std::string cause) {
    ::close(fd);
    return fail(TransportError::open(port, std::move(cause)));
  };
  auto fail_io = [&](int err) {
    ::close(fd);
    return fail(TransportError::io(system_error_from_errno(err)));
  };

  // The opened descriptor is checked again because the path may name something else by the time
  // open runs.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
    return fail_open(fmt::format("{} is not a character device", quote_escaped(path)));
  if (!::isatty(fd)) return fail_open(fmt::format("{} is not a terminal", quote_escaped(path)));
  // Exclusive, as the Windows port is opened without sharing: a second opener is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return fail_open(err == EWOULDBLOCK ? fmt::format("{} is in use by another process", path) : errno_text(err));
  }
  // TIOCEXCL makes the kernel refuse further opens of this terminal, on top of the advisory flock.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail_io(errno);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail_io(errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT | PARMRK);
  // VMIN 0 with VTIME 1 lets a read return without a byte instead of waiting for one.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;  // 100 ms
  if (::cfsetispeed(&tio, B1000000) != 0 || ::cfsetospeed(&tio, B1000000) != 0) return fail_io(errno);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail_io(errno);

  int lines = TIOCM_DTR | TIOCM_RTS;
  // A failure to raise DTR and RTS is fatal only when the device does have modem lines.
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && !no_modem_lines(errno)) return fail_io(errno);
  // Bytes left over in either direction from before the open are discarded.
  if (::tcflush(fd, TCIOFLUSH) != 0) return fail_io(errno);

  // From here the transport owns the descriptor and its destructor closes it.
  SerialTransport t;
  t.fd_ = fd;
  t.port_ = port;
  return t;
}

Result<std::vector<uint8_t>, TransportError> write_arm_frame(SerialTransport& t, uint8_t id, uint8_t instr,
                                                             const std::vector<uint8_t>& params) {
  // The frame is built before the open check, so an oversized payload is reported even on a closed
  // link.
  auto frame = build_arm_frame(id, instr, params);
  if (!frame) return frame;
  if (!t.is_open()) return fail(TransportError::closed());
  const auto deadline = Clock::now() + t.write_timeout;
  size_t done = 0;
  // Partial writes advance done; EINTR retries at once, EAGAIN waits for writability in slices of
  // at most 100 ms, and the deadline is checked before every attempt.
  while (done < frame->size()) {
    if (Clock::now() >= deadline) return fail(TransportError::timed_out("serial write", t.write_timeout));
    const ssize_t n = ::write(t.fd_, frame->data() + done, frame->size() - done);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{t.fd_, POLLOUT, 0};
      ::poll(&p, 1, remaining_ms(deadline));
      continue;
    }
    return fail(TransportError::io(system_error_from_errno(errno)));
  }
  // tcdrain waits until the bytes have left the port and is not bounded by the write deadline; an
  // interrupted drain still counts as written.
  if (::tcdrain(t.fd_) != 0 && errno != EINTR) return fail(TransportError::io(system_error_from_errno(errno)));
  return frame;
}

Result<std::optional<ArmReplyFrame>, TransportError> arm_transaction(SerialTransport& t, uint8_t instr,
                                                                     const std::vector<uint8_t>& params,
                                                                     bool expect_reply, bool read_echo,
                                                                     const std::vector<uint8_t>& accepted_ids,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
  // The input flush happens only when a reply is awaited, so fire-and-forget writes leave pending
  // input alone.
  if (expect_reply && t.is_open()) {
    // Whatever is already waiting (a reply that came after an earlier request timed out, line noise)
    // cannot be the answer to the request about to be sent.
    ::tcflush(t.fd_, TCIFLUSH);
  }
  // Every request goes to the broadcast id; replies are told apart by the ids in accepted_ids, and
  // an empty list accepts any id.
  auto written = write_arm_frame(t, kBroadcastId, instr, params);
  if (!written) return fail(written.error());
  if (!expect_reply) return std::optional<ArmReplyFrame>{};

  // With read_echo set, the reply must carry echo 0x0B rather than the instruction that was sent.
  const uint8_t echo = read_echo ? 0x0B : instr;
  const auto wait = timeout.value_or(t.default_reply_timeout);
  const auto deadline = Clock::now() + wait;
  auto timed_out = [&] { return TransportError::timed_out(fmt::format("response cmd=0x{:02X}", echo), wait); };

  // Frames with the wrong echo or id are skipped and the next one is awaited under the same
  // deadline, but a bad checksum ends the exchange at once.
  while (true) {
    if (Clock::now() >= deadline) return fail(timed_out());
    // This reset also clears a half-parsed frame left by an earlier exchange that timed out
    // mid-frame.
    t.parser_.reset();
    std::optional<ArmReplyFrame> frame;
    while (!frame) {
      if (Clock::now() >= deadline) return fail(timed_out());
      if (!t.is_open()) return fail(TransportError::closed());
      pollfd p{t.fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno != EINTR) return fail(TransportError::io(system_error_from_errno(errno)));
      // A poll slice that ran out, or EINTR, loops back to the deadline and open checks.
      if (ready <= 0) continue;
      uint8_t byte = 0;
      const ssize_t n = ::read(t.fd_, &byte, 1);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(TransportError::io(system_error_from_errno(errno)));
      }
      if (n == 0) continue;
      frame = t.parser_.feed(byte);
    }
    if (frame->checksum != frame->computed)
      return fail(TransportError::checksum_mismatch(frame->checksum, frame->computed));
    const bool id_ok =
        accepted_ids.empty() || std::find(accepted_ids.begin(), accepted_ids.end(), frame->id) != accepted_ids.end();
    if (frame->echo == echo && id_ok) return std::optional<ArmReplyFrame>(std::move(*frame));
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

std::optional<uint16_t> read_hex_id(const fs::path& file) {
  // sysfs gives ids as bare hexadecimal such as "1a86\n"; that line yields 0x1A86.
  auto read = base::read_file(file, base::kSysfsAttributeMaxBytes);
  if (!read) return std::nullopt;
  // The first word, as a stream extraction would take it.
  const std::string_view text = base::trim_left(*read);
  const std::string s(text.substr(0, text.find_first_of(base::kAsciiSpace)));
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const unsigned long v = std::stoul(s, &used, 16);
    // Trailing junk such as "1a8z" leaves used short of the word's length and is refused, as is
    // anything above 0xFFFF; stoul throws when there are no digits or the number overflows.
    if (used != s.size() || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<uint16_t> usb_id(const toml::table& t, const char* key) {
  // A missing key, a non-integer or a value outside 0 to 65535 all give no id.
  const auto v = t[key].value<int64_t>();
  if (!v || *v < 0 || *v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// One adapter file of the simulated USB bus, or nothing when it does not describe a live terminal.
std::optional<SerialPortInfo> read_sim_adapter(const fs::path& file) {
  toml::table t;
  try {
    t = toml::parse_file(file.string());
  } catch (const std::exception&) {
    return std::nullopt;  // not an adapter description
  }
  const auto path = t["path"].value<std::string>();
  // The path must be absolute and free of control characters; a file that is not TOML, or has no
  // path, is no adapter.
  if (!path || path->empty() || path->front() != '/' || has_control_character(*path)) return std::nullopt;
  const std::string kind = t["kind"].value_or(std::string("usb-serial"));
  if (kind != "usb-serial" && kind != "usb-acm") return std::nullopt;
  // A program killed without removing its file leaves a stale entry; its terminal number may since
  // belong to somebody else's session, so the serving process must still be there.
  if (const auto pid = t["pid"].value<int64_t>()) {
    if (*pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    // Signal 0 only probes whether the process exists; only ESRCH drops the entry, so a live
    // process owned by another user (EPERM) keeps it. Without a pid key no process check is made.
    if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return std::nullopt;
  }
  struct stat st {};
  // The terminal itself must still exist as a character device.
  if (::stat(path->c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  SerialPortInfo info;
  info.path = *path;
  info.kind = kind;
  info.vendor_id = usb_id(t, "vendor_id");
  info.product_id = usb_id(t, "product_id");
  // The adapter's USB strings, as sysfs gives them for a real one.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto v = t[key].value<std::string>();
    if (!v || v->empty() || has_control_character(*v)) return std::nullopt;
    return v;
  };
  info.manufacturer = text("manufacturer");
  info.product = text("product");
  info.serial_number = text("serial");
  return info;
}

std::vector<SerialPortInfo> list_sim_adapters(const fs::path& bus) {
  std::vector<SerialPortInfo> found;
  std::error_code ec;
  // Iterating with an error code means a missing or unreadable bus directory gives an empty list,
  // and the first iteration error ends the scan.
  for (fs::directory_iterator it(bus, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden files and any name not ending in ".serial.toml" are skipped.
    if (name.starts_with(".") || !name.ends_with(".serial.toml")) continue;
    if (auto info = read_sim_adapter(it->path())) found.push_back(std::move(*info));
  }
  return found;
}

}  // namespace

std::optional<fs::path> sim_usb_bus_from_env() {
  const char* dir = std::getenv("ORX_SIM_DIR");
  // An unset or empty ORX_SIM_DIR means no simulated bus.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

SerialPortListing list_serial_ports(const fs::path& sysfs_root, const std::optional<fs::path>& sim_bus) {
  SerialPortListing out;
  std::error_code ec;
  const fs::path tty_dir = sysfs_root / "class" / "tty";
  // With the error-code constructor, a missing tty directory yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(tty_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind at position 0 is a prefix test: "ttyACM0" matches, "xttyACM0" does not.
    const bool acm = name.rfind("ttyACM", 0) == 0;
    const bool usb = name.rfind("ttyUSB", 0) == 0;
    if (!acm && !usb) continue;
    SerialPortInfo info;
    info.path = "/dev/" + name;
    info.kind = acm ? "usb-acm" : "usb-serial";
    // The driver bound to the port's own device (cdc_acm, ftdi_sio, ...).
    std::error_code ec2;
    if (fs::is_symlink(entry.path() / "device" / "driver", ec2))
      info.driver = fs::read_symlink(entry.path() / "device" / "driver", ec2).filename().string();
    // The USB device that carries the port is the nearest ancestor with idVendor and idProduct.
    fs::path dev = fs::canonical(entry.path() / "device", ec2);
    const fs::path root = fs::canonical(sysfs_root, ec2);
    // The walk stops at the sysfs root, at the filesystem root, after 16 levels, or at once when
    // canonical failed; a port with no USB ancestor keeps empty ids.
    for (int depth = 0; !ec2 && !dev.empty() && depth < 16; ++depth) {
      if (fs::exists(dev / "idVendor") && fs::exists(dev / "idProduct")) {
        info.vendor_id = read_hex_id(dev / "idVendor");
        info.product_id = read_hex_id(dev / "idProduct");
        info.manufacturer = read_sysfs_text(dev / "manufacturer");
        info.product = read_sysfs_text(dev / "product");
        info.serial_number = read_sysfs_text(dev / "serial");
        break;
      }
      if (dev == root || dev.parent_path() == dev) break;
      dev = dev.parent_path();
    }
    out.ports.push_back(std::move(info));
  }
  if (sim_bus) {
    for (SerialPortInfo& info : list_sim_adapters(*sim_bus)) {
      // A simulated adapter whose path sysfs already listed is dropped, so the sysfs entry with
      // its driver is kept.
      const bool listed =
          std::any_of(out.ports.begin(), out.ports.end(), [&](const auto& p) { return p.path == info.path; });
      if (!listed) out.ports.push_back(std::move(info));
    }
  }
  // Paths compare as text, so "/dev/ttyUSB10" sorts before "/dev/ttyUSB2".
  std::sort(out.ports.begin(), out.ports.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (out.ports.empty())
    out.note =
        "no USB serial port (ttyACM*, ttyUSB*) was found: enter the serial port path manually (e.g. "
        "/dev/ttyUSB0)";
  return out;
}

}  // namespace orx::station
