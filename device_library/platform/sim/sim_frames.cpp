// The simulated camera's frames: the seam where the sample producer of a capture interface is
// made. Until the camera produces frames, readers get none and their reads time out.
#include "platform/sim/sim_hooks.h"

namespace orx::sim {

std::unique_ptr<SampleProducer> make_sample_producer(const std::shared_ptr<SimCamera>& /*camera*/,
                                                     const SimCaptureInterface& /*capture_interface*/,
                                                     const platform::NativeMediaType& /*media_type*/) {
    return nullptr;
}

}  // namespace orx::sim
