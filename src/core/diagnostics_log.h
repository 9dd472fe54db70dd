// The diagnostics ring: the last 256 diagnostic entries, oldest dropped, storage reserved up front so
// appending never allocates ring storage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "host/json_args.h"

namespace orx::core {

struct DiagnosticEntry {
  std::string timestamp;  // "unix-ms:" and the milliseconds since 1970
  std::string severity;   // info, warning, error
  std::string subsystem;
  std::string code;
  std::string summary_key;
  std::string raw;
  std::optional<std::string> detail;
  bool retryable = false;
  std::optional<std::string> action_key;
};

class DiagnosticsLog {
 public:
  static constexpr std::size_t kLimit = 256;
  DiagnosticsLog() { ring_.reserve(kLimit); }

  // Texts are stored as valid UTF-8 (bad bytes replaced), so every later reader can send them.
  void push(DiagnosticEntry entry) {
    for (std::string* text :
         {&entry.timestamp, &entry.severity, &entry.subsystem, &entry.code, &entry.summary_key, &entry.raw})
      *text = base::utf8_lossy(*text);
    if (entry.detail) entry.detail = base::utf8_lossy(*entry.detail);
    if (entry.action_key) entry.action_key = base::utf8_lossy(*entry.action_key);
    if (ring_.size() < kLimit) {
      ring_.push_back(std::move(entry));
    } else {
      ring_[head_] = std::move(entry);
      head_ = (head_ + 1) % kLimit;
    }
  }
  // Oldest first.
  std::vector<DiagnosticEntry> entries() const {
    std::vector<DiagnosticEntry> out;
    out.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
    return out;
  }
  std::size_t size() const { return ring_.size(); }
  std::size_t capacity() const { return ring_.capacity(); }
  void clear() {
    ring_.clear();
    head_ = 0;
  }

 private:
  std::vector<DiagnosticEntry> ring_;
  std::size_t head_ = 0;  // oldest entry once the ring is full
};

// A new entry stamped with the current time.
DiagnosticEntry new_diagnostic_entry(std::string severity, std::string subsystem, std::string code,
                                     std::string summary_key, std::string raw, std::optional<std::string> detail,
                                     bool retryable, std::optional<std::string> action_key);

}  // namespace orx::core