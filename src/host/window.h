// The main window: GTK 3 with a WebKitGTK view on the loopback address, sized and titled by the
// manifest, undecorated (the front end draws its title bar), refusing file drops and navigation away
// from the program's origin. Runs on the main thread until the window is closed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/app_context.h"
#include "host/manifest.h"

namespace orx::host {

struct WindowRequest {
  const Manifest& manifest;
  std::string url;     // the launch address with the token
  std::string origin;  // http://127.0.0.1:<port>
  std::shared_ptr<AppContext> app;
  std::optional<std::string> screenshot;  // save the loaded page as PNG there, then close
};

// False when no window can be opened (no display); true once the window was shown and closed.
bool run_window(const WindowRequest& request);

// Whether a navigation target stays inside the program: the origin itself or a path under it.
bool navigation_allowed(const std::string& origin, const std::string& uri);

}  // namespace orx::host