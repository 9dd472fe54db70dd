// The diagnostics ring and the support bundle: the ring keeps the newest 256 with ids per reading,
// the bundle is byte-exact, and every export refusal leaves existing files as they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "device_commands/devcmd_fixture.h"
#include "device_commands/diagnostics_commands.h"

namespace orx::device_commands {
namespace {

// Builds a distinct entry for each n, with its timestamp n milliseconds past a fixed base and its
// code CODE_n. For example, entry(45) has timestamp "unix-ms:1700000000045" and code "CODE_45",
// which lets the tests see which entries survived.
core::DiagnosticEntry entry(int n) {
  core::DiagnosticEntry e;
  e.timestamp = fmt::format("unix-ms:{}", 1700000000000 + n);
  e.severity = "info";
  e.subsystem = "device";
  e.code = fmt::format("CODE_{}", n);
  e.summary_key = "logs.deviceChanged";
  e.raw = fmt::format("event {}", n);
  return e;
}

// A NativeState with an empty SdkState and a chosen epoch value; the diagnostics commands tested
// here need no cameras.
std::shared_ptr<core::NativeState> bare_state(std::uint64_t epoch = 0) {
  return std::make_shared<core::NativeState>(core::SdkState{}, epoch);
}

// 300 pushes into a ring that holds 256 evict the oldest 44, so the first entry kept is entry(45)
// and the last is entry(300).
TEST(DiagnosticsRing, KeepsTheNewest256WithIdsOfThisReading) {
  auto state = bare_state();
  for (int n = 1; n <= 300; ++n) ASSERT_TRUE(state->push_diagnostic(entry(n)));
  auto listed = list_diagnostics(*state);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 256u);
  EXPECT_EQ(listed.value().front().entry.code, "CODE_45");
  // An id joins the timestamp, the entry's position in this listing and the code. The position
  // starts again at 0 for the oldest kept entry, so CODE_45 gets 0 and CODE_300 gets 255.
  EXPECT_EQ(listed.value().front().id, "unix-ms:1700000000045:0:CODE_45");
  EXPECT_EQ(listed.value().back().id, "unix-ms:1700000000300:255:CODE_300");
  // Capacity is still 256 after 300 pushes, so eviction reuses the reserved storage rather than
  // growing the container.
  EXPECT_EQ(state->diagnostics.lock()->capacity(), 256u);  // no growth past the reserved slots

  ASSERT_TRUE(clear_diagnostics(*state).ok());
  EXPECT_TRUE(list_diagnostics(*state).value().empty());
  // An empty list serialises as an empty JSON array, not as null.
  EXPECT_EQ(diagnostics_list_json({}).dump(), "[]");
}

TEST(DiagnosticsRing, ListReplyOrderAndNulls) {
  auto state = bare_state();
  auto e = entry(1);
  e.action_key = "actions.refresh";
  e.retryable = true;
  state->push_diagnostic(e);
  // The list reply keeps a fixed key order, with id first and actionKey last. An unset detail is
  // written as null, and the retryable and actionKey values set on the entry are carried through.
  EXPECT_EQ(diagnostics_list_json(list_diagnostics(*state).value()).dump(),
            R"([{"id":"unix-ms:1700000000001:0:CODE_1","timestamp":"unix-ms:1700000000001","severity":"info",)"
            R"("subsystem":"device","code":"CODE_1","summaryKey":"logs.deviceChanged","raw":"event 1","detail":null,)"
            R"("retryable":true,"actionKey":"actions.refresh"}])");
}

// Once the ring's lock is poisoned, every command that touches the ring fails with one shared
// error instead of using possibly half-updated state.
TEST(DiagnosticsRing, PoisonedLock) {
  auto state = bare_state();
  test::poison(state->diagnostics);
  // A push onto a poisoned ring reports the failure by returning false rather than by throwing.
  EXPECT_FALSE(state->push_diagnostic(entry(1)));
  for (const auto& error : {list_diagnostics(*state).error(), clear_diagnostics(*state).error()}) {
    EXPECT_EQ(error.code, "DIAGNOSTICS_STATE_FAILED");
    EXPECT_EQ(error.raw, "poisoned lock: another task failed inside");
    EXPECT_EQ(error.message_key, "errors.diagnosticsFailed");
  }
  test::ScratchDir dir;
  // The export reads the ring too, so it fails with the state error even though the path is new
  // and valid.
  EXPECT_EQ(export_diagnostics(*state, dir.file("b.json")).error().code, "DIAGNOSTICS_STATE_FAILED");
}

TEST(SupportBundle, ByteExact) {
  // Epoch 17 must appear in the bundle as the string "17", not as a number.
  auto state = bare_state(17);
  auto e = entry(1);
  // Non-ASCII text is written as it is, and the embedded quotes are escaped with backslashes.
  e.raw = "caméra \"front\"";
  state->push_diagnostic(e);
  auto w = entry(2);
  w.severity = "warning";
  w.action_key = "actions.refresh";
  w.retryable = true;
  state->push_diagnostic(w);
  test::ScratchDir dir;
  const std::string path = dir.file("bundle.json");
  ASSERT_TRUE(export_diagnostics(*state, path).ok());
  // Unlike the list reply, the bundle sorts keys alphabetically at both levels and indents by two
  // spaces. An unset actionKey is null, retryable defaults to false, and the file ends at the
  // closing brace with no newline.
  EXPECT_EQ(test::read_file(path),
            "{\n"
            "  \"deviceChangeEpoch\": \"17\",\n"
            "  \"diagnostics\": [\n"
            "    {\n"
            "      \"actionKey\": null,\n"
            "      \"code\": \"CODE_1\",\n"
            "      \"detail\": null,\n"
            "      \"id\": \"unix-ms:1700000000001:0:CODE_1\",\n"
            "      \"raw\": \"caméra \\\"front\\\"\",\n"
            "      \"retryable\": false,\n"
            "      \"severity\": \"info\",\n"
            "      \"subsystem\": \"device\",\n"
            "      \"summaryKey\": \"logs.deviceChanged\",\n"
            "      \"timestamp\": \"unix-ms:1700000000001\"\n"
            "    },\n"
            "    {\n"
            "      \"actionKey\": \"actions.refresh\",\n"
            "      \"code\": \"CODE_2\",\n"
            "      \"detail\": null,\n"
            "      \"id\": \"unix-ms:1700000000002:1:CODE_2\",\n"
            "      \"raw\": \"event 2\",\n"
            "      \"retryable\": true,\n"
            "      \"severity\": \"warning\",\n"
            "      \"subsystem\": \"device\",\n"
            "      \"summaryKey\": \"logs.deviceChanged\",\n"
            "      \"timestamp\": \"unix-ms:1700000000002\"\n"
            "    }\n"
            "  ],\n"
            "  \"schemaVersion\": 1\n"
            "}");
  // The partial file used during the write is gone once the export succeeds.
  EXPECT_FALSE(std::filesystem::exists(dir.file("bundle.json.part")));
}

// An empty ring still yields the diagnostics key, holding an empty array.
TEST(SupportBundle, EmptyRingOnAFreshStart) {
  auto state = bare_state();
  test::ScratchDir dir;
  const std::string path = dir.file("bundle");
  ASSERT_TRUE(export_diagnostics(*state, path).ok());  // written through bundle.json.part, ends as bundle
  EXPECT_EQ(test::read_file(path),
            "{\n  \"deviceChangeEpoch\": \"0\",\n  \"diagnostics\": [],\n  \"schemaVersion\": 1\n}");
}

TEST(SupportBundle, PartialPathNames) {
  struct Case {
    const char* path;
    const char* partial;
  };
  // Only the last extension is replaced by ".json.part". So "a.b.c" loses ".c" and becomes
  // "a.b.json.part", while "bundle.txt" and "bundle" both map to "bundle.json.part". A leading-dot
  // name such as ".hidden" counts as having no extension and keeps its whole name.
  const Case cases[] = {{"/d/bundle.json", "/d/bundle.json.part"},
                        {"/d/bundle.txt", "/d/bundle.json.part"},
                        {"/d/bundle", "/d/bundle.json.part"},
                        {"/d/a.b.c", "/d/a.b.json.part"},
                        {"/d/.hidden", "/d/.hidden.json.part"}};
  for (const auto& c : cases) EXPECT_EQ(partial_bundle_path(c.path), c.partial) << c.path;
}

TEST(SupportBundle, Refusals) {
  test::ScratchDir dir;
  dir.write("taken.json", "first");
  dir.write("stale.json.part", "half");
  // The link points at a path that does not exist, so the existence check must not follow links: a
  // dangling link still counts as a taken name.
  std::filesystem::create_directory(dir.path() / "folder");
  ::symlink((dir.path() / "nowhere").c_str(), dir.file("dangling.json").c_str());
  struct Case {
    std::string path;
    std::string code;
    std::string raw;
  };
  const std::string pick = "select a JSON support-bundle path";
  // The cases cover blank, root, "." and ".." paths; existing entries, including a directory and a
  // dangling link; and paths whose partial file exists. "stale.txt" counts because it maps to
  // stale.json.part. They also cover a missing or non-directory parent, relative paths, and
  // embedded NUL or newline characters. The explicit length 7 keeps the NUL inside the string.
  const Case cases[] = {
      {"", "DIAGNOSTICS_EXPORT_INVALID_PATH", pick},
      {"   ", "DIAGNOSTICS_EXPORT_INVALID_PATH", pick},
      {"/", "DIAGNOSTICS_EXPORT_INVALID_PATH", pick},
      {dir.file(".."), "DIAGNOSTICS_EXPORT_INVALID_PATH", pick},
      {dir.file("."), "DIAGNOSTICS_EXPORT_INVALID_PATH", pick},
      {dir.file("folder") + "/", "DIAGNOSTICS_EXPORT_EXISTS", "support bundle already exists; choose a new path"},
      {dir.file("taken.json"), "DIAGNOSTICS_EXPORT_EXISTS", "support bundle already exists; choose a new path"},
      {dir.file("dangling.json"), "DIAGNOSTICS_EXPORT_EXISTS", "support bundle already exists; choose a new path"},
      {dir.file("stale.json"), "DIAGNOSTICS_EXPORT_EXISTS",
       "incomplete support bundle already exists; choose a new path"},
      {dir.file("stale.txt"), "DIAGNOSTICS_EXPORT_EXISTS",
       "incomplete support bundle already exists; choose a new path"},
      {dir.file("missing/bundle.json"), "DIAGNOSTICS_EXPORT_INVALID_PATH",
       "support bundle parent directory does not exist"},
      {dir.file("taken.json") + "/b.json", "DIAGNOSTICS_EXPORT_INVALID_PATH",
       "support bundle parent directory does not exist"},
      {"relative-bundle-name-nobody-has.json", "DIAGNOSTICS_EXPORT_INVALID_PATH",
       "support bundle path must be an absolute path"},
      {"./relative.json", "DIAGNOSTICS_EXPORT_INVALID_PATH", "support bundle path must be an absolute path"},
      {dir.file("a") + std::string("\0b.json", 7), "DIAGNOSTICS_EXPORT_INVALID_PATH",
       "support bundle path must not contain control characters"},
      {dir.file("line\nbreak.json"), "DIAGNOSTICS_EXPORT_INVALID_PATH",
       "support bundle path must not contain control characters"},
  };
  auto state = bare_state();
  // All refusals share the subsystem, the retry flag and the message and action keys; only the
  // code and the raw text differ per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = export_diagnostics(*state, c.path);
    ASSERT_FALSE(result.ok());
    const auto& e = result.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.raw, c.raw);
    EXPECT_EQ(e.subsystem, core::ErrorSubsystem::Diagnostics);
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.message_key, "errors.diagnosticsFailed");
    EXPECT_EQ(e.action_key, "actions.retry");
  }
  // After every refusal, the file that existed and the stale partial keep their original contents.
  EXPECT_EQ(test::read_file(dir.file("taken.json")), "first");
  EXPECT_EQ(test::read_file(dir.file("stale.json.part")), "half");
}

TEST(SupportBundle, SecondExportToTheSamePathIsRefused) {
  auto state = bare_state();
  test::ScratchDir dir;
  const std::string path = dir.file("bundle.json");
  ASSERT_TRUE(export_diagnostics(*state, path).ok());
  const std::string first = test::read_file(path);
  // The new entry would change the bundle, so unchanged bytes prove the second export did not
  // rewrite the file.
  state->push_diagnostic(entry(9));
  auto again = export_diagnostics(*state, path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().raw, "support bundle already exists; choose a new path");
  EXPECT_EQ(test::read_file(path), first);
}

// Entries are stored as valid UTF-8, so one bad text never spoils the bundle or the list reply.
TEST(SupportBundle, InvalidUtf8IsStoredWithReplacements) {
  auto state = bare_state();
  auto e = entry(1);
  // "\xff" is never valid UTF-8, and "\xc3(" is a lead byte followed by a non-continuation byte.
  // Each invalid sequence is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  e.raw = "bad \xff byte";
  e.detail = std::string("path /tmp/\xc3(");
  state->push_diagnostic(e);
  // The replacement happens at push time, so the stored entry already holds the repaired bytes.
  EXPECT_EQ(list_diagnostics(*state).value()[0].entry.raw, "bad \xef\xbf\xbd byte");
  test::ScratchDir dir;
  ASSERT_TRUE(export_diagnostics(*state, dir.file("b.json")).ok());
  EXPECT_NE(test::read_file(dir.file("b.json")).find("bad \xef\xbf\xbd byte"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.json.part")));
}

// A write that fails half-way (here: the file-size limit) removes its partial file.
TEST(SupportBundle, FailedWriteRemovesItsPartialFile) {
  auto state = bare_state();
  for (int n = 0; n < 20; ++n) state->push_diagnostic(entry(n));
  test::ScratchDir dir;
  // The soft file-size limit is lowered to 64 bytes, far below a 20-entry bundle. SIGXFSZ is
  // ignored, so the oversize write fails with an error instead of killing the test process.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The old limit and signal handler are restored right after the call, before any ASSERT could
  // leave the test with them still in force.
  auto result = export_diagnostics(*state, dir.file("big.json"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "DIAGNOSTICS_EXPORT_WRITE_FAILED");
  EXPECT_FALSE(std::filesystem::exists(dir.file("big.json.part")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("big.json")));
}

TEST(SupportBundle, UnwritableFolderIsAWriteFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto state = bare_state();
  test::ScratchDir dir;
  // The folder is read-only (0555) only for the export and is made writable again before the
  // assertions, so the scratch folder can still be removed.
  std::filesystem::create_directory(dir.path() / "ro");
  ::chmod(dir.file("ro").c_str(), 0555);
  auto result = export_diagnostics(*state, dir.file("ro/b.json"));
  ::chmod(dir.file("ro").c_str(), 0755);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "DIAGNOSTICS_EXPORT_WRITE_FAILED");
  // The raw text is the system's message for the failed open, not a fixed string.
  EXPECT_EQ(result.error().raw, "Permission denied");
}

TEST(SupportBundle, PublishingNeverReplacesAFileThatAppearedMeanwhile) {
  test::ScratchDir dir;
  const std::string partial = dir.write("late.json.part", "new bundle");
  const std::string target = dir.write("late.json", "someone else's file");
  // An empty result means success; otherwise the result holds the system error text. With the
  // target present, publishing refuses with "File exists" and touches neither file, so the partial
  // is still there for another try.
  auto failed = publish_without_replacing(partial, target);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, "File exists");
  EXPECT_EQ(test::read_file(target), "someone else's file");
  EXPECT_EQ(test::read_file(partial), "new bundle");

  std::filesystem::remove(target);
  // With the target removed, the same partial is moved into place and no partial is left behind.
  EXPECT_FALSE(publish_without_replacing(partial, target).has_value());
  EXPECT_EQ(test::read_file(target), "new bundle");
  EXPECT_FALSE(std::filesystem::exists(partial));
}

}  // namespace
}  // namespace orx::device_commands
