// The application manifest compiled into the program: identity, the one main window, the pages'
// security policy and the embedded front end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/assets.h"

namespace orx::host {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Dravolune Tool";
  std::string page = "index.html";
  int width = 1440;
  int height = 900;
  int min_width = 720;
  int min_height = 600;
  bool decorated = false;
  bool resizable = true;
  bool centered = true;
};

// A policy of its own for the embedded files whose path begins with a prefix (a worker's script brings
// the worker's policy with it).
struct AssetPolicy {
  std::string path_prefix;
  std::string content_security_policy;
};

struct Manifest {
  std::string product_name = "Dravolune Tool";
  std::string executable = "dravolune-tool";
  std::string version = "0.0.12";
  std::string identifier = "com.dravolune.tool";
  std::string description = "Dravolune Tool desktop shell";
  WindowConfig window;
  std::string content_security_policy;
  std::vector<AssetPolicy> asset_policies;
  AssetTable assets;
};

// The security policy every page gets: scripts and the rest only from the program itself; connections
// and images also from the frame scheme in its scheme and http forms; inline styles allowed.
std::string content_security_policy();

// The recording preview's reader worker builds its protobuf decoders from the recording's own descriptors,
// which compiles code at run time: that worker alone may evaluate code, and it may fetch nothing.
std::string reader_worker_security_policy();

// The manifest with the given embedded assets.
Manifest build_manifest(AssetTable assets);

}  // namespace orx::host