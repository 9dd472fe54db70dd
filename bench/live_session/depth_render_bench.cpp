// Depth rendering of a 640x384 frame (colour + automatic range, then with the spatial filter and
// hole filling) against a memcpy of the same frame bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "depth_render.h"

namespace {

constexpr uint32_t kWidth = 640, kHeight = 384;

// A slanted wall from 800 to 3200 mm with a ripple, 2 % holes and a few speckles.
std::vector<uint8_t> scene() {
    // Two bytes per pixel, so the frame is 640 × 384 × 2 = 491520 bytes, with rows packed back to
    // back.
    std::vector<uint8_t> bytes(std::size_t{kWidth} * kHeight * 2);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            // A linear congruential step seeded the same each call, so every benchmark renders the
            // identical frame.
            seed = seed * 1664525u + 1013904223u;
            double mm = 800.0 + 2400.0 * x / kWidth + 40.0 * std::sin(y * 0.05);
            // The top byte of the seed is below 5 for 5 of 256 values (about 2 %), which become
            // holes; the value 255 becomes a 6000 mm speckle past the 4000 mm maximum.
            if ((seed >> 24) < 5) mm = 0;
            else if ((seed >> 24) == 255) mm = 6000;
            const auto v = static_cast<uint16_t>(mm);
            // Stored low byte first; e.g. 2000 mm (0x07D0) is written as 0xD0 then 0x07.
            const std::size_t at = (std::size_t{y} * kWidth + x) * 2;
            bytes[at] = static_cast<uint8_t>(v);
            bytes[at + 1] = static_cast<uint8_t>(v >> 8);
        }
    return bytes;
}

std::vector<uint8_t> palette() {
    std::vector<uint8_t> p(1024);
    // 256 RGBA entries forming a grey ramp with opaque alpha; entry 10 is bytes 40..43, that is
    // 10, 10, 10, 255.
    for (int i = 0; i < 1024; ++i) p[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : i / 4);
    return p;
}

void BM_MemcpyFrameBaseline(benchmark::State& state) {
    const auto src = scene();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Bytes processed is the input frame size, the same measure the render benchmarks report.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

void render(benchmark::State& state, bool filters) {
    const auto frame = scene();
    const auto colours = palette();
    // Created once outside the loop so that every iteration reuses the same workspace.
    orx::live::DepthRenderState workspace;
    orx::live::DepthRenderOptions options;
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
    const orx::live::Depth16Image image{frame.data(), frame.size(), kWidth, kHeight, kWidth * 2};
    for (auto _ : state) {
        auto out = orx::live::render_depth_rgba(workspace, image, options, colours.data(), colours.size());
        // std::get throws if the render result holds any alternative other than RenderedDepthRgba.
        auto payload = orx::live::encode_depth_rgba_payload(std::get<orx::live::RenderedDepthRgba>(std::move(out)));
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void BM_RenderColourAutoRange(benchmark::State& state) { render(state, false); }
void BM_RenderSpatialHoleFillAutoRange(benchmark::State& state) { render(state, true); }

}  // namespace

BENCHMARK(BM_MemcpyFrameBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderColourAutoRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderSpatialHoleFillAutoRange)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
