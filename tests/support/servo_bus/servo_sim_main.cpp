// orx-servo-sim: the simulated servo bus as a program, so the real tool can drive a simulated arm. It
// serves six servos on a pseudo-terminal until SIGINT or SIGTERM, plugs its adapter into ORX_SIM_DIR
// and publishes the joint counts for the simulated camera's calibration target.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/servo_bus/servo_bus_sim.h"
#include "support/servo_bus/servo_sim_publish.h"

namespace {

namespace fs = std::filesystem;
using orx::testing::ServoBusSim;

constexpr const char* kUsage = R"(usage: orx-servo-sim [options]

A simulated six-servo arm controller on a pseudo-terminal. When ready it prints the terminal's path
on stdout (one line), then serves until SIGINT or SIGTERM.

  --state-file PATH        publish the joint counts to PATH, replaced whole on every change
                           (TOML: counts = [6 ints], torque = [6 bools], moving, sequence);
                           a simulated camera whose TOML has [target] arm_state = PATH follows it
  --name NAME              adapter name on the simulated USB bus: ORX_SIM_DIR/NAME.serial.toml
                           (letters, digits, '-', '_'; default orx-servo-sim-<pid>)
  --positions A,B,C,D,E,F  counts at power-on (default 2048,2048,2048,2048,2048,2045)
  --time-scale X           multiply every travel time by X (default 1; 0 moves at once)
  --fault KIND             position reads misbehave: no_reply, late_reply, bad_checksum,
                           short_reply, noise_before_reply or frozen_cache; or stalled: every
                           servo answers reads and takes commands, but none moves
  --late-ms N              delay of late_reply in milliseconds (default 1000)
  --silent-servo ID        servo ID (1..6) ignores everything addressed to it and never moves
  --vendor-id HEX          USB vendor id of the adapter (default 1a86)
  --product-id HEX         USB product id of the adapter (default 7523)
  -h, --help               show this text

Environment: ORX_SIM_DIR names the simulated USB bus (the folder of the simulated cameras). With it
set, the adapter file describes the terminal (path, kind, vendor_id, product_id, manufacturer,
product, pid) and is removed when the program stops; the tool's serial-port listing shows it.
)";

// Exit code 2 marks command-line mistakes, apart from the 1 that run() and main return for
// failures while running.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "orx-servo-sim: " << text << "\n(see orx-servo-sim --help)\n";
  std::exit(2);
}

template <typename T>
T parse_number(std::string_view flag, std::string_view text, int base = 10) {
  T value{};
  // Hex accepts an optional 0x or 0X prefix, so "0x1a86" and "1a86" parse alike. The whole text
  // must be consumed ("12ab" in decimal fails), and a value outside T, such as 70000 for uint16_t,
  // fails as out of range.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    usage_error(std::string(flag) + " takes a number, got '" + std::string(text) + "'");
  return value;
}

double parse_double(std::string_view flag, std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // !(value >= 0) also rejects NaN, and "inf" fails the upper bound of 1000.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= 0) || value > 1000)
    usage_error(std::string(flag) + " takes a number from 0 to 1000, got '" + std::string(text) + "'");
  return value;
}

std::optional<ServoBusSim::Fault> parse_fault(std::string_view s) {
  using F = ServoBusSim::Fault;
  // "none" is accepted as well, leaving the bus well behaved.
  const std::pair<std::string_view, F> kinds[] = {
      {"none", F::none},
      {"no_reply", F::no_reply},
      {"late_reply", F::late_reply},
      {"bad_checksum", F::bad_checksum},
      {"short_reply", F::short_reply},
      {"noise_before_reply", F::noise_before_reply},
      {"frozen_cache", F::frozen_cache},
      {"stalled", F::stalled},
  };
  for (const auto& [name, fault] : kinds)
    if (s == name) return fault;
  return std::nullopt;
}

struct Flags {
  std::optional<fs::path> state_file;
  std::string name;
  ServoBusSim::Options options;
  ServoBusSim::Fault fault = ServoBusSim::Fault::none;
  int late_ms = 1000;
  int silent = 0;
  uint16_t vendor_id = 0x1A86;
  uint16_t product_id = 0x7523;
};

Flags parse_flags(int argc, char** argv) {
  Flags f;
  // Recording is off by default, so a long-running program keeps no frame history.
  f.options.record_frames = false;
  // The pid in the default name keeps two instances on the same bus from choosing the same adapter
  // file.
  f.name = "orx-servo-sim-" + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Every option takes a value, so a flag given last, or an unknown flag given last, both end
    // here.
    if (i + 1 >= argc) usage_error("unknown option or missing value: " + std::string(arg));
    const std::string_view value = argv[++i];
    if (arg == "--state-file") {
      if (value.empty()) usage_error("--state-file takes a path");
      // The path is stored absolute, resolved against the working folder at parse time.
      f.state_file = fs::absolute(fs::path(value));
    } else if (arg == "--name") {
      f.name = value;
      if (!orx::testing::valid_adapter_name(f.name))
        usage_error("--name takes 1 to 64 letters, digits, '-' or '_', got '" + f.name + "'");
    } else if (arg == "--positions") {
      std::vector<std::string_view> parts;
      size_t start = 0;
      while (true) {
        const size_t comma = value.find(',', start);
        // Splits on every comma and keeps empty pieces: "1,,2,3,4,5" gives an empty part that
        // parse_number rejects, and a trailing comma gives seven parts.
        parts.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (parts.size() != 6) usage_error("--positions takes six counts separated by commas");
      for (size_t j = 0; j < 6; ++j) {
        const int v = parse_number<int>("--positions", parts[j]);
        if (v < 0 || v > 4095) usage_error("--positions: counts run from 0 to 4095");
        f.options.positions[j] = int16_t(v);
      }
    } else if (arg == "--time-scale") {
      f.options.time_scale = parse_double(arg, value);
    } else if (arg == "--fault") {
      const auto fault = parse_fault(value);
      if (!fault) usage_error("unknown --fault '" + std::string(value) + "'");
      f.fault = *fault;
    } else if (arg == "--late-ms") {
      f.late_ms = parse_number<int>(arg, value);
      if (f.late_ms < 0) usage_error("--late-ms must not be negative");
    } else if (arg == "--silent-servo") {
      f.silent = parse_number<int>(arg, value);
      if (f.silent < 1 || f.silent > 6) usage_error("--silent-servo takes a servo id from 1 to 6");
    } else if (arg == "--vendor-id") {
      f.vendor_id = parse_number<uint16_t>(arg, value, 16);
    } else if (arg == "--product-id") {
      f.product_id = parse_number<uint16_t>(arg, value, 16);
    } else {
      usage_error("unknown option: " + std::string(arg));
    }
  }
  return f;
}

orx::testing::ArmStateSnapshot snapshot(const ServoBusSim& bus) {
  return {bus.positions(), bus.torque(), bus.moving()};
}

int run(const Flags& flags, const sigset_t& stop_signals) {
  ServoBusSim bus(flags.options);
  // set_fault is called even for none; late_ms only matters for late_reply. With frozen_cache, the
  // snapshot taken here is the power-on positions.
  bus.set_fault(flags.fault, std::chrono::milliseconds(flags.late_ms));
  // A silent value of 0 means no --silent-servo was given.
  if (flags.silent) bus.set_silent_servo(flags.silent);

  std::optional<fs::path> adapter_file;
  // sequence increases once per publish attempt; the first published state carries 1.
  uint64_t sequence = 0;
  auto last = snapshot(bus);
  // Removes only the adapter file this run created and the state file it was told to use; removal
  // errors are ignored through the error_code.
  auto cleanup = [&] {
    std::error_code ec;
    if (adapter_file) fs::remove(*adapter_file, ec);
    if (flags.state_file) fs::remove(*flags.state_file, ec);
  };

  try {
    if (flags.state_file) orx::testing::publish_file(*flags.state_file, arm_state_text(last, ++sequence), false);
    const char* sim_dir = std::getenv("ORX_SIM_DIR");
    if (sim_dir != nullptr && *sim_dir != '\0') {
      orx::testing::SimAdapter adapter;
      adapter.name = flags.name;
      adapter.path = bus.port_path();
      adapter.vendor_id = flags.vendor_id;
      adapter.product_id = flags.product_id;
      adapter.pid = ::getpid();
      const fs::path file = fs::path(sim_dir) / (flags.name + ".serial.toml");
      try {
        orx::testing::publish_file(file, adapter_file_text(adapter), true);
      } catch (const std::system_error& e) {
        if (e.code() == std::errc::file_exists)
          throw std::runtime_error("an adapter named " + flags.name + " is already plugged into " + sim_dir);
        throw;
      }
      adapter_file = file;
    }
  } catch (const std::exception& e) {
    // A failure before serving removes whatever was published and returns 1 before the path line
    // is printed, so a parent waiting for that line gets none.
    cleanup();
    std::cerr << "orx-servo-sim: " << e.what() << "\n";
    return 1;
  }

  // endl flushes, so a parent reading stdout sees the path, the ready signal, at once.
  std::cout << bus.port_path() << std::endl;
  std::cerr << "orx-servo-sim: serving six servos on " << bus.port_path()
            << (adapter_file ? " (adapter " + adapter_file->string() + ")" : std::string()) << "\n";

  // Joint counts are published at 200 Hz while anything changes, so the camera sees smooth travel.
  const timespec tick{0, 5'000'000};
  int exit_code = 0;
  while (true) {
    // sigtimedwait doubles as the 5 ms tick: it returns the signal number for a stop signal, or -1
    // with EAGAIN when the tick passes with none.
    const int sig = ::sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig > 0) break;
    if (sig < 0 && errno != EAGAIN && errno != EINTR) {
      std::cerr << "orx-servo-sim: waiting for signals failed: " << std::strerror(errno) << "\n";
      exit_code = 1;
      break;
    }
    if (!flags.state_file) continue;
    const auto now = snapshot(bus);
    // A state is published only when it changed, and last is updated only after a successful
    // publish, so a failed write is retried with the same state.
    if (now == last) continue;
    try {
      orx::testing::publish_file(*flags.state_file, arm_state_text(now, ++sequence), false);
      last = now;
    } catch (const std::exception& e) {
      std::cerr << "orx-servo-sim: " << e.what() << "\n";  // tried again at the next tick
    }
  }
  cleanup();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are parsed before any signal setup; --help and usage errors exit from here.
  const Flags flags = parse_flags(argc, argv);
  // Blocked before the bus thread starts, so only sigtimedwait sees them. A parent shell may have left
  // them ignored (background jobs ignore SIGINT), which would discard them even while blocked.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  // SIGHUP stops the program just as SIGINT and SIGTERM do.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the bus
  // A failure in the ServoBusSim constructor, such as a pseudo-terminal that cannot be opened, is
  // caught here and returns 1.
  try {
    return run(flags, stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "orx-servo-sim: " << e.what() << "\n";
    return 1;
  }
}
