// A live-session slot holding a session whose frame sets the test publishes itself, to the session's
// subscribers and its newest-set record, so station camera tests read real slot and session records
// without running an acquisition thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_session/live_session.h"

namespace orx::station::source::test {

inline live_session::StreamFrameData member(uint32_t stream, uint32_t format, std::vector<uint8_t> bytes,
                                            uint32_t width, uint32_t height, uint32_t stride, uint64_t ts = 1000,
                                            uint32_t seq = 1) {
  live_session::StreamFrameData m;
  m.stream_id = stream;
  m.format_id = format;
  m.bytes = std::move(bytes);
  m.width = width;
  m.height = height;
  m.stride_bytes = stride;
  m.device_timestamp_us = ts;
  m.native_sequence = seq;
  return m;
}

// A tiny but whole JPEG envelope (the camera only checks SOI and EOI).
inline std::vector<uint8_t> jpeg_envelope(size_t body = 8) {
  std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0};
  b.resize(4 + body, 0x11);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

inline std::vector<uint8_t> depth_bytes(uint32_t width, uint32_t height, uint32_t stride, uint16_t value) {
  std::vector<uint8_t> b(size_t(stride) * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      b[size_t(y) * stride + 2 * x] = uint8_t(value);
      b[size_t(y) * stride + 2 * x + 1] = uint8_t(value >> 8);
    }
  return b;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return {s.begin(), s.end()};
}

struct LiveSlotFixture {
  std::shared_ptr<core::LiveSessionSlot> slot = std::make_shared<core::LiveSessionSlot>();
  std::shared_ptr<live_session::LiveSession> session;

  void start_session(uint64_t id = 7) {
    session = std::make_shared<live_session::LiveSession>(id);
    session->latest_frame_set = std::make_shared<base::Guarded<live_session::LatestFrameSetSlot>>();
    slot->state.lock()->session = session;
  }
  void stop_session() { slot->state.lock()->session.reset(); }
  void publish(uint64_t frame_set_id, std::vector<live_session::StreamFrameData> members) {
    auto set = std::make_shared<live_session::LiveFrameSet>();
    set->frame_set_id = frame_set_id;
    set->members = std::move(members);
    // As the acquisition thread does: the subscribers first, then the session's newest set.
    const live_session::SharedFrameSet published = std::move(set);
    session->sinks->publish_frame_set(published);
    session->latest_frame_set->lock()->frame_set = published;
  }
  // The usual three members: depth 4x2, left and right JPEG sharing one timestamp.
  void publish_default(uint64_t id, uint64_t left_ts = 5000, uint64_t right_ts = 5000) {
    publish(id, {member(1, 1, depth_bytes(4, 2, 8, 1200), 4, 2, 8, 5000),
                 member(2, 2, jpeg_envelope(), 640, 480, 640, left_ts),
                 member(3, 2, jpeg_envelope(), 640, 480, 640, right_ts)});
  }
};

}  // namespace orx::station::source::test