// The path service; see paths.h.
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orx::base {

// HOME is taken only when it starts with "/"; an unset, empty or relative HOME falls through to
// the password entry of the real user id, and no absolute folder there gives nullopt.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> parse_user_dirs_download(const std::string& text,
                                                              const std::filesystem::path& home) {
  std::istringstream lines(text);
  std::string line;
  std::optional<std::filesystem::path> found;
  // Every line is read and the last match decides; a later line naming the home folder clears an
  // earlier match.
  while (std::getline(lines, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    static const std::string kKey = "XDG_DOWNLOAD_DIR=";
    // rfind at position 0 is a prefix test: the key must begin the line after leading blanks, so
    // "XDG_DOWNLOAD_DIR =" is ignored.
    if (line.rfind(kKey, 0) != 0) continue;
    std::string value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    // Trailing blanks and a carriage return are stripped first, so a CRLF line still ends in its
    // closing quote; an unquoted value is skipped.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string out;
    // The format allows only "$HOME/..." or an absolute path; backslash escapes a character.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      // With home /home/u, "$HOME/Dl" becomes "/home/u/Dl"; "$HOMEX" fails the check above because
      // its sixth character is not "/".
      out = home.string() + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      out = value;
    } else {
      continue;
    }
    std::string unescaped;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A backslash is dropped and the character after it kept; a lone backslash at the end is
      // kept.
      if (out[i] == '\\' && i + 1 < out.size()) ++i;
      unescaped.push_back(out[i]);
    }
    // A value equal to the home folder means "disabled" for user directories.
    if ((std::filesystem::path(unescaped) / "").lexically_normal() == (home / "").lexically_normal()) {
      // Appending an empty element gives both sides a trailing separator, so "/home/u" and
      // "/home/u/" compare equal.
      found.reset();
      continue;
    }
    found = std::filesystem::path(unescaped);
  }
  return found;
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path config = *home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
  std::ifstream file(config / "user-dirs.dirs");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    if (auto dir = parse_user_dirs_download(text.str(), *home)) return dir;
  }
  // Reached when the file is missing or unreadable or holds no usable entry; the folder is not
  // created here.
  return *home / "Downloads";
}

}  // namespace orx::base
