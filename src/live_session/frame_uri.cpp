// Routing of the `orxframe` scheme. Every request ends in exactly one response; the fixed-text
// answers carry no headers. Answers carry no Access-Control-Allow-Origin: they are served from the
// program's own loopback origin and the host's token guards them, so no other origin may read them.
#include "live_session/frame_uri.h"

#include <charconv>

#include "live_session/frame_uri_indexed.h"

namespace orx::live_session {
namespace {

FrameUriResponse text_response(int status, std::string_view text) {
  FrameUriResponse r;
  r.status = status;
  r.body.assign(text.begin(), text.end());
  return r;
}

FrameUriResponse binary_response(int status, base::SharedBytes body) {
  FrameUriResponse r;
  r.status = status;
  r.headers = {{"Cache-Control", "no-store"}, {"Content-Type", "application/octet-stream"}};
  r.body = std::move(body);
  return r;
}

FrameUriResponse error_response(const CommandErrorRecord& error, int status = 410) {
  const std::string json = command_error_compact_json(error);
  return binary_response(status, std::vector<uint8_t>(json.begin(), json.end()));
}

// A request that no frame set could answer is the page's mistake, not a frame set that moved on: 400
// with the reason, so the page does not take it for a replaced frame and ask again the same way; asked
// again it fails again, so it is not retryable either.
FrameUriResponse malformed_cloud_request(CommandErrorRecord error) {
  error.retryable = false;
  return error_response(error, 400);
}

FrameUriResponse from_result(BytesOrError result) {
  if (result) return binary_response(200, std::move(result.value()));
  return error_response(result.error());
}

FrameUriResponse from_result(SharedBytesOrError result) {
  if (result) return binary_response(200, std::move(result.value()));
  return error_response(result.error());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);  // a stray "%" stays as it is
    }
  }
  return out;
}

FrameUriResponse point_cloud_route(FrameUriSource& source, std::string_view session_id,
                                   const std::map<std::string, std::string>& query) {
  const auto frame = query.find("frame");
  if (frame == query.end())
    return malformed_cloud_request(
        command_error_with_message("POINT_CLOUD_PROCESS_FAILED", "pointCloud", "missing point-cloud frame"));
  uint32_t values[3];
  const char* keys[3] = {"decimation", "minimum", "maximum"};
  for (int i = 0; i < 3; ++i) {
    const auto it = query.find(keys[i]);
    const auto parsed = it == query.end() ? std::nullopt : parse_u32_decimal(it->second);
    if (!parsed)
      return malformed_cloud_request(
          command_error_with_message("POINT_CLOUD_PROCESS_FAILED", "pointCloud", "invalid point-cloud request"));
    values[i] = *parsed;
  }
  // "newer=1": the page names the newest frame set it has heard of, and takes any that has replaced it
  // since. Without it, only that frame set.
  const auto newer = query.find("newer");
  if (newer != query.end() && newer->second != "1" && newer->second != "0")
    return malformed_cloud_request(
        command_error_with_message("POINT_CLOUD_PROCESS_FAILED", "pointCloud", "invalid point-cloud request"));
  const bool or_newer = newer != query.end() && newer->second == "1";
  // The cloud's own checks of the request, made here too so that they answer as the request's mistakes
  // (a decimation of 0 included, which the filter would refuse with its own text).
  const uint32_t decimation = values[0], minimum = values[1], maximum = values[2];
  if (decimation != 1 && decimation != 2 && decimation != 4 && decimation != 8)
    return malformed_cloud_request(to_command_error(PointCloudError{PointCloudError::Kind::InvalidDecimation, {}}));
  if (maximum != 0 && maximum < minimum)
    return malformed_cloud_request(to_command_error(PointCloudError{PointCloudError::Kind::InvalidClipRange, {}}));
  return from_result(source.point_cloud(session_id, frame->second, or_newer, decimation, minimum, maximum));
}

}  // namespace

std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::map<std::string, std::string> decode_query_pairs(std::string_view raw_query) {
  std::map<std::string, std::string> pairs;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    pairs[std::move(key)] = std::move(value);
  }
  return pairs;
}

std::string raw_token(std::string_view raw_query) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == "t") return std::string(piece.substr(eq + 1));
  }
  return {};
}

FrameUriResponse serve_frame_uri(FrameUriSource& source, std::string_view path, std::string_view raw_query) {
  if (path.empty()) path = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return text_response(404, "bad path");
  const std::string_view session_id = path.substr(0, slash);
  std::string_view segment = path.substr(slash + 1);
  segment = segment.substr(0, segment.find('/'));
  if (segment.empty()) return text_response(404, "bad stream");

  const auto query = decode_query_pairs(raw_query);
  if (segment == "pointcloud") return point_cloud_route(source, session_id, query);

  const auto stream_id = parse_u32_decimal(segment);
  if (!stream_id) return text_response(404, "bad stream");
  const std::string token = raw_token(raw_query);

  const auto options_it = query.find("options");
  const auto palette_it = query.find("palette");
  if (options_it != query.end() && palette_it != query.end()) {
    const auto options = depth_rendering::parse_depth_render_options(options_it->second);
    // The palette spelt out as a JSON array, or the name of one of the front end's colour maps.
    auto palette = options ? depth_rendering::parse_depth_palette(palette_it->second) : std::nullopt;
    if (options && !palette) palette = depth_rendering::named_depth_palette(palette_it->second);
    if (!options || !palette) return text_response(400, "invalid render options");
    auto rendered = source.rendered_depth(session_id, *stream_id, token, *options, *palette);
    // The compact form where the page asks for it and the picture fits it: a page's engine pays for
    // every byte it is handed, and the RGBA form is four bytes a pixel.
    const auto encoding = query.find("encoding");
    if (rendered && encoding != query.end() && encoding->second == "indexed") {
      if (auto indexed = indexed_depth_payload(rendered.value())) return binary_response(200, std::move(*indexed));
    }
    return from_result(std::move(rendered));
  }

  auto bytes = source.frame_bytes(session_id, *stream_id, token);
  if (!bytes) return text_response(410, "frame replaced");
  FrameUriResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}};
  r.body = std::move(*bytes);
  return r;
}

}  // namespace orx::live_session