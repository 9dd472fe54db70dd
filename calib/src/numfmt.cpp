// Locale-free number formatting for the calibration texts (std::to_chars, never printf).
#include "numfmt.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace orx::calib::numfmt {

namespace {
// NaN is tested first because NaN compared with zero is false and would otherwise fall through to
// "-inf".
std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}
}  // namespace

std::string shortest(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  std::array<char, 400> buf{};
  // With no precision argument, fixed-format to_chars yields the fewest digits that read back to
  // the same double, so 40.0 gives "40" and 0.1 gives "0.1".
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  // The buffer grows with the requested decimals, so the digits after the point always fit on top
  // of the 400 characters left for the integer part.
  std::vector<char> buf(static_cast<std::size_t>(decimals) + 400);
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  return std::string(buf.data(), r.ptr);
}

}  // namespace orx::calib::numfmt
