// Subsystem names of the live modules' command errors.
#include "live_error.h"

namespace orx::live {

app::ErrorSubsystem subsystem_named(std::string_view name) {
    using S = app::ErrorSubsystem;
    if (name == "device") return S::Device;
    if (name == "stream") return S::Stream;
    if (name == "control") return S::Control;
    if (name == "record") return S::Record;
    if (name == "diagnostics") return S::Diagnostics;
    if (name == "pointCloud") return S::PointCloud;
    return S::Session;
}

}  // namespace orx::live
