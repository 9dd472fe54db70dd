// The device end of the simulated camera's file service: the seam where the bulk pipes meet the
// camera's side of the protocol. Until it is filled in, the device accepts writes and never answers.
#include "platform/sim/sim_hooks.h"

namespace orx::sim {

std::unique_ptr<BulkDeviceEnd> make_bulk_device_end(const std::shared_ptr<SimCamera>& /*camera*/) {
    return nullptr;
}

}  // namespace orx::sim
