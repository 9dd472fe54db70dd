// One cell of a pose edited from what the operator typed: the input parsed against the current
// count and the joint's limits, the file written when the count changes, and the plan patched.
#include "station/config/config_cell_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "station/config/config_file_write.h"
#include "station/config/config_line_edits.h"
#include "station/config/config_writeback.h"

namespace orx::station {

namespace fs = std::filesystem;

namespace {

using base::trim;

// The substr clamps to the string's length, so a prefix longer than s never matches.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Trims white space (ASCII and the common Unicode spaces an input method produces) from both ends.
std::string trim_input(const std::string& s) {
  static const char* const unicode_spaces[] = {"\u3000", "\u00A0", "\u2002", "\u2003", "\u2009", "\u202F"};
  std::string out = s;
  bool changed = true;
  // Repeats until a pass removes nothing, so mixed runs such as an ASCII space, then an
  // ideographic space, then a tab all come off both ends; each Unicode space is matched as its
  // whole UTF-8 byte sequence.
  while (changed) {
    changed = false;
    std::string t(trim(out));
    if (t != out) {
      out = t;
      changed = true;
    }
    for (const char* u : unicode_spaces) {
      const std::string_view sp(u);
      if (starts_with(out, sp)) {
        out.erase(0, sp.size());
        changed = true;
      }
      if (out.size() >= sp.size() && out.compare(out.size() - sp.size(), sp.size(), sp) == 0) {
        out.erase(out.size() - sp.size());
        changed = true;
      }
    }
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again; an empty
  // `to` resumes at the same offset.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

Result<CellInput, CellEditError> parse_cell_input(const std::string& input, int16_t current, JointLimit limits,
                                                  int axis_index) {
  const std::string axis = fmt::format("j{}", axis_index + 1);
  std::string s = trim_input(input);
  // Full-width plus and minus from an input method become ASCII, and both full-width and ASCII
  // commas are dropped as digit-group separators, so "2,150" reads as 2150.
  s = replace_all(s, "\uFF0B", "+");
  s = replace_all(s, "\uFF0D", "-");
  s = replace_all(s, "\uFF0C", "");
  s = replace_all(s, ",", "");
  using EK = CellEditError::Kind;
  if (s.empty())
    return fail(CellEditError{EK::empty_input, fmt::format("{}: enter an integer count (e.g. 2150), or a signed value "
                                                           "to trim the current count (e.g. +50)",
                                                           axis)});
  // A leading sign makes the input a trim on `current`; without one it is an absolute count. Only
  // one sign is stripped, so "--5" fails the digit check below.
  const bool trim = s[0] == '+' || s[0] == '-';
  const bool negative = s[0] == '-';
  const std::string digits = trim ? s.substr(1) : s;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits)
    return fail(CellEditError{
        EK::not_a_number,
        fmt::format("\"{}\" is not an integer count (e.g. 2150): enter an integer count (e.g. 2150); a leading + or - "
                    "means a trim on the current count (e.g. +50)",
                    s)});
  // Seven or more digits are refused before conversion, so from_chars into int32 never overflows:
  // the largest accepted value is 999999, and current plus or minus that stays inside int32.
  if (digits.size() >= 7)
    return fail(CellEditError{EK::out_of_range, fmt::format("{}: \"{}\" is out of range ({}..{}, unit counts)", axis, s,
                                                            limits.low, limits.high)});
  int32_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "+0" and "-0" are refused, but an unsigned "0" is an absolute count and passes.
  if (trim && value == 0)
    return fail(CellEditError{EK::zero_trim, "+0 / -0 changes nothing; enter a non-zero trim amount"});
  CellInput c;
  c.trim = trim;
  // Example: current 2100 with input "-150" gives requested 1950; input "2150" gives 2150 whatever
  // the current count.
  c.requested = trim ? int32_t(current) + (negative ? -value : value) : value;
  // hi is never below low, so std::clamp is never given reversed bounds. Example: limits 500..3500
  // and requested 3600 give new_count 3500 and clamped true.
  const int32_t hi = std::max(limits.low, limits.high);
  c.new_count = static_cast<int16_t>(std::clamp<int32_t>(c.requested, limits.low, hi));
  c.clamped = c.requested != c.new_count;
  return c;
}

Result<CellEditOutcome, ConfigError> edit_pose_cell_in_file(const StationConfig& config, ArmOwnerState& owner,
                                                            const std::string& group, const std::string& pose,
                                                            int axis_index, const std::string& input) {
  static const char* const joint_names[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};
  if (axis_index < 0 || axis_index > 5)
    return fail(ConfigError::InvalidCellInput{CellEditError{
        CellEditError::Kind::unknown_axis, fmt::format("axis {} does not exist: axes are 0..5 (j1..j6)", axis_index)}});
  // The pose must exist in the loaded configuration before the file is touched; its counts are
  // then taken again from the file as read under the lock.
  if (auto found = find_pose_counts(config, group, pose); !found) return fail(found.error());
  auto path = writeback_target(config);
  if (!path) return fail(path.error());
  // The lock lives until the function returns, covering the re-read, the write and the rename, so
  // two edits of one file cannot interleave.
  auto lock = lock_config_file(*path);
  auto file = read_and_parse(*path);
  if (!file) return fail(file.error());
  auto counts = pose_counts_in_file(file->raw, group, pose);
  if (!counts) {
    // A group that exists without this pose is reported apart from a group that is missing from
    // the file.
    if (find_group(file->raw, group)) return fail(ConfigError::PoseWithoutCounts{group, pose});
    return fail(ConfigError::MovementNotFound{group, path->string()});
  }

  // Limits default to the full 0..kMaxCount range; a joint_limits entry replaces them only when
  // the file has one for this axis and its high is not below its low.
  JointLimit limits{0, kMaxCount};
  if (file->raw.robot.joint_limits && size_t(axis_index) < file->raw.robot.joint_limits->size()) {
    const JointLimit l = (*file->raw.robot.joint_limits)[axis_index];
    if (l.high >= l.low) limits = l;
  }
  const int16_t current = (*counts)[axis_index];
  auto parsed = parse_cell_input(input, current, limits, axis_index);
  if (!parsed) return fail(ConfigError::InvalidCellInput{parsed.error()});

  CellEditOutcome out;
  out.requested = parsed->requested;
  out.previous = current;
  out.new_count = parsed->new_count;
  out.delta = int32_t(parsed->new_count) - int32_t(current);
  out.axis_index = axis_index;
  out.trim = parsed->trim;
  out.clamped = parsed->clamped;
  out.changed = parsed->new_count != current;

  // A clamp can leave the count where it was, e.g. a +50 trim on a count already at its limit;
  // then nothing is written and the outcome has changed false and no backup.
  if (!out.changed) {
    owner.log(fmt::format("edit changed nothing for {}.{}: {} (still {}): no file written and no walk", group, pose,
                          joint_names[axis_index], current));
    return out;
  }
  Counts6 edited = *counts;
  edited[axis_index] = out.new_count;
  auto text = write_pose_key(file->text, *path, group, pose, edited);
  if (!text) return fail(text.error());
  // The block's ordinal tells checked_write which [[movements]] table of the parsed old document
  // receives the new counts for its comparison.
  const auto block = locate_movement_block(split_config_lines(file->text), group);
  IntendedChange change{
      .kind = IntendedChange::Kind::set_pose, .ordinal = block ? block->ordinal : 0, .pose = pose, .counts = edited};
  fs::path backup;
  // checked_write refuses text that parses to anything but the old document with this one pose
  // set, and only then backs the file up and renames the new text over it.
  if (auto w = checked_write(*path, file->text, *text, change, pose, &backup); !w) return fail(w.error());
  out.backup = backup;
  owner.log(fmt::format(
      "wrote back to {}.{}: {}: {} -> {} ({}; backup {})", group, pose, joint_names[axis_index], current, out.new_count,
      out.clamped ? fmt::format("clamped per joint_limits, requested {}", out.requested) : "within limits",
      backup.string()));
  return out;
}

void apply_cell_edit_to_plan(PosePlan& plan, const std::string& group, const std::string& pose,
                             const CellEditOutcome& outcome, const std::optional<StationConfig>& reloaded) {
  // The single cell is patched first; a reloaded configuration then rebuilds the whole plan, which
  // supersedes the patch.
  if (outcome.changed) patch_pose_plan_cell(plan, group, pose, outcome.axis_index, outcome.new_count);
  if (reloaded) plan = build_pose_plan(*reloaded);
}

}  // namespace orx::station
