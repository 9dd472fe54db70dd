// The device command module; see device_commands.h. Replies built as records go out in their
// declared member order; generic maps inside them keep their sorted keys.
#include "device_commands/device_commands.h"

#include <type_traits>

#include "device_commands/depth_filter_commands.h"
#include "device_commands/device_enumeration.h"
#include "device_commands/device_refresh.h"
#include "device_commands/diagnostics_commands.h"
#include "device_commands/exposure_commands.h"

namespace orx::device_commands {
namespace {

using host::Invoke;
using host::Json;
using host::Outcome;

// A failed result becomes core::command_failure. Otherwise the reply's return type picks the
// outcome: ordered_json keeps its insertion order through Outcome::ordered, and anything else goes
// through Outcome::json. decltype does not evaluate, so reply runs only once.
template <class T, class Reply>
Outcome answer(const CommandResult<T>& result, Reply reply) {
  if (!result.ok()) return core::command_failure(result.error());
  using Value = std::decay_t<decltype(reply(result.value()))>;
  if constexpr (std::is_same_v<Value, nlohmann::ordered_json>)
    return Outcome::ordered(reply(result.value()));
  else
    return Outcome::json(reply(result.value()));
}

// A record argument read with its own strict reader; failures are the bridge's argument refusal.
template <class Decode>
auto record_arg(const Invoke& call, std::string_view key, Decode decode) {
  // Errors raised by call.arg itself pass through unchanged; only a host::DecodeError from the
  // record's own reader is rewrapped, naming the argument key and the command.
  auto value = call.arg<Json>(key);
  try {
    return decode(value);
  } catch (const host::DecodeError& e) {
    throw host::ArgumentError(key, call.command(), e.what());
  }
}

// Read through the generic call.arg decoder by its fields visitor, unlike the exposure and
// depth-filter requests, which use their own strict readers via record_arg.
struct ExportDiagnosticsRequest {
  static constexpr std::string_view record_name = "ExportDiagnosticsRequest";
  std::string path;
  template <class V>
  void fields(V& v) {
    v("path", path);
  }
};

}  // namespace

void register_device_commands(core::CommandRegistry& registry) {
  registry.register_body("get_corvel_bootstrap", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    // The explicit ordered_json return type makes answer take the ordered path, so the bootstrap
    // keeps its declared key order.
    return answer(get_corvel_bootstrap(*state), [](const auto& v) -> nlohmann::ordered_json { return v; });
  });
  registry.register_body("refresh_devices", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    return answer(refresh_devices(*state), [](const auto& v) { return device_list_json(v); });
  });
  registry.register_body("capture_transport_capabilities",
                         [](const Invoke&) { return Outcome::json(capture_transport_capabilities()); });
  registry.register_body("set_capture_transport", [](const Invoke& call) {
    auto transport = call.arg<std::string>("transport");
    // The refusal text goes out as a JSON string failure; success answers null.
    if (auto failed = set_capture_transport(transport)) return Outcome::failure(Json(*failed));
    return Outcome::json(nullptr);
  });

  registry.register_body("get_diagnostics", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    return answer(list_diagnostics(*state), [](const auto& v) { return diagnostics_list_json(v); });
  });
  registry.register_body("clear_diagnostics", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    // Done carries no data, so success answers null.
    return answer(clear_diagnostics(*state), [](const Done&) { return Json(nullptr); });
  });
  registry.register_body("export_diagnostics", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    auto request = call.arg<ExportDiagnosticsRequest>("request");
    return answer(export_diagnostics(*state, request.path), [](const Done&) { return Json(nullptr); });
  });

  registry.register_body("read_device_exposure", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    auto serial = call.arg<std::string>("serial");
    return answer(read_device_exposure(*state, serial), [](const auto& v) { return exposure_settings_json(v); });
  });
  registry.register_body("apply_device_exposure", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    // A malformed request record becomes an ArgumentError on "request" before any device work
    // starts.
    auto request = record_arg(call, "request", decode_apply_exposure_request);
    return answer(apply_device_exposure(*state, request), [](const auto& v) { return exposure_settings_json(v); });
  });
  registry.register_body("get_device_depth_filters", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    auto serial = call.arg<std::string>("serial");
    return answer(get_device_depth_filters(*state, serial),
                  [](const auto& v) { return depth_filter_settings_json(v); });
  });
  registry.register_body("apply_device_depth_filters", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    // Decoding narrows the numbers to floats before apply_device_depth_filters validates them.
    auto request = record_arg(call, "request", decode_apply_depth_filters_request);
    return answer(apply_device_depth_filters(*state, request),
                  [](const auto& v) { return depth_filter_settings_json(v); });
  });
}

}  // namespace orx::device_commands
