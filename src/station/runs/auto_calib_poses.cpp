// Reading, checking and atomically writing auto-calib/poses.json.
#include "station/runs/auto_calib_poses.h"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file_publish.h"
#include "base/json_kind.h"
#include "base/read_file.h"
#include "base/text.h"

namespace orx::station::runs {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Thrown by the readers below and caught only in parse_auto_poses, which turns its text into the
// failed Result. A reader at any depth can stop the whole parse without return checks.
struct ReadError {
  std::string text;
};

[[noreturn]] void reader_fail(std::string text) {
  throw ReadError{std::move(text)};
}

[[noreturn]] void invalid_type(const Json& v, const char* expected) {
  reader_fail(
      fmt::format("invalid type: {}, expected {}", base::describe_json_value(v, base::WholeFloat::shortest), expected));
}

// Accepts only a non-negative integer no larger than max. For example, 70000 with max 65535 is
// rejected rather than wrapped. A negative integer gets "invalid value" with its number, and a
// float, string or anything else gets "invalid type". invalid_type never returns, so control
// cannot fall off the end.
uint64_t read_unsigned(const Json& v, uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > max) reader_fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (v.is_number_integer())
    reader_fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected));
  invalid_type(v, expected);
}

std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

// Each element must fit in u16; the count of elements is left to check_distances, which requires
// exactly 6.
std::vector<uint16_t> read_counts(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<uint16_t> out;
  for (const auto& c : v) out.push_back(static_cast<uint16_t>(read_unsigned(c, 65535, "u16")));
  return out;
}

// Integers pass as well, since is_number covers them and get<double> converts them.
std::array<double, 2> read_pair(const Json& v) {
  if (!v.is_array()) invalid_type(v, "an array of length 2");
  if (v.size() != 2) reader_fail(fmt::format("invalid length {}, expected an array of length 2", v.size()));
  std::array<double, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!v[i].is_number()) invalid_type(v[i], "f64");
    out[i] = v[i].get<double>();
  }
  return out;
}

// A null jacobian reads as absent, the same as a record without the key.
std::optional<Jacobian2> read_jacobian(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) invalid_type(v, "an array of length 2");
  if (v.size() != 2) reader_fail(fmt::format("invalid length {}, expected an array of length 2", v.size()));
  return Jacobian2{read_pair(v[0]), read_pair(v[1])};
}

// parse_auto_poses rejects a name given twice, so each target appears once. The map then holds
// them ascending by name.
std::map<std::string, std::vector<uint16_t>> read_points(const Json& v) {
  if (!v.is_object()) invalid_type(v, "a map");
  std::map<std::string, std::vector<uint16_t>> out;
  for (const auto& [name, counts] : v.items()) out[name] = read_counts(counts);
  return out;
}

// A record as an object with named fields, or as an array of its fields in declaration order.
DistanceRecord read_distance(const Json& v) {
  // In the array form, 2 elements leave the jacobian empty and 3 read it; for example ["near",
  // {"a": [...]}] has no jacobian. In the object form, keys other than the three are ignored.
  DistanceRecord d;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3)
      reader_fail(fmt::format("invalid length {}, expected struct DistanceRecord with 3 elements", v.size()));
    d.label = read_string(v[0]);
    d.points = read_points(v[1]);
    if (v.size() == 3) d.jacobian = read_jacobian(v[2]);
    return d;
  }
  if (!v.is_object()) invalid_type(v, "struct DistanceRecord");
  if (!v.contains("label")) reader_fail("missing field `label`");
  if (!v.contains("points")) reader_fail("missing field `points`");
  d.label = read_string(v.at("label"));
  d.points = read_points(v.at("points"));
  if (v.contains("jacobian")) d.jacobian = read_jacobian(v.at("jacobian"));
  return d;
}

// The array form takes 3 or 4 elements, with the distances optional as the fourth. The object form
// requires version, updatedAt and pattern, and a missing distances leaves the list empty. The
// version's value is not judged here; load_auto_positions does that.
AutoPosesFile read_file_value(const Json& v) {
  AutoPosesFile f;
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > 4)
      reader_fail(fmt::format("invalid length {}, expected struct AutoPosesFile with 4 elements", v.size()));
    f.version = static_cast<uint32_t>(read_unsigned(v[0], std::numeric_limits<uint32_t>::max(), "u32"));
    f.updated_at = read_string(v[1]);
    f.pattern = read_string(v[2]);
    if (v.size() == 4) {
      if (!v[3].is_array()) invalid_type(v[3], "a sequence");
      for (const auto& d : v[3]) f.distances.push_back(read_distance(d));
    }
    return f;
  }
  if (!v.is_object()) invalid_type(v, "struct AutoPosesFile");
  for (const char* key : {"version", "updatedAt", "pattern"})
    if (!v.contains(key)) reader_fail(fmt::format("missing field `{}`", key));
  f.version = static_cast<uint32_t>(read_unsigned(v.at("version"), std::numeric_limits<uint32_t>::max(), "u32"));
  f.updated_at = read_string(v.at("updatedAt"));
  f.pattern = read_string(v.at("pattern"));
  if (v.contains("distances")) {
    const Json& list = v.at("distances");
    if (!list.is_array()) invalid_type(list, "a sequence");
    for (const auto& d : list) f.distances.push_back(read_distance(d));
  }
  return f;
}

std::string trimmed(const std::string& s) {
  return std::string(base::trim(s));
}

// The first implausible value of an otherwise well-formed file, if any.
std::optional<std::string> check_distances(const AutoPosesFile& f) {
  // Reports the first problem in file order. Every label must be non-blank after trimming, and
  // every target must have exactly 6 counts, each at most 4095. For example [0,0,0,0,0,4096]
  // fails. Every jacobian entry must be finite. A record with no points passes.
  for (const auto& d : f.distances) {
    if (trimmed(d.label).empty()) return std::string("a distance has no name");
    for (const auto& [name, counts] : d.points) {
      if (counts.size() != 6)
        return fmt::format("{}.{} does not have 6 counts (it has {})", d.label, name, counts.size());
      for (uint16_t c : counts)
        if (c > 4095)
          return fmt::format("{}.{} counts are outside 0..=4095 (no truncation, no zero padding)", d.label, name);
    }
    if (d.jacobian)
      for (const auto& row : *d.jacobian)
        for (double x : row)
          if (!std::isfinite(x)) return fmt::format("the jacobian of {} is not finite", d.label);
  }
  return std::nullopt;
}

// Far more than any position file holds: a larger file is not one.
constexpr std::size_t kMaxAutoPositionBytes = std::size_t(16) << 20;

// Version 1, the run's pattern, no distances and an empty updated_at: the state a run gets
// whenever the file on disk is not used.
AutoPositionState fresh_state(const std::filesystem::path& file, const std::string& pattern) {
  AutoPositionState s;
  s.file = file;
  s.run_pattern = pattern;
  s.content.version = 1;
  s.content.pattern = pattern;
  return s;
}

}  // namespace

std::filesystem::path auto_positions_path(const std::filesystem::path& output_root) {
  return output_root / "auto-calib" / "poses.json";
}

Result<AutoPosesFile, std::string> parse_auto_poses(const std::string& bytes) {
  // A key given twice in one object is an error, not "the last one wins".
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Keeps one key set per open object, stacked, so nested objects check their keys separately.
  // Only the first repeated key is kept. Returning true keeps every parsed value.
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    const Json v = Json::parse(bytes, callback);
    // A repeated key anywhere rejects the whole file, even one whose structure would read fine.
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    return read_file_value(v);
  } catch (const ReadError& e) {
    return fail(e.text);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Checks run in order: reading, parsing, version, pattern, plausibility. The first that fails sets
// the warning and returns the fresh state unchanged, so content is replaced only when all pass.
LoadedAutoPositions load_auto_positions(const std::filesystem::path& output_root, const std::string& run_pattern) {
  const std::filesystem::path file = auto_positions_path(output_root);
  LoadedAutoPositions out{fresh_state(file, run_pattern), std::nullopt};
  auto read = base::read_file(file, kMaxAutoPositionBytes);
  if (!read) {
    using Kind = base::ReadFileError::Kind;
    const auto& e = read.error();
    // Only an open that failed with ENOENT stays silent. Any other read failure becomes a warning.
    if (e.kind == Kind::cannot_open && e.code == ENOENT) return out;
    const std::string why = e.kind == Kind::not_regular ? std::string("not a regular file")
                            : e.kind == Kind::too_large ? fmt::format("larger than {} bytes", kMaxAutoPositionBytes)
                                                        : std::string(std::strerror(e.code));
    out.warning = fmt::format(
        "cannot read the auto-calibration position file ({}): {}; this run does not start from the old positions",
        file.string(), why);
    return out;
  }
  const std::string& bytes = *read;
  auto parsed = parse_auto_poses(bytes);
  if (!parsed) {
    out.warning = fmt::format(
        "the auto-calibration position file is corrupt ({}): {}; ignoring the old positions, this calibration is "
        "unaffected",
        file.string(), parsed.error());
    return out;
  }
  if (parsed->version != 1) {
    out.warning = fmt::format(
        "the auto-calibration position file has version {} (this program accepts only {}): ignoring the old "
        "positions",
        parsed->version, 1);
    return out;
  }
  // Both sides are trimmed, so "A4 " in the file matches a run pattern "A4".
  if (trimmed(parsed->pattern) != trimmed(run_pattern)) {
    out.warning = fmt::format(
        "the auto-calibration position file belongs to chessboard \"{}\" but this run uses \"{}\": old positions are "
        "not reused",
        parsed->pattern, run_pattern);
    return out;
  }
  if (auto problem = check_distances(*parsed)) {
    out.warning = fmt::format(
        "the auto-calibration position file is unusable ({}): ignoring the old positions, this calibration is "
        "unaffected",
        *problem);
    return out;
  }
  out.state.content = std::move(*parsed);
  return out;
}

// Matches labels exactly, untrimmed. A new movement is appended, which keeps the first-added
// order. The returned reference is invalidated by a later append to the same list.
DistanceRecord& find_or_add_distance(AutoPositionState& state, const std::string& movement) {
  for (auto& d : state.content.distances)
    if (d.label == movement) return d;
  state.content.distances.push_back(DistanceRecord{movement, {}, std::nullopt});
  return state.content.distances.back();
}

void set_point_counts(AutoPositionState& state, const std::string& movement, const std::string& target,
                      const PositionCounts& counts) {
  // Overwrites any earlier counts for that target, copying the six counts into the stored vector.
  find_or_add_distance(state, movement).points[target] = std::vector<uint16_t>(counts.begin(), counts.end());
}

// ordered_json keeps the insertion order, so keys come out as version, updatedAt, pattern,
// distances, and per record as label, points, jacobian. Points follow the map's name order.
// distances is written even when empty, while an absent jacobian is left out.
Result<std::string, std::string> serialize_auto_poses(const AutoPosesFile& file) {
  try {
    OrderedJson j;
    j["version"] = file.version;
    j["updatedAt"] = file.updated_at;
    j["pattern"] = file.pattern;
    OrderedJson list = OrderedJson::array();
    for (const auto& d : file.distances) {
      OrderedJson r;
      r["label"] = d.label;
      OrderedJson points = OrderedJson::object();
      for (const auto& [name, counts] : d.points) points[name] = counts;
      r["points"] = std::move(points);
      if (d.jacobian) r["jacobian"] = *d.jacobian;
      list.push_back(std::move(r));
    }
    j["distances"] = std::move(list);
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to serialize the auto-calibration positions: {}", e.what()));
  }
}

// The version, pattern and timestamp are stamped into state.content before anything can fail, so
// they stay changed even when the save fails.
Status<std::string> save_auto_positions(AutoPositionState& state) {
  state.content.version = 1;
  state.content.pattern = state.run_pattern;
  state.content.updated_at = rfc3339_local(std::chrono::system_clock::now());
  const std::filesystem::path folder = state.file.parent_path();
  std::error_code ec;
  // An existing folder is not an error; ec is set only by a real failure.
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("failed to create the auto-calibration directory {}: {}", folder.string(), ec.message()));
  auto bytes = serialize_auto_poses(state.content);
  if (!bytes) return fail(bytes.error());
  if (auto written = base::replace_file(state.file, *bytes, 0644); !written) {
    const auto& e = written.error();
    const std::string text = std::system_category().message(e.code);
    // An error path other than the target is taken as the temporary file's failure. The target's
    // own path means the replacing step failed.
    if (e.path != state.file)
      return fail(
          fmt::format("failed to write the temporary auto-calibration position file {}: {}", e.path.string(), text));
    return fail(fmt::format("failed to replace the auto-calibration position file {}: {}", state.file.string(), text));
  }
  return Done{};
}

void note_auto_positions_write_failure(const ProgressEditor& progress, const std::string& error) {
  progress([&](RunProgressFields& f) {
    // Edits the message in place through the editor, keeping what it already said before the
    // appended note.
    f.message = fmt::format("{} (writing auto-calibration positions back failed: {})", f.message, error);
  });
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero, so -1.5 s gives -1 s, which lies later than the time.
  // Stepping back to -2 s leaves nanos at 0.5 s, always in [0, 1 s).
  if (secs > since) secs -= seconds(1);  // floor for times before 1970
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  // Years 0 to 9999 get four digits. Others get a sign and at least four digits, for example -1
  // gives "-0001" and 10000 gives "+10000".
  std::string out = (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Chooses the shortest of 3, 6 or 9 digits that loses nothing. For example 250000000 ns gives
    // ".250", and 1000 ns gives ".000001".
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  // tm_gmtoff is seconds east of UTC. For example -19800 gives "-05:30", and any leftover seconds
  // of the offset are dropped.
  const long offset = tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
  return out;
}

}  // namespace orx::station::runs
