// The diagnostics ring as the front end sees it: listing with per-reading ids, clearing, and the
// JSON support bundle, written beside its target and published without ever replacing a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_commands/command_result.h"
#include "core/native_state.h"

namespace orx::device_commands {

struct ListedDiagnostic {
  std::string id;  // "{timestamp}:{index}:{code}", index 0 at the oldest entry of this reading
  core::DiagnosticEntry entry;
};

CommandResult<std::vector<ListedDiagnostic>> list_diagnostics(core::NativeState& state);
CommandResult<Done> clear_diagnostics(core::NativeState& state);

// The reply of get_diagnostics (members in declared order) and one entry of the bundle (sorted).
nlohmann::ordered_json diagnostics_list_json(const std::vector<ListedDiagnostic>& entries);
nlohmann::json bundle_entry_json(const ListedDiagnostic& entry);

// The bundle's text: two-space indentation, keys sorted at every level, no final line break. Throws
// nlohmann::json::exception when a text is not valid UTF-8.
std::string support_bundle_text(std::uint64_t device_change_epoch, const std::vector<ListedDiagnostic>& entries);

// "bundle.json", "bundle.txt" and "bundle" all give "bundle.json.part".
std::string partial_bundle_path(const std::string& path);

// Renames `from` to `to` only while nothing is at `to`: a file that appeared there after the
// existence check is never overwritten. The system's error text on failure.
std::optional<std::string> publish_without_replacing(const std::string& from, const std::string& to);

CommandResult<Done> export_diagnostics(core::NativeState& state, const std::string& path);

}  // namespace orx::device_commands