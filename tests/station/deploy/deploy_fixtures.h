// Shared by the deployment tests: calibration packages that pass the self-check (each
// with its own contents), scripted stand-ins for the runners, a clock that only moves when slept on.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures/scratch_dir.h"
#include "board/command_runner.h"
#include "station/deploy/deploy_types.h"

namespace orx::station::deploy::test {

namespace fs = std::filesystem;

using orx::test::read_file;
using orx::test::ScratchDir;
using orx::test::write_file;

// A package the self-check accepts; `tag` makes every one of the four delivery files differ between packages.
inline void write_valid_package(const fs::path& dir, const std::string& tag) {
  std::string ini = fmt::format(
      "; calibration "
      "{}\n[META]\nsource_single_view_size=640x480\n\n[GDC]\nrectified_width=640\nrectified_height=480\n\n",
      tag);
  for (const char* eye : {"LEFT_CAM", "RIGHT_CAM"})
    ini += fmt::format("[{}]\nfx=300\nfy=300\ncx=320\ncy=240\nk1=0\nk2=0\nk3=0\nk4=0\n\n", eye);
  for (const char* m : {"STEREO_R", "STEREO_T", "R1", "R2", "P1"})
    ini += fmt::format("[{}]\nrows=3\ncols=3\nrow0=1,0,0\nrow1=0,1,0\nrow2=0,0,1\n\n", m);
  ini += "[P2]\nrows=3\ncols=4\nrow0=300,0,320,-15000\nrow1=0,300,240,0\nrow2=0,0,1,0\n\n";
  ini += "[Q]\nrows=4\ncols=4\nrow0=1,0,0,0\nrow1=0,1,0,0\nrow2=0,0,0,1\nrow3=0,0,1,0\n";
  write_file(dir / "stereo_calib.ini", ini);
  std::string mesh(9504, '\0');
  for (size_t i = 0; i < tag.size() && i < mesh.size(); ++i) mesh[i] = tag[i];
  write_file(dir / "stereo_calib_left_mesh.bin", mesh);
  mesh[9503] = 'R';
  write_file(dir / "stereo_calib_right_mesh.bin", mesh);
  write_file(dir / "manifest.json", fmt::format("{{\n  \"baseline_mm\": 50.0,\n  \"tag\": \"{}\"\n}}\n", tag));
}

// A clock that starts at an arbitrary instant and moves only when slept on (or advanced by a runner).
class FakeClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard<std::mutex> held(mutex_);
    return now_;
  }
  void sleep(double seconds) const override {
    std::lock_guard<std::mutex> held(mutex_);
    sleeps_.push_back(seconds);
    now_ = add_seconds(now_, seconds);
  }
  void advance(double seconds) const { sleep(seconds); }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> held(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable Instant now_ = Instant() + std::chrono::hours(1000);
  mutable std::vector<double> sleeps_;
};

// Local commands answered by a script: each call is recorded, then the first rule whose predicate accepts
// the argument list answers (the default answer is status 1 "unexpected").
class ScriptedCommand final : public LocalCommand {
 public:
  using Rule = std::function<std::optional<CommandOutput>(const std::vector<std::string>&)>;
  void on(Rule rule) { rules_.push_back(std::move(rule)); }
  // Answers argument lists that begin with `prefix` (joined by spaces) with the outputs in turn, the last
  // one repeating.
  void on_prefix(const std::string& prefix, std::vector<CommandOutput> outputs) {
    auto queue = std::make_shared<std::deque<CommandOutput>>(outputs.begin(), outputs.end());
    on([prefix, queue](const std::vector<std::string>& argv) -> std::optional<CommandOutput> {
      std::string joined;
      for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
      if (!joined.starts_with(prefix)) return std::nullopt;
      CommandOutput out = queue->front();
      if (queue->size() > 1) queue->pop_front();
      return out;
    });
  }
  CommandOutput run(const std::vector<std::string>& argv, double timeout_s) const override {
    calls_.push_back(argv);
    timeouts_.push_back(timeout_s);
    for (const auto& r : rules_)
      if (auto out = r(argv)) return *out;
    return {"", "unexpected command", 1};
  }
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }
  const std::vector<double>& timeouts() const { return timeouts_; }
  std::vector<std::string> joined_calls() const {
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      std::string j;
      for (const auto& a : c) j += (j.empty() ? "" : " ") + a;
      out.push_back(j);
    }
    return out;
  }

 private:
  std::vector<Rule> rules_;
  mutable std::vector<std::vector<std::string>> calls_;
  mutable std::vector<double> timeouts_;
};

// Files answered from a map (the sysfs serial files of the discovery tests use real fixture trees instead).
class MapFileReader final : public FileReader {
 public:
  std::map<std::string, std::string> files;
  TextOrError read_text(const fs::path& path) const override {
    auto it = files.find(path.string());
    if (it == files.end()) return {std::nullopt, "No such file or directory"};
    return {it->second, {}};
  }
};

class FixedVideoNodes final : public VideoNodeLister {
 public:
  explicit FixedVideoNodes(std::vector<std::string> nodes) : nodes_(std::move(nodes)) {}
  std::vector<std::string> list() const override { return nodes_; }

 private:
  std::vector<std::string> nodes_;
};

inline CommandOutput ok(std::string out = {}) {
  return {std::move(out), {}, 0};
}
inline CommandOutput fail(int status, std::string err = {}) {
  return {{}, std::move(err), status};
}

}  // namespace orx::station::deploy::test