// The station's chessboard check: one left-eye frame from the station camera, decoded to grey and
// searched for the calibration board; answers the corners, the board centre and the smallest margin
// to the image border.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/errors/result.h"

namespace orx::station::live_camera {
class StationCamera;
}

namespace orx::station::source {

class StationSource;

struct ChessboardFailure {
  std::string code;
  std::string error;
};

struct BoardPattern {
  uint64_t cols = 0;
  uint64_t rows = 0;
};

// The board on the left eye: its inner corners in image pixels, the centre of their bounds and the
// smallest margin to the image border (not finite when the corners give none).
struct ChessboardFound {
  BoardPattern pattern;
  uint32_t width = 0, height = 0;
  std::vector<std::pair<double, double>> corners;
  double center_x = 0, center_y = 0;
  double margin_px = 0;
};

// Sides above this are refused before detection is asked (no real board has more inner corners).
inline constexpr uint64_t kMaxBoardPatternSide = 256;

// "<cols>x<rows>": unsigned decimal counts, an optional leading "+", each 2..=256.
Result<BoardPattern, ChessboardFailure> parse_board_pattern(const std::string& text);

// The searches under way, at most one per camera, and the callers inside the check for each. A search
// costs a large share of a core when the board is out of view, so one camera runs one at a time. The
// station services hold the program's instance, so that every source a switch opens over the same
// camera shares it.
class ChessboardChecks {
 public:
  // How many calls are inside the check for this camera right now (the one searching and those waiting
  // for it); for tests that must know when callers have arrived.
  size_t callers(const live_camera::StationCamera* camera);

 private:
  friend Result<ChessboardFound, ChessboardFailure> run_detect_station_chessboard(const std::string&, StationSource&,
                                                                                  ChessboardChecks&);
  using Answer = Result<ChessboardFound, ChessboardFailure>;
  struct CameraChecks {
    std::optional<std::pair<uint64_t, uint64_t>> searching;  // the pattern of the search under way
    std::shared_future<Answer> answer;
    size_t callers = 0;
  };
  std::mutex mutex_;
  std::condition_variable search_ended_;
  std::map<const live_camera::StationCamera*, CameraChecks> cameras_;  // only cameras with callers
};

// The blocking body of detect_chessboard_station: the board found, or the failure. A caller that comes
// while `checks` has the same pattern searched on the same camera takes that search's answer, one with
// another pattern waits for it to end.
Result<ChessboardFound, ChessboardFailure> run_detect_station_chessboard(const std::string& pattern,
                                                                         StationSource& source,
                                                                         ChessboardChecks& checks);

}  // namespace orx::station::source