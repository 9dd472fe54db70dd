// Routing of the `orxframe` scheme over a recording stand-in for the live session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "live_session/frame_uri.h"

namespace {

using orx::depth_rendering::DepthRenderOptions;
using orx::live_session::BytesOrError;
using orx::live_session::FrameUriResponse;
using orx::live_session::SharedBytesOrError;

// Session 7 has delivered token 15 on stream 2 and token 16 on stream 1.
struct FakeSource : orx::live_session::FrameUriSource {
  std::vector<std::string> calls;
  std::optional<orx::base::SharedBytes> frame_bytes(std::string_view session, uint32_t stream,
                                                    std::string_view token) override {
    calls.push_back("frame " + std::string(session) + " " + std::to_string(stream) + " " + std::string(token));
    if (session == "7" && stream == 2 && token == "15") return std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
    return std::nullopt;
  }
  BytesOrError rendered_depth(std::string_view session, uint32_t stream, std::string_view token,
                              const DepthRenderOptions& options, const std::vector<uint8_t>& palette) override {
    calls.push_back("render " + std::string(session) + " " + std::to_string(stream) + " " + std::string(token) + " " +
                    std::to_string(options.maximum_depth_mm) + " " + std::to_string(palette.size()));
    if (session == "7" && stream == 1 && token == "16") return std::vector<uint8_t>{'O', 'R', 'X', 'R'};
    return orx::live_session::map_live_session_error(
        orx::live_session::live_error(orx::live_session::LiveErrorKind::FrameSetReplaced));
  }
  SharedBytesOrError point_cloud(std::string_view session, std::string_view frame, uint32_t decimation,
                                 uint32_t minimum, uint32_t maximum) override {
    calls.push_back("cloud " + std::string(session) + " " + std::string(frame) + " " + std::to_string(decimation) +
                    " " + std::to_string(minimum) + " " + std::to_string(maximum));
    return orx::live_session::map_live_session_error(
        orx::live_session::live_error(orx::live_session::LiveErrorKind::PointCloudUnavailable));
  }
};

std::string body_text(const FrameUriResponse& r) {
  return std::string(r.body.begin(), r.body.end());
}

const std::string kOptions =
    "%7B%22autoRange%22%3Atrue%2C%22minimumDepthMm%22%3A300%2C%22maximumDepthMm%22%3A4000%2C%22spatialFilter%22%"
    "3Afalse%2C"
    "%22spatialFilterDeltaMm%22%3A0%2C%22holeFilling%22%3Afalse%2C%22holeFillingRadius%22%3A0%2C%22holeFillingDeltaMm%"
    "22%3A0%7D";

std::string palette_query(int bad_value = -1) {
  std::string s = "%5B";
  for (int i = 0; i < 1024; ++i) s += (i ? "%2C" : "") + std::to_string(i == 5 && bad_value >= 0 ? bad_value : i % 256);
  return s + "%5D";
}

TEST(FrameUri, RoutingTable) {
  struct Case {
    const char* path;
    std::string query;
    int status;
    std::string body;  // fixed-text answers; empty: not checked here
    std::string call;  // the source call expected, empty: none
  };
  const Case cases[] = {
      {"/7/2", "t=15", 200, "\xFF\xD8\xFF\xD9", "frame 7 2 15"},
      {"/7", "t=15", 404, "bad path", ""},
      {"", "", 404, "bad path", ""},
      {"/7/", "t=15", 404, "bad stream", ""},
      {"/7/x", "t=15", 404, "bad stream", ""},
      {"/7/+", "t=15", 404, "bad stream", ""},
      {"/7/-2", "t=15", 404, "bad stream", ""},
      {"/7/+2", "t=15", 200, "", "frame 7 2 15"},
      {"/7/4294967295", "t=15", 410, "frame replaced", "frame 7 4294967295 15"},
      {"/7/4294967296", "t=15", 404, "bad stream", ""},
      {"/7/PointCloud", "frame=3", 404, "bad stream", ""},
      {"///7/2/extra", "t=15", 200, "", "frame 7 2 15"},
      {"/7/2", "", 410, "frame replaced", "frame 7 2 "},
      {"/7/2", "t=16", 410, "frame replaced", "frame 7 2 16"},
      {"/07/2", "t=15", 410, "frame replaced", "frame 07 2 15"},
      {"/7/2", "t=15&t=16", 200, "", "frame 7 2 15"},
      {"/7/2", "x&t=15", 200, "", "frame 7 2 15"},
      {"/7/2", "t=%31%35", 410, "frame replaced", "frame 7 2 %31%35"},  // the token is not decoded
      {"/7/2", "t=15&options=" + kOptions, 200, "", "frame 7 2 15"},    // options alone: frame route
  };
  for (const Case& c : cases) {
    FakeSource source;
    const auto r = orx::live_session::serve_frame_uri(source, c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.path << "?" << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(body_text(r), c.body) << c.path << "?" << c.query;
    }
    if (c.status == 404 || c.status == 410) {
      EXPECT_TRUE(r.headers.empty()) << c.path;
    }
    if (c.call.empty()) {
      EXPECT_TRUE(source.calls.empty()) << c.path;
    } else {
      EXPECT_EQ(source.calls, std::vector<std::string>{c.call}) << c.path << "?" << c.query;
    }
  }
}

TEST(FrameUri, FrameHeadersAreJpegAndNoStore) {
  FakeSource source;
  const auto r = orx::live_session::serve_frame_uri(source, "/7/2", "t=15");
  const std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "image/jpeg"},
                                                                 {"Cache-Control", "no-store"}};
  EXPECT_EQ(r.headers, want);
}

TEST(FrameUri, RenderRoute) {
  FakeSource source;
  auto r =
      orx::live_session::serve_frame_uri(source, "/7/1", "t=16&options=" + kOptions + "&palette=" + palette_query());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_text(r), "ORXR");
  EXPECT_EQ(source.calls, std::vector<std::string>{"render 7 1 16 4000 1024"});
  const std::vector<std::pair<std::string, std::string>> binary = {{"Cache-Control", "no-store"},
                                                                   {"Content-Type", "application/octet-stream"}};
  EXPECT_EQ(r.headers, binary);
  for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Access-Control-Allow-Origin");

  r = orx::live_session::serve_frame_uri(source, "/7/1", "t=15&options=" + kOptions + "&palette=" + palette_query());
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.headers, binary);
  EXPECT_EQ(body_text(r),
            R"({"code":"LIVE_FRAME_SET_REPLACED","severity":"error","subsystem":"session","retryable":true,)"
            R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{},)"
            R"("raw":"requested frame set was replaced by a newer frame"})");

  const std::string missing_key = "%7B%22autoRange%22%3Atrue%7D";
  const std::string bad_queries[] = {
      "t=16&options=" + missing_key + "&palette=" + palette_query(),
      "t=16&options=" + kOptions + "&palette=" + palette_query(256),
      "t=16&options=" + kOptions + "&palette=nope",
      "t=16&options=" + kOptions + "&palette=Turbo",
      "t=16&options=" + kOptions + "&palette=",
  };
  for (const std::string& q : bad_queries) {
    FakeSource fresh;
    r = orx::live_session::serve_frame_uri(fresh, "/7/1", q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_text(r), "invalid render options");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(fresh.calls.empty());
  }
  // A colour map of the front end's may be named instead of spelt out: the address then stays short.
  for (const char* map : {"turbo", "viridis", "magma"}) {
    FakeSource named;
    r = orx::live_session::serve_frame_uri(named, "/7/1", "t=16&options=" + kOptions + "&palette=" + map);
    EXPECT_EQ(r.status, 200) << map;
    EXPECT_EQ(named.calls, std::vector<std::string>{"render 7 1 16 4000 1024"}) << map;
  }
  // The last of a repeated key counts: a broken first options value is overridden.
  FakeSource again;
  r = orx::live_session::serve_frame_uri(again, "/7/1",
                                         "t=16&options=broken&options=" + kOptions + "&palette=" + palette_query());
  EXPECT_EQ(r.status, 200);
}

TEST(FrameUri, PointCloudRoute) {
  struct Case {
    std::string query;
    std::string raw;
    std::string call;
  };
  const Case cases[] = {
      {"decimation=1&minimum=0&maximum=0", "missing point-cloud frame", ""},
      {"frame=12&decimation=1&minimum=-5&maximum=0", "invalid point-cloud request", ""},
      {"frame=12&decimation=1&maximum=0", "invalid point-cloud request", ""},
      {"frame=12&decimation=4294967296&minimum=0&maximum=0", "invalid point-cloud request", ""},
      {"frame=1%32&decimation=%2B2&minimum=100&maximum=4000&decimation=4",
       "point cloud is unavailable for this strict session", "cloud 7 12 4 100 4000"},
  };
  for (const Case& c : cases) {
    FakeSource source;
    const auto r = orx::live_session::serve_frame_uri(source, "/7/pointcloud", c.query);
    EXPECT_EQ(r.status, 410) << c.query;
    const auto body = nlohmann::json::parse(body_text(r));
    EXPECT_EQ(body["raw"], c.raw) << c.query;
    EXPECT_EQ(body["subsystem"], "pointCloud");
    if (c.call.empty()) {
      EXPECT_EQ(body["code"], "POINT_CLOUD_PROCESS_FAILED");
      EXPECT_TRUE(source.calls.empty());
    } else {
      EXPECT_EQ(body["code"], "POINT_CLOUD_UNAVAILABLE");
      EXPECT_EQ(source.calls, std::vector<std::string>{c.call});
    }
  }
}

TEST(FrameUri, QueryDecoding) {
  const auto pairs = orx::live_session::decode_query_pairs("a=1+2&b=%41%zz&c&a=3&=e&%");
  EXPECT_EQ(pairs.at("a"), "3");
  EXPECT_EQ(pairs.at("b"), "A%zz");
  EXPECT_EQ(pairs.at("c"), "");
  EXPECT_EQ(pairs.at(""), "e");
  EXPECT_EQ(pairs.at("%"), "");
  EXPECT_EQ(orx::live_session::raw_token("tt=1&t&t=9"), "9");
}

}  // namespace
