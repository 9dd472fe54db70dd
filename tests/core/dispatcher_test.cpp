// The command table and registry over the in-process bridge, NativeState's tear-down order, and the
// start-up helpers (unattended switch, token file, command line).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "core/command_error.h"
#include "core/command_table.h"
#include "core/native_state.h"
#include "core/startup.h"
#include "context.h"
#include "support/fixtures/wait_until.h"

namespace orx::core {
namespace {

namespace fs = std::filesystem;

// Turns the callback-style invoke into a blocking call. The callback captures the promise by
// reference, so this function must not return before the callback fires, and get() blocks until it
// does; a command that never answers hangs the test here.
host::Outcome call(host::AppContext& app, const std::string& name, std::string_view body) {
  std::promise<host::Outcome> promise;
  auto answer = promise.get_future();
  app.invoke(name, body, [&](host::Outcome outcome) { promise.set_value(std::move(outcome)); });
  return answer.get();
}

// The table must hold exactly 45 entries with no name repeated, 13 of them async. The spot checks
// pin argument order and mode for a few commands, and lookup must be an exact match.
TEST(CommandTable, HoldsTheFortyFiveCommandsOnce) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 45u);
  std::set<std::string_view> names;
  int async = 0;
  for (const auto& spec : table) {
    // insert reports false for a name already seen, so a duplicate fails with that name printed.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    if (spec.mode == CommandMode::Async) ++async;
  }
  EXPECT_EQ(async, 13);
  struct Case {
    std::string name;
    std::vector<std::string_view> keys;
    CommandMode mode;
  };
  // argument_keys yields keys in declaration order, and the vector comparison checks that order
  // too; a command without arguments yields an empty list.
  for (const auto& c : std::vector<Case>{
           {"capture_transport_capabilities", {}, CommandMode::Sync},
           {"get_live_depth_rgba",
            {"state", "sessionId", "streamId", "token", "options", "palette"},
            CommandMode::Sync},
           {"run_accuracy_probe", {"state", "runtime", "request"}, CommandMode::Async},
           {"upload_calibration_usb", {"serial", "calibrationPackage", "onProgress"}, CommandMode::Async},
           {"load_station_config", {"runtime", "camera", "path"}, CommandMode::Async},
           {"restore_calibration", {"boardHost", "backupDir"}, CommandMode::Sync},
       }) {
    const auto* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(argument_keys(*spec), c.keys) << c.name;
    EXPECT_EQ(spec->mode, c.mode) << c.name;
  }
  // Lookup is case-sensitive, does not trim, and does not match prefixes: a capitalised first
  // letter, a trailing space and a truncated name all miss.
  EXPECT_EQ(find_command("Get_device_change_epoch"), nullptr);
  EXPECT_EQ(find_command("get_device_change_epoch "), nullptr);
  EXPECT_EQ(find_command("get_device_change"), nullptr);
}

class Dispatcher : public ::testing::Test {
 protected:
  // The state is built with no SDK context and the reason "no library", and is handed to the app
  // before the registry exists. Core bodies are registered before install(), so every test starts
  // with them in place.
  void SetUp() override {
    app = host::AppContext::create();
    state = std::make_shared<NativeState>(SdkState{std::nullopt, "no library", std::nullopt});
    app->states.manage(state);
    registry = std::make_shared<CommandRegistry>(app);
    register_core_commands(*registry);
    registry->install();
  }
  // Drain before release, the same order the Shutdown test below shows is needed so that running
  // tasks end before NativeState is torn down.
  void TearDown() override {
    app->drain();
    app->release_states();
  }
  std::shared_ptr<host::AppContext> app;
  std::shared_ptr<NativeState> state;
  std::shared_ptr<CommandRegistry> registry;
};

// The epoch comes back as a decimal string even with no library. The maximum 64-bit value,
// 18446744073709551615, shows it is neither truncated nor routed through a signed or floating
// type. An empty body is accepted as well as "{}".
TEST_F(Dispatcher, EpochIsADecimalStringEvenWithoutTheLibrary) {
  EXPECT_EQ(call(*app, "get_device_change_epoch", "{}").value, "0");
  state->device_change_epoch->store(17);
  EXPECT_EQ(call(*app, "get_device_change_epoch", "").value, "17");
  state->device_change_epoch->store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(call(*app, "get_device_change_epoch", "{}").value, "18446744073709551615");
}

// The not-found text quotes the name verbatim, so the trailing-space case yields two spaces before
// "not found". start_live_session is in the table but is not registered by register_core_commands,
// and shutdown is not in the table at all.
TEST_F(Dispatcher, NamesOutsideTheTableOrWithoutABodyAreNotFound) {
  struct Case {
    std::string name, text;
  };
  for (const auto& c : std::vector<Case>{
           {"Get_device_change_epoch", "Command Get_device_change_epoch not found"},
           {"get_device_change_epoch ", "Command get_device_change_epoch  not found"},
           {"start_live_session", "Command start_live_session not found"},  // in the table, not built here
           {"shutdown", "Command shutdown not found"},
       }) {
    auto outcome = call(*app, c.name, "{}");
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.value, c.text);
  }
  // register_body throws logic_error for a name outside the table and for a name that already has
  // a body, here one the core registration supplied.
  EXPECT_THROW(registry->register_body("not_a_command", [](const host::Invoke&) { return host::Outcome::json(1); }),
               std::logic_error);
  EXPECT_THROW(
      registry->register_body("get_device_change_epoch", [](const host::Invoke&) { return host::Outcome::json(1); }),
      std::logic_error);
}

// Arguments are read in the order the body asks for them, and a failure in any read answers the
// call before the rest of the body runs.
TEST_F(Dispatcher, ArgumentsAreTakenInOrderBeforeTheBodyRuns) {
  std::atomic<bool> ran{false};
  registry->register_body("poll_live_frame_set", [&](const host::Invoke& c) {
    auto native = c.state<NativeState>("state");
    auto session = c.arg<std::string>("sessionId");
    auto after = c.arg<std::optional<std::string>>("afterFrameSetId");
    ran = true;
    return host::Outcome::json({{"session", session}, {"after", after.value_or("none")}});
  });
  // afterFrameSetId is present but the required sessionId is not. The answer names the key twice,
  // once in the wrapper and once in the inner message, and ran stays false.
  auto missing = call(*app, "poll_live_frame_set", R"({"afterFrameSetId": "3"})");
  EXPECT_EQ(missing.value,
            "invalid args `sessionId` for command `poll_live_frame_set`: command poll_live_frame_set missing "
            "required key sessionId");
  EXPECT_FALSE(ran);
  // An optional argument that is absent reads as nullopt, which the body turns into "none".
  auto ok = call(*app, "poll_live_frame_set", R"({"sessionId": "1"})");
  EXPECT_EQ(ok.value, (nlohmann::json{{"session", "1"}, {"after", "none"}}));
}

// command_failure answers with a structured error carrying code and raw fields. An exception
// escaping a body is caught and answered as "command <name> panicked: <what()>" instead of being
// lost.
TEST_F(Dispatcher, FailuresAndPanicsAnswerTheCall) {
  registry->register_body("get_diagnostics",
                          [](const host::Invoke&) { return command_failure(diagnostics_state_lock_error()); });
  registry->register_body("clear_diagnostics",
                          [](const host::Invoke&) -> host::Outcome { throw std::runtime_error("boom"); });
  auto failed = call(*app, "get_diagnostics", "{}");
  EXPECT_EQ(failed.value["code"], "DIAGNOSTICS_STATE_FAILED");
  EXPECT_EQ(failed.value["raw"], "poisoned lock: another task failed inside");
  EXPECT_EQ(call(*app, "clear_diagnostics", "{}").value, "command clear_diagnostics panicked: boom");
}

TEST_F(Dispatcher, AsynchronousCommandsRunConcurrently) {
  // Two start_recording calls both run at once: the second starts while the first still waits.
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::promise<void> release;
  // A shared_future lets both bodies wait on the same release.
  auto released = release.get_future().share();
  registry->register_body("start_recording", [&](const host::Invoke&) {
    // The atomic increment lets exactly one body see 2, so the promise is set once.
    if (++started == 2) both_started.set_value();
    released.wait();
    return host::Outcome::json("recorded");
  });
  std::promise<host::Outcome> a, b;
  app->invoke("start_recording", "{}", [&](host::Outcome o) { a.set_value(std::move(o)); });
  app->invoke("start_recording", "{}", [&](host::Outcome o) { b.set_value(std::move(o)); });
  both_started.get_future().wait();
  release.set_value();
  EXPECT_EQ(a.get_future().get().value, "recorded");
  EXPECT_EQ(b.get_future().get().value, "recorded");
}

// Destroying NativeState must stop the recording first, then the live session, and only then close
// the SDK context. Each stop callback checks that the context and its monitor thread are still
// alive when it runs.
TEST(NativeStateTeardown, StopsTheRecordingThenTheSessionThenClosesTheContext) {
  std::vector<std::string> order;
  // A context with a running device monitor: closing it stops and joins that thread, which the
  // library's count of live monitor threads shows.
  const std::size_t monitors_before = orx::live_monitor_threads();
  {
    auto context = open_sdk_context();
    ASSERT_TRUE(context) << context.error();
    // Registering a device-change callback starts the context's monitor thread, which the next
    // assertion counts.
    ASSERT_EQ(orx_context_set_device_changed_callback(
                  context.value().handle, 50,
                  [](const orx_device_info*, std::size_t, const orx_device_info*, std::size_t, void*) {}, nullptr),
              ORX_STATUS_OK);
    ASSERT_EQ(orx::live_monitor_threads(), monitors_before + 1);
    // The context is moved into the state, which owns it from here; leaving the block runs the
    // tear-down.
    NativeState state(SdkState{std::move(context.value()), std::nullopt, std::nullopt});
    // The callbacks capture state by reference. That holds because they run inside its destructor,
    // before the object is gone.
    state.control.set_recording_stop([&](std::optional<std::string_view> session) -> std::optional<CommandError> {
      order.push_back("recording");
      EXPECT_FALSE(session.has_value());  // tear-down stops whatever records
      EXPECT_TRUE(state.sdk.lock()->context.has_value());
      EXPECT_EQ(orx::live_monitor_threads(), monitors_before + 1);
      return std::nullopt;
    });
    state.control.set_session_stop([&]() -> std::optional<CommandError> {
      order.push_back("live");
      EXPECT_TRUE(state.sdk.lock()->context.has_value());  // the context is closed last
      EXPECT_EQ(orx::live_monitor_threads(), monitors_before + 1);
      return std::nullopt;
    });
  }
  // After the block, both stops have run in order and the monitor thread count is back where it
  // started.
  EXPECT_EQ(order, (std::vector<std::string>{"recording", "live"}));
  EXPECT_EQ(orx::live_monitor_threads(), monitors_before) << "the context was not closed";
  // With nothing to stop and no context, tear-down only releases memory.
  NativeState empty(SdkState{std::nullopt, "no library", std::nullopt});
  // The diagnostics buffer already has its full capacity reserved on a freshly built state.
  EXPECT_EQ(empty.diagnostics.lock()->capacity(), DiagnosticsLog::kLimit);
}

// 300 entries are pushed into a ring of 256, so the oldest 44 (codes 0 to 43) are dropped. The
// first kept is "44" and the last is "299". Each push reports success, and timestamps carry a
// "unix-ms:" prefix.
TEST(NativeStateTeardown, DiagnosticsRingKeepsTheNewest256) {
  NativeState state(SdkState{std::nullopt, "x", std::nullopt});
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(state.push_diagnostic(
        new_diagnostic_entry("info", "device", std::to_string(i), "k", "r", std::nullopt, false, std::nullopt)));
  auto entries = state.diagnostics.lock()->entries();
  ASSERT_EQ(entries.size(), 256u);
  EXPECT_EQ(entries.front().code, "44");
  EXPECT_EQ(entries.back().code, "299");
  EXPECT_EQ(entries.front().timestamp.rfind("unix-ms:", 0), 0u);
}

// Only a lone "1" turns the switch on. Surrounding whitespace is ignored, multi-byte spaces
// included, but leading zeros, words, an inner space, bytes that are not valid text, an empty
// value and an unset variable all leave it off.
TEST(Startup, UnattendedSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{
           {"1", true},
           {" 1 ", true},
           {"\t1\n", true},
           {"\xC2\xA0"
            "1\xE3\x80\x80",
            true},
           {"01", false},
           {"true", false},
           {"yes", false},
           {"", false},
           {nullptr, false},
           {"1\xFF", false},
           {"\xFF"
            "1",
            false},
           {"1 1", false},
       }) {
    EXPECT_EQ(autorun_requested(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(Startup, TokenFileIsPrivateAndNeverFollowsALink) {
  auto dir = fs::temp_directory_path() / ("orx-token-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto file = dir / "token";
  // The old contents are longer than the token, so reading back exactly "abc" proves the file was
  // truncated rather than partly overwritten.
  std::ofstream(file) << "old contents that are longer";
  // A pre-existing 0644 file must end up 0600, so the mode is tightened on an existing file too,
  // not only set at creation.
  fs::permissions(file, fs::perms(0644));
  EXPECT_FALSE(write_token_file(file, "abc").has_value());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "abc");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "link");
  // A returned value means an error. Writing through the link is refused, and the link's target
  // keeps its contents.
  EXPECT_TRUE(write_token_file(dir / "link", "abc").has_value());
  std::ifstream kept(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
  fs::remove_all(dir);
}

// With no arguments the port is 47218. Port 0 is accepted, while 65536, a sign, trailing
// characters, a missing value and an unknown flag are all refused with a non-empty error.
TEST(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int port;
    bool no_window;
    std::string token_file;
  };
  for (const auto& c : std::vector<Case>{
           {{}, true, 47218, false, ""},
           {{"--port", "0", "--no-window"}, true, 0, true, ""},
           {{"--port", "5000", "--token-file", "/tmp/t"}, true, 5000, false, "/tmp/t"},
           {{"--port", "65536"}, false, 0, false, ""},
           {{"--port", "+80"}, false, 0, false, ""},
           {{"--port", "80x"}, false, 0, false, ""},
           {{"--port"}, false, 0, false, ""},
           {{"--windowless"}, false, 0, false, ""},
       }) {
    // argv[0] is a program name. The const_casts assume the parser does not write to the strings,
    // which stay alive in c.args for this iteration.
    std::vector<char*> argv{const_cast<char*>("dravolune-tool")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    std::string error;
    auto options = parse_program_options(static_cast<int>(argv.size()), argv.data(), error);
    EXPECT_EQ(options.has_value(), c.ok) << error;
    if (!options) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->no_window, c.no_window);
    EXPECT_EQ(options->token_file.value_or(""), c.token_file);
  }
}

}  // namespace
}  // namespace orx::core
namespace orx::core {
namespace {

// The task's body waits until the drain has begun, then checks whether the state's tear-down has
// already run. A drain that waits for running tasks keeps the tear-down behind it.
TEST(Shutdown, RunningTasksEndBeforeNativeStateIsTornDown) {
  auto app = host::AppContext::create();
  auto torn_down = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<NativeState>(SdkState{std::nullopt, "no library", std::nullopt});
  // The stop callback runs only when NativeState is destroyed, so torn_down marks that the
  // tear-down happened.
  state->control.set_recording_stop([torn_down](std::optional<std::string_view>) -> std::optional<CommandError> {
    *torn_down = true;
    return std::nullopt;
  });
  // The test gives up its own reference, so the managed states are what keep NativeState alive
  // until release_states.
  app->states.manage(std::move(state));
  auto registry = std::make_shared<CommandRegistry>(app);
  registry->install();
  std::promise<void> started;
  // This starts true, so the check only passes if the body ran to its end and saw no tear-down
  // yet.
  std::atomic<bool> saw_teardown{true};
  registry->register_body("snapshot_live_frame_set", [&](const host::Invoke& c) {
    auto native = c.state<NativeState>("state");
    started.set_value();
    // Waiting until draining() is true places the check below inside the drain itself.
    EXPECT_TRUE(test::wait_until([&] { return app->draining(); }));
    // A drain that does not wait for this task lets the tear-down run next; no event marks that it did
    // not, so a short window gives it the chance to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    saw_teardown = torn_down->load();
    return host::Outcome::json("saved");
  });
  std::promise<host::Outcome> answer;
  app->invoke("snapshot_live_frame_set", "{}", [&](host::Outcome o) { answer.set_value(std::move(o)); });
  started.get_future().wait();
  // The order of the program's end: drain the pools, then release the managed states.
  app->drain();
  app->release_states();
  EXPECT_FALSE(saw_teardown.load());
  EXPECT_TRUE(torn_down->load());
  EXPECT_EQ(answer.get_future().get().value, "saved");
}

}  // namespace
}  // namespace orx::core
