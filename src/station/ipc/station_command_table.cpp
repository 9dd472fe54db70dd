// The station command rows; see station_command_table.h.
#include "station/ipc/station_command_table.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "core/path_argument.h"
#include "station/arm/torque_gate.h"
#include "station/ipc/command_args.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_views.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;
using K = source::StationCommandKind;

// The note each read_pose reply carries word for word, so that a reader of the reply is told the
// joints come from a cache and do not prove that any move happened.
constexpr const char* kReadPoseNote =
    "This is the last state in the AT32 cache (the 6 servo positions starting at offset 12 of 0x0B),which may already "
    "be stale. Joint motion (0x45/0x33) is written by the ESP32 straight to the servo bus and the AT32 never "
    "refreshes it, so right after ajoint move this may still be the previous state. The value is for diagnosis "
    "only and does not constitute any motion verification.";

// ---- decoders: the argument object to the typed request ----
// Each decoder gives the refusals the front end has always seen, in the same order: first every
// required key that is absent, then each value in the command's order, then the checks across values.

template <class Request>
ArgResult<Request> no_arguments(const json&) {
  // Every argument is ignored and the request is built empty; whether an unread key is refused was
  // already decided by the row's other_keys in unknown_argument, before any decoder runs.
  return Request{};
}

// Declares `var` from `expr` and returns that read's refusal from the enclosing decoder at once.
// Only the first failing read is ever reported, so the order of the ORX_READ lines in a decoder is
// the order of the refusals the front end sees.
#define ORX_READ(var, expr) \
  auto var = (expr);        \
  if (!var) return fail(var.error())

// Also the guard of every other caller (the unattended mode): a count or speed cut to 16 bits would
// drive the arm somewhere nobody asked for.
ArgResult<source::MoveJointRequest> decode_move_joint(const json& args) {
  // Counts are read first, then mode, then speed: when both the counts and the speed are bad, only
  // the counts are named.
  ORX_READ(counts, joint_counts_arg(args));
  ORX_READ(mode, joint_move_mode_arg(args));
  ORX_READ(speed, joint_move_speed_arg(args));
  return source::MoveJointRequest{*counts, *mode, *speed};
}

// start and continue.
template <class Request>
ArgResult<Request> decode_run_start(const json& args) {
  // Each optional reader gives an optional value; an absent key becomes an empty optional, and
  // only a key of the wrong type fails here.
  ORX_READ(skip, optional_skip_poses_arg(args));
  ORX_READ(auto_mode, optional_bool_arg(args, "auto"));
  ORX_READ(teach, optional_bool_arg(args, "teach"));
  ORX_READ(auto_upload, optional_bool_arg(args, "auto_upload"));
  // Filled field by field because the same body builds both StartRequest and ContinueRequest, so
  // both types need these four fields under these names.
  Request request;
  request.skip_poses = std::move(*skip);
  // An absent flag means false, so {} starts a plain run: not automatic, not taught and not
  // uploaded afterwards.
  request.auto_mode = auto_mode->value_or(false);
  request.teach = teach->value_or(false);
  request.auto_upload = auto_upload->value_or(false);
  return request;
}

// The longest path a system opens (PATH_MAX less its NUL).
constexpr std::size_t kLongestPath = 4095;

// Refusals come in this order: board_host's type, restore_backup's type, its path problem, its
// length, dry_run's type, then the dry_run/restore_backup conflict.
ArgResult<source::UploadRequest> decode_deploy(const json& args) {
  ORX_READ(host, optional_text_arg(args, "board_host"));
  ORX_READ(restore, optional_text_arg(args, "restore_backup"));
  // The path checks run only when restore_backup was given; an absent one skips to dry_run.
  if (*restore) {
    // The general path check runs before the length check, so a name that fails both gets the
    // general problem. The length is counted after trimming: 4096 non-space bytes are refused,
    // while 4095 bytes with spaces around them pass.
    if (auto problem = core::path_argument_problem(**restore, core::PathUse::Read, "restore_backup"))
      return fail(invalid_args(*problem, "restore_backup names a backup folder on the board"));
    // No board holds such a folder, and every line about the upload would repeat the name.
    if (base::trim(**restore).size() > kLongestPath)
      return fail(invalid_args(fmt::format("restore_backup {} cannot name a backup folder: it is longer than {} "
                                           "bytes, the longest path a system opens",
                                           base::echo_plain(base::trim(**restore), base::kPathEchoShown), kLongestPath),
                               "restore_backup names a backup folder on the board"));
  }
  // dry_run is read only after restore_backup has passed its checks, so a bad backup name is
  // reported ahead of a dry_run of the wrong type.
  ORX_READ(dry, optional_bool_arg(args, "dry_run"));
  // After trimming, an absent restore_backup and one of only spaces are both empty, and an empty
  // name means no restore, both here and in the request.
  const std::string restore_backup(base::trim(restore->value_or("")));
  // Only a name that is still there after trimming conflicts: dry_run:true with restore_backup "
  // " is accepted as a plain dry run.
  if (dry->value_or(false) && !restore_backup.empty())
    return fail(invalid_args(
        "arguments dry_run and restore_backup cannot be given together: 'plan only' and 'really copy the backup "
        "back' are two different things",
        "dry_run is read-only (it sends no remote command at all); restore_backup really modifies the board"));
  // board_host is trimmed too, and an absent one travels as an empty string; an absent dry_run
  // travels as false.
  return source::UploadRequest{std::string(base::trim(host->value_or(""))), restore_backup, dry->value_or(false)};
}

// The device commands take no value from their arguments, but refuse ones of the wrong type.
ArgResult<source::UseDeviceRequest> decode_use_device(const json& args) {
  // Both values are read only for their type checks and then dropped: {"device": 3} is refused,
  // while {"device": "x"} gives the same empty request as {}.
  ORX_READ(device, optional_text_arg(args, "device"));
  ORX_READ(right, optional_bool_arg(args, "right"));
  return source::UseDeviceRequest{};
}

ArgResult<source::SetPreviewVisibleRequest> decode_set_preview_visible(const json& args) {
  // An absent `visible` is not refused; the empty optional goes into the request as it is.
  ORX_READ(visible, optional_bool_arg(args, "visible"));
  return source::SetPreviewVisibleRequest{*visible};
}

ArgResult<source::SetViewModeRequest> decode_set_view_mode(const json& args) {
  // `mode` is required text, and it is matched exactly, case included, against the word of each
  // known picture mode.
  ORX_READ(mode, require_text_arg(args, "mode"));
  // Only stereo and depth are tried, in that order. For example "depth" gives PictureMode::depth,
  // while "Depth" or "mono" falls through to the refusal below.
  for (source::PictureMode known : {source::PictureMode::stereo, source::PictureMode::depth})
    if (*mode == picture_mode_word(known)) return source::SetViewModeRequest{known};
  return fail(invalid_args(fmt::format("unknown view mode {}; expected stereo or depth", base::echo_in_quotes(*mode)),
                           "stationPictures in station-client only has stereo/depth"));
}

ArgResult<source::SetAxisRequest> decode_set_axis(const json& args) {
  // require_args reports every absent key among the four before any value's type is looked at,
  // which gives decoders their "absent keys first" order.
  ORX_READ(present, require_args(args, {"movement", "pose", "joint", "text"}));
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  ORX_READ(joint, require_text_arg(args, "joint"));
  ORX_READ(text, cell_text_arg(args));
  // The joint text becomes an axis only after all four values have been read, so an unknown joint
  // name is the last refusal this decoder can give.
  ORX_READ(axis, require_joint_axis(*joint));
  return source::SetAxisRequest{*movement, *pose, *axis, *text};
}

// With walk:true only the row is named: a cell (joint, text) given as well is refused.
ArgResult<source::NudgeToRequest> decode_nudge_to(const json& args) {
  // Only movement and pose are required up front; whether joint and text are required depends on
  // walk.
  ORX_READ(present, require_args(args, {"movement", "pose"}));
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  ORX_READ(walk, optional_bool_arg(args, "walk"));
  // When walk is absent or false, the command writes one cell, so joint and text become required
  // and are checked like set_axis checks them.
  if (!walk->value_or(false)) {
    ORX_READ(joint, require_text_arg(args, "joint"));
    ORX_READ(text, cell_text_arg(args));
    ORX_READ(axis, require_joint_axis(*joint));
    // The false marks a cell write rather than a walk of the row.
    return source::NudgeToRequest{*movement, *pose, false, *axis, *text};
  }
  // For a walk, joint and text are read as optional only to learn whether they were given; one of
  // the wrong type is refused by its reader before the conflict check runs.
  ORX_READ(joint, optional_text_arg(args, "joint"));
  ORX_READ(text, optional_cell_text_arg(args));
  // joint is tested before text, so when both are given with walk:true the refusal names joint.
  for (const auto& [key, given] : {std::pair{"joint", joint->has_value()}, std::pair{"text", text->has_value()}}) {
    if (given)
      return fail(
          invalid_args(fmt::format("walk:true and {} cannot be given together: to write one cell give joint + "
                                   "text (without walk), to walk this row directly give only "
                                   "movement/pose/walk",
                                   key)));
  }
  // A walk carries no cell: axis 0 and an empty text go with the true flag.
  return source::NudgeToRequest{*movement, *pose, true, 0, {}};
}

// The movement to copy comes from the key "source"; an absent name travels as an empty string.
ArgResult<source::CloneMovementRequest> decode_clone_movement(const json& args) {
  ORX_READ(from, require_text_arg(args, "source"));
  ORX_READ(name, optional_text_arg(args, "name"));
  return source::CloneMovementRequest{*from, name->value_or("")};
}

// The cell a new pose copies comes first: without one nothing else matters.
ArgResult<source::AddPoseRequest> decode_add_pose(const json& args) {
  ORX_READ(present, require_args(args, {"movement", "pose"}));
  ORX_READ(from, optional_text_arg(args, "from"));
  ORX_READ(copy_from, optional_text_arg(args, "copy_from"));
  // An empty string counts as missing: from:"" with no copy_from is refused exactly like an absent
  // pair, and this refusal comes before the types of movement and pose are checked.
  if (from->value_or("").empty() && copy_from->value_or("").empty())
    return fail(StationCommandError::make(
        "missing_arg",
        "missing argument from: the 6 counts of a new pose can only be copied from another existing cell (also "
        "spelled copy_from)",
        "no invented numbers: this station will not guess a count for you, because a guessed value drives real "
        "hardware"));
  // movement and pose are read only once a copy source is known, which keeps "missing from" as the
  // first refusal after the absent-key check.
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  // `from` wins when both are given.
  return source::AddPoseRequest{*movement, *pose, *from ? **from : copy_from->value_or("")};
}

ArgResult<source::DeletePoseRequest> decode_delete_pose(const json& args) {
  ORX_READ(present, require_args(args, {"movement", "pose"}));
  ORX_READ(movement, require_text_arg(args, "movement"));
  ORX_READ(pose, require_text_arg(args, "pose"));
  return source::DeletePoseRequest{*movement, *pose};
}

ArgResult<source::SetMoveSpeedRequest> decode_set_move_speed(const json& args) {
  ORX_READ(speed, walk_speed_arg(args));
  return source::SetMoveSpeedRequest{*speed};
}

#undef ORX_READ

// The row's decoder: a command's own decoder, its request as the source takes it.
template <class Request, ArgResult<Request> (*Decode)(const json&)>
ArgResult<source::StationRequest> decoded(const json& args) {
  // Adapts a command's typed decoder to the row's common signature: a refusal passes through
  // unchanged, and a success is moved into the StationRequest variant that the source takes.
  auto request = Decode(args);
  if (!request) return fail(request.error());
  return source::StationRequest(std::move(*request));
}

// ---- reply values ----

json counts_json(const Counts6& counts) {
  // The int16 counts become JSON numbers in axis order, so index 0 is the first joint.
  json out = json::array();
  for (int16_t c : counts) out.push_back(c);
  return out;
}

json count_texts_json(const Counts6& counts) {
  json out = json::array();
  // Same order as counts_json, so "cells"[i] is the rendered text of "joints"[i].
  for (int16_t c : counts) out.push_back(render_count(c));
  return out;
}

// The counts actually sent are reported under "applied", next to "requested", so the front end can
// compare the two; "unconfirmed" is null when the report has none.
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
  // Indexed by the outcome's enum value, so the order of these words has to follow the order of
  // that enum.
  static const char* const words[] = {"moving", "queued", "replaced", "unchanged", "refused"};
  return {{"label", w.label}, {"requested", words[static_cast<int>(w.requested)]}, {"reason", w.reason}};
}

json cell_edit_json(const CellEditOutcome& o) {
  // axis_index counts from zero while the reply names joints from one: axis_index 2 is reported as
  // "j3".
  return {{"joint", fmt::format("j{}", o.axis_index + 1)},
          {"before", o.previous},
          {"after", o.new_count},
          {"delta", o.delta},
          {"requested", o.requested},
          {"clamped", o.clamped},
          {"changed", o.changed},
          {"reloaded", o.reloaded}};
}

// One call operator per StationReply alternative, for std::visit. std::monostate gives no value,
// which the front end receives as null, and a reply alternative with no operator here stops the
// std::visit below from compiling.
struct ReplyJson {
  std::optional<json> operator()(const std::monostate&) const { return std::nullopt; }
  std::optional<json> operator()(const JointMoveReport& r) const { return move_report_json(r); }
  // Fixed fields tell the front end that these are servo counts from the cached state and do not
  // confirm motion; the same counts are given twice, as numbers and as rendered text.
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
    // A walk with no cell edit replies with the walk alone; with an edit, the walk is added as a
    // key beside the cell edit's own fields.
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
    // A stop that did nothing replies with only the flag and the note; the other fields appear
    // only when something was stopped.
    if (!r.stopped) return json{{"stopped", false}, {"note", r.note}};
    json reply{{"stopped", true},
               {"parked_by", r.parked_by_stop ? "stop" : "run"},
               {"captured", r.captured},
               {"run_dir", r.run_dir},
               {"cancelled", r.cancelled},
               {"note", r.note},
               {"park_confirmed", r.park_confirmed}};
    // "result" is always present on a real stop, null when the run had no result to report.
    reply["result"] = r.result ? json{{"ok", r.result->ok}, {"line", r.result->line}} : json(nullptr);
    return reply;
  }
  std::optional<json> operator()(const source::ParkNote& r) const { return json{{"note", r.note}}; }
  std::optional<json> operator()(const source::TeachStepDone& r) const {
    // The pose is always reported as "center" for a teach step, whatever the request held.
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
                {"state", deploy_state_word(r.state)},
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
                 "deploy.state/deploy.line, multi-line detail is in log; after the replacement it asks systemd to "
                 "confirm the application really came back"}};
  }
  std::optional<json> operator()(const source::MoveSpeedSet& r) const {
    // The one speed is repeated under three keys. exact_speed is 20000 divided by park_time_ms;
    // for example, a park time of 800 gives 25.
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

// ---- rows ----

StationCommandValue ask_source(source::StationRequest request, source::StationSource& source) {
  // The source answers with a typed reply or a refusal; only a success is turned into the front
  // end's value, through station_reply_json.
  auto reply = source.command(request);
  if (!reply) return fail(reply.error());
  return station_reply_json(*reply);
}

// The decoder of every row that reads no arguments: each argument is ignored, and the request is
// default-built.
template <class Request>
constexpr auto takes_nothing = decoded<Request, no_arguments<Request>>;

// The keys each decoder reads.
constexpr std::string_view kRunStartKeys[] = {"skip_poses", "auto", "teach", "auto_upload"};
constexpr std::string_view kDeployKeys[] = {"board_host", "restore_backup", "dry_run"};
constexpr std::string_view kUseDeviceKeys[] = {"device", "right"};
constexpr std::string_view kPreviewKeys[] = {"visible"};
constexpr std::string_view kViewModeKeys[] = {"mode"};
constexpr std::string_view kCellKeys[] = {"movement", "pose", "joint", "text"};
constexpr std::string_view kNudgeKeys[] = {"movement", "pose", "joint", "text", "walk"};
constexpr std::string_view kCloneKeys[] = {"source", "name"};
constexpr std::string_view kMoveJointKeys[] = {"counts", "mode", "speed"};
constexpr std::string_view kAddPoseKeys[] = {"movement", "pose", "from", "copy_from"};
constexpr std::string_view kRowKeys[] = {"movement", "pose"};
constexpr std::string_view kSpeedKeys[] = {"speed"};

// Rows must follow the order of the StationCommandKind values, because call_station_command finds
// a row by the kind's value. Rows that do not set other_keys refuse unknown keys, so
// release_torque, lock_torque, safe and read_pose, with empty key lists, refuse any key at all.
constexpr StationCommandRow kRows[] = {
    {K::start, "start", decoded<source::StartRequest, decode_run_start<source::StartRequest>>, ask_source,
     kRunStartKeys},
    {K::continue_run, "continue", decoded<source::ContinueRequest, decode_run_start<source::ContinueRequest>>,
     ask_source, kRunStartKeys},
    {K::deploy, "deploy", decoded<source::UploadRequest, decode_deploy>, ask_source, kDeployKeys},
    {K::retry_device, "retry_device", takes_nothing<source::RetryDeviceRequest>, ask_source, {}, OtherKeys::ignored},
    {K::restore_product_mode,
     "restore_product_mode",
     takes_nothing<source::RestoreProductModeRequest>,
     ask_source,
     {},
     OtherKeys::ignored},
    {K::use_device, "use_device", decoded<source::UseDeviceRequest, decode_use_device>, ask_source, kUseDeviceKeys,
     OtherKeys::ignored},
    {K::stop, "stop", takes_nothing<source::StopRequest>, ask_source, {}, OtherKeys::ignored},
    {K::set_preview_visible, "set_preview_visible",
     decoded<source::SetPreviewVisibleRequest, decode_set_preview_visible>, ask_source, kPreviewKeys},
    {K::set_view_mode, "set_view_mode", decoded<source::SetViewModeRequest, decode_set_view_mode>, ask_source,
     kViewModeKeys},
    {K::set_axis, "set_axis", decoded<source::SetAxisRequest, decode_set_axis>, ask_source, kCellKeys},
    {K::nudge_to, "nudge_to", decoded<source::NudgeToRequest, decode_nudge_to>, ask_source, kNudgeKeys},
    {K::release_torque, "release_torque", takes_nothing<source::ReleaseTorqueRequest>, ask_source},
    {K::lock_torque, "lock_torque", takes_nothing<source::LockTorqueRequest>, ask_source},
    {K::clone_movement, "clone_movement", decoded<source::CloneMovementRequest, decode_clone_movement>, ask_source,
     kCloneKeys},
    {K::safe, "safe", takes_nothing<source::SafePoseRequest>, ask_source},
    {K::move_joint, "move_joint", decoded<source::MoveJointRequest, decode_move_joint>, ask_source, kMoveJointKeys},
    {K::read_pose, "read_pose", takes_nothing<source::ReadPoseRequest>, ask_source},
    {K::add_pose, "add_pose", decoded<source::AddPoseRequest, decode_add_pose>, ask_source, kAddPoseKeys},
    {K::delete_pose, "delete_pose", decoded<source::DeletePoseRequest, decode_delete_pose>, ask_source, kRowKeys},
    {K::set_move_speed, "set_move_speed", decoded<source::SetMoveSpeedRequest, decode_set_move_speed>, ask_source,
     kSpeedKeys},
};
// Keeps one row per command kind, checked at compile time.
static_assert(std::size(kRows) == source::kStationCommandCount);

// Checked at compile time: row i must hold kind i, so that indexing by kind in
// call_station_command lands on that kind's own row.
constexpr bool rows_in_kind_order() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_kind_order());

}  // namespace

// The whole table, in kind order.
std::span<const StationCommandRow> station_command_rows() {
  return kRows;
}

// A linear scan comparing bytes exactly; returns nullptr when no row's name matches.
const StationCommandRow* station_command_row(std::string_view name) {
  for (const StationCommandRow& row : kRows)
    if (name == row.name) return &row;
  return nullptr;
}

std::optional<StationCommandError> unknown_argument(const StationCommandRow& row, const json& args) {
  // A row that ignores other keys, and args that are not an object, skip this check; the decoder
  // still sees those args.
  if (row.other_keys == OtherKeys::ignored || !args.is_object()) return std::nullopt;
  // The nlohmann object keeps its keys sorted, so the first unread key reported is the first in
  // byte order: for delete_pose with {"zeta":1,"alpha":2}, "alpha" is named.
  for (const auto& [key, value] : args.items()) {
    if (std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end()) continue;
    std::string takes = "it takes no arguments";
    if (!row.keys.empty()) {
      takes = "expected one of ";
      // Builds the list of accepted keys in the row's order, for example "expected one of
      // movement, pose" for delete_pose.
      for (std::size_t i = 0; i < row.keys.size(); ++i) takes += (i ? ", " : "") + std::string(row.keys[i]);
    }
    return invalid_args(fmt::format("unknown argument {} for {}; {}", base::echo_in_quotes(key), row.name, takes),
                        "an argument the command does not read is refused, so that a misspelt one is never taken "
                        "as absent");
  }
  return std::nullopt;
}

StationCommandValue call_station_command(source::StationCommandKind kind, const json& args,
                                         source::StationSource& source) {
  // `kind` must be a valid StationCommandKind; the index is not checked here, and
  // rows_in_kind_order guarantees it reaches the right row.
  const StationCommandRow& row = kRows[static_cast<size_t>(kind)];
  // Unknown keys are refused before decoding, so a misspelt key is reported even when a required
  // key is also missing.
  if (auto unknown = unknown_argument(row, args)) return fail(std::move(*unknown));
  auto request = row.decode(args);
  if (!request) return fail(request.error());
  return row.handle(std::move(*request), source);
}

// Dispatches to the ReplyJson operator that matches the reply's alternative.
std::optional<json> station_reply_json(const source::StationReply& reply) {
  return std::visit(ReplyJson{}, reply);
}

}  // namespace orx::station::ipc
