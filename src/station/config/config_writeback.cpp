// Write-back of the station configuration: poses added and deleted, groups copied and the [robot]
// speeds set, each through a line edit of the text that is checked before it replaces the file.
#include "station/config/config_writeback.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "station/config/config_file_write.h"
#include "station/config/config_line_edits.h"

namespace orx::station {

namespace fs = std::filesystem;

namespace {

using base::trim;

// The longest group name an operator may give (is_valid_movement_name); a made-up name keeps to it too.
constexpr std::size_t kMaxGroupNameBytes = 32;

// Gives the optional field that holds one of the five built-in poses. Any other name gets null,
// and the caller then looks the pose up in the group's `extra` table instead.
const std::optional<std::vector<int64_t>>* builtin_field(const RawMovement& m, const std::string& pose) {
  if (pose == "center") return &m.center;
  if (pose == "up") return &m.up;
  if (pose == "down") return &m.down;
  if (pose == "left") return &m.left;
  if (pose == "right") return &m.right;
  return nullptr;
}

// "{source}-{k}", the source cut short where the whole would pass the name limit (never inside a UTF-8
// character): copies of copies would otherwise grow by two bytes each.
std::string numbered_copy_name(std::string_view source, int k) {
  // The limit is counted in bytes. For example, source "base" with k = 2 gives suffix "-2" (2
  // bytes), keep = min(4, 30) = 4, and the result is "base-2". A 32-byte source with k = 10 gives
  // suffix "-10", and keep drops to 29.
  const std::string suffix = fmt::format("-{}", k);
  std::size_t keep = std::min(source.size(), kMaxGroupNameBytes - suffix.size());
  while (keep > 0 && keep < source.size() && (static_cast<unsigned char>(source[keep]) & 0xC0) == 0x80) --keep;
  return std::string(source.substr(0, keep)) + suffix;
}

// The pose's value as a list of integers; nothing when absent; an error text when an item is no integer.
std::optional<Result<std::vector<int64_t>, std::string>> pose_values(const RawMovement& m, const std::string& pose) {
  // A built-in pose is already a list of integers, so it is passed on as it is. An absent built-in
  // gives nothing, like an absent custom key.
  if (auto* f = builtin_field(m, pose)) {
    if (!*f) return std::nullopt;
    return Result<std::vector<int64_t>, std::string>(**f);
  }
  const toml::node* n = m.extra.get(pose);
  // A custom key whose value is not an array is not a pose, so the result is nothing rather than
  // an error.
  if (!n || !n->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& item : *n->as_array()) {
    auto i = item.as_integer();
    // The first item that is not an integer stops the scan; the items read before it are dropped.
    if (!i) return Result<std::vector<int64_t>, std::string>(fail(std::string("every item must be an integer count")));
    out.push_back(i->get());
  }
  return Result<std::vector<int64_t>, std::string>(std::move(out));
}

// Nothing when the value is missing or outside 0..=65535. The compare in write_robot_speed_keys
// then treats it as unequal to any uint16_t, which forces a write.
std::optional<int64_t> u16_value(const std::optional<int64_t>& v) {
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return v;
}

}  // namespace

// Only the first group with that name counts, and groups with no name are passed over.
const RawMovement* find_group(const RawStationConfig& raw, const std::string& group) {
  for (const auto& m : raw.movements) {
    if (m.name && *m.name == group) return &m;
  }
  return nullptr;
}

// Nothing covers several cases alike: the group is missing, the pose is absent or not an array, an
// item is not an integer, or the list is not six valid counts.
std::optional<Counts6> pose_counts_in_file(const RawStationConfig& file, const std::string& group,
                                           const std::string& pose) {
  const RawMovement* m = find_group(file, group);
  if (!m) return std::nullopt;
  auto values = pose_values(*m, pose);
  if (!values || !values->ok()) return std::nullopt;
  auto counts = parse_six_counts(values->value());
  if (!counts) return std::nullopt;
  return *counts;
}

// Looks in the checked configuration, not the raw file. The first group with a matching name
// decides the result: if that group lacks the pose, the error is PoseWithoutCounts, and no later
// group is tried. The file name in the error is "<memory>" when the config has no path.
Result<Counts6, ConfigError> find_pose_counts(const StationConfig& config, const std::string& group,
                                              const std::string& pose) {
  for (const auto& g : config.movements) {
    if (g.name != group) continue;
    if (auto it = g.poses.find(pose); it != g.poses.end()) return it->second;
    return fail(ConfigError::PoseWithoutCounts{group, pose});
  }
  return fail(ConfigError::MovementNotFound{group, config.config_path ? config.config_path->string() : "<memory>"});
}

Status<ConfigError> add_pose_to_movement(const fs::path& path, const std::string& group, const std::string& pose,
                                         const std::vector<int64_t>& counts) {
  // The name is checked before the lock is taken. The lock object lives until the function
  // returns, so reading, editing and writing all happen under it.
  if (!is_valid_pose_name(pose)) return fail(ConfigError::InvalidPoseName{pose});
  auto lock = lock_config_file(path);
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  if (!find_group(file->raw, group)) return fail(ConfigError::MovementNotFound{group, path.string()});
  // The file is read again under the lock, so a pose that another writer added in the meantime is
  // caught here.
  if (pose_counts_in_file(file->raw, group, pose)) return fail(ConfigError::PoseExists{group, pose});
  auto six = parse_six_counts(counts);
  if (!six) return fail(ConfigError::NotSixCounts{fmt::format("movement {}.{}", group, pose), six.error()});
  auto text = write_pose_key(file->text, path, group, pose, *six);
  if (!text) return fail(text.error());
  // The ordinal tells the check which [[movements]] table is meant to change. It is found in the
  // text as read, and falls back to 0 when no block is found.
  const auto block = locate_movement_block(split_config_lines(file->text), group);
  IntendedChange change{
      .kind = IntendedChange::Kind::set_pose, .ordinal = block ? block->ordinal : 0, .pose = pose, .counts = *six};
  return checked_write(path, file->text, *text, change, pose);
}

Status<ConfigError> delete_pose_from_movement(const fs::path& path, const std::string& group, const std::string& pose) {
  auto lock = lock_config_file(path);
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  const RawMovement* m = find_group(file->raw, group);
  if (!m) return fail(ConfigError::MovementNotFound{group, path.string()});
  if (!pose_counts_in_file(file->raw, group, pose)) return fail(ConfigError::PoseWithoutCounts{group, pose});
  // Counts the group's poses: every built-in field that is present plus every array value in
  // `extra`. For example, center plus one custom array gives 2, so the delete goes ahead; center
  // alone gives 1, and the group keeps its last pose.
  size_t count = 0;
  for (const char* b : kBuiltinPoseNames) {
    if (*builtin_field(*m, b)) ++count;
  }
  for (const auto& [k, v] : m->extra) {
    if (v.is_array()) ++count;
  }
  if (count == 1) return fail(ConfigError::LastPose{pose, group});
  auto text = remove_pose_key(file->text, path, group, pose);
  if (!text) return fail(text.error());
  const auto block = locate_movement_block(split_config_lines(file->text), group);
  IntendedChange change{.kind = IntendedChange::Kind::remove_pose, .ordinal = block ? block->ordinal : 0, .pose = pose};
  return checked_write(path, file->text, *text, change, pose);
}

Result<std::string, ConfigError> append_movement_group(const fs::path& path, const std::string& source,
                                                       const std::string& requested_name) {
  auto lock = lock_config_file(path);
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  const RawMovement* m = find_group(file->raw, source);
  if (!m) return fail(ConfigError::MovementNotFound{source, path.string()});

  // Pose names go in a fixed order: the built-ins present, in kBuiltinPoseNames order, then each
  // `extra` key with a valid pose name. The copy lists them in this order.
  std::vector<std::string> names;
  for (const char* b : kBuiltinPoseNames) {
    if (*builtin_field(*m, b)) names.emplace_back(b);
  }
  for (const auto& [k, v] : m->extra) {
    if (is_valid_pose_name(k.str())) names.emplace_back(k.str());
  }
  std::vector<std::pair<std::string, Counts6>> poses;
  for (const auto& pose : names) {
    auto values = pose_values(*m, pose);
    if (!values) continue;  // a non-array value is not a pose
    const std::string label = fmt::format("movement {}.{}", source, pose);
    // One pose that is not six integer counts fails the whole copy rather than being left out.
    if (!values->ok()) return fail(ConfigError::NotSixCounts{label, values->error()});
    auto six = parse_six_counts(values->value());
    if (!six) return fail(ConfigError::NotSixCounts{label, six.error()});
    poses.emplace_back(pose, *six);
  }
  if (poses.empty()) return fail(ConfigError::EmptyGroupCopy{source});

  auto group_exists = [&](const std::string& n) {
    return std::any_of(file->raw.movements.begin(), file->raw.movements.end(),
                       [&](const RawMovement& g) { return g.name && *g.name == n; });
  };
  // With a blank name, candidates start at 2: for source "base" the tries are "base-2", "base-3"
  // and so on, and the first unused one is taken. A name the operator gives must be valid and
  // unused.
  std::string name(trim(requested_name));
  if (!name.empty() && !is_valid_movement_name(name)) return fail(ConfigError::InvalidMovementName{name});
  if (name.empty()) {
    for (int k = 2;; ++k) {
      name = numbered_copy_name(source, k);
      if (!group_exists(name)) break;
    }
  }
  // Only a given name can fail here, because the loop above stops only at a free name.
  if (group_exists(name)) return fail(ConfigError::MovementExists{name});

  std::string text = file->text;
  // A newline is added when the file lacks a final one, so the new header never shares a line with
  // the last line of the file. The blank line that follows separates the tables.
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += "\n[[movements]]\n";
  // The operator's name goes in as an escaped basic string, never raw.
  text += fmt::format("name = {}\n", toml_basic_string(name));
  for (const auto& [pose, counts] : poses) text += fmt::format("{} = {}\n", pose, render_pose_counts(counts));
  IntendedChange change{.kind = IntendedChange::Kind::append_group, .group_name = name, .group_poses = poses};
  if (auto w = checked_write(path, file->text, text, change, name); !w) return fail(w.error());
  // The name returned may differ from the one requested when it was made up from the source.
  return name;
}

Result<RobotSpeedWrite, ConfigError> write_robot_speed_keys(const fs::path& path, uint16_t speed,
                                                            uint16_t park_time_ms) {
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  RobotSpeedWrite out;
  const RawRobot& robot = file->raw.robot;
  // The previous move_speed is recorded before the early return, so the caller gets it even when
  // nothing is written.
  out.previous_move_speed = u16_value(robot.move_speed);
  // When all three values already match, the function returns with backup left empty and the file
  // untouched.
  if (u16_value(robot.move_speed) == speed && u16_value(robot.park_speed) == speed &&
      u16_value(robot.park_time_ms) == park_time_ms)
    return out;
  std::string text = file->text;
  const std::vector<std::pair<std::string, int64_t>> keys = {
      {"move_speed", speed}, {"park_speed", speed}, {"park_time_ms", park_time_ms}};
  // Each key is edited into the result of the one before. The first failure returns before
  // anything is written.
  for (const auto& [key, value] : keys) {
    auto next = write_robot_key(text, path, key, value);
    if (!next) return fail(next.error());
    text = std::move(*next);
  }
  IntendedChange change{.kind = IntendedChange::Kind::set_robot_keys, .robot_keys = keys};
  fs::path backup;
  // checked_write compares the new text with the text read and this change, and fills in the path
  // of the backup it made.
  if (auto w = checked_write(path, file->text, text, change, "robot", &backup); !w) return fail(w.error());
  out.backup = backup;
  return out;
}

}  // namespace orx::station
