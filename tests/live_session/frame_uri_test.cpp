// Routing of the `orxframe` scheme over a recording stand-in for the live session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "live_session/frame_uri.h"
#include "live_session/frame_uri_indexed.h"

namespace {

using orx::depth_rendering::DepthRenderOptions;
using orx::live_session::BytesOrError;
using orx::live_session::FrameUriResponse;
using orx::live_session::SharedBytesOrError;

// Session 7 has delivered token 15 on stream 2 and token 16 on stream 1.
struct FakeSource : orx::live_session::FrameUriSource {
  std::vector<std::string> calls;
  std::vector<uint8_t> rendered{'O', 'R', 'X', 'R'};   // what the render of token 16 answers
  std::vector<uint8_t> frame{0xFF, 0xD8, 0xFF, 0xD9};  // the bytes of token 15
  std::optional<orx::base::SharedBytes> frame_bytes(std::string_view session, uint32_t stream,
                                                    std::string_view token) override {
    calls.push_back("frame " + std::string(session) + " " + std::to_string(stream) + " " + std::string(token));
    if (session == "7" && stream == 2 && token == "15") return frame;
    return std::nullopt;
  }
  BytesOrError rendered_depth(std::string_view session, uint32_t stream, std::string_view token,
                              const DepthRenderOptions& options, const std::vector<uint8_t>& palette) override {
    calls.push_back("render " + std::string(session) + " " + std::to_string(stream) + " " + std::string(token) + " " +
                    std::to_string(options.maximum_depth_mm) + " " + std::to_string(palette.size()));
    if (session == "7" && stream == 1 && token == "16") return rendered;
    return orx::live_session::map_live_session_error(
        orx::live_session::live_error(orx::live_session::LiveErrorKind::FrameSetReplaced));
  }
  SharedBytesOrError point_cloud(std::string_view session, std::string_view frame, bool or_newer, uint32_t decimation,
                                 uint32_t minimum, uint32_t maximum) override {
    calls.push_back("cloud " + std::string(session) + " " + std::string(frame) + (or_newer ? "+" : "") + " " +
                    std::to_string(decimation) + " " + std::to_string(minimum) + " " + std::to_string(maximum));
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

// An "ORXR" payload (automatic range, 300 to 4000 mm) whose pixels take the colours of `colour_of`.
std::vector<uint8_t> orxr_picture(std::size_t pixels, uint32_t (*colour_of)(std::size_t)) {
  std::vector<uint8_t> p = {'O', 'R', 'X', 'R', 1, 0, 1, 0, 0x2C, 0x01, 0, 0, 0xA0, 0x0F, 0, 0};
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint32_t c = colour_of(i);
    for (int b = 0; b < 4; ++b) p.push_back(static_cast<uint8_t>(c >> (8 * b)));
  }
  return p;
}

// Expands an "ORXI" payload back to the RGBA pixels, as the page does.
std::vector<uint8_t> expand_indexed(const std::vector<uint8_t>& p) {
  const std::size_t colours = std::size_t{p.at(7)} + 1;
  std::vector<uint8_t> rgba;
  for (std::size_t i = 16 + 4 * colours; i < p.size(); ++i)
    for (int b = 0; b < 4; ++b) rgba.push_back(p.at(16 + 4 * std::size_t{p[i]} + b));
  return rgba;
}

TEST(FrameUriIndexed, Payloads) {
  struct Case {
    const char* name;
    std::vector<uint8_t> orxr;
    std::optional<std::size_t> colours;  // absent: no compact form
  };
  const Case cases[] = {
      {"no depth and two palette colours",
       orxr_picture(12, [](std::size_t i) -> uint32_t { return i % 3 == 0 ? 0xFF000000u : 0xFF0000FFu + (i % 2); }), 3},
      {"one colour", orxr_picture(5, [](std::size_t) -> uint32_t { return 0xFF123456u; }), 1},
      {"every palette entry and no depth: 257 colours",
       orxr_picture(600,
                    [](std::size_t i) -> uint32_t { return i % 257 == 256 ? 0xFF000000u : 0xFF000100u + i % 257; }),
       std::nullopt},
      {"256 colours", orxr_picture(512, [](std::size_t i) -> uint32_t { return 0xFF000000u + (i * 7919) % 256; }), 256},
      {"header only", orxr_picture(0, nullptr), std::nullopt},
      {"not a render", {'O', 'R', 'X', 'P', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, std::nullopt},
      {"a broken pixel", {'O', 'R', 'X', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto indexed = orx::live_session::indexed_depth_payload(c.orxr);
    ASSERT_EQ(indexed.has_value(), c.colours.has_value()) << c.name;
    if (!indexed) continue;
    const std::vector<uint8_t>& p = *indexed;
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "ORXI") << c.name;
    // Version, flags, minimum and maximum as the render gave them.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 7),
              std::vector<uint8_t>(c.orxr.begin() + 4, c.orxr.begin() + 7));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 16),
              std::vector<uint8_t>(c.orxr.begin() + 8, c.orxr.begin() + 16));
    EXPECT_EQ(std::size_t{p[7]} + 1, *c.colours) << c.name;
    const std::size_t pixels = (c.orxr.size() - 16) / 4;
    EXPECT_EQ(p.size(), 16 + 4 * *c.colours + pixels) << c.name;
    EXPECT_EQ(expand_indexed(p), std::vector<uint8_t>(c.orxr.begin() + 16, c.orxr.end())) << c.name;
  }
}

TEST(FrameUri, IndexedRenderRoute) {
  const std::string query = "t=16&options=" + kOptions + "&palette=turbo";
  const auto few = orxr_picture(40, [](std::size_t i) -> uint32_t { return i < 10 ? 0xFF000000u : 0xFF3050F0u; });
  const auto many = orxr_picture(600, [](std::size_t i) -> uint32_t { return 0xFF000000u + i % 300; });
  struct Case {
    const char* name;
    std::vector<uint8_t> rendered;
    std::string extra;
    std::string magic;
    std::size_t size;
  };
  const Case cases[] = {
      {"asked, fits", few, "&encoding=indexed", "ORXI", 16 + 2 * 4 + 40},
      {"asked, too many colours", many, "&encoding=indexed", "ORXR", many.size()},
      {"not asked", few, "", "ORXR", few.size()},
      {"another encoding", few, "&encoding=rgba", "ORXR", few.size()},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.rendered = c.rendered;
    const auto r = orx::live_session::serve_frame_uri(source, "/7/1", query + c.extra);
    ASSERT_EQ(r.status, 200) << c.name;
    const std::string body = body_text(r);
    EXPECT_EQ(body.substr(0, 4), c.magic) << c.name;
    EXPECT_EQ(body.size(), c.size) << c.name;
    const std::vector<std::pair<std::string, std::string>> binary = {{"Cache-Control", "no-store"},
                                                                     {"Content-Type", "application/octet-stream"}};
    EXPECT_EQ(r.headers, binary) << c.name;
  }
  // A refused render stays the refusal, compact form asked or not.
  FakeSource source;
  const auto r = orx::live_session::serve_frame_uri(source, "/7/1",
                                                    "t=15&options=" + kOptions + "&palette=turbo&encoding=indexed");
  EXPECT_EQ(r.status, 410);
  EXPECT_NE(body_text(r).find("LIVE_FRAME_SET_REPLACED"), std::string::npos);
}

// A request the route cannot serve as asked is the page's mistake (400, with the reason); one whose
// frame set or session is gone meanwhile is the live session's answer (410), as a replaced frame is.
TEST(FrameUri, PointCloudRoute) {
  struct Case {
    std::string query;
    int status;
    std::string raw;
    std::string call;
  };
  const std::string kDecimation = "point-cloud decimation must be one of 1, 2, 4, or 8";
  const std::string kClipRange = "point-cloud clip range is invalid";
  const std::string kUnavailable = "point cloud is unavailable for this strict session";
  const Case cases[] = {
      {"decimation=1&minimum=0&maximum=0", 400, "missing point-cloud frame", ""},
      {"frame=12&decimation=1&minimum=-5&maximum=0", 400, "invalid point-cloud request", ""},
      {"frame=12&decimation=1&maximum=0", 400, "invalid point-cloud request", ""},
      {"frame=12&decimation=4294967296&minimum=0&maximum=0", 400, "invalid point-cloud request", ""},
      {"frame=12&decimation=3&minimum=0&maximum=0", 400, kDecimation, ""},
      {"frame=12&decimation=0&minimum=0&maximum=0", 400, kDecimation, ""},
      {"frame=12&decimation=16&minimum=0&maximum=0", 400, kDecimation, ""},
      {"frame=12&decimation=2&minimum=500&maximum=400", 400, kClipRange, ""},
      {"frame=12&decimation=2&minimum=500&maximum=0", 410, kUnavailable, "cloud 7 12 2 500 0"},
      {"frame=12&decimation=8&minimum=500&maximum=500", 410, kUnavailable, "cloud 7 12 8 500 500"},
      {"frame=1%32&decimation=%2B2&minimum=100&maximum=4000&decimation=4", 410, kUnavailable, "cloud 7 12 4 100 4000"},
      {"frame=12&decimation=2&minimum=0&maximum=9&newer=1", 410, kUnavailable, "cloud 7 12+ 2 0 9"},
      {"frame=12&decimation=2&minimum=0&maximum=9&newer=0", 410, kUnavailable, "cloud 7 12 2 0 9"},
      {"frame=12&decimation=2&minimum=0&maximum=9&newer=yes", 400, "invalid point-cloud request", ""},
  };
  for (const Case& c : cases) {
    FakeSource source;
    const auto r = orx::live_session::serve_frame_uri(source, "/7/pointcloud", c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    const std::vector<std::pair<std::string, std::string>> binary = {{"Cache-Control", "no-store"},
                                                                     {"Content-Type", "application/octet-stream"}};
    EXPECT_EQ(r.headers, binary) << c.query;
    const auto body = nlohmann::json::parse(body_text(r));
    EXPECT_EQ(body["raw"], c.raw) << c.query;
    EXPECT_EQ(body["subsystem"], "pointCloud");
    // The page's own mistake comes back the same however often it is sent: never worth a retry.
    if (c.status == 400) EXPECT_EQ(body["retryable"], false) << c.query;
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
