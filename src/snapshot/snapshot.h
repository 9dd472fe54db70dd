// Snapshot of one live frame set into a new folder: depth as 16-bit PGM and PNG plus a colour PNG,
// the JPEG members byte for byte and metadata.json. The folder appears whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/result.h"
#include "live_session/live_error.h"
#include "live_session/live_session.h"
#include "live_session/live_frames.h"

namespace orx::snapshot {

enum class SnapshotErrorKind {
  DestinationInvalid,
  FrameSetIncomplete,
  DepthInvalid,
  AlreadyExists,
  Io,
  PngEncoding,
  MetadataSerialization
};

struct SnapshotError {
  SnapshotErrorKind kind;
  std::string message;  // the full text, e.g. "snapshot I/O failed: ..."
};

struct SnapshotResult {
  std::filesystem::path path;
  std::string frame_set_id;
  std::vector<std::string> files;
};

// 65536 RGB entries indexed by the raw depth sample (a Turbo approximation from 200 mm to 5000 mm).
std::vector<uint8_t> depth_color_table();

// The written snapshot or why it was not written.
using SnapshotWritten = base::Result<SnapshotResult, SnapshotError>;

SnapshotWritten write_snapshot_folder(const std::filesystem::path& destination,
                                      const live_session::LiveFrameSet& frame_set, const std::string& folder_name);

// "frame_set_<id>" with a destination, else core::capture_file_name("snapshot").
SnapshotWritten snapshot_task_body(const std::filesystem::path& destination,
                                   const live_session::LiveFrameSet& frame_set, bool destination_was_default);

live_session::CommandErrorRecord snapshot_command_error(const SnapshotError& error);

// The reply object as compact JSON: path, frameSetId, files.
std::string snapshot_reply_json(const SnapshotResult& result);

struct SnapshotLiveFrameSetRequest {
  std::string session_id;
  std::optional<std::string> frame_set_id;  // absent: the latest complete frame set
  std::optional<std::string> destination;   // absent: the default capture folder
};

// The whole command body: the frame set is copied under its lock, the files are written without
// any lock held. Answers the reply object or the command error.
base::Result<nlohmann::ordered_json, live_session::CommandErrorRecord> snapshot_live_frame_set(
    live_session::LiveSessionSlot& slot, const SnapshotLiveFrameSetRequest& request);

}  // namespace orx::snapshot