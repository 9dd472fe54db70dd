// The stand-in station source: touches no arm, camera device or board; it shows the live camera's
// panes when it holds the station camera and answers everything else as unavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "station/source/station_source.h"
#include "station/source/view_state.h"

namespace orx::station::source {

class StubStationSource final : public StationSource {
 public:
  // `why`: why no station is loaded (a switch under way, the load's or the arm's failure), told with
  // every command it refuses.
  explicit StubStationSource(std::shared_ptr<live_camera::StationCamera> camera = nullptr,
                             std::optional<std::string> why = std::nullopt)
      : camera_(std::move(camera)), why_(std::move(why)) {}

  std::shared_ptr<live_camera::StationCamera> camera() override { return camera_; }
  StationSnapshot snapshot() override;
  StationResult command(const StationRequest& request) override;
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane pane) override;
  StationCapability capability() override;
  Result<std::string, StationCommandError> probe_arm() override;
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }

 private:
  std::shared_ptr<live_camera::StationCamera> camera_;
  std::optional<std::string> why_;
  StationViewState view_;
};

}  // namespace orx::station::source