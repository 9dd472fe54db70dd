// The point-cloud commands of the front end: `get_live_point_cloud` (raw "ORXP" bytes) and
// `export_live_point_cloud` (a PLY file and its JSON reply).
#pragma once

#include <nlohmann/json.hpp>

#include "core/command_table.h"
#include "point_cloud/ply_export.h"

namespace orx::point_cloud {

// The export reply: frameSetId, path, pointCount, unit, coordinateSystem, in that order.
nlohmann::ordered_json export_reply_json(const ExportResult& result);

void register_point_cloud_commands(core::CommandRegistry& registry);

}  // namespace orx::point_cloud