// One decompressor per call: a call is a few milliseconds of decoding, the handle's set-up is negligible
// beside it, and nothing is shared between the host's threads.
#include "live_session/frame_uri_grey.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace orx::live_session {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<std::vector<uint8_t>> grey_frame_payload(const uint8_t* jpeg, std::size_t size) {
  if (jpeg == nullptr || size == 0 || size > 0xFFFFFFFFu) return std::nullopt;
  const std::unique_ptr<void, HandleCloser> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* bytes = const_cast<unsigned char*>(jpeg);  // the 2.x interface takes no const, and writes nothing
  if (tjDecompressHeader3(handle.get(), bytes, static_cast<unsigned long>(size), &width, &height, &subsampling,
                          &colourspace) != 0)
    return std::nullopt;
  if (colourspace != TJCS_GRAY || width <= 0 || height <= 0) return std::nullopt;
  std::vector<uint8_t> out(kGreyFrameHeaderBytes + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  if (tjDecompress2(handle.get(), bytes, static_cast<unsigned long>(size), out.data() + kGreyFrameHeaderBytes, width,
                    width, height, TJPF_GRAY, 0) != 0)
    return std::nullopt;  // a warning counts too: a picture with a broken part is left to the JPEG form
  std::memcpy(out.data(), "ORXG", 4);
  out[4] = 1;
  out[5] = out[6] = out[7] = 0;
  put32(out.data() + 8, static_cast<uint32_t>(width));
  put32(out.data() + 12, static_cast<uint32_t>(height));
  return out;
}

}  // namespace orx::live_session
