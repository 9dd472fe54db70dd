// Calibration INI number format and reader. Formatting uses std::to_chars so the text never depends on
// the process locale; the reader follows the board's rules (trimmed lines, case-blind keys).
#include "calib/ini.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace orx::calib {

namespace {

// The character set matches isspace in the C locale, written out so the result never depends on
// the process locale.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lower-cases ASCII only, again independent of the locale; non-ASCII bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string format_ini_number(double value, int p) {
  // NaN and infinities are spelled out so they read back through parse_ini_number, whose
  // from_chars accepts "nan" and "inf".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  // to_chars(general, p) is defined as printf's %.{p}g: exact decimal rounding, trailing zeros trimmed.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, p);
  return std::string(buf.data(), r.ptr);
}

// values must hold rows × cols numbers in row-major order. A 3 × 3 matrix yields the header,
// rows=3, cols=3, row0 to row2 with three comma-separated numbers each, and a blank line ending
// the section.
void write_ini_matrix_section(std::vector<std::string>& lines, const std::string& name, std::size_t rows,
                              std::size_t cols, const double* values) {
  lines.push_back("[" + name + "]");
  lines.push_back(fmt::format("rows={}", rows));
  lines.push_back(fmt::format("cols={}", cols));
  for (std::size_t r = 0; r < rows; ++r) {
    std::string line = fmt::format("row{}=", r);
    for (std::size_t c = 0; c < cols; ++c) {
      if (c) line += ',';
      line += format_ini_number(values[r * cols + c], 12);
    }
    lines.push_back(std::move(line));
  }
  lines.emplace_back();
}

// Lines are split on '\n' and a trailing '\r' is dropped. '#' and ';' start a comment only as the
// first non-blank character, and key/value pairs before any section header are ignored.
IniFile parse_ini(std::string_view text) {
  IniFile ini;
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Section names keep their case. Repeating a header reopens the same map, and a repeated key
      // keeps its last value.
      current = &ini.sections[std::string(trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) continue;
    (*current)[lower(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return ini;
}

// The section name must match exactly; only the key is compared case-blind.
std::optional<std::string> find_ini_value(const IniFile& ini, const std::string& section, const std::string& key) {
  const auto s = ini.sections.find(section);
  if (s == ini.sections.end()) return std::nullopt;
  const auto k = s->second.find(lower(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

// The whole text must be consumed, so "1.5x" and " 1" (leading space) are refused. One leading '+'
// is allowed, but "+", "++1" and "+-1" are not.
std::optional<double> parse_ini_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes no leading "+"; a "+" in front of a number is still a number to the board.
  std::string_view body = text;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// A missing key and an unparsable one are separate errors; the latter carries the raw text.
Result<double> read_camera_fx(const IniFile& ini, const std::string& section) {
  const auto value = find_ini_value(ini, section, "fx");
  if (!value) return IniKeyMissing{section, "fx"};
  const auto v = parse_ini_number(*value);
  if (!v) return IniNumberInvalid{section, "fx", *value};
  return *v;
}

// Each comma-separated piece is trimmed and parsed, so "1, 2.5,+3" gives {1, 2.5, 3}. An empty
// piece, as in "1,,2", a trailing comma or an empty value, fails with an error naming the key
// row<row>.
Result<std::vector<double>> parse_ini_number_list(std::string_view value, const std::string& section, std::size_t row) {
  std::vector<double> out;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view piece = trim(value.substr(0, comma));
    const auto v = parse_ini_number(piece);
    if (!v) return IniNumberInvalid{section, fmt::format("row{}", row), std::string(piece)};
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace orx::calib
