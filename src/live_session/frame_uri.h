// The `orxframe` scheme as a pure function: (path, raw query) to (status, headers, body), over a
// source of frames that the live session supplies. The HTTP host serves it at /orxframe/...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/shared_bytes.h"
#include "depth_rendering/depth_render.h"
#include "live_session/live_error.h"

namespace orx::live_session {

struct FrameUriResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  base::SharedBytes body;                                    // a frame's own bytes, shared rather than copied
};

using BytesOrError = base::Result<std::vector<uint8_t>, CommandErrorRecord>;
// Bytes that may be shared with (and given back to) whoever made them, or the error.
using SharedBytesOrError = base::Result<base::SharedBytes, CommandErrorRecord>;

// What the scheme reads of the live session; every call looks the session up afresh.
class FrameUriSource {
 public:
  virtual ~FrameUriSource() = default;
  // The delivered frame's bytes when `token` is the delivered token of that stream; absent otherwise.
  virtual std::optional<base::SharedBytes> frame_bytes(std::string_view session_id, uint32_t stream_id,
                                                       std::string_view token) = 0;
  // The "ORXR" payload of the delivered depth frame.
  virtual BytesOrError rendered_depth(std::string_view session_id, uint32_t stream_id, std::string_view token,
                                      const depth_rendering::DepthRenderOptions& options,
                                      const std::vector<uint8_t>& palette) = 0;
  // The "ORXP" payload of the latest frame set: when it is `frame_set_id`, or with `or_newer` when it is
  // that one or newer.
  virtual SharedBytesOrError point_cloud(std::string_view session_id, std::string_view frame_set_id, bool or_newer,
                                         uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm) = 0;
};

// Unsigned 32-bit decimal with one optional leading "+"; nothing else.
std::optional<uint32_t> parse_u32_decimal(std::string_view text);
// Percent-decoded pairs of a query ("+" is a space); a repeated key keeps its last value.
std::map<std::string, std::string> decode_query_pairs(std::string_view raw_query);
// The raw (not decoded) value of the first "t" piece of the query; empty when there is none.
std::string raw_token(std::string_view raw_query);

FrameUriResponse serve_frame_uri(FrameUriSource& source, std::string_view path, std::string_view raw_query);

}  // namespace orx::live_session