// Depth rendering of a 640x384 frame (colour with automatic range, then with the spatial filter and
// hole filling) beside its OpenCV counterparts, run interleaved in the same loop so that both see the
// same machine load: each render benchmark reports its own median, the baseline's median and the
// ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "depth_rendering/depth_render.h"

namespace {

constexpr uint32_t kWidth = 640, kHeight = 384;

// A slanted wall from 800 to 3200 mm with a ripple, 2 % holes and a few speckles.
std::vector<uint8_t> scene() {
  std::vector<uint8_t> bytes(std::size_t{kWidth} * kHeight * 2);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      double mm = 800.0 + 2400.0 * x / kWidth + 40.0 * std::sin(y * 0.05);
      if ((seed >> 24) < 5)
        mm = 0;
      else if ((seed >> 24) == 255)
        mm = 6000;
      const auto v = static_cast<uint16_t>(mm);
      const std::size_t at = (std::size_t{y} * kWidth + x) * 2;
      bytes[at] = static_cast<uint8_t>(v);
      bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
  return bytes;
}

std::vector<uint8_t> palette() {
  std::vector<uint8_t> p(1024);
  for (int i = 0; i < 1024; ++i) p[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i / 4);
  return p;
}

// The usual OpenCV way to show a depth frame: 2nd/98th percentiles from a histogram, scale to 8 bits,
// apply a 256-entry colour map, widen to RGBA.
struct OpenCvColour {
  cv::Mat depth, histogram, gray, bgr, rgba, user_map;
  explicit OpenCvColour(std::vector<uint8_t>& frame)
      : depth(kHeight, kWidth, CV_16UC1, frame.data()), user_map(256, 1, CV_8UC3) {
    for (int i = 0; i < 256; ++i) user_map.at<cv::Vec3b>(i) = cv::Vec3b(uint8_t(i), uint8_t(255 - i), 7);
  }
  void run() {
    const int channels[] = {0}, bins[] = {65536};
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    cv::calcHist(&depth, 1, channels, cv::Mat(), histogram, 1, bins, ranges);
    const auto* h = histogram.ptr<float>();
    double n = 0;
    for (int v = 1; v < 65535; ++v) n += h[v];
    double sum = 0, low = 0, high = 0;
    bool low_found = false;
    for (int v = 1; v < 65535; ++v) {
      sum += h[v];
      if (!low_found && sum >= 0.02 * n) low = v, low_found = true;
      if (sum >= 0.98 * n) {
        high = v;
        break;
      }
    }
    const double scale = 255.0 / std::max(high - low, 1.0);
    depth.convertTo(gray, CV_8U, scale, -low * scale);
    cv::applyColorMap(gray, bgr, user_map);
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  }
};

struct OpenCvMedian {
  cv::Mat depth, out;
  explicit OpenCvMedian(std::vector<uint8_t>& frame) : depth(kHeight, kWidth, CV_16UC1, frame.data()) {}
  void run() { cv::medianBlur(depth, out, 5); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds_of(auto&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Baseline>
void render(benchmark::State& state, bool filters) {
  auto frame = scene();
  const auto colours = palette();
  Baseline baseline(frame);
  orx::depth_rendering::DepthRenderState workspace;
  orx::depth_rendering::DepthRenderOptions options;
  options.auto_range = true;
  options.minimum_depth_mm = 300;
  options.maximum_depth_mm = 4000;
  if (filters) {
    options.spatial_filter = true;
    options.spatial_filter_delta_mm = 40;
    options.hole_filling = true;
    options.hole_filling_radius = 2;
    options.hole_filling_delta_mm = 60;
  }
  const orx::depth_rendering::Depth16Image image{frame.data(), frame.size(), kWidth, kHeight, kWidth * 2};
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const double took = seconds_of([&] {
      auto out = orx::depth_rendering::render_depth_rgba(workspace, image, options, colours.data(), colours.size());
      auto payload = orx::depth_rendering::encode_depth_rgba_payload(
          std::get<orx::depth_rendering::RenderedDepthRgba>(std::move(out)));
      benchmark::DoNotOptimize(payload.data());
    });
    state.SetIterationTime(took);
    ours.push_back(took);
    theirs.push_back(seconds_of([&] { baseline.run(); }));
  }
  const double mine = median(ours), base = median(theirs);
  state.counters["median_us"] = mine * 1e6;
  state.counters["opencv_median_us"] = base * 1e6;
  state.counters["ratio_to_opencv"] = base > 0 ? mine / base : 0.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

// Goal: at most 0.5 times the OpenCV colour pipeline.
void BM_RenderColourAutoRange(benchmark::State& state) {
  render<OpenCvColour>(state, false);
}
// Goal: at most 1.5 times OpenCV's 5x5 median blur of the same frame.
void BM_RenderSpatialHoleFillAutoRange(benchmark::State& state) {
  render<OpenCvMedian>(state, true);
}

template <class Baseline>
void opencv_alone(benchmark::State& state) {
  auto frame = scene();
  Baseline baseline(frame);
  for (auto _ : state) baseline.run();
}
void BM_OpenCvColourPipeline(benchmark::State& state) {
  opencv_alone<OpenCvColour>(state);
}
void BM_OpenCvMedianBlur5x5(benchmark::State& state) {
  opencv_alone<OpenCvMedian>(state);
}

}  // namespace

BENCHMARK(BM_OpenCvColourPipeline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderColourAutoRange)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvMedianBlur5x5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderSpatialHoleFillAutoRange)->UseManualTime()->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
  // The render runs on the caller's thread: OpenCV gets one thread too, so the ratio compares the
  // work, not how many idle cores the machine has at that moment.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
