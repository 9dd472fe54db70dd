// The command bridge in-process, through a fake transport that calls AppContext::invoke directly:
// strict argument decoding and the framework's refusal texts as tables, answers given exactly once,
// and progress delivered in order before the reply.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/utf8.h"
#include "host/app_context.h"

namespace orx::host {
namespace {

// A record argument: record_name appears in refusals as "struct Req", and fields visits members in
// order, which fixes the order of the positional form ["A", 2, "x"] and its expected length of 3.
struct Req {
  static constexpr std::string_view record_name = "Req";
  std::string serial;
  std::uint32_t index = 0;
  std::optional<std::string> label;
  template <class V>
  void fields(V& v) {
    v("serial", serial);
    v("index", index);
    v("label", label);
  }
};

// The default value of 41 is what needs_state returns once a default Counter is managed.
struct Counter {
  int value = 41;
};

// Invokes a command and waits for its first outcome; every callback is counted so the EXPECT
// catches a second answer, while only the first sets the promise, since a second set_value would
// throw.
Outcome call(AppContext& app, const std::string& name, std::string_view body) {
  std::promise<Outcome> promise;
  auto answer = promise.get_future();
  std::atomic<int> calls{0};
  app.invoke(name, body, [&](Outcome outcome) {
    if (calls++ == 0) promise.set_value(std::move(outcome));
  });
  auto outcome = answer.get();
  EXPECT_EQ(calls.load(), 1);
  return outcome;
}

// A small command table of the kind core builds, run on the command pool like the real dispatcher.
std::shared_ptr<AppContext> make_app() {
  auto app = AppContext::create();
  // The handler keeps a plain pointer to the app; holding the shared_ptr inside a handler the app
  // owns would make the app own itself.
  app->set_command_handler([app = app.get()](Invoke& call) {
    // Copies the Invoke into shared ownership so the queued task outlives this handler call; a
    // CallRefused thrown while taking arguments or state becomes a rejection carrying its text,
    // and returning true marks the command as handled.
    auto run = [&call, app](auto body) {
      auto shared = std::make_shared<Invoke>(call);
      app->commands.submit([shared, body] {
        try {
          body(*shared);
        } catch (const CallRefused& e) {
          shared->resolver().reject(std::string(e.what()));
        }
      });
      return true;
    };
    const auto& name = call.command();
    if (name == "echo_u32") return run([](Invoke& c) { c.resolver().resolve(c.arg<std::uint32_t>("value")); });
    if (name == "echo_u64") return run([](Invoke& c) { c.resolver().resolve(c.arg<std::uint64_t>("value")); });
    if (name == "echo_i8") return run([](Invoke& c) { c.resolver().resolve(c.arg<std::int8_t>("value")); });
    if (name == "echo_f32") return run([](Invoke& c) { c.resolver().resolve(c.arg<float>("value")); });
    if (name == "echo_opt")
      return run([](Invoke& c) { c.resolver().resolve(c.arg<std::optional<std::uint16_t>>("value").value_or(999)); });
    if (name == "echo_list")
      return run([](Invoke& c) { c.resolver().resolve(c.arg<std::vector<std::uint32_t>>("ids")); });
    if (name == "take_record")
      return run([](Invoke& c) {
        auto r = c.arg<Req>("request");
        c.resolver().resolve({{"serial", r.serial}, {"index", r.index}, {"label", r.label ? Json(*r.label) : Json()}});
      });
    if (name == "two_args")
      return run([](Invoke& c) {
        auto first = c.arg<std::uint64_t>("first");
        auto second = c.arg<std::string>("second");
        c.resolver().resolve(std::to_string(first) + second);
      });
    if (name == "raw") return run([](Invoke& c) { c.resolver().resolve_bytes({0, 1, 2, 255}); });
    if (name == "needs_state") return run([](Invoke& c) { c.resolver().resolve(c.state<Counter>("state")->value); });
    // Leaves the call unanswered; the framework then answers with "ended without an answer", as
    // the Refusals table expects.
    if (name == "never_answers") return run([](Invoke&) {});
    if (name == "fails_with_object")
      return run([](Invoke& c) { c.resolver().reject({{"code", "X"}, {"raw", "went wrong"}}); });
    // Returning false for any other name leads to the "Command ... not found" refusal.
    return false;
  });
  return app;
}

struct Case {
  std::string command;
  std::string body;
  bool ok;
  Json expected;  // the answer, or the failure value
};

class BridgeCases : public ::testing::TestWithParam<Case> {};

// Each case runs on a fresh app, which is drained afterwards so no pooled task outlives the test.
TEST_P(BridgeCases, AnswersAsTheFrameworkDoes) {
  auto app = make_app();
  const auto& c = GetParam();
  auto outcome = call(*app, c.command, c.body);
  EXPECT_EQ(outcome.ok(), c.ok) << outcome.value.dump();
  EXPECT_EQ(outcome.value, c.expected) << c.command << " " << c.body;
  app->drain();
}

const std::string kBad = "invalid args `value` for command `echo_u32`: ";

// Integers are strict: a float such as 7.0 is refused for an integer type, negatives and values
// past the type's width are refused, a string or boolean never converts, unknown keys are ignored,
// a duplicate key is refused, an empty body counts as a missing key, and a top-level array is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Decoding, BridgeCases,
    ::testing::Values(
        Case{"echo_u32", R"({"value": 7})", true, 7}, Case{"echo_u32", R"({"value": 7, "unknown": [1,2]})", true, 7},
        Case{"echo_u32", R"({"value": 7.0})", false, kBad + "invalid type: floating point `7.0`, expected u32"},
        Case{"echo_u32", R"({"value": 7.5})", false, kBad + "invalid type: floating point `7.5`, expected u32"},
        Case{"echo_u32", R"({"value": -1})", false, kBad + "invalid value: integer `-1`, expected u32"},
        Case{"echo_u32", R"({"value": 4294967295})", true, 4294967295u},
        Case{"echo_u32", R"({"value": 4294967296})", false, kBad + "invalid value: integer `4294967296`, expected u32"},
        Case{"echo_u32", R"({"value": "7"})", false, kBad + "invalid type: string \"7\", expected u32"},
        Case{"echo_u32", R"({"value": true})", false, kBad + "invalid type: boolean `true`, expected u32"},
        Case{"echo_u32", R"({"value": null})", false, kBad + "invalid type: null, expected u32"},
        Case{"echo_u32", R"({})", false, kBad + "command echo_u32 missing required key value"},
        Case{"echo_u32", "", false, kBad + "command echo_u32 missing required key value"},
        Case{"echo_u32", R"({"value": 7, "value": 8})", false, kBad + "duplicate field `value`"},
        Case{"echo_u32", R"([7])", false, kBad + "invalid type: sequence, expected a map of arguments"},
        Case{"echo_u64", R"({"value": 18446744073709551615})", true, 18446744073709551615ull},
        Case{"echo_u64", R"({"value": -5})", false,
             "invalid args `value` for command `echo_u64`: invalid value: integer `-5`, expected u64"},
        Case{"echo_i8", R"({"value": -128})", true, -128},
        Case{"echo_i8", R"({"value": 128})", false,
             "invalid args `value` for command `echo_i8`: invalid value: integer `128`, expected i8"},
        Case{"echo_f32", R"({"value": 2})", true, 2.0}, Case{"echo_f32", R"({"value": 3.4e38})", true, 3.4e38f},
        Case{"echo_f32", R"({"value": 1e39})", false,
             "invalid args `value` for command `echo_f32`: invalid value: floating point `1e+39`, expected f32"},
        Case{"echo_f32", R"({"value": -1e39})", false,
             "invalid args `value` for command `echo_f32`: invalid value: floating point `-1e+39`, expected f32"},
        // A number beyond the double range fails the whole body, and names the argument it sits in.
        Case{"echo_f32", R"({"other": 1, "value": 1e999})", false,
             "invalid args `value` for command `echo_f32`: number out of range: [json.exception.out_of_range.406] "
             "number overflow parsing '1e999'"},
        Case{"echo_f32", R"({"value": "2"})", false,
             "invalid args `value` for command `echo_f32`: invalid type: string \"2\", expected f32"},
        Case{"echo_opt", R"({})", true, 999}, Case{"echo_opt", R"({"value": null})", true, 999},
        Case{"echo_opt", R"({"value": 3})", true, 3},
        Case{"echo_opt", R"({"value": 70000})", false,
             "invalid args `value` for command `echo_opt`: invalid value: integer `70000`, expected u16"},
        Case{"echo_list", R"({"ids": [1, 2, 3]})", true, Json::array({1, 2, 3})},
        Case{"echo_list", R"({"ids": [1, -2]})", false,
             "invalid args `ids` for command `echo_list`: invalid value: integer `-2`, expected u32"},
        Case{"echo_list", R"({"ids": {"a": 1}})", false,
             "invalid args `ids` for command `echo_list`: invalid type: map, expected a sequence"}));

const std::string kBadRecord = "invalid args `request` for command `take_record`: ";

// A record is taken from an object in any member order or from an array of exactly three values;
// the optional label may be absent or null, unknown members are ignored, and a wrong member type
// is reported as that member's type error.
INSTANTIATE_TEST_SUITE_P(
    Records, BridgeCases,
    ::testing::Values(
        Case{"take_record",
             R"({"request": {"serial": "A", "index": 2}})",
             true,
             {{"serial", "A"}, {"index", 2}, {"label", nullptr}}},
        Case{"take_record",
             R"({"request": {"serial": "A", "index": 2, "label": null, "other": 1}})",
             true,
             {{"serial", "A"}, {"index", 2}, {"label", nullptr}}},
        Case{"take_record", R"({"request": ["A", 2, "x"]})", true, {{"serial", "A"}, {"index", 2}, {"label", "x"}}},
        Case{"take_record", R"({"request": ["A", 2]})", false,
             kBadRecord + "invalid length 2, expected struct Req with 3 elements"},
        Case{"take_record", R"({"request": {"serial": "A"}})", false, kBadRecord + "missing field `index`"},
        Case{"take_record", R"({"request": {"serial": "A", "index": 2, "serial": "B"}})", false,
             kBadRecord + "duplicate field `serial`"},
        Case{"take_record", R"({"request": {"serial": "A", "index": 2.5}})", false,
             kBadRecord + "invalid type: floating point `2.5`, expected u32"},
        Case{"take_record", R"({"request": 5})", false, kBadRecord + "invalid type: integer `5`, expected struct Req"},
        // The first argument that cannot be taken is the one reported.
        Case{"two_args", R"({"second": 5})", false,
             "invalid args `first` for command `two_args`: command two_args missing required key first"},
        Case{"two_args", R"({"first": 1, "second": 5})", false,
             "invalid args `second` for command `two_args`: invalid type: integer `5`, expected a string"},
        Case{"two_args", R"({"first": 1, "second": "x"})", true, "1x"}));

// Names are matched exactly: case and trailing spaces count, plugin commands are refused by ACL or
// for lacking a window, unmanaged state and unanswered calls get their own texts, and a rejection
// with an object passes the object through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BridgeCases,
    ::testing::Values(
        Case{"Echo_u32", R"({"value": 1})", false, "Command Echo_u32 not found"},
        Case{"echo_u32 ", R"({"value": 1})", false, "Command echo_u32  not found"},
        Case{"", "{}", false, "Command  not found"},
        Case{"plugin:dialog|message", "{}", false, "Command plugin:dialog|message not allowed by ACL"},
        Case{"plugin:dialog|confirm", "{}", false, "Command plugin:dialog|confirm not allowed by ACL"},
        Case{"plugin:window|set_size", "{}", false, "Command plugin:window|set_size not allowed by ACL"},
        Case{"plugin:window|minimize", "{}", false,
             "Command plugin:window|minimize needs the window, and no window is open"},
        Case{"needs_state", "{}", false,
             "state not managed for field `state` on command `needs_state`. You must call `.manage()` before "
             "using this command"},
        Case{"never_answers", "{}", false, "command never_answers ended without an answer"},
        Case{"fails_with_object", "{}", false, {{"code", "X"}, {"raw", "went wrong"}}}));

// A caller's text in a refusal (a value, a key, a command's name, what the reader last read) is shown
// as its beginning and its length, however long it is.
TEST(Bridge, RefusalsShowTheCallersTextsBounded) {
  // Any caller text over 64 bytes is shown as its first 64 bytes plus "... (N bytes in all)"; for
  // a string value the suffix follows the closing quote, and the duplicate-field case repeats the
  // huge key to reach that refusal.
  auto app = make_app();
  const std::string huge(100'000, 'h');
  const std::string in_all = "... (100000 bytes in all)";
  const std::string shown = huge.substr(0, 64) + in_all;
  struct Bounded {
    std::string command, body, expected;
  };
  for (const Bounded& c : {
           Bounded{"echo_u32", "{\"value\": \"" + huge + "\"}",
                   kBad + "invalid type: string \"" + huge.substr(0, 64) + "\"" + in_all + ", expected u32"},
           Bounded{"take_record", "{\"request\": {\"serial\": \"A\", \"" + huge + "\": 1, \"" + huge + "\": 2}}",
                   kBadRecord + "duplicate field `" + shown + "`"},
           Bounded{"echo_u32", "{\"" + huge + "\": 1e999}",
                   "invalid args `" + shown +
                       "` for command `echo_u32`: number out of range: [json.exception.out_of_range.406] number "
                       "overflow parsing '1e999'"},
           Bounded{huge, "{}", "Command " + shown + " not found"},
       }) {
    auto outcome = call(*app, c.command, c.body);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.value, Json(c.expected)) << outcome.value.dump().substr(0, 300);
  }
  // The reader's own texts quote what it last read: a string never closed, digits beyond any number.
  for (const std::string& body : {"{\"value\": \"" + huge, "{\"value\": 1" + std::string(1000, '9') + "}"}) {
    auto outcome = call(*app, "echo_u32", body);
    ASSERT_FALSE(outcome.ok());
    const std::string text = outcome.value.get<std::string>();
    EXPECT_LT(text.size(), 400u) << text.substr(0, 300);
    EXPECT_NE(text.find(" bytes in all)'"), std::string::npos) << text.substr(0, 300);
  }
  app->drain();
}

TEST(Bridge, MalformedBodyIsRefusedWithTheReadersText) {
  auto app = make_app();
  // The body ends right after the colon, so the reader fails and the text starts with the
  // invalid-JSON prefix.
  auto outcome = call(*app, "echo_u32", "{\"value\": ");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.value.get<std::string>().rfind("invalid JSON arguments for command `echo_u32`: ", 0), 0u);
}

// Nesting far beyond any real argument is refused while parsing (no stack overflow in a later copy
// or walk of the parsed value); nesting within the limit is still taken.
TEST(Bridge, DeeplyNestedArgumentsAreRefusedAtParse) {
  // 135000 nested arrays exceed the 64-level limit and are refused during parsing; the accepted
  // case is the outer object plus 62 arrays, 63 levels in all.
  auto app = make_app();
  const std::size_t depth = 135000;
  const std::string deep = "{\"value\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto outcome = call(*app, "echo_u32", deep);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.value, Json("invalid JSON arguments for command `echo_u32`: arguments nest deeper than 64 levels"));
  const std::string within = "{\"value\": 7, \"x\": " + std::string(62, '[') + std::string(62, ']') + "}";
  EXPECT_EQ(call(*app, "echo_u32", within).value, Json(7));
  app->drain();
}

// Ordered replies replace bytes that are not UTF-8, as every HTTP reply does, instead of failing.
TEST(Bridge, OrderedReplyWithInvalidUtf8IsSentWithReplacements) {
  // Each byte that is not valid UTF-8 becomes U+FFFD, written as EF BF BD, in both the ordered
  // text and the parsed value, keeping the members in insertion order.
  nlohmann::ordered_json reply;
  reply["path"] = std::string("/home/u/Downloads/\xff\xfe.mcap");
  reply["ok"] = true;
  Outcome outcome = Outcome::ordered(reply);
  EXPECT_EQ(outcome.ordered_text, "{\"path\":\"/home/u/Downloads/\xef\xbf\xbd\xef\xbf\xbd.mcap\",\"ok\":true}");
  EXPECT_EQ(outcome.value["path"], "/home/u/Downloads/\xef\xbf\xbd\xef\xbf\xbd.mcap");
  // A lead byte followed by '(' and a sequence cut off at the end each become one replacement,
  // while valid multibyte text is kept as it is.
  EXPECT_EQ(base::utf8_lossy("a\xc3(b\xe2\x82"), "a\xef\xbf\xbd(b\xef\xbf\xbd");
  EXPECT_EQ(base::utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Bytes replies come back as the Bytes kind with the exact bytes; managed state holds one value
// per type, so the second manage is refused and the command still reads 41, not 7.
TEST(Bridge, RawBytesAndManagedState) {
  auto app = make_app();
  auto raw = call(*app, "raw", "{}");
  EXPECT_EQ(raw.kind, Outcome::Kind::Bytes);
  EXPECT_EQ(raw.bytes, (std::vector<std::uint8_t>{0, 1, 2, 255}));

  EXPECT_TRUE(app->states.manage(std::make_shared<Counter>()));
  EXPECT_FALSE(app->states.manage(std::make_shared<Counter>(Counter{7})));  // one value per type
  EXPECT_EQ(call(*app, "needs_state", "{}").value, 41);
}

// Copies of a Resolver share the answered state, so after the first answer every later resolve or
// reject on it or a copy returns false and the sink runs once.
TEST(Bridge, AResolverAnswersOnce) {
  std::atomic<int> sinks{0};
  Resolver resolver(
      "x", [&](Outcome) { ++sinks; }, nullptr);
  EXPECT_TRUE(resolver.resolve(1));
  EXPECT_FALSE(resolver.reject("late"));
  auto copy = resolver;
  EXPECT_FALSE(copy.resolve(2));
  EXPECT_EQ(sinks.load(), 1);
}

// The command sends 300 messages on its channel from the task pool and then resolves;
// seen_at_reply being 300 shows every message was delivered before the reply callback ran.
TEST(Bridge, ProgressArrivesInOrderBeforeTheReply) {
  auto app = AppContext::create();
  constexpr int kMessages = 300;
  app->set_command_handler([app = app.get()](Invoke& call) {
    auto shared = std::make_shared<Invoke>(call);
    app->tasks.submit([shared] {
      auto channel = shared->channel("onProgress");
      for (int i = 0; i < kMessages; ++i) channel.send({{"sent", i}});
      shared->resolver().resolve("done");
    });
    return true;
  });

  std::vector<int> received;
  std::thread subscriber([&] {
    std::shared_ptr<ChannelState> state;
    ChannelHub::Refusal refusal = ChannelHub::Refusal::None;
    while (!(state = app->channels.subscribe("42", refusal))) std::this_thread::yield();
    std::uint64_t position = 0;
    for (;;) {
      bool finished = false;
      // Waits up to 100 ms for the message at this position; finished is set once the channel has
      // closed with nothing more to read.
      auto message = app->channels.next(state, position, std::chrono::milliseconds(100), finished);
      if (message) {
        received.push_back(Json::parse(*message)["sent"].get<int>());
        // Acknowledges delivery up to the new position before reading the next message.
        app->channels.mark_delivered(state, ++position);
      } else if (finished) {
        break;
      }
    }
    app->channels.unsubscribe(state);
  });

  std::size_t seen_at_reply = 0;
  std::promise<void> replied;
  app->invoke("upload", R"({"onProgress": "__channel__42"})", [&](Outcome outcome) {
    EXPECT_EQ(outcome.value, "done");
    seen_at_reply = received.size();
    replied.set_value();
  });
  replied.get_future().wait();
  subscriber.join();
  EXPECT_EQ(seen_at_reply, static_cast<std::size_t>(kMessages));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(received[i], i);
  app->drain();
}

TEST(Bridge, BadChannelReferencesAreArgumentFailures) {
  auto app = AppContext::create();
  // This handler runs on the calling thread and catches CallRefused itself: a reference must be
  // "__channel__" followed by a non-empty id without '/', and a missing onProgress also fails.
  app->set_command_handler([](Invoke& call) {
    try {
      call.channel("onProgress");
      call.resolver().resolve(nullptr);
    } catch (const CallRefused& e) {
      call.resolver().reject(std::string(e.what()));
    }
    return true;
  });
  for (std::string body :
       {R"({"onProgress": "42"})", R"({"onProgress": "__channel__"})", R"({"onProgress": "__channel__a/b"})"}) {
    auto outcome = call(*app, "upload", body);
    ASSERT_FALSE(outcome.ok()) << body;
    EXPECT_EQ(outcome.value.get<std::string>().rfind("invalid args `onProgress` for command `upload`: ", 0), 0u);
  }
  EXPECT_FALSE(call(*app, "upload", "{}").ok());
}

// With no frame handler the request gets 404; a handler may respond once from another thread, a
// second respond returns false, and a responder dropped without responding yields 500.
TEST(Bridge, FrameResponderAnswersOnceAndDroppedRespondersFail) {
  auto app = AppContext::create();
  std::promise<FrameResponse> none;
  app->request_frame({"GET", "/1/2", "t=3", ""}, [&](FrameResponse r) { none.set_value(std::move(r)); });
  EXPECT_EQ(none.get_future().get().status, 404);  // no handler registered

  app->set_frame_handler([](FrameRequest request, FrameResponder responder) {
    if (request.path == "/drop") return;
    // The thread takes copies of the request and responder, so it can respond after the handler
    // has returned.
    std::thread([request, responder] {
      FrameResponse response;
      response.body.assign(request.query.begin(), request.query.end());
      EXPECT_TRUE(responder.respond(response));
      EXPECT_FALSE(responder.respond(response));
    }).detach();
  });
  std::promise<FrameResponse> later, dropped;
  app->request_frame({"GET", "/1/2", "t=3", ""}, [&](FrameResponse r) { later.set_value(std::move(r)); });
  app->request_frame({"GET", "/drop", "", ""}, [&](FrameResponse r) { dropped.set_value(std::move(r)); });
  auto answer = later.get_future().get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "t=3");
  EXPECT_EQ(dropped.get_future().get().status, 500);
  app->drain();
}

// After drain the app answers new calls with the shutting-down refusal instead of running them.
TEST(Bridge, DrainedAppRefusesNewCalls) {
  auto app = make_app();
  app->drain();
  auto outcome = call(*app, "echo_u32", R"({"value": 1})");
  EXPECT_EQ(outcome.value, "Command echo_u32 refused: the application is shutting down");
}

}  // namespace
}  // namespace orx::host
