// Embedded asset lookup, Brotli decoding and content negotiation; see assets.h.
#include "host/assets.h"

#include "base/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orx::host {

// Linear scan with exact, case-sensitive comparison; both "/" and an empty path resolve to
// "/index.html", and an unknown path yields nullptr.
const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const auto& asset : assets_)
    if (asset.path == path) return &asset;
  return nullptr;
}

// The buffer is sized to the recorded raw size and the decoder writes the produced length back
// into `size`, so output shorter than recorded, or a stream that does not fit, both give nullopt.
std::optional<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.raw_size);
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &size, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size) return std::nullopt;
  return out;
}

namespace {
// Header white space is spaces and tabs only.
std::string_view trim(std::string_view s) {
  return base::trim(s, " \t");
}

using base::equals_ignoring_ascii_case;

// q=0, q=0.0, q=0.000 refuse; anything else (or no q) accepts.
bool quality_accepts(std::string_view params) {
  // Only the first q parameter decides: "level=1; q=0.5" accepts, "q=0.0" refuses, and "q=-1"
  // refuses because it is not above zero.
  while (!params.empty()) {
    auto semi = params.find(';');
    auto param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      auto value = trim(param.substr(2));
      double q = 1.0;
      // The whole value must parse as a number, so "q=abc" or "q=0.5x" refuses rather than falling
      // back to the default of 1.
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      if (ec != std::errc() || ptr != value.data() + value.size()) return false;
      return q > 0.0;
    }
  }
  return true;
}
}  // namespace

// An explicit "br" entry overrides "*", and a repeated "br" lets the last one win. For example
// "gzip, br;q=0, *" gives false, "*;q=0.1" gives true, and an empty header gives false.
bool accepts_brotli(std::string_view header) {
  bool br = false;
  bool star = false;
  bool br_named = false;
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    auto coding = trim(item.substr(0, semi));
    auto params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    // The coding name matches "br" in any letter case, while the wildcard must be exactly "*".
    if (equals_ignoring_ascii_case(coding, "br")) {
      br_named = true;
      br = quality_accepts(params);
    } else if (coding == "*") {
      star = quality_accepts(params);
    }
  }
  return br_named ? br : star;
}

// The extension is what follows the last dot and is matched case-insensitively. "LOGO.PNG" gives
// image/png, while "a.tar.gz", "Makefile" or "name." (empty extension) give
// application/octet-stream.
std::string_view mime_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& entry : kTypes)
    if (equals_ignoring_ascii_case(entry.ext, ext)) return entry.type;
  return "application/octet-stream";
}

}  // namespace orx::host
