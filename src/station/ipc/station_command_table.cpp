// The station command rows; see station_command_table.h.
#include "station/ipc/station_command_table.h"

#include <fmt/format.h>

#include "station/ipc/station_bodies.h"
#include "station/source/command_args.h"
#include "station/source/dispatcher.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;
using K = source::StationCommandKind;
template <class T>
using ArgResult = source::ArgResult<T>;

constexpr const char* kReadPoseNote =
    "This is the last state in the AT32 cache (the 6 servo positions starting at offset 12 of 0x0B),which may already "
    "be **stale**. Joint motion (0x45/0x33) is written by the ESP32 straight to the servo bus and the AT32 never "
    "refreshes it, so right after ajoint move this may still be the previous state. The value is for **diagnosis** "
    "only and does not constitute any motion **verification**.";

// ---- decoders: the argument object to the typed request ----

template <class Request>
ArgResult<Request> no_arguments(const json&) {
  return Request{};
}

// Also the guard of every other caller (the unattended mode): a count or speed cut to 16 bits would
// drive the arm somewhere nobody asked for.
ArgResult<source::MoveJointRequest> decode_move_joint(const json& args) {
  auto counts = source::joint_counts_arg(args);
  if (!counts) return fail(counts.error());
  auto mode = source::joint_move_mode_arg(args);
  if (!mode) return fail(mode.error());
  auto speed = source::joint_move_speed_arg(args);
  if (!speed) return fail(speed.error());
  return source::MoveJointRequest{*counts, *mode, *speed};
}

// ---- reply values ----

struct ReplyJson {
  std::optional<json> operator()(const std::monostate&) const { return std::nullopt; }
  std::optional<json> operator()(const JointMoveReport& r) const { return source::move_report_json(r); }
  std::optional<json> operator()(const source::PoseReading& r) const {
    return json{{"space", "servo_counts"},
                {"source", "at32_cache"},
                {"confirms_motion", false},
                {"joints", source::counts_json(r.joints)},
                {"cells", source::count_texts_json(r.joints)},
                {"readout", r.readout},
                {"note", kReadPoseNote}};
  }
};

// ---- row bodies ----

template <class Request, ArgResult<Request> (*Decode)(const json&)>
StationCommandValue typed(const json& args, source::StationSource& source) {
  auto request = Decode(args);
  if (!request) return fail(request.error());
  auto reply = source.command(source::StationRequest(std::move(*request)));
  if (!reply) return fail(reply.error());
  return station_reply_json(*reply);
}

// A command the source still takes as its argument object, after the edge's checks.
template <K Kind>
StationCommandValue untyped(const json& args, source::StationSource& source) {
  if (auto e = check_station_command_args(Kind, args)) return fail(*e);
  return source.command(Kind, args);
}

constexpr StationCommandRow kRows[] = {
    {K::start, untyped<K::start>},
    {K::continue_run, untyped<K::continue_run>},
    {K::deploy, untyped<K::deploy>},
    {K::retry_device, untyped<K::retry_device>},
    {K::restore_product_mode, untyped<K::restore_product_mode>},
    {K::use_device, untyped<K::use_device>},
    {K::stop, untyped<K::stop>},
    {K::set_preview_visible, untyped<K::set_preview_visible>},
    {K::set_view_mode, untyped<K::set_view_mode>},
    {K::set_axis, untyped<K::set_axis>},
    {K::nudge_to, untyped<K::nudge_to>},
    {K::release_torque, typed<source::ReleaseTorqueRequest, no_arguments<source::ReleaseTorqueRequest>>},
    {K::lock_torque, typed<source::LockTorqueRequest, no_arguments<source::LockTorqueRequest>>},
    {K::clone_movement, untyped<K::clone_movement>},
    {K::safe, typed<source::SafePoseRequest, no_arguments<source::SafePoseRequest>>},
    {K::move_joint, typed<source::MoveJointRequest, decode_move_joint>},
    {K::read_pose, typed<source::ReadPoseRequest, no_arguments<source::ReadPoseRequest>>},
    {K::add_pose, untyped<K::add_pose>},
    {K::delete_pose, untyped<K::delete_pose>},
    {K::set_move_speed, untyped<K::set_move_speed>},
};
static_assert(std::size(kRows) == source::kStationCommandCount);

constexpr bool rows_in_kind_order() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_kind_order());

}  // namespace

std::span<const StationCommandRow> station_command_rows() {
  return kRows;
}

StationCommandValue call_station_command(source::StationCommandKind kind, const json& args,
                                         source::StationSource& source) {
  return kRows[static_cast<size_t>(kind)].run(args, source);
}

std::optional<json> station_reply_json(const source::StationReply& reply) {
  return std::visit(ReplyJson{}, reply);
}

}  // namespace orx::station::ipc
