// The calibration INI text: the number format, matrix sections, and the reader that the package
// self-check (and the device library) use to get values back.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calib/result.h"

namespace orx::calib {

// printf-style "%.{p}g" without the locale; NaN of either sign prints "nan".
std::string format_ini_number(double value, int significant_digits);

// Appends "[name]", rows, cols, one "row{i}=" line per row (12 significant digits) and an empty line.
void write_ini_matrix_section(std::vector<std::string>& lines, const std::string& name, std::size_t rows,
                              std::size_t cols, const double* values);

// Sections by exact name; keys are kept lower-cased so lookups ignore ASCII case.
struct IniFile {
  std::map<std::string, std::map<std::string, std::string>> sections;
  bool has_section(const std::string& name) const { return sections.count(name) != 0; }
};

IniFile parse_ini(std::string_view text);

std::optional<std::string> find_ini_value(const IniFile& ini, const std::string& section, const std::string& key);

// Whole-string decimal floating point, also "nan", "inf" and "-inf"; surrounding blanks are the caller's.
std::optional<double> parse_ini_number(std::string_view text);

// IniKeyMissing or IniNumberInvalid on failure.
Result<double> read_camera_fx(const IniFile& ini, const std::string& section);

// One matrix row; stops at the first piece that does not parse and reports it against key "row{row}".
Result<std::vector<double>> parse_ini_number_list(std::string_view value, const std::string& section, std::size_t row);

}  // namespace orx::calib
