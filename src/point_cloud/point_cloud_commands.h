// The point-cloud commands of the front end: `get_live_point_cloud` (raw "ORXP" bytes) and
// `export_live_point_cloud` (a PLY file and its JSON reply).
#pragma once

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "ply_export.h"

namespace orx::pointcloud {

// The export reply: frameSetId, path, pointCount, unit, coordinateSystem, in that order.
nlohmann::ordered_json export_reply_json(const ExportResult& result);

void register_point_cloud_commands(app::CommandRegistry& registry);

}  // namespace orx::pointcloud
