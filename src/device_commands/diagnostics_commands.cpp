// The diagnostics commands and the support bundle; see diagnostics_commands.h.
#include "device_commands/diagnostics_commands.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file_publish.h"
#include "base/text.h"
#include "core/path_argument.h"

namespace orx::device_commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns an error number into the operating system's message text for it.
std::string system_text(int error) {
  return std::system_category().message(error);
}

core::CommandError invalid_path(std::string_view text) {
  return core::diagnostics_io_error("DIAGNOSTICS_EXPORT_INVALID_PATH", text);
}
core::CommandError exists(std::string_view text) {
  return core::diagnostics_io_error("DIAGNOSTICS_EXPORT_EXISTS", text);
}

// The path without separators at its end ("/" stays "/").
fs::path without_trailing_separators(const std::string& path) {
  // The loop stops at one character, so "/" stays "/" while "out/b.json//" becomes "out/b.json".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Gives nothing on success and the system's message on failure, so callers test it with `if (auto
// failed = ...)`.
std::optional<std::string> publish_without_replacing(const std::string& from, const std::string& to) {
  if (auto published = base::rename_no_replace(from, to); !published) return system_text(published.error().code);
  return std::nullopt;
}

CommandResult<std::vector<ListedDiagnostic>> list_diagnostics(core::NativeState& state) {
  std::vector<core::DiagnosticEntry> copy;
  {
    // Entries are copied under the diagnostics lock, and ids are built after it is released. A
    // poisoned lock ends the call with the state-lock error.
    auto held = state.diagnostics.lock_unless_poisoned();
    if (!held) return core::diagnostics_state_lock_error();
    copy = (*held)->entries();
  }
  std::vector<ListedDiagnostic> out;
  out.reserve(copy.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    // The index is the entry's position in this copy, so timestamp "T", position 2 and code "X"
    // give "T:2:X". The same entry can get another id in a later reading if entries before it are
    // gone.
    std::string id = fmt::format("{}:{}:{}", copy[i].timestamp, i, copy[i].code);
    out.push_back(ListedDiagnostic{std::move(id), std::move(copy[i])});
  }
  return out;
}

CommandResult<Done> clear_diagnostics(core::NativeState& state) {
  auto held = state.diagnostics.lock_unless_poisoned();
  if (!held) return core::diagnostics_state_lock_error();
  (*held)->clear();
  return Done{};
}

// ordered_json keeps insertion order, so the reply's members follow the order of these
// assignments. A missing detail or action key is written as null.
nlohmann::ordered_json diagnostics_list_json(const std::vector<ListedDiagnostic>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& listed : entries) {
    const auto& e = listed.entry;
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = listed.id;
    item["timestamp"] = e.timestamp;
    item["severity"] = e.severity;
    item["subsystem"] = e.subsystem;
    item["code"] = e.code;
    item["summaryKey"] = e.summary_key;
    item["raw"] = e.raw;
    item["detail"] = e.detail ? nlohmann::ordered_json(*e.detail) : nlohmann::ordered_json(nullptr);
    item["retryable"] = e.retryable;
    item["actionKey"] = e.action_key ? nlohmann::ordered_json(*e.action_key) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

// Plain json sorts object keys, so the written order follows the key names and not these
// assignments.
Json bundle_entry_json(const ListedDiagnostic& listed) {
  const auto& e = listed.entry;
  Json item = Json::object();
  item["actionKey"] = optional_text(e.action_key);
  item["code"] = e.code;
  item["detail"] = optional_text(e.detail);
  item["id"] = listed.id;
  item["raw"] = e.raw;
  item["retryable"] = e.retryable;
  item["severity"] = e.severity;
  item["subsystem"] = e.subsystem;
  item["summaryKey"] = e.summary_key;
  item["timestamp"] = e.timestamp;
  return item;
}

std::string support_bundle_text(std::uint64_t device_change_epoch, const std::vector<ListedDiagnostic>& entries) {
  Json bundle = Json::object();  // sorted keys: deviceChangeEpoch, diagnostics, schemaVersion
  // The epoch is written as a decimal string, not as a JSON number.
  bundle["deviceChangeEpoch"] = std::to_string(device_change_epoch);
  Json list = Json::array();
  for (const auto& listed : entries) list.push_back(bundle_entry_json(listed));
  bundle["diagnostics"] = std::move(list);
  bundle["schemaVersion"] = 1;
  // Indented by two spaces. dump throws on text that is not valid UTF-8, and export_diagnostics
  // catches that.
  return bundle.dump(2);
}

// replace_extension swaps only the last extension, so "bundle.txt" gives "bundle.json.part".
// Trailing separators are removed first so the file name is not empty.
std::string partial_bundle_path(const std::string& path) {
  fs::path p = without_trailing_separators(path);
  p.replace_extension(".json.part");
  return p.string();
}

CommandResult<Done> export_diagnostics(core::NativeState& state, const std::string& path) {
  const fs::path target = without_trailing_separators(path);
  const std::string name = target.filename().string();
  if (base::trim(path).empty() || name.empty() || name == "." || name == "..")
    return invalid_path("select a JSON support-bundle path");
  if (auto problem = core::path_argument_problem(path, core::PathUse::Write, "support bundle path"))
    return invalid_path(*problem);
  // The parent-directory check runs only after nothing is found at the target.
  if (base::anything_at(path)) return exists("support bundle already exists; choose a new path");
  // A bare name has the empty parent, which is no directory; only a root has none at all, and a
  // root never names a file.
  std::error_code ec;
  if (!fs::is_directory(target.parent_path(), ec))
    return invalid_path("support bundle parent directory does not exist");

  // The epoch is read before the ring is listed and separately from it, so the two need not come
  // from one instant.
  const std::uint64_t epoch = state.device_change_epoch->load();
  auto listed = list_diagnostics(state);
  if (!listed.ok()) return listed.error();
  std::string text;
  try {
    text = support_bundle_text(epoch, listed.value());
  } catch (const nlohmann::json::exception& e) {
    return core::diagnostics_serialize_error(e.what());
  }

  const std::string partial = partial_bundle_path(path);
  // An existing partial file refuses the export and is left alone. Only a partial file this call
  // wrote is ever removed.
  if (base::anything_at(partial)) return exists("incomplete support bundle already exists; choose a new path");
  // Whatever fails after the partial file was created removes it again, as the other exports do.
  if (auto written = base::write_new_file(partial, text, 0666); !written)
    return core::diagnostics_io_error("DIAGNOSTICS_EXPORT_WRITE_FAILED", system_text(written.error().code));
  // On a failed publish the partial file is unlinked, so neither file is left behind.
  if (auto failed = publish_without_replacing(partial, path)) {
    ::unlink(partial.c_str());
    return core::diagnostics_io_error("DIAGNOSTICS_EXPORT_FINALIZE_FAILED", *failed);
  }
  return Done{};
}

}  // namespace orx::device_commands
