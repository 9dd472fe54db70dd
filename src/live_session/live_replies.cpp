// The live commands' replies; see live_replies.h.
#include "live_session/live_replies.h"

#include <string>

namespace orx::live_session {
namespace {

// Describes a frame-set member without its payload. Only the byte count goes out as dataSize, and
// the media type comes from the format id.
ordered_json member_json(const StreamFrameData& m) {
  ordered_json j;
  j["streamId"] = m.stream_id;
  j["formatId"] = m.format_id;
  j["width"] = m.width;
  j["height"] = m.height;
  j["strideBytes"] = m.stride_bytes;
  j["mediaType"] = media_type_for_format(m.format_id);
  j["dataSize"] = m.bytes.size();
  return j;
}

// The 64-bit values (sync id, device timestamp, token) are written as decimal text, so values
// above 2^53 keep every digit for readers that parse JSON numbers as doubles. The 32-bit fields
// stay numbers. frameSetId is the frame's sync id.
ordered_json stream_frame_json(const StreamFrameData& f, uint64_t token) {
  ordered_json j;
  j["streamId"] = f.stream_id;
  j["frameSetId"] = std::to_string(f.sync_id);
  j["formatId"] = f.format_id;
  j["width"] = f.width;
  j["height"] = f.height;
  j["strideBytes"] = f.stride_bytes;
  j["nativeSequence"] = f.native_sequence;
  j["deviceTimestampUs"] = std::to_string(f.device_timestamp_us);
  j["syncFlags"] = f.sync_flags;
  j["token"] = std::to_string(token);
  j["mediaType"] = media_type_for_format(f.format_id);
  j["dataSize"] = f.bytes.size();
  return j;
}

}  // namespace

ordered_json frame_set_reply(const FrameSetPoll& poll) {
  // Dereferenced without a check; FrameSetPoll promises a non-null frame set.
  const LiveFrameSet& set = *poll.frame_set;
  ordered_json reply;
  reply["sessionId"] = poll.session_id;
  reply["frameSetId"] = std::to_string(set.frame_set_id);
  // This is the smallest member timestamp. For members at 1000, 995 and 1002 it sends "995", and a
  // set without members sends "0".
  reply["nativeTimestampUs"] = std::to_string(frame_set_timestamp_us(set));
  ordered_json members = ordered_json::array();
  for (const auto& m : set.members) members.push_back(member_json(m));
  reply["members"] = std::move(members);
  return reply;
}

ordered_json stream_frames_reply(const StreamFramesPoll& poll) {
  ordered_json reply;
  reply["sessionId"] = poll.session_id;
  ordered_json frames = ordered_json::array();
  // Each delivered frame is dereferenced and paired with its own token, in the poll's order
  // (ascending stream id).
  for (const auto& d : poll.frames) frames.push_back(stream_frame_json(*d.frame, d.token));
  reply["frames"] = std::move(frames);
  return reply;
}

ordered_json depth_sample_reply(const DepthSample& sample) {
  ordered_json reply;
  reply["frameSetId"] = std::to_string(sample.frame_set_id);
  reply["x"] = sample.x;
  reply["y"] = sample.y;
  // Sent even when the reading is invalid (0 or 65535); `valid` is what tells the reader whether
  // the millimeters mean a depth.
  reply["millimeters"] = sample.millimeters;
  reply["valid"] = sample.valid;
  return reply;
}

// Every counter is written as decimal text through `text`, and ordered_json keeps the keys in
// insertion order. The record mixes three sources: pipeline, the thread's own counters, and the
// stream store's counters.
ordered_json statistics_reply(const LiveStatisticsRecord& c) {
  auto text = [](uint64_t v) { return std::to_string(v); };
  ordered_json j;
  j["sessionId"] = c.session_id;
  j["emittedFrameSets"] = text(c.pipeline.emitted_frame_sets);
  j["rejectedMetadata"] = text(c.pipeline.rejected_metadata);
  j["rejectedRepeated"] = text(c.pipeline.rejected_repeated);
  j["rejectedDuplicate"] = text(c.pipeline.rejected_duplicate);
  j["droppedOverflow"] = text(c.pipeline.dropped_overflow);
  j["droppedIncomplete"] = text(c.pipeline.dropped_incomplete);
  j["consumerReplaced"] = text(c.own.consumer_replaced);
  j["streamReplaced"] = text(c.counters.stream_replaced);
  j["streamFrames"] = text(c.counters.stream_frames);
  j["streamGateHeld"] = text(c.counters.stream_gate_held);
  j["streamGateOverwritten"] = text(c.counters.stream_gate_overwritten);
  j["streamPairs"] = text(c.counters.stream_pairs);
  j["streamUnpaired"] = text(c.counters.stream_unpaired);
  j["streamRepeated"] = text(c.counters.stream_repeated);
  j["streamPolls"] = text(c.counters.stream_polls);
  j["workerRounds"] = text(c.own.worker_rounds);
  j["workerFrames"] = text(c.own.worker_frames);
  // A missing worker error becomes JSON null rather than an empty string.
  j["workerError"] = c.own.worker_error ? ordered_json(*c.own.worker_error) : ordered_json(nullptr);
  return j;
}

}  // namespace orx::live_session
