// The board's file restore and digest comparison commands; see board_files.h.
#include "board/board_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "board/command_runner.h"

namespace orx::board {

std::string restore_files_command(std::string_view backup_dir, std::string_view data_dir,
                                  const std::vector<std::string>& file_names) {
  // The names go into the shell's for-lists unquoted, while the two folders are quoted; names must
  // therefore be single shell words.
  const std::string all = fmt::format("{}", fmt::join(file_names, " "));
  const std::string b = shell_quote(backup_dir), d = shell_quote(data_dir);
  // A temporary copy that does not read back as the backup's file never gets a live name.
  const std::string discard = fmt::format("for g in {0}; do rm -f {1}/.$g.restore; done", all, d);
  // "{{" and "}}" are fmt escapes for the shell's { } groups; {0} to {4} are the names, backup
  // folder, data folder, discard loop and connection check. Each stage runs only when the one
  // before it succeeded, because of "&&".
  return while_connected(fmt::format(
      "[ -d {1} ] || {{ echo NO_BACKUP {1} >&2; exit 4; }}; for f in {0}; do [ -f {1}/$f ] || {{ echo MISSING $f >&2; "
      "exit 3; }}; done && for f in {0}; do cp -p {1}/$f "
      "{2}/.$f.restore || {{ {3}; exit 1; }}; [ \"$(sha256sum <{1}/$f)\" = \"$(sha256sum <{2}/.$f.restore)\" ] || {{ "
      "{3}; echo \"DIFFERS $f (the copy does not read back as the backup)\" >&2; exit 1; }}; done && sync && for f in "
      "{0}; do {4}; mv -f {2}/.$f.restore {2}/$f || exit 2; done && sync",
      all, b, d, discard, connection_check(2)));
}

std::string digest_pair_command(std::string_view backup_dir, std::string_view data_dir,
                                const std::vector<std::string>& file_names) {
  const std::string all = fmt::format("{}", fmt::join(file_names, " "));
  // The cd into each folder makes sha256sum print bare names. The data side runs only when every
  // backup file was summed, so a missing backup file means no "---" line.
  return fmt::format("cd {} && sha256sum {} && echo --- && cd {} && sha256sum {}", shell_quote(backup_dir), all,
                     shell_quote(data_dir), all);
}

std::optional<std::string> digest_pair_problem(std::string_view output, const std::vector<std::string>& file_names) {
  std::string_view first = output, second;
  // Splits at the first line that trims to "---"; without one the whole output counts as the
  // backup side and the board side is empty, so each name is reported as unreadable there.
  for (size_t pos = 0; pos < output.size();) {
    auto nl = output.find('\n', pos);
    std::string_view line = trim(output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line == "---") {
      first = output.substr(0, pos);
      second = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const auto backup = parse_checksums(first), live = parse_checksums(second);
  // Names are checked in the given order, and the first problem is returned with both digests cut
  // to twelve characters.
  for (const auto& name : file_names) {
    auto b = backup.find(name), l = live.find(name);
    if (b == backup.end()) return fmt::format("the digest of {} in the backup cannot be read", name);
    if (l == live.end()) return fmt::format("the digest of the restored {} cannot be read", name);
    if (b->second != l->second)
      return fmt::format("the restored {} differs from the backup (backup {}…, board {}…)", name,
                         b->second.substr(0, 12), l->second.substr(0, 12));
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_checksums(std::string_view text) {
  std::map<std::string, std::string> digests;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> fields;
    // "\n" is left out because lines were already split; a trailing "\r" becomes whitespace.
    const char* ws = " \t\r\f\v";
    for (size_t pos = 0;;) {
      auto b = line.find_first_not_of(ws, pos);
      if (b == std::string_view::npos) break;
      auto e = line.find_first_of(ws, b);
      fields.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) break;
      pos = e;
    }
    // A line needs at least two fields, and its lowercased first field must be 64 characters long,
    // the length of a SHA-256 hex digest; other lines are ignored.
    if (fields.size() < 2) continue;
    std::string digest(fields.front());
    for (char& c : digest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (digest.size() != 64) continue;
    // The name is the last field: a name containing spaces keeps only its last word.
    // "*sub/calib.yaml" becomes "calib.yaml", and a later line for the same name wins.
    std::string_view name = fields.back();
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    digests[std::string(name)] = digest;
  }
  return digests;
}

}  // namespace orx::board
