// The adapter and joint-state files of orx-servo-sim. Temporary files start with "." so that neither the
// camera simulator nor the serial-port lister ever picks up a half-written one.
#include "support/servo_bus/servo_sim_publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace orx::testing {

namespace {

// TOML basic string: the adapter texts come from our own flags, but a path may hold anything.
std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Formats the id as a TOML hexadecimal integer, so 0x1A86 is written as 0x1A86.
std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

}  // namespace

// Only ASCII letters, digits, '-' and '_' pass, so a stem can hold no '/' or '.' and can never
// start with the "." that marks temporary files.
bool valid_adapter_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The string values go through toml_string and the ids through hex4, so an odd path cannot break
// the TOML.
std::string adapter_file_text(const SimAdapter& a) {
  std::string t = "# A USB serial adapter on the simulated USB bus, plugged in by orx-servo-sim until it stops.\n";
  t += "path = " + toml_string(a.path) + "\n";
  t += "kind = " + toml_string(a.kind) + "\n";
  t += "vendor_id = " + hex4(a.vendor_id) + "\n";
  t += "product_id = " + hex4(a.product_id) + "\n";
  t += "manufacturer = " + toml_string(a.manufacturer) + "\n";
  t += "product = " + toml_string(a.product) + "\n";
  t += "pid = " + std::to_string(a.pid) + "\n";
  return t;
}

// A reader can compare `sequence` to tell a newer snapshot from one it has already seen. Example
// output: "counts = [2048, 1900, ...]" and "torque = [true, false, ...]".
std::string arm_state_text(const ArmStateSnapshot& s, uint64_t sequence) {
  std::string t = "# Joint counts of the simulated arm (orx-servo-sim), replaced whole on every change.\n";
  t += "counts = [";
  for (size_t i = 0; i < s.counts.size(); ++i) t += (i ? ", " : "") + std::to_string(s.counts[i]);
  t += "]\ntorque = [";
  for (size_t i = 0; i < s.torque.size(); ++i) t += std::string(i ? ", " : "") + (s.torque[i] ? "true" : "false");
  t += "]\nmoving = ";
  t += s.moving ? "true" : "false";
  t += "\nsequence = " + std::to_string(sequence) + "\n";
  return t;
}

// The temporary file is created in the target's own directory because rename replaces a file
// atomically only within one filesystem.
void publish_file(const std::filesystem::path& target, const std::string& text, bool no_replace) {
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X's inside `temp` in place. O_CLOEXEC keeps the descriptor out of
  // any child process started later.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a file next to " + target.string());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. A write of zero bytes counts as a failure, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + temp);
    }
    done += size_t(n);
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  // RENAME_NOREPLACE makes the call fail with EEXIST when the target exists; plain rename replaces
  // the target in one step.
  const int rc = no_replace ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                            : ::rename(temp.c_str(), target.c_str());
  if (rc != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot publish " + target.string());
  }
}

}  // namespace orx::testing
