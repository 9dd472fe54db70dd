// The stereo calibration INI reader: parses stereo_calib.ini into the flat stereo calibration record,
// or only the rectified left intrinsics. Strict and locale-free: every number goes through from_chars,
// and every failure reaches the caller as PROTOCOL_ERROR with the reader's own text.
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flat_interface.h"
#include "orx.h"

namespace orx {
namespace {

// A failure of the reader itself; the boundary reports its text with PROTOCOL_ERROR.
struct IniError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using IniSection = std::map<std::string, std::string, std::less<>>;
using IniFile = std::map<std::string, IniSection, std::less<>>;

// These are the characters isspace accepts in the C locale, spelled out so stripping never depends
// on the current locale.
constexpr std::string_view kWhite = " \t\r\n\v\f";

// Returns an empty view for text that is all white space; otherwise it returns the span from the
// first to the last other character, e.g. "  fx = 1 \r" gives "fx = 1". The result points into
// `text` and lives only as long as it.
std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

// Only whole lines are comments, so "fx = 1 ; note" keeps the value "1 ; note", which the number
// parse later rejects as not whole.
IniFile load_ini_file(const char* path) {
  // The path goes to the file system as the caller's bytes, unconverted.
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) throw IniError(std::string("cannot open calibration INI: ") + path);
  IniFile file;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = strip(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    // A lone "[" is no header because its back is not ']'. "[ GDC ]" names the section "GDC". An
    // empty header "[]" makes the section empty, so the keys after it are skipped until a named
    // header.
    if (text.front() == '[' && text.back() == ']' && text.size() >= 2) {
      section = std::string(strip(text.substr(1, text.size() - 2)));
      continue;
    }
    const auto equals = text.find('=');
    // Lines without '=' and keys before the first header are dropped silently. Only the first '='
    // splits, so a value may itself contain '='.
    if (equals == std::string_view::npos || section.empty()) continue;
    // A later occurrence of a key wins; a section opened twice gathers both occurrences' keys.
    file[section][std::string(strip(text.substr(0, equals)))] = std::string(strip(text.substr(equals + 1)));
  }
  return file;
}

// Lookup is exact and case-sensitive. std::less<> lets the string_view arguments search without
// building a string.
const std::string& ini_value(const IniFile& file, std::string_view section, std::string_view key) {
  const auto s = file.find(section);
  if (s == file.end()) throw IniError("missing [" + std::string(section) + "] section");
  const auto k = s->second.find(key);
  if (k == s->second.end()) throw IniError("missing [" + std::string(section) + "] " + std::string(key));
  return k->second;
}

// NoNumber and NotWhole are kept apart because callers give them different texts: "stod" for no
// number at all, and a text naming the key or matrix for trailing characters.
enum class Parsed { Ok, NoNumber, NotWhole };

// One floating-point number at the start of `text` (optional sign, "." as the decimal point);
// "stod" when there is none or it is out of range.
Parsed parse_number(std::string_view text, double& out) {
  std::string_view body = text;
  // from_chars takes a leading '-' but not '+', so one '+' is removed here. "+-1" is refused,
  // since it would otherwise parse as negative.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return Parsed::NoNumber;
  }
  // The general format accepts fixed and exponent forms, and also "inf" and "nan", which the
  // callers reject through isfinite. A hex text such as "0x1" parses as 0 and ends as NotWhole.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (ec == std::errc::invalid_argument) return Parsed::NoNumber;
  if (ec == std::errc::result_out_of_range) throw IniError("stod");
  if (end != body.data() + body.size()) return Parsed::NotWhole;
  return Parsed::Ok;
}

// Example: "1.5e3" gives 1500; "abc" throws "stod"; "12px" and "nan" both throw "invalid [section]
// key".
double ini_number(const IniFile& file, std::string_view section, std::string_view key) {
  double value = 0;
  const Parsed parsed = parse_number(ini_value(file, section, key), value);
  if (parsed == Parsed::NoNumber) throw IniError("stod");
  if (parsed == Parsed::NotWhole || !std::isfinite(value))
    throw IniError("invalid [" + std::string(section) + "] " + std::string(key));
  return value;
}

// The value is read as a double, so "640.0" and "6.4e2" both give 640, while "0", "-1", "1.5" and
// anything above 4294967295 are refused. The range check comes before the cast, so the conversion
// is always defined.
uint32_t ini_positive_integer(const IniFile& file, std::string_view section, std::string_view key) {
  const double value = ini_number(file, section, key);
  if (value < 1.0 || value > 4294967295.0 || std::floor(value) != value)
    throw IniError("invalid positive integer [" + std::string(section) + "] " + std::string(key));
  return static_cast<uint32_t>(value);
}

// Pieces of a row as a stream split at ",": a final empty piece after a trailing comma is not a piece.
std::vector<std::string_view> split_row(std::string_view row) {
  // Examples: "1,2,3" gives three pieces and "1,2," gives two. "1,,2" gives three with an empty
  // middle piece, which parses as NoNumber ("stod"). An empty row gives none.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < row.size()) {
    const auto comma = row.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(row.substr(start));
      break;
    }
    pieces.push_back(row.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

// The declared rows and cols must equal the expected shape before any row is read. Rows are the
// keys "row0" up to "row<rows-1>", and values are stored row-major, so in a 3x4 matrix row1's
// second number lands at index 5. Extra row keys are ignored.
std::vector<double> ini_matrix(const IniFile& file, std::string_view section, uint32_t rows, uint32_t cols,
                               const std::string& shape_text, const std::string& value_text,
                               const std::string& length_text) {
  const uint32_t r = ini_positive_integer(file, section, "rows");
  const uint32_t c = ini_positive_integer(file, section, "cols");
  if (r != rows || c != cols) throw IniError(shape_text);
  std::vector<double> values;
  values.reserve(std::size_t{rows} * cols);
  for (uint32_t row = 0; row < rows; ++row) {
    const std::string key = "row" + std::to_string(row);
    const auto pieces = split_row(ini_value(file, section, key));
    std::size_t count = 0;
    for (const auto piece : pieces) {
      double value = 0;
      const Parsed parsed = parse_number(strip(piece), value);
      if (parsed == Parsed::NoNumber) throw IniError("stod");
      if (parsed == Parsed::NotWhole || !std::isfinite(value)) throw IniError(value_text);
      values.push_back(value);
      ++count;
    }
    // The count is checked per row, so a short row is caught even if another row is long and the
    // total would match.
    if (count != cols) throw IniError(length_text);
  }
  return values;
}

// Builds the three error texts from the section name, e.g. "[Q] row has wrong length".
std::vector<double> ini_matrix(const IniFile& file, std::string_view section, uint32_t rows, uint32_t cols) {
  const std::string s(section);
  return ini_matrix(file, section, rows, cols, "[" + s + "] has wrong matrix shape", "invalid [" + s + "] matrix value",
                    "[" + s + "] row has wrong length");
}

// Builds the row-major pinhole matrix [fx 0 cx; 0 fy cy; 0 0 1], so fx lands in k[0] and fy in
// k[4], the cells the final check reads. `k` must hold 9 doubles and `d` 4.
void ini_camera_section(const IniFile& file, std::string_view section, double k[9], double d[4]) {
  const double fx = ini_number(file, section, "fx");
  const double cx = ini_number(file, section, "cx");
  const double fy = ini_number(file, section, "fy");
  const double cy = ini_number(file, section, "cy");
  const double k1 = ini_number(file, section, "k1");
  const double k2 = ini_number(file, section, "k2");
  const double k3 = ini_number(file, section, "k3");
  const double k4 = ini_number(file, section, "k4");
  const double matrix[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
  std::copy(matrix, matrix + 9, k);
  d[0] = k1, d[1] = k2, d[2] = k3, d[3] = k4;
}

// An unsigned decimal as the C library reads it: leading white space and a sign accepted, digits until
// the first other character; "stoul" without digits or out of the 32-bit range.
uint32_t parse_size_part(std::string_view text) {
  // Examples: " 640" gives 640, "+384" gives 384, and "640abc" gives 640. "-0" gives 0, which the
  // caller then refuses. "abc" throws "stoul".
  std::size_t i = 0;
  while (i < text.size() && kWhite.find(text[i]) != std::string_view::npos) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // The check runs after each digit, so the accumulator is at most 0xFFFFFFFF before the next
    // multiply by 10 and the 64-bit value cannot overflow.
    if (value > 0xFFFFFFFFull) throw IniError("stoul");
  }
  if (digits == 0) throw IniError("stoul");
  // A negative count is no size; refusing it here keeps "-1" from wrapping to a huge width.
  if (negative && value != 0) throw IniError("stoul");
  return static_cast<uint32_t>(value);
}

void copy_values(const std::vector<double>& from, double* to) {
  std::copy(from.begin(), from.end(), to);
}

orx_stereo_calibration read_stereo_calibration(const char* path) {
  const IniFile file = load_ini_file(path);
  orx_stereo_calibration c = make_record<orx_stereo_calibration>();

  // The text is split at the first lowercase 'x', so "1280x800" gives 1280 and 800. The height
  // part stops at its first non-digit, so "1280x800x2" also gives 800.
  const std::string& size = ini_value(file, "META", "source_single_view_size");
  const auto x = size.find('x');
  if (x == std::string::npos) throw IniError("invalid META source_single_view_size");
  c.source_view_width = parse_size_part(std::string_view(size).substr(0, x));
  c.source_view_height = parse_size_part(std::string_view(size).substr(x + 1));
  // Zero is refused only after both parts are parsed, so a part without digits reports "stoul"
  // first.
  if (c.source_view_width == 0 || c.source_view_height == 0) throw IniError("invalid META source_single_view_size");

  c.rectified_width = ini_positive_integer(file, "GDC", "rectified_width");
  c.rectified_height = ini_positive_integer(file, "GDC", "rectified_height");
  ini_camera_section(file, "LEFT_CAM", c.left_k, c.left_d);
  ini_camera_section(file, "RIGHT_CAM", c.right_k, c.right_d);
  copy_values(ini_matrix(file, "STEREO_R", 3, 3), c.stereo_r);
  copy_values(ini_matrix(file, "STEREO_T", 3, 1), c.stereo_t);
  copy_values(ini_matrix(file, "R1", 3, 3), c.r1);
  copy_values(ini_matrix(file, "R2", 3, 3), c.r2);
  copy_values(ini_matrix(file, "P1", 3, 4), c.p1);
  copy_values(ini_matrix(file, "P2", 3, 4), c.p2);
  copy_values(ini_matrix(file, "Q", 4, 4), c.q);

  // Checks fx and fy of both cameras (k[0], k[4]) and of both projections (p[0] at row 0 col 0,
  // p[5] at row 1 col 1). It also checks that P2's row 0 col 3 entry is nonzero.
  if (!(c.left_k[0] > 0) || !(c.left_k[4] > 0) || !(c.right_k[0] > 0) || !(c.right_k[4] > 0) || !(c.p1[0] > 0) ||
      !(c.p1[5] > 0) || !(c.p2[0] > 0) || !(c.p2[5] > 0) || c.p2[3] == 0)
    throw IniError("calibration focal lengths/baseline projection are invalid");
  return c;
}

// Needs only the P1 and GDC sections; P1 is read first, so its errors are reported before any GDC
// error. fx and cx come from P1 row 0 (indices 0 and 2), fy and cy from row 1 (5 and 6). Index 10
// is row 2 col 2, which must be 1 within 1e-9. The doubles are narrowed to float.
orx_intrinsics read_left_intrinsics(const char* path) {
  const IniFile file = load_ini_file(path);
  const auto p1 = ini_matrix(file, "P1", 3, 4, "[P1] has wrong matrix shape", "invalid [P1] matrix value",
                             "[P1] row has wrong length");
  const uint32_t width = ini_positive_integer(file, "GDC", "rectified_width");
  const uint32_t height = ini_positive_integer(file, "GDC", "rectified_height");
  if (!(p1[0] > 0) || !(p1[5] > 0) || !(std::fabs(p1[10] - 1.0) <= 1e-9))
    throw IniError("[P1] focal lengths or homogeneous scale are invalid");
  orx_intrinsics out = make_record<orx_intrinsics>();
  out.width = width;
  out.height = height;
  out.fx = static_cast<float>(p1[0]);
  out.fy = static_cast<float>(p1[5]);
  out.cx = static_cast<float>(p1[2]);
  out.cy = static_cast<float>(p1[6]);
  return out;
}

// Keeps every exception inside the C entry points. Reader failures become PROTOCOL_ERROR with
// their own text; any other exception, such as a failed allocation, becomes INTERNAL_ERROR with
// `fixed_text`.
template <typename Body>
orx_status ini_boundary(Body&& body, const char* fixed_text) noexcept {
  try {
    return body();
  } catch (const IniError& error) {
    return fail(ORX_STATUS_PROTOCOL_ERROR, error.what());
  } catch (...) {
    return fail(ORX_STATUS_INTERNAL_ERROR, fixed_text);
  }
}

}  // namespace
}  // namespace orx

extern "C" ORX_API orx_status orx_calibration_load_ini(const char* path, orx_stereo_calibration* out) {
  using namespace orx;
  // Arguments are checked before the file is opened, so an empty path never reaches the file
  // system.
  if (path == nullptr || *path == '\0') return fail(ORX_STATUS_INVALID_ARGUMENT, "calibration INI path is empty");
  if (!check_record(out))
    return fail(ORX_STATUS_INVALID_ARGUMENT,
                "calibration output is null, too small, or uses an unsupported ABI version");
  return ini_boundary(
      [&] {
        // The record is built fully in a local, and `out` is written only after the whole parse
        // succeeded, so a failure leaves the caller's record unchanged.
        const orx_stereo_calibration result = read_stereo_calibration(path);
        // The read may take long (a slow disk, a pipe); the caller's record is checked again.
        if (!check_record(out)) return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
        copy_out(out, result);
        return orx_status{ORX_STATUS_OK};
      },
      "unknown error while loading stereo calibration INI");
}

// Follows the same order as orx_calibration_load_ini, but reads only P1 and the GDC size.
extern "C" ORX_API orx_status orx_calibration_load_intrinsics(const char* path, orx_intrinsics* out) {
  using namespace orx;
  if (path == nullptr || *path == '\0') return fail(ORX_STATUS_INVALID_ARGUMENT, "calibration INI path is empty");
  if (!check_record(out))
    return fail(ORX_STATUS_INVALID_ARGUMENT,
                "intrinsics output is null, too small, or uses an unsupported ABI version");
  return ini_boundary(
      [&] {
        // As in the stereo loader, the result is built before `out` is touched.
        const orx_intrinsics result = read_left_intrinsics(path);
        // The read may take long (a slow disk, a pipe); the caller's record is checked again.
        if (!check_record(out)) return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
        copy_out(out, result);
        return orx_status{ORX_STATUS_OK};
      },
      "unknown error while loading calibration INI");
}
