// Live point clouds over a scripted session: request checks in their order, clipping, the frame-set
// id rules, the filter cache, the "ORXP" payload, and PLY files read back by an independent reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "live_session/live_commands.h"
#include "point_cloud/ply_export.h"
#include "point_cloud/point_cloud.h"
#include "point_cloud/point_cloud_commands.h"
#include "live_session/scripted_source.h"

namespace {

using namespace orx::point_cloud;
using orx::live_session::LiveErrorKind;
using orx::live_session::LiveSessionError;
using orx::live_session::testing::ScriptedSource;
namespace fs = std::filesystem;

template <class T>
uint64_t read_le(const std::vector<uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return static_cast<uint64_t>(v);
}

// A 4 x 2 depth member: row 0 = 1000, 0, 2000, 65535; row 1 = 400, 500, 600, 3000.
orx::live_session::StreamFrameData depth_member(uint64_t id) {
  auto f = orx::live_session::testing::depth_frame(id, 4, 2, 0);
  const uint16_t values[8] = {1000, 0, 2000, 65535, 400, 500, 600, 3000};
  std::memcpy(f.bytes.data(), values, sizeof values);
  return f;
}

class LivePointCloudTest : public ::testing::Test {
 public:
  std::shared_ptr<PointCloudFilterCache> shared_cache = std::make_shared<PointCloudFilterCache>();
  PointCloudFilterCache& cache = *shared_cache;
  orx::live_session::LiveSessionSlot slot;
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  std::string id;
  fs::path dir;

  void SetUp() override {
    char templ[] = "/tmp/orx-pointcloud-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  void TearDown() override {
    orx::live_session::stop_current_live_session(slot);
    fs::remove_all(dir);
  }
  void start(bool with_intrinsics = true) {
    const auto s = orx::live_session::testing::depth_selection(
        with_intrinsics ? orx::live_session::testing::depth_intrinsics_4x2() : orx::live_session::DepthIntrinsics{});
    auto r = orx::live_session::spawn_acquisition_thread(slot, s, std::make_unique<ScriptedSource>(source));
    ASSERT_TRUE(r.ok());
    id = r.value();
  }
  void push(uint64_t frame_set_id) {
    {
      std::lock_guard<std::mutex> lock(source->mutex);
      source->frame_sets.push_back({frame_set_id,
                                    {depth_member(frame_set_id), orx::live_session::testing::ir_frame(2, frame_set_id),
                                     orx::live_session::testing::ir_frame(3, frame_set_id)}});
      source->changed.notify_all();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto latest = orx::live_session::latest_live_frame_set(slot, id);
      if (latest && *latest && (*latest)->frame_set_id == frame_set_id) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "frame set " << frame_set_id << " never arrived";
  }
  LiveResult<LivePointCloud> build(std::string frame, uint32_t decimation, uint32_t minimum = 0, uint32_t maximum = 0) {
    return build_live_point_cloud(slot, cache, id, frame, decimation, minimum, maximum);
  }
  PointCloudFilterCache::Entry cached() { return **cache.entry.lock_unless_poisoned(); }
  std::shared_ptr<orx::live_session::LiveSession> session() {
    return orx::live_session::live_session_for_id(slot, id).value();
  }
};

std::string error_text(const LiveResult<LivePointCloud>& r) {
  if (!r) return r.error().text();
  return "ok";
}

TEST_F(LivePointCloudTest, RequestChecksInTheirOrder) {
  start();
  push(7);
  struct Case {
    const char* name;
    const char* frame;
    uint32_t decimation, minimum, maximum;
    std::string result;
    std::size_t points;
  };
  const Case cases[] = {
      {"all valid", "7", 1, 0, 0, "ok", 6},
      {"leading zero names no frame set", "07", 1, 0, 0, "requested frame set was replaced by a newer frame", 0},
      {"decimation 3", "7", 3, 0, 0, "point-cloud decimation must be one of 1, 2, 4, or 8", 0},
      {"decimation 3 before the clip range", "7", 3, 500, 400, "point-cloud decimation must be one of 1, 2, 4, or 8",
       0},
      {"decimation 0 fails at filter creation", "7", 0, 500, 400,
       "SDK point-cloud processing failed: point-cloud filter configuration is invalid", 0},
      {"near clip only", "7", 1, 500, 0, "ok", 5},  // 400 dropped
      {"far below near", "7", 1, 500, 400, "point-cloud clip range is invalid", 0},
      {"near equals far", "7", 1, 500, 500, "ok", 1},
      {"far clip only", "7", 1, 0, 1000, "ok", 4},
      {"decimation 2", "7", 2, 0, 0, "ok", 2},  // (0,0) and (2,0); row 1 is decimated away
  };
  for (const Case& c : cases) {
    auto r = build(c.frame, c.decimation, c.minimum, c.maximum);
    EXPECT_EQ(error_text(r), c.result) << c.name;
    if (c.result != "ok") continue;
    const auto& cloud = r.value();
    EXPECT_EQ(cloud.frame_set_id, 7u);
    EXPECT_EQ(cloud.decimation, c.decimation);
    for (const Point& p : cloud.points) {
      EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << c.name;
      if (c.minimum) {
        EXPECT_GE(p.z, c.minimum / 1000.0f) << c.name;
      }
      if (c.maximum) {
        EXPECT_LE(p.z, c.maximum / 1000.0f) << c.name;
      }
    }
    EXPECT_EQ(cloud.points.size(), c.points) << c.name;
  }
  // The codes the command layer answers.
  auto replaced = build("07", 1).error();
  EXPECT_EQ(orx::live_session::map_live_session_error(replaced).code, "LIVE_FRAME_SET_REPLACED");
  auto invalid = build("7", 3).error();
  auto mapped = orx::live_session::map_live_session_error(invalid);
  EXPECT_EQ(mapped.code, "POINT_CLOUD_PROCESS_FAILED");
  EXPECT_TRUE(mapped.retryable);
}

TEST_F(LivePointCloudTest, PointsAreInCameraCoordinates) {
  start();
  push(1);
  const auto cloud = build("1", 1).value();
  // Row by row, invalid (0 and 65535) pixels dropped: (0,0) (2,0) (0,1) (1,1) (2,1) (3,1).
  const std::array<std::array<float, 3>, 6> expected = {{{-0.015f, -0.005f, 1.0f},
                                                         {0.01f, -0.01f, 2.0f},
                                                         {-0.006f, 0.002f, 0.4f},
                                                         {-0.0025f, 0.0025f, 0.5f},
                                                         {0.003f, 0.003f, 0.6f},
                                                         {0.045f, 0.015f, 3.0f}}};
  ASSERT_EQ(cloud.points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(cloud.points[i].x, expected[i][0], 1e-6) << i;
    EXPECT_NEAR(cloud.points[i].y, expected[i][1], 1e-6) << i;
    EXPECT_NEAR(cloud.points[i].z, expected[i][2], 1e-6) << i;
  }
}

TEST_F(LivePointCloudTest, OnlyTheNewestFrameSetAndTheCachedFilter) {
  start();
  push(1);
  push(2);
  EXPECT_EQ(error_text(build("1", 1)), "requested frame set was replaced by a newer frame");
  EXPECT_EQ(error_text(build("2", 2)), "ok");
  auto first = cached().filter;
  EXPECT_EQ(error_text(build("2", 2)), "ok");
  EXPECT_EQ(cached().filter, first);  // reused
  EXPECT_EQ(error_text(build("2", 4)), "ok");
  EXPECT_NE(cached().filter, first);  // another decimation, another filter
  EXPECT_EQ(cached().decimation, 4u);
  // A failing request still leaves its decimation's filter in the cache.
  EXPECT_NE(error_text(build("2", 3)), "ok");
  EXPECT_EQ(cached().decimation, 3u);
  // A new session starts from a filter of its own, whatever the decimation.
  const auto old_filter = cached().filter;
  start();
  push(5);
  EXPECT_NE(error_text(build("5", 3)), "ok");
  EXPECT_NE(cached().filter, old_filter);
  EXPECT_EQ(cached().session_id, session()->id());
}

TEST_F(LivePointCloudTest, SessionWithoutIntrinsicsHasNoPointCloud) {
  start(false);
  push(1);
  auto r = build("1", 1);
  ASSERT_FALSE(r.ok());
  auto e = orx::live_session::map_live_session_error(r.error());
  EXPECT_EQ(e.code, "POINT_CLOUD_UNAVAILABLE");
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(error_text(build_live_point_cloud(slot, cache, "99", "1", 1, 0, 0)), "live session was replaced");
}

TEST_F(LivePointCloudTest, PayloadHeaderAndPoints) {
  start();
  push(4294967301ull);  // above 32 bits
  auto bytes = point_cloud_task_body(slot, cache, {id, "4294967301", 1, 0, 0});
  ASSERT_TRUE(bytes.ok());
  const auto& b = bytes.value();
  ASSERT_EQ(b.size(), 32u + 12 * 6);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ORXP");
  EXPECT_EQ(read_le<uint16_t>(b, 4), 1u);
  EXPECT_EQ(read_le<uint16_t>(b, 6), 32u);
  EXPECT_EQ(read_le<uint64_t>(b, 8), 4294967301ull);
  EXPECT_EQ(read_le<uint32_t>(b, 16), 6u);
  EXPECT_EQ(read_le<uint32_t>(b, 20), 6u);
  EXPECT_EQ(read_le<uint32_t>(b, 24), 1u);
  EXPECT_EQ(read_le<uint32_t>(b, 28), 12u);
  float first[3];
  std::memcpy(first, b.data() + 32, 12);
  EXPECT_FLOAT_EQ(first[2], 1.0f);

  // Nothing in range: an empty cloud is a bare 32-byte header.
  auto empty = point_cloud_task_body(slot, cache, {id, "4294967301", 1, 60000, 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().size(), 32u);

  auto error = point_cloud_task_body(slot, cache, {id, "1", 1, 0, 0});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().code, "LIVE_FRAME_SET_REPLACED");
}

TEST(PointCloudPayload, FiniteCountCountsOnlyFinitePoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  LivePointCloud cloud{{{0, 0, 1}, {nan, 0, 1}, {0, inf, 1}, {1, 2, 3}}, 9, 8};
  auto bytes = encode_point_cloud_payload(cloud).value();
  EXPECT_EQ(read_le<uint32_t>(bytes, 16), 4u);
  EXPECT_EQ(read_le<uint32_t>(bytes, 20), 2u);
  EXPECT_EQ(read_le<uint32_t>(bytes, 24), 8u);
}

// The served cloud (filter straight into a pooled payload buffer, only the decimation grid read, the
// points in range moved forward in place) is the computed cloud's payload byte for byte, for every
// decimation, clip and a frame whose sides the decimation does not divide, packed or with padded rows;
// the pooled buffers carry nothing from one cloud into the next, and its errors are the computed ones.
TEST(ServedPointCloud, SameBytesAsTheComputedCloud) {
  constexpr uint32_t kW = 13, kH = 7;
  const orx::live_session::DepthIntrinsics k{true, kW, kH, 9.5f, 9.0f, 6.25f, 3.5f};
  auto member = [&](uint32_t stride, uint32_t shift) {
    orx::live_session::StreamFrameData m;
    m.stream_id = orx::live_session::kStreamDepth;
    m.format_id = orx::live_session::kFormatDepth16;
    m.width = kW;
    m.height = kH;
    m.stride_bytes = stride;
    m.bytes.assign(std::size_t{stride} * kH, 0xEE);  // padding that must never be read as depth
    for (uint32_t v = 0; v < kH; ++v)
      for (uint32_t u = 0; u < kW; ++u) {
        // Holes (0 and 65535) on and off the grid, and depths across the clip ranges below.
        uint16_t d = static_cast<uint16_t>(300 + 97 * ((u * 5 + v * 3 + shift) % 29));
        if ((u + 2 * v + shift) % 7 == 0) d = 0;
        if ((3 * u + v) % 11 == 5) d = 65535;
        std::memcpy(m.bytes.data() + std::size_t{v} * stride + 2 * u, &d, 2);
      }
    return m;
  };
  struct Clip {
    uint32_t minimum, maximum;
  };
  const Clip clips[] = {{0, 0}, {800, 0}, {0, 1500}, {700, 2100}, {60000, 0}};
  auto pool = std::make_shared<PayloadPool>();
  std::vector<orx::base::SharedBytes> held;  // some responses still out while the next clouds are served
  for (uint32_t stride : {2 * kW, 2 * kW + 6}) {
    for (uint32_t decimation : {1u, 2u, 4u, 8u}) {
      auto filter = new_point_cloud_filter(decimation).value();
      FilterBands bands;
      for (uint32_t shift = 0; shift < 3; ++shift) {
        const auto m = member(stride, shift);
        for (const Clip& c : clips) {
          const std::string name = "stride " + std::to_string(stride) + " decimation " + std::to_string(decimation) +
                                   " shift " + std::to_string(shift) + " clip " + std::to_string(c.minimum) + "-" +
                                   std::to_string(c.maximum);
          auto computed = compute_frame_set_points(42 + shift, m, k, decimation, c.minimum, c.maximum, filter.get());
          ASSERT_TRUE(computed.ok()) << name;
          const auto expected = encode_point_cloud_payload(computed.value()).value();
          auto served =
              serve_frame_set_points(42 + shift, m, k, decimation, c.minimum, c.maximum, filter.get(), bands, *pool);
          ASSERT_TRUE(served.ok()) << name;
          EXPECT_EQ(served.value(), expected) << name;
          if (shift == 1) held.push_back(std::move(served.value()));
        }
      }
    }
  }

  // The request's checks answer as the computed cloud's do.
  auto filter = new_point_cloud_filter(1).value();
  FilterBands bands;
  const auto m = member(2 * kW, 0);
  auto short_member = m;
  short_member.bytes.pop_back();
  struct Bad {
    const char* name;
    const orx::live_session::StreamFrameData* member;
    uint32_t decimation, minimum, maximum;
  };
  const Bad bad[] = {{"decimation 3", &m, 3, 0, 0},
                     {"clip range", &m, 1, 500, 400},
                     {"payload shorter than its geometry", &short_member, 1, 0, 0}};
  for (const Bad& b : bad) {
    auto computed = compute_frame_set_points(1, *b.member, k, b.decimation, b.minimum, b.maximum, filter.get());
    auto served =
        serve_frame_set_points(1, *b.member, k, b.decimation, b.minimum, b.maximum, filter.get(), bands, *pool);
    ASSERT_FALSE(computed.ok()) << b.name;
    ASSERT_FALSE(served.ok()) << b.name;
    EXPECT_EQ(served.error().kind, computed.error().kind) << b.name;
  }
}

// Camera-sized frames served band by band: every row and column, the last band's short rows and the
// first and last kept row of each decimation come out as the computed cloud's payload, byte for byte,
// for sides the bands and decimations divide and sides they do not, packed or padded rows, with and
// without a clip, and with points whose x is not finite. A centre the frame's crops cannot reproduce
// exactly falls back to the whole frame.
TEST(ServedPointCloud, CameraFramesBandByBand) {
  struct Frame {
    const char* name;
    uint32_t width, height, padding;
    float fx, cx, cy;
    bool banded;
  };
  const Frame frames[] = {
      {"640 x 384", 640, 384, 0, 385.25f, 319.5f, 191.5f, true},
      {"641 x 383", 641, 383, 0, 385.25f, 320.37f, 190.81f, true},
      {"641 x 383, padded rows", 641, 383, 10, 385.25f, 320.37f, 190.81f, true},
      {"23 x 3, one short band", 23, 3, 0, 385.25f, 11.2f, 1.3f, true},
      {"x beyond float range", 23, 3, 0, 1e-38f, 11.2f, 1.3f, true},
      {"centre no crop reproduces", 641, 383, 0, 385.25f, 320.37f, 0.001f, false},
  };
  struct Clip {
    uint32_t minimum, maximum;
  };
  const Clip clips[] = {{0, 0}, {900, 2500}, {0, 1400}, {1800, 0}};
  auto pool = std::make_shared<PayloadPool>();
  for (const Frame& f : frames) {
    const orx::live_session::DepthIntrinsics k{true, f.width, f.height, f.fx, 384.75f, f.cx, f.cy};
    orx::live_session::StreamFrameData m;
    m.stream_id = orx::live_session::kStreamDepth;
    m.format_id = orx::live_session::kFormatDepth16;
    m.width = f.width;
    m.height = f.height;
    m.stride_bytes = 2 * f.width + f.padding;
    m.bytes.assign(std::size_t{m.stride_bytes} * f.height, 0xEE);
    for (uint32_t v = 0; v < f.height; ++v)
      for (uint32_t u = 0; u < f.width; ++u) {
        // A floor rising into a wall, a different depth at every pixel of a row, holes and saturated
        // pixels scattered over it, and the last row and column valid so that losing them shows.
        uint16_t d = static_cast<uint16_t>(600 + 5 * v + (u * 7 + v * 13) % 2400);
        if ((u * 31 + v * 17) % 23 == 0 && u + 1 != f.width && v + 1 != f.height) d = 0;
        if ((u + v * 5) % 41 == 3 && u + 1 != f.width && v + 1 != f.height) d = 65535;
        std::memcpy(m.bytes.data() + std::size_t{v} * m.stride_bytes + 2 * u, &d, 2);
      }
    for (uint32_t decimation : {1u, 2u, 4u, 8u}) {
      auto filter = new_point_cloud_filter(decimation).value();
      FilterBands bands;
      for (const Clip& c : clips) {
        const std::string name = std::string(f.name) + " decimation " + std::to_string(decimation) + " clip " +
                                 std::to_string(c.minimum) + "-" + std::to_string(c.maximum);
        auto computed = compute_frame_set_points(7, m, k, decimation, c.minimum, c.maximum, filter.get());
        ASSERT_TRUE(computed.ok()) << name;
        const auto expected = encode_point_cloud_payload(computed.value()).value();
        auto served = serve_frame_set_points(7, m, k, decimation, c.minimum, c.maximum, filter.get(), bands, *pool);
        ASSERT_TRUE(served.ok()) << name;
        EXPECT_EQ(served.value(), expected) << name;
        EXPECT_EQ(bands.usable, f.banded) << name;
      }
    }
  }
}

TEST_F(LivePointCloudTest, FrameUriRouteServesThePayload) {
  start();
  push(3);
  orx::depth_rendering::DepthRenderWorkspace workspace;
  orx::live_session::LiveFrameUriSource scheme(slot, workspace, frame_uri_point_cloud_builder(shared_cache));
  auto ok =
      orx::live_session::serve_frame_uri(scheme, "/" + id + "/pointcloud", "frame=3&decimation=1&minimum=0&maximum=0");
  EXPECT_EQ(ok.status, 200);
  ASSERT_GE(ok.body.size(), 32u);
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.begin() + 4), "ORXP");
  // The scheme's payload is the command's, byte for byte.
  auto command = point_cloud_task_body(slot, *shared_cache, {id, "3", 1, 0, 0});
  EXPECT_EQ(ok.body, command.value());

  // Once a response is done with its bytes their buffer serves the next cloud: no fresh memory per cloud.
  const uint8_t* first = ok.body.data();
  ok = {};
  EXPECT_EQ(shared_cache->payloads->kept(), 1u);
  auto again =
      orx::live_session::serve_frame_uri(scheme, "/" + id + "/pointcloud", "frame=3&decimation=1&minimum=0&maximum=0");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.data(), first);
  EXPECT_EQ(again.body, command.value());
  // While a response still holds its buffer, the next cloud takes another.
  auto third =
      orx::live_session::serve_frame_uri(scheme, "/" + id + "/pointcloud", "frame=3&decimation=1&minimum=0&maximum=0");
  EXPECT_NE(third.body.data(), again.body.data());
  EXPECT_EQ(third.body, again.body);

  auto bad = orx::live_session::serve_frame_uri(scheme, "/" + id + "/pointcloud",
                                                "frame=3&decimation=1&minimum=500&maximum=400");
  EXPECT_EQ(bad.status, 400);  // the request's mistake, not a replaced frame set
  EXPECT_NE(std::string(bad.body.begin(), bad.body.end()).find("point-cloud clip range is invalid"), std::string::npos);
}

// The live view names the newest frame set it has heard of; a newer one the program made meanwhile is
// answered instead of a replaced frame set, and only that way round.
TEST_F(LivePointCloudTest, FrameUriRouteTakesANewerFrameSetWhenAsked) {
  start();
  push(4);
  push(6);
  orx::depth_rendering::DepthRenderWorkspace workspace;
  orx::live_session::LiveFrameUriSource scheme(slot, workspace, frame_uri_point_cloud_builder(shared_cache));
  const auto newest = point_cloud_task_body(slot, *shared_cache, {id, "6", 1, 0, 0});
  ASSERT_TRUE(newest.ok());
  struct Case {
    const char* query;
    int status;
  };
  const Case cases[] = {
      {"frame=4&newer=1", 200},  // replaced by 6: 6 is answered
      {"frame=5&newer=1", 200},  // an id between the two
      {"frame=6&newer=1", 200},  // the latest itself
      {"frame=4", 410},          // without the flag only frame set 4 would do
      {"frame=4&newer=0", 410},
      {"frame=7&newer=1", 410},   // newer than anything made
      {"frame=04&newer=1", 410},  // not how an id is written
      {"frame=%2B4&newer=1", 410},
      {"frame=&newer=1", 410},
      {"frame=18446744073709551616&newer=1", 410},
  };
  for (const Case& c : cases) {
    auto r = orx::live_session::serve_frame_uri(scheme, "/" + id + "/pointcloud",
                                                std::string(c.query) + "&decimation=1&minimum=0&maximum=0");
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.body, newest.value()) << c.query;
    } else {
      EXPECT_NE(std::string(r.body.begin(), r.body.end()).find("LIVE_FRAME_SET_REPLACED"), std::string::npos)
          << c.query;
    }
  }
}

// ---- PLY --------------------------------------------------------------------------------------

// An independent reader: Python's struct module parses the header and the vertices.
std::string python_read_ply(const fs::path& file) {
  const std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "end=d.index(b'end_header\\n')+len(b'end_header\\n')\n"
      "lines=d[:end].decode('ascii').split('\\n')[:-1]\n"
      "assert lines[0]=='ply' and lines[1]=='format binary_little_endian 1.0', lines\n"
      "n=int([l for l in lines if l.startswith('element vertex ')][0].split()[2])\n"
      "props=[l.split()[2] for l in lines if l.startswith('property float ')]\n"
      "assert props==['x','y','z'], props\n"
      "body=d[end:]\n"
      "assert len(body)==12*n, (len(body), n)\n"
      "print(n)\n"
      "for i in range(n):\n"
      "  print('%.6f %.6f %.6f' % struct.unpack_from('<3f', body, 12*i))\n";
  const fs::path script_file = file.parent_path() / "read_ply.py";
  std::ofstream(script_file) << script;
  const std::string command = "python3 '" + script_file.string() + "' '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST_F(LivePointCloudTest, PlyExportReadsBackIndependently) {
  start();
  push(12);
  const fs::path target = dir / "cloud.ply";
  auto r = export_point_cloud_task_body(slot, cache, {target.string(), {id, "12", 1, 0, 2500}});
  ASSERT_TRUE(r.ok()) << r.error().raw;
  const auto& result = r.value();
  EXPECT_EQ(result.point_count, 5u);
  EXPECT_EQ(result.frame_set_id, "12");
  EXPECT_EQ(export_reply_json(result).dump(),
            "{\"frameSetId\":\"12\",\"path\":\"" + target.string() +
                "\",\"pointCount\":5,\"unit\":\"metres\",\"coordinateSystem\":\"+X right, +Y down, +Z forward\"}");
  EXPECT_EQ(python_read_ply(target),
            "5\n-0.015000 -0.005000 1.000000\n0.010000 -0.010000 2.000000\n-0.006000 0.002000 0.400000\n"
            "-0.002500 0.002500 0.500000\n0.003000 0.003000 0.600000\n");
  const std::string header = format_ply_header(12, 5);
  EXPECT_EQ(fs::file_size(target), header.size() + 12 * 5);
  EXPECT_FALSE(fs::exists(dir / "cloud.ply.part"));
  std::ifstream in(target, std::ios::binary);
  std::string head(header.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head,
            "ply\nformat binary_little_endian 1.0\ncomment dravolune_q218 frame_set_id 12\n"
            "comment units metres; camera coordinates +X right +Y down +Z forward\nelement vertex 5\n"
            "property float x\nproperty float y\nproperty float z\nend_header\n");

  // Same arguments, another file: identical vertex data.
  ASSERT_TRUE(export_point_cloud_task_body(slot, cache, {(dir / "again.ply").string(), {id, "12", 1, 0, 2500}}).ok());
  EXPECT_EQ(python_read_ply(dir / "again.ply"), python_read_ply(target));

  // Zero points: a valid file that ends right after the header.
  ASSERT_TRUE(export_point_cloud_task_body(slot, cache, {(dir / "empty.ply").string(), {id, "12", 1, 60000, 0}}).ok());
  EXPECT_EQ(python_read_ply(dir / "empty.ply"), "0\n");
}

TEST_F(LivePointCloudTest, PlyExportNeverReplacesAFile) {
  start();
  push(5);
  auto text_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::ofstream(dir / "taken.ply") << "keep me";
  std::ofstream(dir / "stale.ply.part") << "leftover";
  fs::create_symlink(dir / "nowhere", dir / "dangling.ply");
  struct Case {
    const char* name;
    fs::path path;
    std::string frame;
    std::string raw;
  };
  const Case cases[] = {
      {"existing file", dir / "taken.ply", "5", "point-cloud output already exists: " + (dir / "taken.ply").string()},
      {"leftover partial", dir / "stale.ply", "5",
       "point-cloud output already exists: " + (dir / "stale.ply.part").string()},
      {"dangling link", dir / "dangling.ply", "5",
       "point-cloud output already exists: " + (dir / "dangling.ply").string()},
      {"stale frame set", dir / "never.ply", "4", "requested frame set was replaced by a newer frame"},
      {"missing folder", dir / "no-such-dir" / "x.ply", "5", "point-cloud I/O failed: "},
  };
  for (const Case& c : cases) {
    auto r = export_point_cloud_task_body(slot, cache, {c.path.string(), {id, c.frame, 1, 0, 0}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().raw.rfind(c.raw, 0), 0u) << c.name << ": " << r.error().raw;
  }
  EXPECT_EQ(text_of(dir / "taken.ply"), "keep me");
  EXPECT_EQ(text_of(dir / "stale.ply.part"), "leftover");
  EXPECT_FALSE(fs::exists(dir / "stale.ply"));
  EXPECT_FALSE(fs::exists(dir / "never.ply"));
  EXPECT_FALSE(fs::exists(dir / "never.ply.part"));
}

TEST(PlyFile, PublishRefusesANameThatAppearedMeanwhile) {
  // Two writers racing for one name: exactly one wins, the other leaves nothing behind.
  char templ[] = "/tmp/orx-ply-race-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  LivePointCloud a{{{1, 2, 3}}, 1, 1}, b{{{4, 5, 6}, {7, 8, 9}}, 2, 1};
  std::optional<orx::base::Status<PointCloudError>> ra, rb;
  std::thread ta([&] { ra = write_ply_file(dir / "same.ply", a); });
  std::thread tb([&] { rb = write_ply_file(dir / "same.ply", b); });
  ta.join();
  tb.join();
  const int wins = (ra->ok() ? 1 : 0) + (rb->ok() ? 1 : 0);
  EXPECT_EQ(wins, 1);
  EXPECT_FALSE(fs::exists(dir / "same.ply.part"));
  const auto size = fs::file_size(dir / "same.ply");
  EXPECT_TRUE(size == format_ply_header(1, 1).size() + 12 || size == format_ply_header(2, 2).size() + 24);
  EXPECT_EQ(ply_partial_path("/a/b/cloud.ply"), fs::path("/a/b/cloud.ply.part"));
  EXPECT_EQ(ply_partial_path("/a/b/"), fs::path("/a/b/part"));
  fs::remove_all(dir);
}

}  // namespace
