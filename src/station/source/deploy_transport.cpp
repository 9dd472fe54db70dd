// The transport that is not available, and the state labels; see deploy_transport.h.
#include "station/source/deploy_transport.h"

namespace orx::station::source {
namespace {

// Answers every upload and rollback with the same error and reports itself unavailable, so a
// caller never gets an outcome that no board work produced.
class UnavailableTransport final : public DeployTransport {
 public:
  bool is_available() override { return false; }
  DeployAnswer upload(const std::string&, const DeployRequest&) override { return unavailable(); }
  DeployAnswer rollback(const std::string&, const DeployRequest&) override { return unavailable(); }

 private:
  static DeployAnswer unavailable() {
    DeployAnswer out;
    // The detail stays empty and after_swap is false; open keeps its default false, since nothing
    // was sent to the board and no step can still take effect there.
    out.error = DeployError{
        "This build has no board transport (USB-NCM/ssh not enabled): it will not pretend the "
        "upload succeeded",
        std::nullopt, "deploy_unavailable", false};
    return out;
  }
};

}  // namespace

// Maps the owner's last change onto the station's states; with no change yet, the default idle
// status goes out with empty text fields.
DeployStatus deploy_status(const board::BoardUpload& owner) {
  const board::UploadStatus s = owner.last_change();
  DeployStatus out;
  switch (s.verdict) {
    case board::UploadVerdict::none:
      return out;
    case board::UploadVerdict::running:
      out.state = DeployState::deploying;
      break;
    case board::UploadVerdict::done:
      out.state = DeployState::done;
      out.target = s.target;
      break;
    case board::UploadVerdict::failed:
    // An unknown verdict is shown as failed, not as done.
    case board::UploadVerdict::unknown:
      out.state = DeployState::failed;
      break;
  }
  // Text fields and the replaced flag are copied for every verdict but none; target is set only on
  // done.
  out.line = s.line;
  out.detail = s.detail;
  out.code = s.code;
  out.replaced = s.replaced;
  return out;
}

std::shared_ptr<DeployTransport> make_deploy_transport(const DeployTransportFactory& factory,
                                                       const DeployTransportSettings& settings) {
  if (factory) {
    // A factory that returns null falls through to the unavailable transport, so the result is
    // never null.
    if (auto t = factory(settings)) return t;
  }
  return std::make_shared<UnavailableTransport>();
}

}  // namespace orx::station::source
