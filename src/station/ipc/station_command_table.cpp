// The station command rows; see station_command_table.h.
#include "station/ipc/station_command_table.h"

#include <fmt/format.h>

#include "base/text.h"
#include "station/arm/torque_gate.h"
#include "station/ipc/command_args.h"
#include "station/ipc/station_bodies.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;
using K = source::StationCommandKind;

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
  auto counts = joint_counts_arg(args);
  if (!counts) return fail(counts.error());
  auto mode = joint_move_mode_arg(args);
  if (!mode) return fail(mode.error());
  auto speed = joint_move_speed_arg(args);
  if (!speed) return fail(speed.error());
  return source::MoveJointRequest{*counts, *mode, *speed};
}

// The edge's checks, then the key readers in the order the domain read them.
#define ORX_READ(var, expr) \
  auto var = (expr);        \
  if (!var) return fail(var.error())

std::optional<StationCommandError> checked(K kind, const json& args) {
  return check_station_command_args(kind, args);
}

// start and continue.
template <class Request>
ArgResult<Request> decode_run_start(const json& args) {
  if (auto e = checked(Request::kind, args)) return fail(*e);
  ORX_READ(skip, optional_skip_poses_arg(args));
  ORX_READ(auto_mode, optional_bool_arg(args, "auto"));
  ORX_READ(teach, optional_bool_arg(args, "teach"));
  ORX_READ(auto_upload, optional_bool_arg(args, "auto_upload"));
  Request request;
  request.skip_poses = std::move(*skip);
  request.auto_mode = auto_mode->value_or(false);
  request.teach = teach->value_or(false);
  request.auto_upload = auto_upload->value_or(false);
  return request;
}

ArgResult<source::UploadRequest> decode_deploy(const json& args) {
  if (auto e = checked(K::deploy, args)) return fail(*e);
  ORX_READ(host, optional_text_arg(args, "board_host"));
  ORX_READ(restore, optional_text_arg(args, "restore_backup"));
  ORX_READ(dry, optional_bool_arg(args, "dry_run"));
  return source::UploadRequest{std::string(base::trim(host->value_or(""))),
                               std::string(base::trim(restore->value_or(""))), dry->value_or(false)};
}

ArgResult<source::SetAxisRequest> decode_set_axis(const json& args) {
  if (auto e = checked(K::set_axis, args)) return fail(*e);
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  ORX_READ(joint, require_text_arg(args, "joint"));
  ORX_READ(text, cell_text_arg(args));
  ORX_READ(axis, require_joint_axis(*joint));
  return source::SetAxisRequest{*movement, *pose, *axis, *text};
}

ArgResult<source::NudgeToRequest> decode_nudge_to(const json& args) {
  if (auto e = checked(K::nudge_to, args)) return fail(*e);
  ORX_READ(walk, optional_bool_arg(args, "walk"));
  if (walk->value_or(false)) {
    ORX_READ(movement, require_text_arg(args, "movement"));
    ORX_READ(pose, require_text_arg(args, "pose"));
    for (const char* key : {"joint", "text"}) {
      if (auto it = args.find(key); it != args.end() && !it->is_null())
        return fail(StationCommandError::make(
            "invalid_args",
            fmt::format("walk:true and {} cannot be given together: to write one cell give joint + text "
                        "(without walk), to walk this row directly give only movement/pose/walk",
                        key)));
    }
    return source::NudgeToRequest{*movement, *pose, true, 0, {}};
  }
  auto cell = decode_set_axis(args);
  if (!cell) return fail(cell.error());
  return source::NudgeToRequest{cell->movement, cell->pose, false, cell->axis, cell->text};
}

ArgResult<source::CloneMovementRequest> decode_clone_movement(const json& args) {
  if (auto e = checked(K::clone_movement, args)) return fail(*e);
  ORX_READ(from, require_text_arg(args, "source"));
  ORX_READ(name, optional_text_arg(args, "name"));
  return source::CloneMovementRequest{*from, name->value_or("")};
}

ArgResult<source::AddPoseRequest> decode_add_pose(const json& args) {
  if (auto e = checked(K::add_pose, args)) return fail(*e);
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  ORX_READ(from, optional_text_arg(args, "from"));
  ORX_READ(copy_from, optional_text_arg(args, "copy_from"));
  // `from` wins when both are given, even empty.
  return source::AddPoseRequest{*movement, *pose, *from ? **from : copy_from->value_or("")};
}

ArgResult<source::DeletePoseRequest> decode_delete_pose(const json& args) {
  if (auto e = checked(K::delete_pose, args)) return fail(*e);
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  return source::DeletePoseRequest{*movement, *pose};
}

ArgResult<source::SetMoveSpeedRequest> decode_set_move_speed(const json& args) {
  if (auto e = checked(K::set_move_speed, args)) return fail(*e);
  ORX_READ(speed, walk_speed_arg(args));
  return source::SetMoveSpeedRequest{*speed};
}

ArgResult<source::UseDeviceRequest> decode_use_device(const json& args) {
  if (auto e = checked(K::use_device, args)) return fail(*e);
  return source::UseDeviceRequest{};
}

ArgResult<source::SetPreviewVisibleRequest> decode_set_preview_visible(const json& args) {
  if (auto e = checked(K::set_preview_visible, args)) return fail(*e);
  ORX_READ(visible, optional_bool_arg(args, "visible"));
  return source::SetPreviewVisibleRequest{*visible};
}

ArgResult<source::SetViewModeRequest> decode_set_view_mode(const json& args) {
  if (auto e = checked(K::set_view_mode, args)) return fail(*e);
  ORX_READ(mode, require_text_arg(args, "mode"));
  return source::SetViewModeRequest{*mode == "depth" ? source::PictureMode::depth : source::PictureMode::stereo};
}

#undef ORX_READ

// ---- reply values ----

json counts_json(const Counts6& counts) {
  json out = json::array();
  for (int16_t c : counts) out.push_back(c);
  return out;
}

json count_texts_json(const Counts6& counts) {
  json out = json::array();
  for (int16_t c : counts) out.push_back(render_count(c));
  return out;
}

json move_report_json(const JointMoveReport& r) {
  return {{"requested", counts_json(r.requested)},
          {"applied", counts_json(r.sent)},
          {"clamped", r.clamped_axes},
          {"unreachable", r.unreachable_axes},
          {"mode", move_mode_text(r.mode)},
          {"estimated_move_ms", r.estimated_ms},
          {"confirmed", r.confirmed},
          {"unconfirmed", r.unconfirmed ? json(*r.unconfirmed) : json(nullptr)},
          {"note", r.note}};
}

json walk_json(const source::WalkOutcome& w) {
  static const char* const words[] = {"moving", "queued", "replaced", "unchanged", "refused"};
  return {{"label", w.label}, {"requested", words[static_cast<int>(w.requested)]}, {"reason", w.reason}};
}

json cell_edit_json(const CellEditOutcome& o) {
  return {{"joint", fmt::format("j{}", o.axis_index + 1)},
          {"before", o.previous},
          {"after", o.new_count},
          {"delta", o.delta},
          {"requested", o.requested},
          {"clamped", o.clamped},
          {"changed", o.changed},
          {"reloaded", o.reloaded}};
}

struct ReplyJson {
  std::optional<json> operator()(const std::monostate&) const { return std::nullopt; }
  std::optional<json> operator()(const JointMoveReport& r) const { return move_report_json(r); }
  std::optional<json> operator()(const source::PoseReading& r) const {
    return json{{"space", "servo_counts"},
                {"source", "at32_cache"},
                {"confirms_motion", false},
                {"joints", counts_json(r.joints)},
                {"cells", count_texts_json(r.joints)},
                {"readout", r.readout},
                {"note", kReadPoseNote}};
  }
  std::optional<json> operator()(const CellEditOutcome& r) const { return cell_edit_json(r); }
  std::optional<json> operator()(const source::NudgeReply& r) const {
    if (!r.edit) return json{{"walk", walk_json(r.walk)}};
    json reply = cell_edit_json(*r.edit);
    reply["walk"] = walk_json(r.walk);
    return reply;
  }
  std::optional<json> operator()(const source::MovementCloned& r) const {
    return json{{"movement", r.movement}, {"source", r.source}, {"poses", r.poses}, {"reloaded", r.reloaded}};
  }
  std::optional<json> operator()(const source::PoseAdded& r) const {
    return json{{"label", fmt::format("{}.{}", r.movement, r.pose)},
                {"movement", r.movement},
                {"pose", r.pose},
                {"from", r.from},
                {"joints", counts_json(r.counts)},
                {"cells", count_texts_json(r.counts)},
                {"reloaded", r.reloaded}};
  }
  std::optional<json> operator()(const source::PoseDeleted& r) const {
    return json{{"label", fmt::format("{}.{}", r.movement, r.pose)},
                {"movement", r.movement},
                {"pose", r.pose},
                {"reloaded", r.reloaded}};
  }
  std::optional<json> operator()(const source::StopReply& r) const {
    if (!r.stopped) return json{{"stopped", false}, {"note", r.note}};
    json reply{{"stopped", true},          {"parked_by", r.parked_by_stop ? "stop" : "run"},
               {"captured", r.captured},   {"run_dir", r.run_dir},
               {"cancelled", r.cancelled}, {"note", r.note}};
    reply["result"] = r.result ? json{{"ok", r.result->ok}, {"line", r.result->line}} : json(nullptr);
    return reply;
  }
  std::optional<json> operator()(const source::TeachStepDone& r) const {
    return json{{"teach", true},
                {"movement", r.movement},
                {"pose", "center"},
                {"counts", counts_json(r.counts)},
                {"report", move_report_json(r.report)},
                {"note",
                 "The teach step only sends the arm to the nearest position; the page overlays the teach frame, and "
                 "the 3x5 run starts only after you confirm and click start"}};
  }
  std::optional<json> operator()(const source::RunStarted& r) const {
    return json{
        {"run", "started"},
        {"planned", r.planned},
        {"skipped_poses", r.skipped_poses},
        {"skipped_movements", r.skipped_movements},
        {"note",
         "The run has started on a background thread: progress is in the snapshot's "
         "progress/index/total/captured, stop with stop (returns to the safe pose, then hands ownership back)"}};
  }
  std::optional<json> operator()(const source::UploadPlanned& r) const {
    return json{{"deploy", "planned"},
                {"state", r.state},
                {"board_host", r.board_host},
                {"commands", r.commands},
                {"note", r.note}};
  }
  std::optional<json> operator()(const source::UploadStarted& r) const {
    return json{{"deploy", "started"},
                {"state", "deploying"},
                {"line", r.line},
                {"note",
                 "The upload has started on a background thread: progress and outcome are in the snapshot's "
                 "deploy.state/deploy.line, multi-line detail is in log; after the replacement it **asks systemd** to "
                 "confirm the application really came back"}};
  }
  std::optional<json> operator()(const source::MoveSpeedSet& r) const {
    return json{
        {"before", r.before ? json(*r.before) : json(nullptr)},
        {"speed", r.speed},
        {"move_speed", r.speed},
        {"park_speed", r.speed},
        {"park_time_ms", r.park_time_ms},
        {"exact_speed", 20000 / r.park_time_ms},
        {"changed", r.changed},
        {"clamped", r.clamped},
        {"reloaded", r.reloaded},
        {"note", r.reloaded
                     ? "config written back and reloaded: the next walk (including calibration capture) uses this speed"
                     : "not switching plans while a calibration run holds the arm: config written back, takes effect "
                       "after this run"}};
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

constexpr StationCommandRow kRows[] = {
    {K::start, typed<source::StartRequest, decode_run_start<source::StartRequest>>},
    {K::continue_run, typed<source::ContinueRequest, decode_run_start<source::ContinueRequest>>},
    {K::deploy, typed<source::UploadRequest, decode_deploy>},
    {K::retry_device, typed<source::RetryDeviceRequest, no_arguments<source::RetryDeviceRequest>>},
    {K::restore_product_mode,
     typed<source::RestoreProductModeRequest, no_arguments<source::RestoreProductModeRequest>>},
    {K::use_device, typed<source::UseDeviceRequest, decode_use_device>},
    {K::stop, typed<source::StopRequest, no_arguments<source::StopRequest>>},
    {K::set_preview_visible, typed<source::SetPreviewVisibleRequest, decode_set_preview_visible>},
    {K::set_view_mode, typed<source::SetViewModeRequest, decode_set_view_mode>},
    {K::set_axis, typed<source::SetAxisRequest, decode_set_axis>},
    {K::nudge_to, typed<source::NudgeToRequest, decode_nudge_to>},
    {K::release_torque, typed<source::ReleaseTorqueRequest, no_arguments<source::ReleaseTorqueRequest>>},
    {K::lock_torque, typed<source::LockTorqueRequest, no_arguments<source::LockTorqueRequest>>},
    {K::clone_movement, typed<source::CloneMovementRequest, decode_clone_movement>},
    {K::safe, typed<source::SafePoseRequest, no_arguments<source::SafePoseRequest>>},
    {K::move_joint, typed<source::MoveJointRequest, decode_move_joint>},
    {K::read_pose, typed<source::ReadPoseRequest, no_arguments<source::ReadPoseRequest>>},
    {K::add_pose, typed<source::AddPoseRequest, decode_add_pose>},
    {K::delete_pose, typed<source::DeletePoseRequest, decode_delete_pose>},
    {K::set_move_speed, typed<source::SetMoveSpeedRequest, decode_set_move_speed>},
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
