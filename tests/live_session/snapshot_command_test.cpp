// The snapshot command over a running session, and the depth-only features refusing a
// pseudo-colour session cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "live_session/live_commands.h"
#include "live_session/scripted_source.h"
#include "snapshot/snapshot.h"
#include "support/fixtures/wait_until.h"

namespace {

using namespace orx::depth_rendering;
using namespace orx::live_session;
namespace fs = std::filesystem;
using orx::live_session::testing::ScriptedSource;

// Each test starts one scripted session in slot; TearDown stops it before deleting the temporary
// directory.
class SnapshotCommandTest : public ::testing::Test {
 public:
  LiveSessionSlot slot;
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  fs::path dir;
  std::string id;

  // The primary stream id selects which member is primary: 1 matches the scripted depth frames, 4
  // the pseudo-colour frames of the second test. value() assumes the spawn succeeded.
  void start(uint32_t primary) {
    StrictSessionSelection s;
    s.serial = "ORX0000000000000001";
    s.primary_profile_index = 0;
    s.left_profile_index = 1;
    s.right_profile_index = 2;
    s.primary_stream_id = primary;
    id = spawn_acquisition_thread(slot, s, std::make_unique<ScriptedSource>(source)).value();
  }
  // Pushes under the source mutex without notifying, since next_frame_set does not wait, then
  // polls until the session's latest frame set carries the pushed id.
  void feed(LiveFrameSet set) {
    const uint64_t wanted = set.frame_set_id;
    {
      std::lock_guard<std::mutex> lock(source->mutex);
      source->frame_sets.push_back(std::move(set));
    }
    const bool arrived = orx::test::wait_until([&] {
      auto latest = latest_live_frame_set(slot, id);
      auto& set = latest.value();
      return set && set->frame_set_id == wanted;
    });
    // FAIL() returns only from this helper, so the calling test carries on and reports its own
    // failures too.
    if (!arrived) FAIL() << "frame set " << wanted << " never arrived";
  }
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array rather
    // than a literal.
    char templ[] = "/tmp/orx-snapcmd-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  void TearDown() override {
    stop_current_live_session(slot);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Empty for success, so comparing with "" checks success and prints the error code on failure.
  std::string code_of(const orx::base::Result<nlohmann::ordered_json, CommandErrorRecord>& r) {
    return r ? "" : r.error().code;
  }
};

TEST_F(SnapshotCommandTest, FrameSetChoiceAndDestination) {
  start(1);
  using Req = orx::snapshot::SnapshotLiveFrameSetRequest;
  // Before any frame set has been fed, asking for the latest one answers LIVE_FRAME_SET_REPLACED.
  EXPECT_EQ(code_of(orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::nullopt, dir.string()})),
            "LIVE_FRAME_SET_REPLACED");
  feed(orx::live_session::testing::depth_frame_set(21));
  // Set 20 was never fed and 21 is the latest, so asking for 20 is also treated as replaced.
  EXPECT_EQ(code_of(orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::string("20"), dir.string()})),
            "LIVE_FRAME_SET_REPLACED");
  // "9" is not the id of the running session.
  EXPECT_EQ(code_of(orx::snapshot::snapshot_live_frame_set(slot, Req{"9", std::nullopt, dir.string()})),
            "LIVE_SESSION_REPLACED");
  // A destination directory that does not exist is refused, not created.
  EXPECT_EQ(code_of(orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::nullopt, (dir / "missing").string()})),
            "SNAPSHOT_DESTINATION_INVALID");

  // A snapshot writes a frame_set_<id> directory inside the destination; the reply gives its path,
  // the id as a string, and the files in this order.
  auto ok = orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::string("21"), dir.string()});
  ASSERT_EQ(code_of(ok), "");
  const auto& reply = ok.value();
  EXPECT_EQ(
      reply.dump(),
      nlohmann::ordered_json(
          {{"path", (dir / "frame_set_21").string()},
           {"frameSetId", "21"},
           {"files", {"depth.pgm", "depth.png", "depth_color.png", "left_ir.jpg", "right_ir.jpg", "metadata.json"}}})
          .dump());
  // With no frame set id the latest (21) is taken again, and its directory already exists.
  auto again = orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::nullopt, dir.string()});
  EXPECT_EQ(code_of(again), "SNAPSHOT_ALREADY_EXISTS");
  EXPECT_EQ(again.error().raw, "snapshot destination already exists: " + (dir / "frame_set_21").string());

  // Without a destination: the Downloads folder and generated, distinct names.
  const char* home = std::getenv("HOME");
  // HOME and XDG_CONFIG_HOME point into the temporary directory so the default Downloads folder
  // lands there; both are restored before any assertion, so a failed ASSERT cannot leave them
  // changed.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = home ? home : "", saved_config = config ? config : "";
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto first = orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::nullopt, std::nullopt});
  auto second = orx::snapshot::snapshot_live_frame_set(slot, Req{id, std::nullopt, std::nullopt});
  // A variable that was unset before the test is unset again rather than set to an empty string.
  home ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  config ? ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(code_of(first), "");
  ASSERT_EQ(code_of(second), "");
  // Two snapshots of the same frame set without a destination get distinct generated paths in the
  // same folder.
  EXPECT_NE(first.value()["path"], second.value()["path"]);
  EXPECT_EQ(fs::path(std::string(first.value()["path"])).parent_path(), dir / "Downloads");
}

TEST_F(SnapshotCommandTest, PseudoColourSessionRefusesDepthFeaturesCleanly) {
  start(4);
  // Every member is an IR-style frame with a tag payload; the stream-4 member, primary in this
  // session, is given format 6, the format this test uses for its pseudo-colour primary.
  LiveFrameSet set{5,
                   {orx::live_session::testing::ir_frame(4, 5), orx::live_session::testing::ir_frame(2, 5),
                    orx::live_session::testing::ir_frame(3, 5)}};
  set.members[0].format_id = 6;
  feed(set);
  {
    // One more stream-4 frame goes through next_frame, so poll_live_stream_frames has a frame and
    // token; no notify is sent, so it is taken when the thread's wait next checks its predicate.
    std::lock_guard<std::mutex> lock(source->mutex);
    auto f = orx::live_session::testing::ir_frame(4, 6);
    f.format_id = 6;
    source->frames.push_back(f);
  }
  std::optional<StreamFramesPoll> frames;
  orx::test::wait_until([&] {
    frames = poll_live_stream_frames(slot, id, std::nullopt, std::nullopt).value();
    return frames.has_value();
  });
  ASSERT_TRUE(frames);
  const std::string token = std::to_string(frames->frames[0].token);
  // 1024 bytes, all 9; their content is irrelevant because the render is refused.
  std::vector<uint8_t> palette(1024, 9);
  DepthRenderWorkspace workspace;
  // Rendering stream 4 fails because its frame is not Depth16, and the mapped error keeps that
  // text.
  auto rendered = render_live_depth_rgba(slot, workspace, id, 4, token, DepthRenderOptions{false, 0, 5000}, palette);
  ASSERT_FALSE(rendered.ok());
  const auto mapped = map_live_session_error(rendered.error());
  EXPECT_EQ(mapped.code, "LIVE_DEPTH_FILTER_FAILED");
  EXPECT_EQ(mapped.raw, "rendered depth requires a Depth16 stream frame");
  // Frame set 5 has no depth member, so sampling it reports MemberMissing.
  EXPECT_EQ(sample_live_frame_set_depth(slot, id, "5", 0, 0).error().kind, LiveErrorKind::MemberMissing);

  // The snapshot itself needs no depth: the pseudo-colour JPEG is saved as it came.
  auto snap = orx::snapshot::snapshot_live_frame_set(slot, {id, std::nullopt, dir.string()});
  ASSERT_EQ(code_of(snap), "");
  // The first file listed is the saved pseudo-colour JPEG.
  EXPECT_EQ(snap.value()["files"][0], "pseudo_color.jpg");
}

}  // namespace
