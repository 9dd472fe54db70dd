// Registers the board calibration commands (backup listing, restore, folder upload over ssh and scp) with
// the command table; their failures are plain texts.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "device_management/board_calibration.h"
#include "core/command_table.h"

namespace orx::device_management {

void register_board_calibration_commands(core::CommandRegistry& registry);
// The listing's reply: directory, timestamp, baselineMm (null when unknown), in that order.
nlohmann::ordered_json backups_json(const std::vector<CalibrationBackup>& backups);

}  // namespace orx::device_management