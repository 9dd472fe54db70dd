// The station's chessboard check: one left-eye frame from the station camera, decoded to grey and
// searched for the calibration board; answers the corners, the board centre and the smallest margin
// to the image border.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "station/result.h"

namespace orx::station::source {

class StationSource;

// The failure form: {ok: false, code, error}.
struct ChessboardFailure {
  std::string code;
  std::string error;
  nlohmann::json json() const;
};

struct BoardPattern {
  uint64_t cols = 0;
  uint64_t rows = 0;
};

// Sides above this are refused before detection is asked (no real board has more inner corners).
inline constexpr uint64_t kMaxBoardPatternSide = 256;

// "<cols>x<rows>": unsigned decimal counts, an optional leading "+", each 2..=256.
Result<BoardPattern, ChessboardFailure> parse_board_pattern(const std::string& text);

// The blocking body of detect_chessboard_station: the success object, or the failure.
Result<nlohmann::json, ChessboardFailure> run_detect_station_chessboard(const std::string& pattern,
                                                                        StationSource& source);

}  // namespace orx::station::source