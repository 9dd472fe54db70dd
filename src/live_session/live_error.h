// The live side's failures as the command layer defines them, with the few helpers the live modules
// use to build and write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/command_error.hpp"

namespace orx::live {

using LiveSessionError = app::LiveSessionError;
using LiveErrorKind = app::LiveSessionError::Kind;
using CommandErrorRecord = app::CommandError;
using app::map_live_session_error;

inline LiveSessionError live_error(LiveErrorKind kind, std::string detail = {}) {
    return LiveSessionError{kind, std::move(detail), std::nullopt};
}

// The subsystem by its JSON name ("session", "pointCloud", "record", "device", ...).
app::ErrorSubsystem subsystem_named(std::string_view name);

// Retryable, "actions.retry", the subsystem's message key, empty context.
inline CommandErrorRecord command_error_with_message(std::string_view code, std::string_view subsystem,
                                                     std::string_view raw) {
    return app::command_error_with_message(code, subsystem_named(subsystem), raw);
}

// Compact JSON in the order code, severity, subsystem, retryable, messageKey, actionKey, context, raw.
inline std::string command_error_compact_json(const CommandErrorRecord& error) {
    return app::serialize_command_error_ordered(error);
}

inline std::string subsystem_of(const CommandErrorRecord& error) { return std::string(app::subsystem_name(error.subsystem)); }

}  // namespace orx::live
