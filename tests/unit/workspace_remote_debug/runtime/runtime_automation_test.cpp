// "ide.runtime.run" on a remote runtime with a stub handle and a hand-driven
// clock: the handler's lookup, checks and refusals (nothing sent), the
// test lease and its expiry, mutations kept apart by the busy flag and the
// write fence while reads run beside them, the unknown outcome replacing an
// error, the DevTools calls each operation sends, event paging, the native
// DOM snapshot's bounds, the reload, and input gestures with their cleanup.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <string>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "support/stub_runtime_handle.hpp"
#include "workspace/host/remote_debug/runtime/runtime_automation.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Outcome = std::expected<json::value, std::string>;
using test_support::StubCdpCall;
using test_support::StubRuntimeHandle;

json::object parsed_object(std::string_view text) { return platform::json::parse(text).value().as_object(); }

std::string outcome_text(Outcome const& outcome) {
  return outcome ? platform::json::write_sorted(*outcome) : outcome.error();
}

bool is_uuid(json::value const& value) {
  return value.is_string() &&
         std::regex_match(std::string(value.get_string()),
                          std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

//! One project, one live LAN session whose page "17" is ready, a stub
//! handle and a hand-driven clock.
struct AutomationRig {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  RemoteDebugControl control;
  protocol::RuntimeIdentity identity{"p1", "c1", protocol::ResourceKind::compiler, 1, "/root/p1"};
  std::shared_ptr<RuntimeRecord> record;
  std::shared_ptr<DebugSession> session = std::make_shared<DebugSession>();
  std::shared_ptr<StubRuntimeHandle> handle = std::make_shared<StubRuntimeHandle>();
  std::vector<json::object> ready_waits;
  std::optional<std::string> ready_error;
  bool cancelled = false;

  AutomationRig() {
    control.clock = clock;
    handle->clock = clock;
    record = control.debug_entry(identity).value();
    record->session = session;
  }

  json::object reference() const { return build_runtime_reference(handle->kind, handle->connection, "page", handle->status).value(); }

  RuntimeRunSeams seams() {
    RuntimeRunSeams seams;
    seams.handle_of = [this](std::shared_ptr<DebugSession> const& given) -> std::shared_ptr<RuntimeHandle> {
      return given == session ? handle : nullptr;
    };
    seams.wait_ready = [this](std::shared_ptr<DebugSession>,
                              json::object params) -> asio::awaitable<std::expected<json::object, std::string>> {
      ready_waits.push_back(params);
      if (ready_error) co_return std::unexpected(*ready_error);
      co_return json::object{{"capabilities", json::object()}, {"runtime", reference()}};
    };
    seams.cancelled = [this] { return cancelled; };
    return seams;
  }

  asio::awaitable<Outcome> start(std::string operation, json::object input = {},
                                 std::optional<std::string> lease = std::nullopt,
                                 std::optional<json::object> runtime = std::nullopt) {
    json::object arguments{{"operation", std::move(operation)},
                           {"runtime", runtime ? *runtime : reference()},
                           {"input", std::move(input)}};
    if (lease) arguments["leaseId"] = *lease;
    return run_ide_runtime_tool(control, identity, std::move(arguments), seams());
  }
  Outcome run_arguments(json::object arguments) {
    return test_support::run_advancing(io, *clock, run_ide_runtime_tool(control, identity, std::move(arguments), seams()))
        .value();
  }
  Outcome run(std::string operation, json::object input = {}, std::optional<std::string> lease = std::nullopt) {
    return test_support::run_advancing(io, *clock, start(std::move(operation), std::move(input), std::move(lease))).value();
  }
  //! Starts an operation that will not end by itself.
  void spawn(std::string operation, std::optional<Outcome>& out) {
    asio::co_spawn(io, start(std::move(operation)), [&out](std::exception_ptr failure, Outcome value) {
      if (failure) std::rethrow_exception(failure);
      out = std::move(value);
    });
    io.restart();
    io.poll();
  }
};

// ---- lookup and the handler's refusals -------------------------------------------------

TEST(RuntimeRunTool, LookupWithoutTheRefusalsOfTheRuntimeClaim) {
  struct Case {
    char const* name;
    std::function<void(AutomationRig&)> arrange;
    char const* expected;
  };
  Case const cases[] = {
      {"no record for the identity", [](AutomationRig& r) { r.control.projects.clear(); }, "REMOTE_DEBUG_CLOSED"},
      {"no session", [](AutomationRig& r) { r.record->session.reset(); }, "REMOTE_DEBUG_CLOSED"},
      {"a closing session", [](AutomationRig& r) { r.session->token.request_stop(); }, "REMOTE_DEBUG_CLOSED"},
      {"a retired record", [](AutomationRig& r) { r.record->retired = true; }, "REMOTE_DEBUG_STALE_RUNTIME"},
      {"a closed lane", [](AutomationRig& r) { r.record->lane.closed = true; }, "RUNTIME_CLOSED"},
      {"a host that stops", [](AutomationRig& r) { r.control.stopping = true; }, "REMOTE_DEBUG_HOST_STOPPING"},
      {"a live lease does not keep a read out",
       [](AutomationRig& r) { r.record->lane.active = ControlLane::Lease{"other", r.clock->now() + 60s}; }, nullptr},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    c.arrange(rig);
    auto const outcome = rig.run("status");
    if (c.expected == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome_text(outcome);
    } else {
      EXPECT_EQ(outcome_text(outcome), c.expected) << c.name;
    }
  }
}

TEST(RuntimeRunTool, RefusalsSendNothing) {
  struct Case {
    char const* name;
    char const* arguments;  // the members besides "runtime", as JSON
    char const* runtime;    // members set over the live page's reference; null for none
    char const* expected;
  };
  Case const cases[] = {
      {"a time-out above the limit", R"({"operation":"evaluate","input":{"expression":"1"},"timeoutMs":60001})", "{}",
       "INVALID_TIMEOUT"},
      {"a time-out of 0", R"({"operation":"evaluate","input":{"expression":"1"},"timeoutMs":0})", "{}", "INVALID_TIMEOUT"},
      {"a time-out with a fraction", R"({"operation":"status","timeoutMs":1.5})", "{}", "INVALID_TIMEOUT"},
      {"an input that is no object", R"({"operation":"evaluate","input":"x"})", "{}", "INVALID_AUTOMATION_ARGUMENTS"},
      {"another generation", R"({"operation":"status"})", R"({"generation":"g0"})", "STALE_RUNTIME_REFERENCE"},
      {"another connection generation", R"({"operation":"status"})", R"({"connectionGeneration":"c0"})",
       "STALE_RUNTIME_REFERENCE"},
      {"a target that is no text", R"({"operation":"status"})", R"({"target":5})", "INVALID_RUNTIME_REFERENCE"},
      {"a kind that names no transport", R"({"operation":"status"})", R"({"kind":"bluetooth"})",
       "INVALID_RUNTIME_REFERENCE"},
      {"a runtime that is no object", R"({"operation":"status","runtime":"page"})", nullptr, "INVALID_RUNTIME_REFERENCE"},
      {"an unknown operation", R"({"operation":"nope"})", "{}", "RUNTIME_OPERATION_UNSUPPORTED"},
      {"a screenshot of the service", R"({"operation":"screenshot"})",
       R"({"target":"service","sessionId":"service"})", "RUNTIME_OPERATION_UNSUPPORTED"},
      {"a DOM snapshot of a web page", R"({"operation":"domSnapshot","input":{"depth":1}})", "{}",
       "RUNTIME_OPERATION_UNSUPPORTED"},
      {"scripts on a LAN phone", R"({"operation":"scripts.add","input":{"source":"x","target":"logic","timing":"basicLibEnd"}})",
       "{}", "RUNTIME_OPERATION_UNSUPPORTED"},
      {"coverage sources that are no boolean", R"({"operation":"coverage.take","input":{"includeSources":"yes"}})", "{}",
       "INVALID_COVERAGE_INPUT"},
      {"a negative event cursor", R"({"operation":"events.read","input":{"cursor":-1}})", "{}", "INVALID_EVENT_CURSOR"},
      {"a binding without a name", R"({"operation":"events.bind","input":{}})", "{}", "INVALID_BINDING"},
      {"an expression that is no text", R"({"operation":"evaluate","input":{"expression":7}})", "{}",
       "INVALID_EXPRESSION"},
      {"17 touch points", "", "{}", "INVALID_TOUCH"},
      {"a key of no known type", R"({"operation":"input.key","input":{"type":"press"}})", "{}", "INVALID_KEY"},
      {"a text that is no text", R"({"operation":"input.text","input":{"text":1}})", "{}", "INVALID_TEXT"},
      {"a pointer without y", R"({"operation":"input.pointer","input":{"type":"mouseMoved","x":1}})", "{}",
       "INVALID_POINTER"},
      {"a lease id that is no text", R"({"operation":"status","leaseId":5})", "{}", "INVALID_AUTOMATION_ARGUMENTS"},
      {"input on a native page", R"({"operation":"input.text","input":{"text":"a"}})", R"({"rendererType":"native"})",
       "RUNTIME_OPERATION_UNSUPPORTED"},
      {"evaluate on a native page", R"({"operation":"evaluate","input":{"expression":"1"}})", R"({"cdpBackend":"lynx"})",
       "RUNTIME_OPERATION_UNSUPPORTED"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    json::object arguments;
    if (std::string_view(c.arguments).empty()) {
      json::array points;
      for (int i = 0; i < 17; ++i) points.push_back(json::object{{"x", i}, {"y", i}});
      arguments = json::object{{"operation", "input.touch"},
                               {"input", json::object{{"type", "touchStart"}, {"touchPoints", std::move(points)}}}};
    } else {
      arguments = parsed_object(c.arguments);
    }
    if (c.runtime != nullptr) {
      auto runtime = rig.reference();
      for (auto const& [key, value] : parsed_object(c.runtime)) {
        runtime[key] = value;
        // The live target must say the same, except where the case is staleness.
        if (key == "rendererType" || key == "cdpBackend" || key == "target" || key == "sessionId") {
          if (value.is_string()) rig.handle->status[key] = value;
        }
      }
      arguments["runtime"] = std::move(runtime);
    }
    EXPECT_EQ(outcome_text(rig.run_arguments(std::move(arguments))), c.expected) << c.name;
    EXPECT_TRUE(rig.handle->calls.empty()) << c.name;
    EXPECT_EQ(rig.record->fence->view().at("state"), "idle") << c.name;
    EXPECT_FALSE(rig.record->lane.busy) << c.name;
  }
}

TEST(RuntimeRunTool, ReadinessIsAwaitedExceptToEndAndKeepATest) {
  AutomationRig rig;
  rig.ready_error = "USB_RUNTIME_READY_TIMEOUT: page";
  EXPECT_EQ(outcome_text(rig.run("evaluate", parsed_object(R"({"expression":"1"})"))), "USB_RUNTIME_READY_TIMEOUT: page");
  ASSERT_EQ(rig.ready_waits.size(), 1u);
  EXPECT_EQ(platform::json::write(rig.ready_waits[0]), R"({"target":"page","timeoutMs":30000})");
  EXPECT_TRUE(rig.handle->calls.empty());
  rig.record->lane.active = ControlLane::Lease{"L", rig.clock->now() + 60s};
  EXPECT_EQ(outcome_text(rig.run("test.heartbeat", {}, "L")), R"({"testing":true})");
  EXPECT_EQ(outcome_text(rig.run("test.end", {}, "L")), R"({"released":true})");
  EXPECT_EQ(rig.ready_waits.size(), 1u);
}

// ---- the test lease --------------------------------------------------------------------

TEST(RuntimeRunTool, TestLeaseFromBeginToEnd) {
  AutomationRig rig;
  auto begun = rig.run("test.begin");
  ASSERT_TRUE(begun.has_value()) << begun.error();
  auto const lease = std::string(begun->at("leaseId").as_string());
  EXPECT_TRUE(is_uuid(begun->at("leaseId")));
  EXPECT_EQ(platform::json::write_sorted(begun->at("runtime")), platform::json::write_sorted(rig.reference()));

  EXPECT_EQ(outcome_text(rig.run("test.begin")), "RUNTIME_BUSY");
  auto status = rig.run("status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("testing"), true);
  EXPECT_EQ(platform::json::write(status->at("writeState")), R"({"state":"idle"})");
  EXPECT_TRUE(status->at("cursor").is_number());
  EXPECT_EQ(outcome_text(rig.run("evaluate", parsed_object(R"({"expression":"1"})"))), "RUNTIME_BUSY");
  EXPECT_TRUE(rig.handle->calls.empty());
  EXPECT_TRUE(rig.run("evaluate", parsed_object(R"({"expression":"1"})"), lease).has_value());
  EXPECT_EQ(outcome_text(rig.run("test.heartbeat", {}, lease)), R"({"testing":true})");
  EXPECT_EQ(outcome_text(rig.run("test.end", {}, "00000000-0000-4000-8000-000000000000")), "INVALID_TEST_LEASE");
  EXPECT_EQ(rig.run("status")->at("testing"), true);
  EXPECT_EQ(outcome_text(rig.run("test.end", {}, lease)), R"({"released":true})");
  EXPECT_EQ(rig.run("status")->at("testing"), false);
  EXPECT_EQ(outcome_text(rig.run("test.heartbeat", {}, lease)),
            R"({"cleanupStatus":"released","reason":"ended","testing":false})");
  EXPECT_EQ(outcome_text(rig.run("test.end", {}, lease)), R"({"released":true})");
  EXPECT_EQ(outcome_text(rig.run("evaluate", parsed_object(R"({"expression":"1"})"), lease)), "INVALID_TEST_LEASE");
  EXPECT_FALSE(rig.record->lane.busy);
}

TEST(RuntimeRunTool, ALeaseEndsSixtySecondsAfterItsLastRenewal) {
  AutomationRig rig;
  auto const lease = std::string(rig.run("test.begin")->at("leaseId").as_string());
  rig.clock->advance(50s);
  EXPECT_EQ(outcome_text(rig.run("test.heartbeat", {}, lease)), R"({"testing":true})");
  rig.clock->advance(50s);
  // A mutation carrying the lease renews it too.
  EXPECT_TRUE(rig.run("evaluate", parsed_object(R"({"expression":"1"})"), lease).has_value());
  rig.clock->advance(59s);
  EXPECT_EQ(rig.run("status")->at("testing"), true);
  rig.clock->advance(2s);
  EXPECT_EQ(rig.run("status")->at("testing"), false);
  EXPECT_EQ(outcome_text(rig.run("test.heartbeat", {}, lease)),
            R"({"cleanupStatus":"released","reason":"expired","testing":false})");
  auto again = rig.run("test.begin");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->at("leaseId"), json::value(lease));
}

// ---- mutations apart, reads beside -------------------------------------------------------

TEST(RuntimeRunTool, OneMutationAtATimeWhileReadsRunBeside) {
  AutomationRig rig;
  rig.handle->hold = std::make_shared<platform::Latch>();
  std::optional<Outcome> first;
  rig.spawn("coverage.start", first);
  ASSERT_FALSE(first.has_value());
  ASSERT_EQ(rig.handle->methods(), std::vector<std::string>{"Profiler.startPreciseCoverage"});
  EXPECT_TRUE(rig.handle->calls[0].in_write);
  EXPECT_TRUE(rig.record->lane.busy);

  std::optional<Outcome> second;
  rig.spawn("coverage.stop", second);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(outcome_text(*second), "RUNTIME_BUSY");
  std::optional<Outcome> read;
  rig.spawn("status", read);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->at("writeState").at("state"), "busy");
  EXPECT_EQ((*read)->at("writeState").at("operation"), "coverage.start");
  EXPECT_EQ((*read)->at("writeState").at("generation").at("connectionGeneration"), "c1");

  // A debug command holding the runtime keeps mutations out as well.
  rig.handle->hold->set();
  rig.io.restart();
  rig.io.poll();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_FALSE(rig.record->lane.busy);
  rig.handle->hold.reset();
  rig.record->lane.busy = true;
  EXPECT_EQ(outcome_text(rig.run("coverage.stop")), "RUNTIME_BUSY");
  rig.record->lane.busy = false;
  EXPECT_TRUE(rig.run("coverage.stop").has_value());
  EXPECT_EQ(rig.record->fence->view().at("state"), "idle");
}

TEST(RuntimeRunTool, ACancelledCallRunsNothing) {
  AutomationRig rig;
  rig.cancelled = true;
  EXPECT_EQ(outcome_text(rig.run("coverage.enable")), "request_cancelled");
  EXPECT_TRUE(rig.handle->calls.empty());
  EXPECT_EQ(rig.record->fence->view().at("state"), "idle");
}

// ---- the calls operations send -----------------------------------------------------------

TEST(RuntimeOperations, TheDevToolsCallOfEachOperation) {
  struct Case {
    char const* operation;
    char const* input;
    char const* method;
    char const* params;
  };
  Case const cases[] = {
      {"screenshot", R"({"format":"jpeg","quality":50})", "Page.captureScreenshot", R"({"format":"png","quality":50})"},
      {"evaluate", R"({"expression":"1+1","returnByValue":false})", "Runtime.evaluate",
       R"({"expression":"1+1","returnByValue":true})"},
      {"events.enable", R"({})", "Runtime.enable", R"({})"},
      {"events.bind", R"({"name":"probe"})", "Runtime.addBinding", R"({"name":"probe"})"},
      {"input.pointer", R"({"type":"mouseMoved","x":1.5,"y":2})", "Input.dispatchMouseEvent",
       R"({"type":"mouseMoved","x":1.5,"y":2})"},
      {"input.touch", R"({"type":"touchStart","touchPoints":[]})", "Input.dispatchTouchEvent",
       R"({"touchPoints":[],"type":"touchStart"})"},
      {"input.key", R"({"type":"char","text":"a"})", "Input.dispatchKeyEvent", R"({"text":"a","type":"char"})"},
      {"input.text", R"({"text":"hi","extra":1})", "Input.insertText", R"({"text":"hi"})"},
      {"coverage.enable", R"({})", "Profiler.enable", R"({})"},
      {"coverage.start", R"({"detailed":true})", "Profiler.startPreciseCoverage", R"({"detailed":true})"},
      {"coverage.take", R"({"includeSources":true})", "Profiler.takePreciseCoverage", R"({})"},
      {"coverage.stop", R"({})", "Profiler.stopPreciseCoverage", R"({})"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    rig.handle->answer = [](StubCdpCall const& sent) {
      return RpcAnswer(json::value(json::object{{"echo", sent.method}, {"data", "AAA="}}));
    };
    auto outcome = rig.run(c.operation, parsed_object(c.input));
    EXPECT_EQ(outcome_text(outcome), std::string(R"({"data":"AAA=","echo":")") + c.method + "\"}") << c.operation;
    ASSERT_EQ(rig.handle->calls.size(), 1u) << c.operation;
    auto const& sent = rig.handle->calls[0];
    EXPECT_EQ(sent.method, c.method) << c.operation;
    EXPECT_EQ(platform::json::write_sorted(sent.params), c.params) << c.operation;
    EXPECT_EQ(sent.target, "page");
    EXPECT_EQ(sent.session_id, "17");
    EXPECT_EQ(sent.timeout, 30s);
    bool const read = std::string_view(c.operation) == "events.enable";
    EXPECT_EQ(sent.in_write, !read) << c.operation;
    EXPECT_EQ(rig.record->fence->view().at("state"), "idle") << c.operation;
  }
}

TEST(RuntimeOperations, APhoneErrorBecomesItsText) {
  AutomationRig rig;
  rig.handle->answer = [](StubCdpCall const&) {
    return RpcAnswer(std::unexpected(json::value(json::object{{"message", "boom"}, {"code", -32000}})));
  };
  EXPECT_EQ(outcome_text(rig.run("coverage.enable")), R"(CDP_ERROR:{"code":-32000,"message":"boom"})");
  EXPECT_EQ(rig.record->fence->view().at("state"), "idle");
}

TEST(RuntimeOperations, PreinstalledScripts) {
  struct Case {
    char const* name;
    char const* operation;
    char const* input;
    bool lease;
    char const* expected;
  };
  std::string const big(4194305, 'x');
  Case const cases[] = {
      {"valid, with a lease", "scripts.add", R"({"source":"x","target":"logic","timing":"basicLibEnd"})", true,
       "REMOTE_DWEM_PREINSTALL_SCRIPTS_UNSUPPORTED"},
      {"without a lease", "scripts.add", R"({"source":"x","target":"logic","timing":"basicLibEnd"})", false,
       "TEST_LEASE_REQUIRED"},
      {"an empty source", "scripts.add", R"({"source":"","target":"logic","timing":"basicLibEnd"})", true,
       "INVALID_PREINSTALL_SCRIPT"},
      {"another timing", "scripts.add", R"({"source":"x","target":"logic","timing":"now"})", true,
       "INVALID_PREINSTALL_SCRIPT"},
      {"another target", "scripts.add", R"({"source":"x","target":"view","timing":"basicLibEnd"})", true,
       "INVALID_PREINSTALL_SCRIPT"},
      {"a removal", "scripts.remove", R"({"scriptId":"s1"})", true, R"({"removed":true})"},
      {"a removal without an id", "scripts.remove", R"({"scriptId":""})", true, "INVALID_SCRIPT_ID"},
      {"a removal without a lease", "scripts.remove", R"({"scriptId":"s1"})", false, "TEST_LEASE_REQUIRED"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    rig.handle->kind = "usb";
    std::optional<std::string> lease;
    if (c.lease) lease = std::string(rig.run("test.begin")->at("leaseId").as_string());
    EXPECT_EQ(outcome_text(rig.run(c.operation, parsed_object(c.input), lease)), c.expected) << c.name;
    EXPECT_TRUE(rig.handle->calls.empty()) << c.name;
  }
  AutomationRig rig;
  rig.handle->kind = "usb";
  auto const lease = std::string(rig.run("test.begin")->at("leaseId").as_string());
  json::object input{{"source", big}, {"target", "logic"}, {"timing", "basicLibEnd"}};
  EXPECT_EQ(outcome_text(rig.run("scripts.add", input, lease)), "INVALID_PREINSTALL_SCRIPT");
  input["source"] = big.substr(1);
  EXPECT_EQ(outcome_text(rig.run("scripts.add", input, lease)), "REMOTE_DWEM_PREINSTALL_SCRIPTS_UNSUPPORTED");
}

// ---- event paging -----------------------------------------------------------------------

json::object event_entry(std::uint64_t cursor, std::string const& target = "page", std::string const& connection = "c1",
                         std::string const& generation = "g1", std::size_t padding = 0) {
  json::object identity{{"connectionGeneration", connection}, {"generation", generation}, {"sessionId", "17"},
                        {"target", target}};
  json::object event{{"method", "Runtime.consoleAPICalled"}, {"params", json::object{{"pad", std::string(padding, 'p')}}}};
  return json::object{{"cursor", cursor}, {"event", json::object{{"identity", identity}, {"event", event}}}};
}

TEST(RuntimeOperations, EventPaging) {
  AutomationRig rig;
  rig.handle->ring = {event_entry(3), event_entry(4, "service"), event_entry(5, "page", "c0"),
                      event_entry(6, "page", "c1", "g0"), event_entry(9)};
  auto page = rig.run("events.read");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->at("cursor"), 9);
  auto const& events = page->at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("cursor"), 3);
  EXPECT_EQ(events[1].at("cursor"), 9);
  EXPECT_EQ(events[0].at("event").at("method"), "Runtime.consoleAPICalled");
  EXPECT_EQ(platform::json::write_sorted(events[0].at("runtime")), platform::json::write_sorted(rig.reference()));
  EXPECT_EQ(outcome_text(rig.run("events.read", parsed_object(R"({"cursor":9})"))), R"({"cursor":9,"events":[]})");
  EXPECT_TRUE(rig.handle->calls.empty());

  struct Case {
    char const* name;
    std::function<void(StubRuntimeHandle&)> arrange;
    char const* expected;
  };
  Case const cases[] = {
      {"cursors that do not grow", [](StubRuntimeHandle& h) { h.ring = {event_entry(5), event_entry(5)}; },
       "INVALID_EVENT_RESPONSE"},
      {"an expired cursor", [](StubRuntimeHandle& h) { h.events_error = "REMOTE_DEBUG_EVENT_CURSOR_EXPIRED"; },
       "EVENT_CURSOR_EXPIRED"},
      {"another error of the ring", [](StubRuntimeHandle& h) { h.events_error = "REMOTE_DEBUG_CLOSED"; },
       "REMOTE_DEBUG_CLOSED"},
      {"more than 2 MiB of matching events",
       [](StubRuntimeHandle& h) {
         for (std::uint64_t i = 1; i <= 3; ++i) h.ring.push_back(event_entry(i, "page", "c1", "g1", 800000));
       },
       "EVENT_PAGE_TOO_LARGE"},
  };
  for (auto const& c : cases) {
    AutomationRig each;
    c.arrange(*each.handle);
    EXPECT_EQ(outcome_text(each.run("events.read")), c.expected) << c.name;
  }
}

TEST(RuntimeOperations, EventPagingExaminesAtMostTwoThousand) {
  AutomationRig rig;
  for (std::uint64_t i = 1; i <= 2500; ++i) rig.handle->ring.push_back(event_entry(i, i % 2 ? "page" : "service"));
  auto page = rig.run("events.read");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->at("cursor"), 2000);
  EXPECT_EQ(page->at("events").as_array().size(), 1000u);
  EXPECT_EQ(rig.handle->event_reads, 10u);
  auto next = rig.run("events.read", json::object{{"cursor", page->at("cursor")}});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->at("cursor"), 2500);
  EXPECT_EQ(next->at("events").as_array().size(), 250u);
}

// ---- the native DOM snapshot --------------------------------------------------------------

json::value dom_node(std::uint64_t id, json::array children = {}) {
  json::object node{{"nodeId", id}, {"nodeType", 1}, {"nodeName", "view"}};
  if (!children.empty()) node["children"] = std::move(children);
  return node;
}

TEST(RuntimeOperations, NativeDomSnapshotBounds) {
  auto chain = [](std::size_t depth) {
    json::value node = dom_node(depth + 1);
    for (std::size_t i = depth; i > 0; --i) node = dom_node(i, json::array{node});
    return node;
  };
  auto wide = [](std::size_t count) {
    json::array children;
    for (std::size_t i = 2; i <= count; ++i) children.push_back(dom_node(i));
    return dom_node(1, std::move(children));
  };
  struct Case {
    char const* name;
    json::value root;
    char const* expected;  // null: accepted
  };
  auto with = [](json::value node, std::string_view key, json::value value) -> json::value {
    node.as_object()[key] = std::move(value);
    return node;
  };
  Case const cases[] = {
      {"depth 50", chain(50), nullptr},
      {"depth 51", chain(51), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"4096 nodes", wide(4096), nullptr},
      {"4097 nodes", wide(4097), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"a repeated id", dom_node(1, json::array{dom_node(2), dom_node(2)}), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"three children announced, two given",
       with(dom_node(1, json::array{dom_node(2), dom_node(3)}), "childNodeCount", 3), "NATIVE_DOM_SNAPSHOT_INCOMPLETE"},
      {"two children announced, two given", with(dom_node(1, json::array{dom_node(2), dom_node(3)}), "childNodeCount", 2),
       nullptr},
      {"more than 1 MiB of text", with(dom_node(1), "nodeValue", json::value(std::string(1048577, 'a'))),
       "NATIVE_DOM_SNAPSHOT_TOO_LARGE"},
      {"an odd attribute count", with(dom_node(1), "attributes", json::array{"class"}), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"an attribute that is no text", with(dom_node(1), "attributes", json::array{"class", 1}),
       "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"a fractional node type", with(dom_node(1), "nodeType", 1.5), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"a node id of 0", with(dom_node(1), "nodeId", 0), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"children that are no array", with(dom_node(1), "children", json::object()), "INVALID_NATIVE_DOM_SNAPSHOT"},
      {"a child that is no object", dom_node(1, json::array{json::value(3)}), "INVALID_NATIVE_DOM_SNAPSHOT"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    rig.handle->status["rendererType"] = "native";
    rig.handle->status["cdpCapabilities"] = json::array{"DOM"};
    auto const root = c.root;
    rig.handle->answer = [root](StubCdpCall const&) { return RpcAnswer(json::value(json::object{{"root", root}})); };
    auto outcome = rig.run("domSnapshot");
    if (c.expected == nullptr) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->at("root"), root) << c.name;
    } else {
      EXPECT_EQ(outcome_text(outcome), c.expected) << c.name;
    }
    ASSERT_EQ(rig.handle->calls.size(), 1u);
    EXPECT_EQ(platform::json::write_sorted(rig.handle->calls[0].params), R"({"depth":-1,"pierce":true})");
  }
  AutomationRig rig;
  rig.handle->status["cdpBackend"] = "lynx";
  EXPECT_EQ(outcome_text(rig.run("domSnapshot", parsed_object(R"({"depth":1})"))), "INVALID_NATIVE_DOM_INPUT");
  rig.handle->answer = [](StubCdpCall const&) { return RpcAnswer(json::value(json::object{{"document", 1}})); };
  EXPECT_EQ(outcome_text(rig.run("domSnapshot")), "INVALID_NATIVE_DOM_SNAPSHOT");
}

// ---- reload ---------------------------------------------------------------------------------

TEST(RuntimeOperations, ReloadUntilTheGenerationMoves) {
  AutomationRig rig;
  int polls = 0;
  rig.handle->status_of = [&](std::string const&) {
    // The handler's check and the first two polls see the old page.
    ++polls;
    json::object status = rig.handle->status;
    if (polls > 3) status["generation"] = "g2";
    if (polls == 3) return StatusAnswer(std::unexpected(std::string("REMOTE_DEBUG_PAGE_NOT_READY")));
    return StatusAnswer(json::value(status));
  };
  auto const started = rig.clock->now();
  auto outcome = rig.run("reload");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(rig.handle->methods(), std::vector<std::string>{"Page.reload"});
  EXPECT_EQ(outcome->at("runtime").at("generation"), "g2");
  EXPECT_EQ(outcome->at("result"), json::object());
  EXPECT_GE(rig.clock->now() - started, 50ms);
  EXPECT_EQ(rig.record->fence->view().at("state"), "idle");
}

TEST(RuntimeOperations, ReloadEndings) {
  struct Case {
    char const* name;
    std::function<void(AutomationRig&)> arrange;
    char const* expected;
    bool page_reload_sent;
    char const* fence_state;
  };
  Case const cases[] = {
      {"a phone that reloads natively", [](AutomationRig& r) {
         r.handle->native = std::optional<json::value>(json::object());
         int polls = 0;
         r.handle->status_of = [&r, polls](std::string const&) mutable {
           json::object status = r.handle->status;
           if (++polls > 1) status["generation"] = "g2";
           return StatusAnswer(json::value(status));
         };
       },
       nullptr, false, "idle"},
      {"a reconnect during the reload", [](AutomationRig& r) {
         int polls = 0;
         r.handle->status_of = [&r, polls](std::string const&) mutable {
           if (++polls > 1) r.handle->connection = "c2";
           return StatusAnswer(json::value(r.handle->status));
         };
       },
       "STALE_RUNTIME_REFERENCE", true, "idle"},
      {"a native reload that fails",
       [](AutomationRig& r) { r.handle->native = NativeReloadAnswer(std::unexpected(std::string("USB_MINIAPP_NOT_READY"))); },
       "USB_MINIAPP_NOT_READY", false, "idle"},
      {"a target status that fails while polling", [](AutomationRig& r) {
         int polls = 0;
         r.handle->status_of = [&r, polls](std::string const&) mutable {
           if (++polls > 1) return StatusAnswer(std::unexpected(std::string("REMOTE_DEBUG_CLOSED")));
           return StatusAnswer(json::value(r.handle->status));
         };
       },
       "REMOTE_DEBUG_CLOSED", true, "idle"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    c.arrange(rig);
    auto outcome = rig.run("reload");
    if (c.expected == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome_text(outcome);
    } else {
      EXPECT_EQ(outcome_text(outcome), c.expected) << c.name;
    }
    EXPECT_EQ(rig.handle->calls.size(), c.page_reload_sent ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.record->fence->view().at("state"), c.fence_state) << c.name;
  }
}

TEST(RuntimeOperations, ReloadTimesOutAtTheRequestsTimeOut) {
  // The engine alone, outside a write: the time-out itself.
  AutomationRig rig;
  RuntimeOperationRequest request;
  request.operation = "reload";
  request.reference = rig.reference();
  request.timeout = 1500ms;
  request.handle = rig.handle;
  request.slot = rig.record;
  request.clock = rig.clock;
  auto const started = rig.clock->now();
  auto outcome = test_support::run_advancing(rig.io, *rig.clock, run_runtime_operation(std::move(request)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome_text(*outcome), "RUNTIME_RELOAD_TIMEOUT");
  EXPECT_EQ(rig.clock->now() - started, 1500ms);

  // Through the handler: the answered "Page.reload" leaves nothing open.
  AutomationRig handled;
  json::object arguments{{"operation", "reload"}, {"runtime", handled.reference()}, {"timeoutMs", 1500}};
  EXPECT_EQ(outcome_text(handled.run_arguments(arguments)), "RUNTIME_RELOAD_TIMEOUT");
  EXPECT_EQ(handled.record->fence->view().at("state"), "idle");

  // A "Page.reload" the phone never answered: its outcome is unknown, and
  // that is the answer, to this call and to the next mutation.
  AutomationRig silent;
  silent.handle->hold = std::make_shared<platform::Latch>();
  arguments["runtime"] = silent.reference();
  auto answer = silent.run_arguments(arguments);
  auto const id = silent.record->fence->operation_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(outcome_text(answer), unknown_outcome_error(*id));
  EXPECT_EQ(outcome_text(silent.run("coverage.enable")), unknown_outcome_error(*id));
}

// ---- gestures ---------------------------------------------------------------------------------

TEST(RuntimeGestures, ATapIsTwoTouchesEightyMillisecondsApart) {
  AutomationRig rig;
  auto outcome = rig.run("input.gesture", parsed_object(R"({"events":[
      {"kind":"touch","params":{"type":"touchStart","touchPoints":[{"x":100,"y":200}]}},
      {"kind":"touch","delayMs":80,"params":{"type":"touchEnd","touchPoints":[]}}]})"));
  EXPECT_EQ(outcome_text(outcome), R"({"completed":true})");
  ASSERT_EQ(rig.handle->calls.size(), 2u);
  EXPECT_EQ(platform::json::write_sorted(rig.handle->calls[0].params),
            R"({"touchPoints":[{"x":100,"y":200}],"type":"touchStart"})");
  EXPECT_EQ(rig.handle->calls[1].params.at("type"), "touchEnd");
  EXPECT_GE(rig.handle->calls[1].at - rig.handle->calls[0].at, 80ms);
  EXPECT_EQ(rig.handle->methods(), (std::vector<std::string>{"Input.dispatchTouchEvent", "Input.dispatchTouchEvent"}));
  EXPECT_EQ(rig.record->fence->view().at("state"), "idle");
}

TEST(RuntimeGestures, RefusedGesturesSendNothing) {
  auto steps = [](std::size_t count) {
    json::array events;
    for (std::size_t i = 0; i < count; ++i) {
      events.push_back(json::object{{"kind", "pointer"}, {"params", json::object{{"type", "mouseMoved"}, {"x", 1}, {"y", 1}}}});
    }
    return json::object{{"events", std::move(events)}};
  };
  struct Case {
    char const* name;
    json::object input;
    char const* expected;
  };
  Case const cases[] = {
      {"257 steps", steps(257), "INVALID_GESTURE"},
      {"no steps", steps(0), "INVALID_GESTURE"},
      {"events that are no array", parsed_object(R"({"events":{}})"), "INVALID_GESTURE"},
      {"delays of 30000 and 30001", parsed_object(R"({"events":[
          {"kind":"pointer","delayMs":30000,"params":{"type":"mouseMoved","x":1,"y":1}},
          {"kind":"pointer","delayMs":30001,"params":{"type":"mouseMoved","x":1,"y":1}}]})"),
       "GESTURE_TOO_LONG"},
      {"a negative delay", parsed_object(R"({"events":[{"kind":"pointer","delayMs":-5,"params":{"type":"mouseMoved","x":1,"y":1}}]})"),
       "INVALID_GESTURE_DELAY"},
      {"a key step", parsed_object(R"({"events":[{"kind":"key","params":{"type":"keyDown"}}]})"), "INVALID_GESTURE"},
      {"a step without params", parsed_object(R"({"events":[{"kind":"touch"}]})"), "INVALID_GESTURE"},
      {"a pointer of another type", parsed_object(R"({"events":[{"kind":"pointer","params":{"type":"tap","x":1,"y":1}}]})"),
       "INVALID_POINTER"},
      {"a touch point whose x is text",
       parsed_object(R"({"events":[{"kind":"touch","params":{"type":"touchStart","touchPoints":[{"x":"1","y":1}]}}]})"),
       "INVALID_TOUCH"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    EXPECT_EQ(outcome_text(rig.run("input.gesture", c.input)), c.expected) << c.name;
    EXPECT_TRUE(rig.handle->calls.empty()) << c.name;
    EXPECT_EQ(rig.record->fence->view().at("state"), "idle") << c.name;
  }
  AutomationRig rig;
  json::array points;
  for (int i = 0; i < 17; ++i) points.push_back(json::object{{"x", i}, {"y", i}});
  json::object input{{"events", json::array{json::object{
                                    {"kind", "touch"},
                                    {"params", json::object{{"type", "touchStart"}, {"touchPoints", points}}}}}}};
  EXPECT_EQ(outcome_text(rig.run("input.gesture", input)), "INVALID_TOUCH");
  EXPECT_TRUE(rig.handle->calls.empty());
}

TEST(RuntimeGestures, APressLeftOpenIsReleasedByTheCleanup) {
  AutomationRig rig;
  auto outcome = rig.run("input.gesture", parsed_object(R"({"events":[
      {"kind":"pointer","params":{"type":"mousePressed","x":5,"y":6,"button":"right","clickCount":1}}]})"));
  EXPECT_EQ(outcome_text(outcome), R"({"completed":true})");
  ASSERT_EQ(rig.handle->calls.size(), 2u);
  EXPECT_EQ(platform::json::write_sorted(rig.handle->calls[1].params),
            R"({"button":"right","buttons":0,"clickCount":1,"type":"mouseReleased","x":5,"y":6})");
  EXPECT_EQ(rig.handle->calls[1].timeout, 1s);
  EXPECT_EQ(rig.record->fence->view().at("state"), "idle");
}

TEST(RuntimeGestures, AnUnconfirmedReleaseLeavesTheOutcomeUnknown) {
  AutomationRig rig;
  rig.handle->answer = [](StubCdpCall const& sent) {
    if (sent.method == "Input.dispatchMouseEvent" && sent.params.at("type") == "mouseReleased") {
      return RpcAnswer(std::unexpected(json::value(json::object{{"code", -32000}, {"message", "gone"}})));
    }
    return RpcAnswer(json::value(json::object()));
  };
  // Two presses of the same button open one effect.
  auto outcome = rig.run("input.gesture", parsed_object(R"({"events":[
      {"kind":"pointer","params":{"type":"mousePressed","x":5,"y":6}},
      {"kind":"pointer","params":{"type":"mousePressed","x":7,"y":8}}]})"));
  auto const id = rig.record->fence->operation_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(outcome_text(outcome), unknown_outcome_error(*id));
  EXPECT_EQ(rig.handle->methods().size(), 3u);
  EXPECT_EQ(platform::json::write_sorted(rig.handle->calls[2].params),
            R"({"button":"left","buttons":0,"type":"mouseReleased","x":5,"y":6})");
  auto status = rig.run("status");
  ASSERT_TRUE(status.has_value());
  auto const& state = status->at("writeState");
  EXPECT_EQ(state.at("state"), "unknown");
  EXPECT_EQ(state.at("reason"), "gesture pointer release was not confirmed");
  EXPECT_EQ(state.at("pending"), 1);
  EXPECT_EQ(state.at("operation"), "input.gesture");
  // Every mutation answers the same until the fence is cleared.
  EXPECT_EQ(outcome_text(rig.run("coverage.enable")), unknown_outcome_error(*id));
  EXPECT_EQ(outcome_text(rig.run("test.begin")), unknown_outcome_error(*id));
  rig.record->fence->reset();
  EXPECT_TRUE(rig.run("coverage.enable").has_value());
}

TEST(RuntimeGestures, StepsAndCleanupTable) {
  struct Case {
    char const* name;
    char const* events;
    std::function<void(AutomationRig&)> arrange;
    char const* expected;  // "unknown": the unknown-outcome text
    std::vector<std::string> types;  // the "type" of every call sent, in order
    char const* fence_state;
    char const* reason;
  };
  Case const cases[] = {
      {"a release never pressed is sent as given",
       R"([{"kind":"pointer","params":{"type":"mouseReleased","x":1,"y":2,"button":"middle"}}])", nullptr,
       R"({"completed":true})", {"mouseReleased"}, "idle", nullptr},
      {"a click", R"([{"kind":"pointer","params":{"type":"mousePressed","x":1,"y":2}},
                     {"kind":"pointer","delayMs":30,"params":{"type":"mouseReleased","x":1,"y":2}}])",
       nullptr, R"({"completed":true})", {"mousePressed", "mouseReleased"}, "idle", nullptr},
      {"a touch left active is cancelled",
       R"([{"kind":"touch","params":{"type":"touchStart","touchPoints":[{"x":1,"y":1}]}},
          {"kind":"touch","params":{"type":"touchMove","touchPoints":[{"x":2,"y":2}]}}])",
       nullptr, R"({"completed":true})", {"touchStart", "touchMove", "touchCancel"}, "idle", nullptr},
      {"a failed step still releases the press; the step's error is the answer",
       R"([{"kind":"pointer","params":{"type":"mousePressed","x":1,"y":2}},
          {"kind":"pointer","params":{"type":"mouseMoved","x":3,"y":4}}])",
       [](AutomationRig& r) {
         r.handle->answer = [](StubCdpCall const& sent) {
           if (sent.params.at("type") == "mouseMoved") {
             return RpcAnswer(std::unexpected(json::value(json::object{{"code", -32000}, {"message", "moved"}})));
           }
           return RpcAnswer(json::value(json::object()));
         };
       },
       R"(CDP_ERROR:{"code":-32000,"message":"moved"})", {"mousePressed", "mouseMoved", "mouseReleased"}, "idle",
       nullptr},
      {"an unconfirmed touch cancel", R"([{"kind":"touch","params":{"type":"touchStart","touchPoints":[]}}])",
       [](AutomationRig& r) {
         r.handle->answer = [](StubCdpCall const& sent) {
           if (sent.params.at("type") == "touchCancel") {
             return RpcAnswer(std::unexpected(json::value(json::object{{"code", -32000}, {"message", "x"}})));
           }
           return RpcAnswer(json::value(json::object()));
         };
       },
       "unknown", {"touchStart", "touchCancel"}, "unknown", "gesture touch cancel was not confirmed"},
      {"a page reloaded between steps ends the gesture and leaves the press open",
       R"([{"kind":"pointer","params":{"type":"mousePressed","x":1,"y":2}},
          {"kind":"pointer","delayMs":10,"params":{"type":"mouseReleased","x":1,"y":2}}])",
       [](AutomationRig& r) {
         int asked = 0;
         r.handle->status_of = [&r, asked](std::string const&) mutable {
           json::object status = r.handle->status;
           // The handler's check and the first step see the old page.
           if (++asked > 2) status["generation"] = "g9";
           return StatusAnswer(json::value(status));
         };
       },
       "unknown", {"mousePressed"}, "unknown", "gesture pointer release was not confirmed"},
      {"the request's time-out reached before a step",
       R"([{"kind":"pointer","params":{"type":"mouseMoved","x":1,"y":2}},
          {"kind":"pointer","delayMs":30000,"params":{"type":"mouseMoved","x":1,"y":2}}])",
       nullptr, "GESTURE_TIMEOUT", {"mouseMoved"}, "idle", nullptr},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    if (c.arrange) c.arrange(rig);
    auto outcome = rig.run("input.gesture", json::object{{"events", platform::json::parse(c.events).value()}});
    auto const id = rig.record->fence->operation_id();
    if (std::string_view(c.expected) == "unknown") {
      ASSERT_TRUE(id.has_value()) << c.name;
      EXPECT_EQ(outcome_text(outcome), unknown_outcome_error(*id)) << c.name;
    } else {
      EXPECT_EQ(outcome_text(outcome), c.expected) << c.name;
    }
    std::vector<std::string> types;
    for (auto const& sent : rig.handle->calls) types.emplace_back(sent.params.at("type").as_string());
    EXPECT_EQ(types, c.types) << c.name;
    auto const view = rig.record->fence->view();
    EXPECT_EQ(view.at("state"), c.fence_state) << c.name;
    if (c.reason != nullptr) {
      EXPECT_EQ(view.at("reason"), c.reason) << c.name;
    }
  }
}

// The target checked before every step: whatever changes on the phone
// while one step is answered ends the gesture at the next step, with
// nothing more sent.
TEST(RuntimeGestures, ATargetChangedBetweenTwoStepsEndsTheGestureAtTheNextStep) {
  struct Case {
    char const* name;
    std::function<void(StubRuntimeHandle&)> change;
    char const* expected;
  };
  Case const cases[] = {
      {"the page reloaded", [](StubRuntimeHandle& h) { h.status["generation"] = "g2"; }, "STALE_RUNTIME_REFERENCE"},
      {"the phone linked in again", [](StubRuntimeHandle& h) { h.connection = "c2"; }, "STALE_RUNTIME_REFERENCE"},
      {"another page session", [](StubRuntimeHandle& h) { h.status["sessionId"] = "18"; }, "STALE_RUNTIME_REFERENCE"},
      {"a device named", [](StubRuntimeHandle& h) { h.status["device_id"] = "d1"; }, "STALE_RUNTIME_REFERENCE"},
      {"the page gone", [](StubRuntimeHandle& h) { h.status.erase("sessionId"); }, "REMOTE_DEBUG_TARGET_NOT_READY"},
      {"the session closed",
       [](StubRuntimeHandle& h) {
         h.status_of = [](std::string const&) { return StatusAnswer(std::unexpected(std::string("REMOTE_DEBUG_CLOSED"))); };
       },
       "REMOTE_DEBUG_CLOSED"},
      {"only the renderer's details", [](StubRuntimeHandle& h) { h.status["cdpCapabilities"] = json::array{"Input"}; },
       R"({"completed":true})"},
  };
  for (auto const& c : cases) {
    AutomationRig rig;
    rig.handle->answer = [&rig, &c](StubCdpCall const& sent) {
      if (sent.params.at("x") == 1) c.change(*rig.handle);
      return RpcAnswer(json::value(json::object()));
    };
    auto outcome = rig.run("input.gesture", parsed_object(R"({"events":[
        {"kind":"pointer","params":{"type":"mouseMoved","x":1,"y":1}},
        {"kind":"pointer","params":{"type":"mouseMoved","x":2,"y":2}},
        {"kind":"pointer","params":{"type":"mouseMoved","x":3,"y":3}}]})"));
    EXPECT_EQ(outcome_text(outcome), c.expected) << c.name;
    auto const completed = std::string_view(c.expected) == R"({"completed":true})";
    EXPECT_EQ(rig.handle->calls.size(), completed ? 3u : 1u) << c.name;
    EXPECT_EQ(rig.record->fence->view().at("state"), "idle") << c.name;
  }
}

TEST(RuntimeGestures, TheClosingSignalEndsADelay) {
  AutomationRig rig;
  std::optional<Outcome> outcome;
  json::object arguments{
      {"operation", "input.gesture"},
      {"runtime", rig.reference()},
      {"input", parsed_object(R"({"events":[{"kind":"touch","params":{"type":"touchStart","touchPoints":[]}},
          {"kind":"touch","delayMs":5000,"params":{"type":"touchEnd","touchPoints":[]}}]})")}};
  asio::co_spawn(rig.io, run_ide_runtime_tool(rig.control, rig.identity, std::move(arguments), rig.seams()),
                 [&outcome](std::exception_ptr failure, Outcome value) {
                   if (failure) std::rethrow_exception(failure);
                   outcome = std::move(value);
                 });
  rig.io.restart();
  rig.io.poll();
  ASSERT_FALSE(outcome.has_value());
  ASSERT_EQ(rig.handle->calls.size(), 1u);
  // From now on the phone answers nothing.
  rig.handle->hold = std::make_shared<platform::Latch>();
  rig.session->token.request_stop();
  rig.io.restart();
  rig.io.poll();
  ASSERT_TRUE(outcome.has_value());
  // The cleanup's cancel cannot reach a closed runtime either: the touch
  // stays open with its reason.
  auto const id = rig.record->fence->operation_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(outcome_text(*outcome), unknown_outcome_error(*id));
  EXPECT_EQ(rig.record->fence->view().at("reason"), "gesture touch cancel was not confirmed");
  ASSERT_EQ(rig.handle->calls.size(), 2u);
  EXPECT_EQ(rig.handle->calls[1].params.at("type"), "touchCancel");
}

}  // namespace
}  // namespace workspace::host::remote_debug
