// The station chessboard check with a left eye that shows no board (the costly case: the search runs
// to the end), called from 1 and 32 threads at once, beside a bare decode-and-detect per call measured
// in the same run. Items are answered calls; with one search per camera, parallel callers share
// answers instead of each burning a core.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "station/live_camera/station_camera.h"
#include "station/source/chessboard_check.h"
#include "station/source/stub_source.h"

namespace orx::station::source {
namespace {

std::vector<uint8_t> scene_without_board() {
  std::ifstream in("/usr/share/doc/opencv-doc/examples/data/building.jpg", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SceneEye final : public live_camera::StationFrameReader {
 public:
  Result<live_camera::ChannelFrame, std::string> frame(live_camera::Pane, std::chrono::milliseconds) override {
    live_camera::ChannelFrame f;
    f.frame_set_id = "1";
    f.bytes = bytes_;
    f.width = 868;
    f.height = 600;
    f.stride = 868;
    return f;
  }
  Result<std::pair<live_camera::ChannelFrame, live_camera::ChannelFrame>, std::string> pair(
      std::chrono::milliseconds) override {
    return fail(std::string("not used"));
  }
  bool running() override { return true; }
  std::optional<std::string> reason() override { return std::nullopt; }
  std::string describe() override { return "scene without a board"; }

 private:
  std::vector<uint8_t> bytes_ = scene_without_board();
};

StubStationSource& station() {
  static StubStationSource stub(std::make_shared<live_camera::StationCamera>(std::make_shared<SceneEye>()));
  return stub;
}

// One set of checks for every thread, as the station's services hold one for the program.
ChessboardChecks& checks() {
  static ChessboardChecks shared;
  return shared;
}

void BM_ChessboardCheck(benchmark::State& state) {
  StubStationSource& stub = station();
  for (auto _ : state) {
    auto answer = run_detect_station_chessboard("8x6", stub, checks());
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChessboardCheck)->Threads(1)->Threads(32)->UseRealTime();

// What every call cost before: its own decode and search.
void BM_BareDetectionPerCall(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = scene_without_board();
  for (auto _ : state) {
    auto gray = calib::decode_gray_image(bytes);
    auto found = calib::detect_chessboard_opencv(*gray, 8, 6);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDetectionPerCall)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
}  // namespace orx::station::source

BENCHMARK_MAIN();
