// orx-list: lists the attached cameras with their stream profiles and, with --watch, keeps
// reporting cameras as they come and go until interrupted. Uses only the flat interface.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <chrono>

#include "orx.h"

namespace {

// Written only by the signal handler and read by main's watch loop; a volatile sig_atomic_t is the
// kind of object a handler may write.
volatile std::sig_atomic_t g_interrupted = 0;
// Held by on_devices_changed for its whole report, so the lines of one change report are never
// interleaved with another report's lines.
std::mutex g_print_mutex;

void on_signal(int) {
  g_interrupted = 1;
}

// Prints every profile of an open device by index; a profile the library refuses to fill is
// skipped, and the later indices keep their own numbers.
void print_profiles(orx_device* device) {
  const size_t count = orx_device_get_profile_count(device);
  for (size_t i = 0; i < count; ++i) {
    // Each orx query struct in this file is zeroed, then stamped with its own size and the ABI
    // version the tool was built with, before the library fills it.
    orx_stream_profile profile{};
    profile.size = sizeof profile;
    profile.version = ORX_ABI_VERSION;
    if (orx_device_get_profile(device, i, &profile) != ORX_STATUS_OK) continue;
    std::printf("    profile %zu: %-8s %-11s %ux%u @ %u fps", i, orx_stream_kind_name(profile.stream_kind),
                orx_pixel_format_name(profile.pixel_format), profile.width, profile.height, profile.fps);
    // A zero stride is left out of the line.
    if (profile.stride != 0) std::printf(", stride %u", profile.stride);
    std::printf("\n");
  }
}

// Prints the camera's identity line, then opens it to list its profiles and the intrinsics of
// stream 0; if the info cannot be read or the device cannot be opened, the function returns
// without printing anything more.
void print_camera(orx_context* context, size_t index) {
  orx_device_info info{};
  info.size = sizeof info;
  info.version = ORX_ABI_VERSION;
  if (orx_context_get_device_info(context, index, &info) != ORX_STATUS_OK) return;
  std::printf("%s  %s  (vid %04x, pid %04x, backend %s)\n", info.serial, info.name, info.vendor_id, info.product_id,
              info.backend);
  orx_device* device = nullptr;
  if (orx_context_open_device(context, index, &device) != ORX_STATUS_OK) return;
  print_profiles(device);
  orx_intrinsics intrinsics{};
  intrinsics.size = sizeof intrinsics;
  intrinsics.version = ORX_ABI_VERSION;
  // The intrinsics line is optional: any status other than OK just leaves it out.
  if (orx_device_get_intrinsics(device, 0, &intrinsics) == ORX_STATUS_OK) {
    std::printf("    depth intrinsics: %ux%u fx %.2f fy %.2f cx %.2f cy %.2f\n", intrinsics.width, intrinsics.height,
                intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy);
  }
  orx_device_release(device);
}

// Registered by main with the context as the user pointer. Removals are printed first, then each
// addition, which is reopened by its serial so its profiles can be listed and is released right
// after.
void on_devices_changed(const orx_device_info* removed, size_t removed_count, const orx_device_info* added,
                        size_t added_count, void* user) {
  orx_context* context = static_cast<orx_context*>(user);
  std::lock_guard lock(g_print_mutex);
  for (size_t i = 0; i < removed_count; ++i) std::printf("- removed %s  %s\n", removed[i].serial, removed[i].name);
  for (size_t i = 0; i < added_count; ++i) {
    std::printf("+ added %s  %s\n", added[i].serial, added[i].name);
    orx_device* device = nullptr;
    if (orx_context_open_device_by_serial(context, added[i].serial, &device) == ORX_STATUS_OK) {
      print_profiles(device);
      orx_device_release(device);
    }
  }
  // Flushed so each change report shows up at once, even when stdout is a pipe.
  std::fflush(stdout);
}

}  // namespace

// The only accepted argument is --watch; anything else prints the usage line and exits with 2,
// while a library failure exits with 1.
int main(int argc, char** argv) {
  bool watch = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--watch") == 0) {
      watch = true;
    } else {
      std::fprintf(stderr, "usage: %s [--watch]\n", argv[0]);
      return 2;
    }
  }
  orx_context* context = nullptr;
  if (orx_context_create(&context) != ORX_STATUS_OK) {
    std::fprintf(stderr, "orx-list: %s\n", orx_get_last_error());
    return 1;
  }
  // The one-time listing runs in both modes; watching only starts after it.
  const size_t count = orx_context_get_device_count(context);
  std::printf("%zu camera(s) attached (library %s)\n", count, orx_get_version());
  for (size_t i = 0; i < count; ++i) print_camera(context, i);
  std::fflush(stdout);

  if (watch) {
    // Handlers are installed only in watch mode, so a plain listing keeps the default Ctrl-C
    // behaviour.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("watching for cameras coming and going (Ctrl-C to stop)\n");
    std::fflush(stdout);
    // If registration fails, the context is destroyed before the tool exits with 1.
    if (orx_context_set_device_changed_callback(context, 250, on_devices_changed, context) != ORX_STATUS_OK) {
      std::fprintf(stderr, "orx-list: %s\n", orx_get_last_error());
      orx_context_destroy(context);
      return 1;
    }
    while (!g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reached after a plain listing or once a signal has ended the watch loop.
  orx_context_destroy(context);
  return 0;
}
