// The front end compiled into the program: a table of Brotli-compressed files by path, served as they
// are to clients that accept "br" and decompressed for the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orx::host {

struct EmbeddedAsset {
  std::string_view path;       // with a leading "/", e.g. "/index.html"
  std::string_view mime_type;  // e.g. "text/html; charset=utf-8"
  const std::uint8_t* brotli;  // compressed bytes
  std::size_t brotli_size;
  std::size_t raw_size;  // size after decompression
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}
  // The asset for a request path; "/" names "/index.html".
  const EmbeddedAsset* find(std::string_view path) const;
  std::span<const EmbeddedAsset> all() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// Decompresses an asset; nullopt when its bytes are not valid Brotli of the recorded size.
std::optional<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset);

// Whether an Accept-Encoding header value accepts "br" (a q of 0 refuses it).
bool accepts_brotli(std::string_view accept_encoding);

// The MIME type served for a file name, by extension.
std::string_view mime_type_for(std::string_view file_name);

// The table compiled into the program (defined by the generated source of orx_embed_assets).
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace orx::host