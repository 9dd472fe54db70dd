// Write-back of the station configuration by editing lines of its text. Each edit is checked by
// parsing the new text and comparing it with the old document plus the one intended change, so a
// line edit that lands in the wrong table never reaches the file.
#include "station/config_writeback.h"

#include "base/file_publish.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace orx::station {

namespace fs = std::filesystem;

namespace {

using base::trim;
using base::trim_left;

// Compares only the first p.size() characters, and substr clips when s is shorter, so a short s
// simply fails.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leading blanks are ignored and anything after the header, such as a comment, is allowed; a
// single-bracket "[movements]" line does not match.
bool is_movements_header(const std::string& line) { return starts_with(trim_left(line), "[[movements]]"); }

// Any table header ends a movement block: keys after [calibration] belong to [calibration].
bool ends_block(const std::string& line) { return starts_with(trim_left(line), "["); }

// The name a name line gives, decoding the escapes of a basic string; nothing when not a name line.
std::optional<std::string> name_line_value(const std::string& line) {
  // Only the form name, optional spaces or tabs, '=', optional spaces or tabs, then a double quote
  // is accepted; a single-quoted literal string or a key such as "names" gives nothing.
  std::string_view s = trim_left(line);
  if (!starts_with(s, "name")) return std::nullopt;
  s.remove_prefix(4);
  s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
  if (!starts_with(s, "=")) return std::nullopt;
  s.remove_prefix(1);
  s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
  if (!starts_with(s, "\"")) return std::nullopt;
  s.remove_prefix(1);
  std::string out;
  // Decoding stops at the first unescaped quote or at the line's end, so a missing closing quote
  // still yields the text up to the terminator, and anything after the closing quote is ignored.
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\n' || c == '\r') return out;
    // A plain character, or a backslash that is the line's last character, is copied as it is.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        uint32_t cp = 0;
        if (i + 1 + n > s.size()) return out;
        auto r = std::from_chars(s.data() + i + 1, s.data() + i + 1 + n, cp, 16);
        if (r.ec != std::errc{}) return out;
        i += n;
        if (cp < 0x80) {
          out += char(cp);
        } else if (cp < 0x800) {
          out += char(0xC0 | (cp >> 6));
          out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += char(0xE0 | (cp >> 12));
          out += char(0x80 | ((cp >> 6) & 0x3F));
          out += char(0x80 | (cp & 0x3F));
        } else {
          out += char(0xF0 | (cp >> 18));
          out += char(0x80 | ((cp >> 12) & 0x3F));
          out += char(0x80 | ((cp >> 6) & 0x3F));
          out += char(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: out += e;
    }
  }
  return out;
}

// True when the line, after leading blanks, is the pose name followed by optional spaces or tabs
// and '='; the '=' check keeps "up" from matching a key like "upper".
bool is_pose_key_line(const std::string& line, const std::string& pose) {
  std::string_view s = trim_left(line);
  if (!starts_with(s, pose)) return false;
  s.remove_prefix(pose.size());
  s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
  return starts_with(s, "=");
}

// Lines keep their terminators, so plain concatenation rebuilds the text with every untouched byte
// as it was.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

bool is_builtin_pose(const std::string& pose) {
  return std::any_of(std::begin(kBuiltinPoseNames), std::end(kBuiltinPoseNames),
                     [&](const char* b) { return pose == b; });
}

// Widens each count to int64_t, the integer type the parsed document holds, so the intended value
// compares equal to what the parser reads back from the rendered line.
toml::array counts_array(const Counts6& c) {
  toml::array a;
  for (int16_t v : c) a.push_back(int64_t(v));
  return a;
}

// The one change an edit means, applied to the parsed old document for comparison.
struct IntendedChange {
  // Only the fields of the chosen kind are read: ordinal, pose and counts for set_pose and
  // remove_pose; group_name and group_poses for append_group; robot_keys for set_robot_keys.
  enum class Kind { set_pose, remove_pose, append_group, set_robot_keys } kind;
  // Index of the group among all [[movements]] tables in file order, counted the same way
  // locate_movement_block counts headers.
  size_t ordinal = 0;
  std::string pose;
  Counts6 counts{};
  std::string group_name;
  std::vector<std::pair<std::string, Counts6>> group_poses;
  std::vector<std::pair<std::string, int64_t>> robot_keys;
};

// Document equality where a NaN equals a NaN, so a carried `nan` setting does not block every edit.
bool same_node(const toml::node& a, const toml::node& b) {
  // Types are compared first, so each later as_* call on b has the same type as on a and does not
  // come back null.
  if (a.type() != b.type()) return false;
  if (const toml::table* ta = a.as_table()) {
    const toml::table* tb = b.as_table();
    // Equal sizes plus every key of a found equal in b make the tables equal whatever their key
    // order.
    if (ta->size() != tb->size()) return false;
    for (const auto& [k, v] : *ta) {
      const toml::node* o = tb->get(k.str());
      if (!o || !same_node(v, *o)) return false;
    }
    return true;
  }
  if (const toml::array* aa = a.as_array()) {
    const toml::array* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    // Arrays, unlike tables, must match element by element in order.
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!same_node(*aa->get(i), *ab->get(i))) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get(), y = b.as_floating_point()->get();
    // x == y alone is false for two NaNs, so without the isnan test any file holding a NaN would
    // fail every check.
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
  if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
  if (const auto* v = a.as_boolean()) return v->get() == b.as_boolean()->get();
  if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
  if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

// Refuses new text that is not valid TOML, or that differs from the old text by anything but `change`.
Status<std::string> check_edit(const std::string& old_text, const std::string& new_text, const IntendedChange& change) {
  // Both texts are parsed fresh. The change is then applied to the parse of the old text, and the
  // result must equal the parse of the new text.
  toml::table before, after;
  try {
    // An old text that no longer parses is refused too, since there is nothing to compare against.
    before = toml::parse(old_text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("the file is not valid TOML: {}", e.description()));
  }
  try {
    after = toml::parse(new_text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("the edited text would not be valid TOML ({}), so the file was left untouched",
                            e.description()));
  }
  toml::array* groups = before["movements"].as_array();
  switch (change.kind) {
    case IntendedChange::Kind::set_pose:
    case IntendedChange::Kind::remove_pose: {
      // The ordinal picks the group by position; when it is out of range or not a table, the line
      // edit and the parsed document disagree about where the group is.
      toml::table* g = groups && change.ordinal < groups->size() ? groups->get(change.ordinal)->as_table() : nullptr;
      if (!g) return fail(std::string("the edited group is not where the text says it is"));
      if (change.kind == IntendedChange::Kind::set_pose) {
        // insert_or_assign covers both a pose that is new and one whose counts change.
        g->insert_or_assign(change.pose, counts_array(change.counts));
      } else {
        g->erase(change.pose);
      }
      break;
    }
    case IntendedChange::Kind::set_robot_keys: {
      toml::table* robot = before["robot"].as_table();
      if (!robot) return fail(std::string("the [robot] table is not where the text says it is"));
      // Each key is set or added on the old [robot] table; a key that a line edit put into another
      // table makes the two documents differ.
      for (const auto& [key, value] : change.robot_keys) robot->insert_or_assign(key, value);
      break;
    }
    case IntendedChange::Kind::append_group: {
      toml::table g;
      g.insert("name", change.group_name);
      for (const auto& [pose, counts] : change.group_poses) g.insert(pose, counts_array(counts));
      // A file with no [[movements]] yet gets an empty array, so the new group becomes its first
      // element.
      if (!groups) {
        before.insert("movements", toml::array{});
        groups = before["movements"].as_array();
      }
      groups->push_back(std::move(g));
      break;
    }
  }
  // Any difference beyond the intended change, such as a key placed in the wrong table, a lost
  // neighbour or an altered value, refuses the write.
  if (!same_node(before, after))
    return fail(std::string("the edited text would change more than the intended value, so the file was left untouched"));
  return Done{};
}

// The raw text is kept next to its parse so the line edit works on exactly the text that was
// validated and compared.
struct ReadFile {
  std::string text;
  RawStationConfig raw;
};

Result<ReadFile, ConfigError> read_and_parse(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return fail(text.error());
  auto raw = load_station_config_toml(*text, path);
  if (!raw) return fail(raw.error());
  return ReadFile{std::move(*text), std::move(*raw)};
}

// Returns the first group whose name matches; groups without a name are never found.
const RawMovement* find_group(const RawStationConfig& raw, const std::string& group) {
  for (const auto& m : raw.movements) {
    if (m.name && *m.name == group) return &m;
  }
  return nullptr;
}

// Maps the five built-in pose names to their fields; any other name gives nullptr and is looked up
// among the group's extra keys instead.
const std::optional<std::vector<int64_t>>* builtin_field(const RawMovement& m, const std::string& pose) {
  if (pose == "center") return &m.center;
  if (pose == "up") return &m.up;
  if (pose == "down") return &m.down;
  if (pose == "left") return &m.left;
  if (pose == "right") return &m.right;
  return nullptr;
}

// The pose's value as a list of integers; nothing when absent; an error text when an item is no integer.
std::optional<Result<std::vector<int64_t>, std::string>> pose_values(const RawMovement& m, const std::string& pose) {
  // A built-in field already holds integers, so only absent or present are possible.
  if (auto* f = builtin_field(m, pose)) {
    if (!*f) return std::nullopt;
    return Result<std::vector<int64_t>, std::string>(**f);
  }
  const toml::node* n = m.extra.get(pose);
  // A custom key whose value is not an array counts as no pose at all.
  if (!n || !n->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& item : *n->as_array()) {
    auto i = item.as_integer();
    if (!i) return Result<std::vector<int64_t>, std::string>(fail(std::string("every item must be an integer count")));
    out.push_back(i->get());
  }
  return Result<std::vector<int64_t>, std::string>(std::move(out));
}

std::string write_fail_text(int err) { return render_system_error(system_error_from_errno(err)); }

// Writes `content` to a fresh, uniquely named sibling of `target` and renames it over `target`.
// On failure reports which path failed; a temporary file left by a failed rename stays for inspection.
Status<ConfigError> replace_file(const fs::path& target, const std::string& content, mode_t mode, bool keep_tmp_on_rename_failure) {
  auto replaced = base::replace_file(target, content, mode, keep_tmp_on_rename_failure);
  if (!replaced)
    return fail(ConfigError::write_failed(replaced.error().path.string(), write_fail_text(replaced.error().code)));
  return Done{};
}

Status<ConfigError> checked_write(const fs::path& path, const std::string& old_text, const std::string& new_text,
                                  const IntendedChange& change, const std::string& label_for_error,
                                  fs::path* backup_out = nullptr) {
  // Nothing is written unless the edit passes check_edit; write_config_file then keeps a backup of
  // the old text before replacing the file.
  auto ok = check_edit(old_text, new_text, change);
  if (!ok) {
    // Group appends and [robot] edits are reported as plain write failures; pose edits use the
    // coordinates error, labelled with the name passed in.
    if (change.kind == IntendedChange::Kind::append_group || change.kind == IntendedChange::Kind::set_robot_keys)
      return fail(ConfigError::write_failed(path.string(), ok.error()));
    return fail(ConfigError::cannot_rewrite_coords(label_for_error, path.string(), ok.error()));
  }
  auto backup = write_config_file(path, new_text);
  if (!backup) return fail(backup.error());
  if (backup_out) *backup_out = *backup;
  return Done{};
}

}  // namespace

// Splits after each '\n' and keeps it with its line; a last line without a newline is kept as is,
// and empty text gives no lines. Example: "a\r\nb" gives "a\r\n" and "b".
std::vector<std::string> split_config_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

// Gives back the line's own ending so a rewritten line keeps the file's style; empty for a final
// line without a newline.
std::string line_terminator(const std::string& line) {
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return "";
}

// Walks back from block_end past blank, comment and bracket lines and returns the index just after
// the last key line, so a new key lands after the group's keys and before trailing blanks or
// comments. Example: first 3, end 7, keys on 3 and 4, blanks on 5 and 6 gives 5. With no key line,
// block_start is returned.
size_t insertion_line_in_block(const std::vector<std::string>& lines, size_t block_start, size_t block_end) {
  for (size_t i = block_end; i > block_start; --i) {
    const std::string_view t = trim(lines[i - 1]);
    if (!t.empty() && t.front() != '[' && t.front() != '#') return i;
  }
  return block_start;
}

// The ordinal counts every [[movements]] header in file order, matched or not, so it is the
// group's index in the parsed movements array that check_edit uses. The first matching block wins.
std::optional<MovementBlock> locate_movement_block(const std::vector<std::string>& lines, const std::string& group) {
  size_t ordinal = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_movements_header(lines[i])) continue;
    // The block runs from the line after the header to the next line starting with '[', or to the
    // end of the text.
    MovementBlock b{i + 1, lines.size(), ordinal++};
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (ends_block(lines[j])) {
        b.end = j;
        break;
      }
    }
    for (size_t j = b.first; j < b.end; ++j) {
      // A block with no name line never matches.
      if (auto name = name_line_value(lines[j])) {
        if (*name == group) return b;
        break;  // the first name line names the block
      }
    }
  }
  return std::nullopt;
}

// Renders the six counts as a TOML inline array, e.g. [2048, 1500, 2100, 2048, 2048, 512].
std::string render_pose_counts(const Counts6& counts) {
  return fmt::format("[{}]", fmt::join(counts, ", "));
}

std::string toml_basic_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Edits text only and writes nothing. An existing key line for the pose in the group's block is
// replaced; otherwise a new line goes after the block's last key.
Result<std::string, ConfigError> write_pose_key(const std::string& text, const fs::path& path,
                                                const std::string& group, const std::string& pose,
                                                const Counts6& counts) {
  // The pose name becomes a bare key: only names that are safe as one are ever written.
  if (!is_builtin_pose(pose) && !is_valid_pose_name(pose)) return fail(ConfigError::invalid_pose_name(pose));
  std::vector<std::string> lines = split_config_lines(text);
  if (lines.empty()) lines.emplace_back();
  auto block = locate_movement_block(lines, group);
  if (!block) return fail(ConfigError::writeback_movement_not_found(group, path.string(), pose));
  const std::string rendered = fmt::format("{} = {}", pose, render_pose_counts(counts));
  // Only lines inside the group's block are searched, so a same-named pose in another group is
  // left alone.
  for (size_t i = block->first; i < block->end; ++i) {
    if (is_pose_key_line(lines[i], pose)) {
      const std::string& line = lines[i];
      // The old indentation and line ending are kept; anything after the value on the old line,
      // such as a comment, is not.
      const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
      lines[i] = indent + rendered + line_terminator(line);
      return join_lines(lines);
    }
  }
  const size_t at = insertion_line_in_block(lines, block->first, block->end);
  // The line before may be the file's last line without a terminator.
  if (at > 0 && line_terminator(lines[at - 1]).empty()) lines[at - 1] += "\n";
  // A new line always ends in '\n', whatever ending the file's other lines use.
  lines.insert(lines.begin() + static_cast<long>(at), rendered + "\n");
  return join_lines(lines);
}

// Removes only the first key line for the pose inside the group's block; a pose with no such line
// is reported as having no counts.
Result<std::string, ConfigError> remove_pose_key(const std::string& text, const fs::path& path,
                                                 const std::string& group, const std::string& pose) {
  std::vector<std::string> lines = split_config_lines(text);
  if (lines.empty()) lines.emplace_back();
  auto block = locate_movement_block(lines, group);
  if (!block) return fail(ConfigError::writeback_movement_not_found(group, path.string(), pose));
  for (size_t i = block->first; i < block->end; ++i) {
    if (is_pose_key_line(lines[i], pose)) {
      lines.erase(lines.begin() + static_cast<long>(i));
      return join_lines(lines);
    }
  }
  return fail(ConfigError::pose_without_counts(group, pose));
}

// Serialises read-edit-write sequences on one file within this process. The path is resolved with
// weakly_canonical, falling back to absolute, so two spellings of the same file share one mutex.
std::unique_lock<std::mutex> lock_config_file(const fs::path& path) {
  static std::mutex registry_mutex;
  // Entries are never removed, so each mutex lives for the whole process and the pointer taken
  // below stays valid after the registry lock is released.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec);
  std::mutex* m;
  {
    std::lock_guard l(registry_mutex);
    auto& slot = registry[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // The registry lock is already released here, so waiting on one file's mutex does not hold up
  // lookups for other files.
  return std::unique_lock<std::mutex>(*m);
}

Result<fs::path, ConfigError> write_config_file(const fs::path& path, const std::string& new_text) {
  // The backup is always the target's name plus .bak, so each write replaces the previous backup.
  const fs::path backup = path.string() + ".bak";
  auto old_text = read_config_text(path);
  struct stat st {};
  // Both the old text and the file's mode are needed before anything is written. The error text
  // comes from errno when stat failed and from the read error otherwise.
  if (!old_text || ::stat(path.c_str(), &st) != 0)
    return fail(ConfigError::write_failed(path.string(), old_text ? write_fail_text(errno) : describe_config_error(old_text.error())));
  // Permission bits, including setuid, setgid and sticky, carry over to both the backup and the
  // new file.
  const mode_t mode = st.st_mode & 07777;
  // The backup is replaced by rename too, so a planted link at the .bak name is never written through.
  if (auto b = replace_file(backup, *old_text, mode, false); !b)
    return fail(ConfigError::write_failed(path.string(), describe_config_error(b.error())));
  // The target is replaced only after the backup is in place; a failed rename here keeps its
  // temporary file.
  if (auto w = replace_file(path, new_text, mode, true); !w) return fail(w.error());
  return backup;
}

// A missing group, a missing pose, a non-integer item or a wrong count all give nothing; callers
// that need the reason look again.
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

// Looks in the loaded configuration, not the file. The first group with the name decides, and a
// pose missing there is reported without looking at later groups of the same name.
Result<Counts6, ConfigError> find_pose_counts(const StationConfig& config, const std::string& group,
                                              const std::string& pose) {
  for (const auto& g : config.movements) {
    if (g.name != group) continue;
    if (auto it = g.poses.find(pose); it != g.poses.end()) return it->second;
    return fail(ConfigError::pose_without_counts(group, pose));
  }
  // The error names "<memory>" as the file when the configuration has no config_path.
  return fail(ConfigError::movement_not_found(group, config.config_path ? config.config_path->string() : "<memory>"));
}

Status<ConfigError> add_pose_to_movement(const fs::path& path, const std::string& group, const std::string& pose,
                                         const std::vector<int64_t>& counts) {
  if (!is_valid_pose_name(pose)) return fail(ConfigError::invalid_pose_name(pose));
  // The lock is held until return, across reading, checking and writing, so no other edit in this
  // process can come in between.
  auto lock = lock_config_file(path);
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  if (!find_group(file->raw, group)) return fail(ConfigError::movement_not_found(group, path.string()));
  // A pose with valid counts is refused as existing; a pose whose value is present but unreadable
  // is not counted as existing, and its line is then replaced.
  if (pose_counts_in_file(file->raw, group, pose)) return fail(ConfigError::pose_exists(group, pose));
  auto six = parse_six_counts(counts);
  if (!six) return fail(ConfigError::not_six_counts(fmt::format("movement {}.{}", group, pose), six.error()));
  auto text = write_pose_key(file->text, path, group, pose, *six);
  if (!text) return fail(text.error());
  const auto block = locate_movement_block(split_config_lines(file->text), group);
  // write_pose_key has already found this block in the same text, so the fallback ordinal is not
  // reached.
  IntendedChange change{IntendedChange::Kind::set_pose, block ? block->ordinal : 0, pose, *six, {}, {}};
  return checked_write(path, file->text, *text, change, pose);
}

Status<ConfigError> delete_pose_from_movement(const fs::path& path, const std::string& group, const std::string& pose) {
  auto lock = lock_config_file(path);
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  const RawMovement* m = find_group(file->raw, group);
  if (!m) return fail(ConfigError::movement_not_found(group, path.string()));
  // A pose can be deleted only when it has six valid counts in the file.
  if (!pose_counts_in_file(file->raw, group, pose)) return fail(ConfigError::pose_without_counts(group, pose));
  // Counts every built-in field that is set and every array-valued extra key, whatever its
  // content, to refuse removing a group's last pose.
  size_t count = 0;
  for (const char* b : kBuiltinPoseNames) {
    if (*builtin_field(*m, b)) ++count;
  }
  for (const auto& [k, v] : m->extra) {
    if (v.is_array()) ++count;
  }
  if (count == 1) return fail(ConfigError::last_pose(pose, group));
  auto text = remove_pose_key(file->text, path, group, pose);
  if (!text) return fail(text.error());
  const auto block = locate_movement_block(split_config_lines(file->text), group);
  IntendedChange change{IntendedChange::Kind::remove_pose, block ? block->ordinal : 0, pose, {}, {}, {}};
  return checked_write(path, file->text, *text, change, pose);
}

Result<std::string, ConfigError> append_movement_group(const fs::path& path, const std::string& source,
                                                       const std::string& requested_name) {
  auto lock = lock_config_file(path);
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  const RawMovement* m = find_group(file->raw, source);
  if (!m) return fail(ConfigError::movement_not_found(source, path.string()));

  // Built-in poses come first in kBuiltinPoseNames order, then extra keys that are valid pose
  // names, in the order the extra table yields them.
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
    // One unreadable pose fails the whole copy rather than producing a smaller group.
    if (!values->ok()) return fail(ConfigError::not_six_counts(label, values->error()));
    auto six = parse_six_counts(values->value());
    if (!six) return fail(ConfigError::not_six_counts(label, six.error()));
    poses.emplace_back(pose, *six);
  }
  // A source whose keys are all non-array values or invalid names has nothing to copy.
  if (poses.empty()) return fail(ConfigError::empty_group_copy(source));

  auto group_exists = [&](const std::string& n) {
    return std::any_of(file->raw.movements.begin(), file->raw.movements.end(),
                       [&](const RawMovement& g) { return g.name && *g.name == n; });
  };
  // A blank name, after trimming, picks the first free name among source-2, source-3 and so on;
  // e.g. with "arm" and "arm-2" taken, "arm-3" is chosen.
  std::string name(trim(requested_name));
  if (name.empty()) {
    for (int k = 2;; ++k) {
      name = fmt::format("{}-{}", source, k);
      if (!group_exists(name)) break;
    }
  }
  // An explicit name that is already in use is refused, not renamed.
  if (group_exists(name)) return fail(ConfigError::movement_exists(name));

  std::string text = file->text;
  // The appended table starts on a fresh line after a blank line, even when the file's last line
  // had no newline.
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += "\n[[movements]]\n";
  // The operator's name goes in as an escaped basic string, never raw.
  text += fmt::format("name = {}\n", toml_basic_string(name));
  for (const auto& [pose, counts] : poses) text += fmt::format("{} = {}\n", pose, render_pose_counts(counts));
  // The ordinal is not used for an append; check_edit pushes the group at the end of the parsed
  // array.
  IntendedChange change{IntendedChange::Kind::append_group, 0, {}, {}, name, poses};
  if (auto w = checked_write(path, file->text, text, change, name); !w) return fail(w.error());
  return name;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Trims white space (ASCII and the common Unicode spaces an input method produces) from both ends.
std::string trim_input(const std::string& s) {
  // The loop repeats until a pass removes nothing, so ASCII and Unicode spaces mixed in any order
  // at either end all go.
  static const char* const unicode_spaces[] = {"\u3000", "\u00A0", "\u2002", "\u2003", "\u2009", "\u202F"};
  std::string out = s;
  bool changed = true;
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
  // Resumes searching after the inserted text, so a replacement that contains from is not scanned
  // again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// A bare number sets the count, and a leading + or - trims the current one; either way the result
// is clamped into the axis limits.
Result<CellInput, CellEditError> parse_cell_input(const std::string& input, int16_t current, JointLimit limits,
                                                  int axis_index) {
  const std::string axis = fmt::format("j{}", axis_index + 1);
  std::string s = trim_input(input);
  // Full-width plus and minus become ASCII signs, and full-width and ASCII commas are dropped as
  // digit grouping, so "2,150" reads as 2150.
  s = replace_all(s, "\uFF0B", "+");
  s = replace_all(s, "\uFF0D", "-");
  s = replace_all(s, "\uFF0C", "");
  s = replace_all(s, ",", "");
  using EK = CellEditError::Kind;
  if (s.empty())
    return fail(CellEditError{EK::empty_input, fmt::format("{}: enter an integer count (e.g. 2150), or a signed value "
                                                           "to trim the current count (e.g. +50)",
                                                           axis)});
  // A leading sign makes the input a trim relative to current; without one, the digits are the new
  // count itself.
  const bool trim = s[0] == '+' || s[0] == '-';
  const bool negative = s[0] == '-';
  const std::string digits = trim ? s.substr(1) : s;
  // Only ASCII digits may follow the optional sign, so decimals, inner spaces and a second sign
  // all give not_a_number.
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits)
    return fail(CellEditError{
        EK::not_a_number,
        fmt::format("\"{}\" is not an integer count (e.g. 2150): enter an integer count (e.g. 2150); a leading + or - "
                    "means a trim on the current count (e.g. +50)",
                    s)});
  // Seven or more digits are refused before conversion, which keeps the value at most 999999 and
  // inside int32_t even after current is added.
  if (digits.size() >= 7)
    return fail(CellEditError{EK::out_of_range, fmt::format("{}: \"{}\" is out of range ({}..{}, unit counts)", axis, s,
                                                            limits.low, limits.high)});
  int32_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A zero trim is refused, while an absolute 0 is accepted and clamped like any other count.
  if (trim && value == 0) return fail(CellEditError{EK::zero_trim, "+0 / -0 changes nothing; enter a non-zero trim amount"});
  CellInput c;
  c.trim = trim;
  // Example: current 2100 and input "-3000" give requested -900; with limits 0..4095, new_count is
  // 0 and clamped is true.
  c.requested = trim ? int32_t(current) + (negative ? -value : value) : value;
  // Using the larger bound as the top keeps std::clamp's requirement that the lower bound not
  // exceed the upper, even with inverted limits.
  const int32_t hi = std::max(limits.low, limits.high);
  c.new_count = static_cast<int16_t>(std::clamp<int32_t>(c.requested, limits.low, hi));
  c.clamped = c.requested != c.new_count;
  return c;
}

Result<CellEditOutcome, ConfigError> edit_pose_cell_in_file(const StationConfig& config, ArmOwnerState& owner,
                                                            const std::string& group, const std::string& pose,
                                                            int axis_index, const std::string& input) {
  static const char* const joint_names[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};
  // Axes are 0-based: axis_index 0 is j1 and Joint 1.
  if (axis_index < 0 || axis_index > 5)
    return fail(ConfigError::invalid_cell_input(CellEditError{
        CellEditError::Kind::unknown_axis, fmt::format("axis {} does not exist: axes are 0..5 (j1..j6)", axis_index)}));
  // The pose must exist in the loaded configuration before the file is opened; the counts edited
  // are the ones read from the file itself under the lock.
  if (auto found = find_pose_counts(config, group, pose); !found) return fail(found.error());
  auto path = writeback_target(config);
  if (!path) return fail(path.error());
  auto lock = lock_config_file(*path);
  auto file = read_and_parse(*path);
  if (!file) return fail(file.error());
  auto counts = pose_counts_in_file(file->raw, group, pose);
  if (!counts) {
    // When the file no longer matches the loaded configuration, the error says whether the group
    // is gone or only the pose.
    if (find_group(file->raw, group)) return fail(ConfigError::pose_without_counts(group, pose));
    return fail(ConfigError::movement_not_found(group, path->string()));
  }

  // Without a usable limit for this axis the range is 0..kMaxCount; a limit whose high is below
  // its low is ignored.
  JointLimit limits{0, kMaxCount};
  if (file->raw.robot.joint_limits && size_t(axis_index) < file->raw.robot.joint_limits->size()) {
    const JointLimit l = (*file->raw.robot.joint_limits)[axis_index];
    if (l.high >= l.low) limits = l;
  }
  const int16_t current = (*counts)[axis_index];
  auto parsed = parse_cell_input(input, current, limits, axis_index);
  if (!parsed) return fail(ConfigError::invalid_cell_input(parsed.error()));

  CellEditOutcome out;
  out.requested = parsed->requested;
  out.previous = current;
  out.new_count = parsed->new_count;
  out.delta = int32_t(parsed->new_count) - int32_t(current);
  out.axis_index = axis_index;
  out.trim = parsed->trim;
  out.clamped = parsed->clamped;
  // changed compares the clamped result, so a trim that pushes past a limit the count already sits
  // at changes nothing.
  out.changed = parsed->new_count != current;

  // No change means no write and no backup: out.backup stays empty and only a log line is added.
  if (!out.changed) {
    append_owner_log_line(owner, fmt::format("edit changed nothing for {}.{}: {} (still {}): no file written and no walk",
                                             group, pose, joint_names[axis_index], current));
    return out;
  }
  // Only the one axis changes; the other five counts are written back as the file held them.
  Counts6 edited = *counts;
  edited[axis_index] = out.new_count;
  auto text = write_pose_key(file->text, *path, group, pose, edited);
  if (!text) return fail(text.error());
  const auto block = locate_movement_block(split_config_lines(file->text), group);
  IntendedChange change{IntendedChange::Kind::set_pose, block ? block->ordinal : 0, pose, edited, {}, {}};
  fs::path backup;
  if (auto w = checked_write(*path, file->text, *text, change, pose, &backup); !w) return fail(w.error());
  out.backup = backup;
  append_owner_log_line(
      owner, fmt::format("wrote back to {}.{}: {}: {} -> {} ({}; backup {})", group, pose, joint_names[axis_index],
                         current, out.new_count,
                         out.clamped ? fmt::format("clamped per joint_limits, requested {}", out.requested) : "within limits",
                         backup.string()));
  return out;
}

void apply_cell_edit_to_plan(PosePlan& plan, const std::string& group, const std::string& pose,
                             const CellEditOutcome& outcome, const std::optional<StationConfig>& reloaded) {
  // The cell patch comes first; a reloaded configuration, when given, then rebuilds the whole plan
  // and replaces the patched one.
  if (outcome.changed) patch_pose_plan_cell(plan, group, pose, outcome.axis_index, outcome.new_count);
  if (reloaded) plan = build_pose_plan(*reloaded);
}

// ---------------------------------------------------------------------------------------------
// [robot] keys

namespace {

// How a line changes the depth of open square brackets, outside strings and comments; a "[" that
// continues a multi-line array is no table header.
int bracket_delta(const std::string& line) {
  // Example: "joint_limits = [" gives +1, "  [0, 4095]," gives 0, and "]" gives -1; a bracket
  // inside quotes or after '#' counts for nothing.
  int delta = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // Only double-quoted strings have backslash escapes; the escaped character is skipped so an
      // escaped quote does not end the string.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '#') break;
    if (c == '"' || c == '\'') quote = c;
    if (c == '[') ++delta;
    if (c == ']') --delta;
  }
  return delta;
}

// The key must start the line's text and be followed, after optional blanks, by '=', so
// "move_speed" does not match "move_speed_max = 5".
bool is_key_line(const std::string& line, const std::string& key) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, key.size(), key) != 0) return false;
  const size_t after = line.find_first_not_of(" \t", start + key.size());
  return after != std::string::npos && line[after] == '=';
}

// A value outside 0..65535 counts as absent, so it never equals a requested speed and gets
// rewritten.
std::optional<int64_t> u16_value(const std::optional<int64_t>& v) {
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return v;
}

}  // namespace

// Sets one key in the first table whose trimmed header line is exactly "[robot]", replacing the
// key's first line at top depth or inserting a new line after the table's last key.
Result<std::string, ConfigError> write_robot_key(const std::string& text, const fs::path& path, const std::string& key,
                                                 int64_t value) {
  std::vector<std::string> lines = split_config_lines(text);
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) == "[robot]") {
      header = i;
      break;
    }
  }
  if (header == lines.size()) return fail(ConfigError::robot_section_not_found(path.string(), key));
  size_t end = header + 1;
  int depth = 0;
  std::optional<size_t> key_line;
  // Depth tracking keeps lines inside a multi-line array, which may start with '[', from being
  // taken for the next table header or for the key.
  for (; end < lines.size(); ++end) {
    const std::string_view t = trim(lines[end]);
    if (depth == 0 && !t.empty() && t.front() == '[') break;
    if (depth == 0 && !key_line && is_key_line(lines[end], key)) key_line = end;
    // Depth never drops below zero, so a stray ']' cannot hide the following header.
    depth = std::max(0, depth + bracket_delta(lines[end]));
  }
  const std::string rendered = fmt::format("{} = {}", key, value);
  if (key_line) {
    const std::string& line = lines[*key_line];
    const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
    // A value that ran over several lines goes with its line: drop its continuation lines too.
    size_t last = *key_line;
    int open = bracket_delta(line);
    while (open > 0 && last + 1 < lines.size()) open += bracket_delta(lines[++last]);
    // The ending comes from the last line of the old value, since that line closes the replaced
    // text.
    const std::string terminator = line_terminator(lines[last]);
    lines.erase(lines.begin() + static_cast<long>(*key_line) + 1, lines.begin() + static_cast<long>(last) + 1);
    lines[*key_line] = indent + rendered + terminator;
  } else {
    // With no key yet, the new key goes after the table's last key line, before trailing comments
    // or blank lines.
    const size_t at = insertion_line_in_block(lines, header + 1, end);
    if (at > 0 && line_terminator(lines[at - 1]).empty()) lines[at - 1] += "\n";
    lines.insert(lines.begin() + static_cast<long>(at), rendered + "\n");
  }
  return join_lines(lines);
}

// Sets move_speed and park_speed both to speed, plus park_time_ms, in one checked write with one
// backup.
Result<RobotSpeedWrite, ConfigError> write_robot_speed_keys(const fs::path& path, uint16_t speed, uint16_t park_time_ms) {
  auto file = read_and_parse(path);
  if (!file) return fail(file.error());
  RobotSpeedWrite out;
  const RawRobot& robot = file->raw.robot;
  // The previous move speed is reported even when nothing is written.
  out.previous_move_speed = u16_value(robot.move_speed);
  // When all three keys already hold the wanted values, nothing is written and backup stays empty.
  if (u16_value(robot.move_speed) == speed && u16_value(robot.park_speed) == speed &&
      u16_value(robot.park_time_ms) == park_time_ms)
    return out;
  std::string text = file->text;
  const std::vector<std::pair<std::string, int64_t>> keys = {
      {"move_speed", speed}, {"park_speed", speed}, {"park_time_ms", park_time_ms}};
  // Each key is applied to the text left by the one before, so all three edits end up in one new
  // text.
  for (const auto& [key, value] : keys) {
    auto next = write_robot_key(text, path, key, value);
    if (!next) return fail(next.error());
    text = std::move(*next);
  }
  // check_edit then requires the result to differ from the old file only in these three keys.
  IntendedChange change{IntendedChange::Kind::set_robot_keys, 0, {}, {}, {}, {}, keys};
  fs::path backup;
  if (auto w = checked_write(path, file->text, text, change, "robot", &backup); !w) return fail(w.error());
  out.backup = backup;
  return out;
}

}  // namespace orx::station
