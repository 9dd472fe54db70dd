// The application manifest; see manifest.h.
#include "host/manifest.h"

namespace orx::host {

// Each directive but the last ends in "; " because adjacent string literals are joined into one
// text with nothing added between them.
std::string content_security_policy() {
  return "default-src 'self'; "
         "connect-src 'self' orxframe: http://orxframe.localhost; "
         "img-src 'self' data: blob: orxframe: http://orxframe.localhost; "
         "style-src 'self' 'unsafe-inline'";
}

std::string reader_worker_security_policy() {
  return "default-src 'none'; script-src 'self' 'unsafe-eval'";
}

Manifest build_manifest(AssetTable assets) {
  Manifest manifest;
  manifest.content_security_policy = content_security_policy();
  // Embedded files whose path begins with this prefix carry a policy of their own; the prefix ends
  // at the hyphen, so any worker script name continuing it matches.
  manifest.asset_policies.push_back({"/assets/reader.worker-", reader_worker_security_policy()});
  manifest.assets = assets;
  return manifest;
}

}  // namespace orx::host
