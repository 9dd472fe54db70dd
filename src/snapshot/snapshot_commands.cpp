// The snapshot command on the host's bridge: `snapshot_live_frame_set` over NativeState's live slot.
#include <optional>
#include <string>

#include "core/command_error.h"
#include "core/command_table.h"
#include "core/native_state.h"
#include "host/json_args.h"
#include "snapshot/snapshot.h"

namespace orx::snapshot {
namespace {

// The member names are the JSON keys of the request record, and fields() hands each key with its
// member to the visitor; the two optional members may be absent.
struct SnapshotArgs {
  static constexpr std::string_view record_name = "SnapshotLiveFrameSetRequest";
  std::string sessionId;
  std::optional<std::string> frameSetId;
  std::optional<std::string> destination;
  template <class V>
  void fields(V& v) {
    v("sessionId", sessionId);
    v("frameSetId", frameSetId);
    v("destination", destination);
  }
};

}  // namespace

void register_snapshot_commands(core::CommandRegistry& registry) {
  registry.register_body("snapshot_live_frame_set", [](const host::Invoke& call) {
    // The live session slot is reached through the NativeState registered under "state" and is
    // dereferenced without a check.
    auto& slot = *call.state<core::NativeState>("state")->live;
    const auto args = call.arg<SnapshotArgs>("request");
    // The camelCase arguments map one to one onto SnapshotLiveFrameSetRequest, so an absent
    // frameSetId or destination stays absent.
    auto r = snapshot_live_frame_set(slot, {args.sessionId, args.frameSetId, args.destination});
    // A failed snapshot becomes the command failure built from its CommandErrorRecord; a success
    // answers the reply object as ordered JSON.
    if (!r) return core::command_failure(r.error());
    return host::Outcome::ordered(r.value());
  });
}

}  // namespace orx::snapshot
