// Point-cloud and probe costs on a 640 x 384 depth frame: the cached library filter (decimation 1,
// 2 and 4), the one-shot conversion, the whole live-cloud step with clipping, and one used frame of
// the accuracy probe, each beside a memcpy of the same depth bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "accuracy/accuracy_stats.h"
#include "orx.h"
#include "point_cloud/point_cloud.h"

namespace {

constexpr uint32_t kW = 640, kH = 384;

std::vector<uint16_t> wall_depth() {
  std::vector<uint16_t> d(std::size_t{kW} * kH);
  for (uint32_t v = 0; v < kH; ++v)
    for (uint32_t u = 0; u < kW; ++u) d[v * kW + u] = (u % 37 == 0) ? 0 : static_cast<uint16_t>(1200 + u + v / 2);
  return d;
}

const orx_intrinsics kIntrinsics{ORX_INTRINSICS_SIZE, 1, kW, kH, 385.25f, 385.25f, 319.5f, 191.5f};

void BM_MemcpyDepthBytes(benchmark::State& state) {
  const auto depth = wall_depth();
  std::vector<uint16_t> copy(depth.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), depth.data(), depth.size() * 2);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
}
BENCHMARK(BM_MemcpyDepthBytes);

void BM_FilterApply(benchmark::State& state) {
  const auto depth = wall_depth();
  orx_point_cloud_filter_config config{ORX_POINT_CLOUD_FILTER_CONFIG_SIZE, 1, uint32_t(state.range(0)), 0, 1.0f};
  orx_point_cloud_filter* filter = nullptr;
  orx_point_cloud_filter_create(&config, &filter);
  std::vector<float> points(depth.size() * 3);
  for (auto _ : state) {
    orx_point_cloud_filter_apply(filter, depth.data(), depth.size(), &kIntrinsics, points.data(), depth.size());
    benchmark::DoNotOptimize(points.data());
    benchmark::ClobberMemory();
  }
  orx_point_cloud_filter_destroy(filter);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
}
BENCHMARK(BM_FilterApply)->Arg(1)->Arg(2)->Arg(4);

void BM_OneShotConversion(benchmark::State& state) {
  const auto depth = wall_depth();
  std::vector<float> points(depth.size() * 3);
  for (auto _ : state) {
    orx_depth_to_point_cloud(depth.data(), depth.size(), &kIntrinsics, points.data(), depth.size());
    benchmark::DoNotOptimize(points.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
}
BENCHMARK(BM_OneShotConversion);

// The wall as the live session's depth member, and the camera's depth intrinsics.
orx::live_session::StreamFrameData wall_member(const std::vector<uint16_t>& depth) {
  orx::live_session::StreamFrameData member;
  member.width = kW;
  member.height = kH;
  member.stride_bytes = kW * 2;
  member.bytes.resize(depth.size() * 2);
  std::memcpy(member.bytes.data(), depth.data(), member.bytes.size());
  return member;
}
const orx::live_session::DepthIntrinsics kWallIntrinsics{true, kW, kH, 385.25f, 385.25f, 319.5f, 191.5f};

// What one live request costs after the member copy: filter, clip and compaction, and the payload.
void BM_LiveCloudAndPayload(benchmark::State& state) {
  const auto depth = wall_depth();
  const orx::live_session::StreamFrameData member = wall_member(depth);
  const orx::live_session::DepthIntrinsics& k = kWallIntrinsics;
  const uint32_t decimation = uint32_t(state.range(0));
  auto filter = std::get<std::shared_ptr<orx_point_cloud_filter>>(orx::point_cloud::new_point_cloud_filter(decimation));
  for (auto _ : state) {
    auto cloud = orx::point_cloud::compute_frame_set_points(1, member, k, decimation, 0, 0, filter.get());
    auto payload = orx::point_cloud::encode_point_cloud_payload(cloud.value());
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
}
BENCHMARK(BM_LiveCloudAndPayload)->Arg(1)->Arg(2)->Arg(4);

// The same step as the frame scheme serves it: the filter band by band, each band's points in range
// moved into a pooled buffer that the previous response gave back. Its goal is the filter's own cost.
void BM_LiveCloudServed(benchmark::State& state) {
  const auto depth = wall_depth();
  const orx::live_session::StreamFrameData member = wall_member(depth);
  const orx::live_session::DepthIntrinsics& k = kWallIntrinsics;
  const uint32_t decimation = uint32_t(state.range(0));
  auto filter = std::get<std::shared_ptr<orx_point_cloud_filter>>(orx::point_cloud::new_point_cloud_filter(decimation));
  orx::point_cloud::FilterBands bands;
  auto pool = std::make_shared<orx::point_cloud::PayloadPool>();
  for (auto _ : state) {
    auto payload = orx::point_cloud::serve_frame_set_points(1, member, k, decimation, 0, 0, filter.get(), bands, *pool);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(depth.size() * 2));
}
BENCHMARK(BM_LiveCloudServed)->Arg(1)->Arg(2)->Arg(4);

// One used frame of the probe: accumulation, the per-frame plane fit and its residuals.
void BM_ProbeFrameStatistics(benchmark::State& state) {
  const auto depth = wall_depth();
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  std::vector<uint8_t> roi(std::size_t{w} * h * 2);
  for (uint32_t y = 0; y < h; ++y) std::memcpy(roi.data() + 2 * w * y, depth.data() + y * kW, 2 * w);
  orx::accuracy::AccuracyAccumulator acc({0, 0, w, h}, {385.25, 385.25, 319.5, 191.5}, 50.0);
  for (auto _ : state) acc.add_frame(roi.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(roi.size()));
}
BENCHMARK(BM_ProbeFrameStatistics)->Args({120, 80})->Args({640, 384});

}  // namespace

BENCHMARK_MAIN();
