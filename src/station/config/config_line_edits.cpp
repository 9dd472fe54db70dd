// Edits of the station configuration's text, line by line: pose keys inside a [[movements]] block and
// integer keys of [robot]. Comments, blank lines, key order, indentation and line ends survive; the
// callers check every result by parsing it before it reaches the file.
#include "station/config/config_line_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace orx::station {

namespace fs = std::filesystem;

namespace {

using base::trim;
using base::trim_left;

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Leading blanks are skipped; whatever follows the header on the line is not looked at.
bool is_movements_header(const std::string& line) {
  return starts_with(trim_left(line), "[[movements]]");
}

// Any table header ends a movement block: keys after [calibration] belong to [calibration].
bool ends_block(const std::string& line) {
  // A following [[movements]] header also starts with "[", so it ends the previous block.
  return starts_with(trim_left(line), "[");
}

// The name a name line gives, decoding the escapes of a basic string; nothing when not a name line.
std::optional<std::string> name_line_value(const std::string& line) {
  std::string_view s = trim_left(line);
  // The key must be exactly "name" and then optional blanks and "="; a key such as "names" fails
  // at the "=" check.
  if (!starts_with(s, "name")) return std::nullopt;
  s.remove_prefix(4);
  s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
  if (!starts_with(s, "=")) return std::nullopt;
  s.remove_prefix(1);
  s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
  // Only double-quoted (basic) strings are read; a single-quoted name gives nothing, so that line
  // does not count as a name line.
  if (!starts_with(s, "\"")) return std::nullopt;
  s.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The closing quote or a line end ends the value, and anything after it is ignored.
    if (c == '"' || c == '\n' || c == '\r') return out;
    // A backslash that is the last character is kept as written.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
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
      default:
        // Any other escaped character is kept as itself without its backslash.
        out += e;
    }
  }
  return out;
}

bool is_pose_key_line(const std::string& line, const std::string& pose) {
  std::string_view s = trim_left(line);
  // The pose name must be followed by blanks and "=", so pose "up" does not match a line "upper =
  // [...]"; only bare keys match.
  if (!starts_with(s, pose)) return false;
  s.remove_prefix(pose.size());
  s = s.substr(std::min(s.find_first_not_of(" \t"), s.size()));
  return starts_with(s, "=");
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Each line keeps its own terminator, so concatenation restores the text exactly.
  for (const auto& l : lines) out += l;
  return out;
}

bool is_builtin_pose(const std::string& pose) {
  return std::any_of(std::begin(kBuiltinPoseNames), std::end(kBuiltinPoseNames),
                     [&](const char* b) { return pose == b; });
}

// How a line changes the depth of open square brackets, outside strings and comments; a "[" that
// continues a multi-line array is no table header.
int bracket_delta(const std::string& line) {
  // Example: "joint_limits = [" gives +1, "  [0, 4095]," gives 0, and "]" gives -1. Brackets
  // inside strings do not count; in a double-quoted string a backslash skips the next character so
  // \" does not close it, and a '#' outside a string ends the scan as a comment.
  int delta = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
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

bool is_key_line(const std::string& line, const std::string& key) {
  const size_t start = line.find_first_not_of(" \t");
  // Works like is_pose_key_line on the raw line: key "acceleration" does not match
  // "acceleration_max = 1", since the next non-blank after the key must be "=".
  if (start == std::string::npos || line.compare(start, key.size(), key) != 0) return false;
  const size_t after = line.find_first_not_of(" \t", start + key.size());
  return after != std::string::npos && line[after] == '=';
}

}  // namespace

std::vector<std::string> split_config_lines(const std::string& text) {
  // Each line keeps its "\n" (and any "\r" before it), and only the last may lack one; empty text
  // gives no lines at all.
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

std::string line_terminator(const std::string& line) {
  // "\r\n" is checked first, so a rewritten line in a CRLF file keeps its CRLF.
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return "";
}

size_t insertion_line_in_block(const std::vector<std::string>& lines, size_t block_start, size_t block_end) {
  // Scans back from the block end past blank, comment and "[" lines and returns the index just
  // after the last key line, so a new key goes after the existing keys and before comments leading
  // into the next table; a block with no key line gives block_start, the line right after the
  // header.
  for (size_t i = block_end; i > block_start; --i) {
    const std::string_view t = trim(lines[i - 1]);
    if (!t.empty() && t.front() != '[' && t.front() != '#') return i;
  }
  return block_start;
}

std::optional<MovementBlock> locate_movement_block(const std::vector<std::string>& lines, const std::string& group) {
  size_t ordinal = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_movements_header(lines[i])) continue;
    // Every [[movements]] header raises the ordinal, matching or not, so the ordinal counts the
    // headers before this one. first is the line after the header; end is the next line starting
    // with "[", or the end of the file.
    MovementBlock b{i + 1, lines.size(), ordinal++};
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (ends_block(lines[j])) {
        b.end = j;
        break;
      }
    }
    for (size_t j = b.first; j < b.end; ++j) {
      if (auto name = name_line_value(lines[j])) {
        // Only the first name line decides: a different name moves the search on to the next
        // block, and a block without a name line never matches.
        if (*name == group) return b;
        break;  // the first name line names the block
      }
    }
  }
  return std::nullopt;
}

std::string render_pose_counts(const Counts6& counts) {
  // Example: {2048, 2100, 1500, 2048, 2048, 1800} renders as "[2048, 2100, 1500, 2048, 2048,
  // 1800]".
  return fmt::format("[{}]", fmt::join(counts, ", "));
}

std::string toml_basic_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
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

Result<std::string, ConfigError> write_pose_key(const std::string& text, const fs::path& path, const std::string& group,
                                                const std::string& pose, const Counts6& counts) {
  // The pose name becomes a bare key: only names that are safe as one are ever written.
  if (!is_builtin_pose(pose) && !is_valid_pose_name(pose)) return fail(ConfigError::InvalidPoseName{pose});
  std::vector<std::string> lines = split_config_lines(text);
  // An empty text becomes one empty line, so the lookup below runs and reports the group as
  // missing.
  if (lines.empty()) lines.emplace_back();
  auto block = locate_movement_block(lines, group);
  if (!block) return fail(ConfigError::WritebackMovementNotFound{group, path.string(), pose});
  const std::string rendered = fmt::format("{} = {}", pose, render_pose_counts(counts));
  // An existing key line for the pose is rewritten in place with its indent and line end; only the
  // first such line in the block changes, and any trailing comment on it is dropped.
  for (size_t i = block->first; i < block->end; ++i) {
    if (is_pose_key_line(lines[i], pose)) {
      const std::string& line = lines[i];
      const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
      lines[i] = indent + rendered + line_terminator(line);
      return join_lines(lines);
    }
  }
  // A new pose key goes after the block's last key line and always ends in "\n", even in a CRLF
  // file.
  const size_t at = insertion_line_in_block(lines, block->first, block->end);
  // The line before may be the file's last line without a terminator.
  if (at > 0 && line_terminator(lines[at - 1]).empty()) lines[at - 1] += "\n";
  lines.insert(lines.begin() + static_cast<long>(at), rendered + "\n");
  return join_lines(lines);
}

Result<std::string, ConfigError> remove_pose_key(const std::string& text, const fs::path& path,
                                                 const std::string& group, const std::string& pose) {
  std::vector<std::string> lines = split_config_lines(text);
  if (lines.empty()) lines.emplace_back();
  auto block = locate_movement_block(lines, group);
  if (!block) return fail(ConfigError::WritebackMovementNotFound{group, path.string(), pose});
  // Only the first key line for the pose is erased; with none, the group exists but has no counts
  // for this pose.
  for (size_t i = block->first; i < block->end; ++i) {
    if (is_pose_key_line(lines[i], pose)) {
      lines.erase(lines.begin() + static_cast<long>(i));
      return join_lines(lines);
    }
  }
  return fail(ConfigError::PoseWithoutCounts{group, pose});
}

Result<std::string, ConfigError> write_robot_key(const std::string& text, const fs::path& path, const std::string& key,
                                                 int64_t value) {
  std::vector<std::string> lines = split_config_lines(text);
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The header must be exactly "[robot]" once trimmed, so a header line with a trailing comment
    // is not found.
    if (trim(lines[i]) == "[robot]") {
      header = i;
      break;
    }
  }
  if (header == lines.size()) return fail(ConfigError::RobotSectionNotFound{path.string(), key});
  size_t end = header + 1;
  int depth = 0;
  std::optional<size_t> key_line;
  // The section ends at the first line starting with "[" at depth 0; since depth follows
  // multi-line values, a "[" inside joint_limits neither ends the section nor counts as a key
  // line. std::max keeps a stray "]" from driving the depth below zero.
  for (; end < lines.size(); ++end) {
    const std::string_view t = trim(lines[end]);
    if (depth == 0 && !t.empty() && t.front() == '[') break;
    if (depth == 0 && !key_line && is_key_line(lines[end], key)) key_line = end;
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
    // Example: "acceleration = [", "  1,", "]" gives open 1, then 1, then 0, so last is two lines
    // on; both continuation lines are erased and the key line, ending in the old last line's
    // terminator, becomes "acceleration = 50".
    const std::string terminator = line_terminator(lines[last]);
    lines.erase(lines.begin() + static_cast<long>(*key_line) + 1, lines.begin() + static_cast<long>(last) + 1);
    lines[*key_line] = indent + rendered + terminator;
  } else {
    // A missing key goes after the last key line of [robot], ahead of the next table header, with
    // the same terminator repair as write_pose_key.
    const size_t at = insertion_line_in_block(lines, header + 1, end);
    if (at > 0 && line_terminator(lines[at - 1]).empty()) lines[at - 1] += "\n";
    lines.insert(lines.begin() + static_cast<long>(at), rendered + "\n");
  }
  return join_lines(lines);
}

}  // namespace orx::station
