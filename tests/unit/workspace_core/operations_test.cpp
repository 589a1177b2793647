#include "workspace/core/operations.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/text.hpp"
#include "support/captured_stderr.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace wc = workspace::core;
using wc::ResourceClaim;
using workspace::protocol::ResourceKind;

namespace {

ResourceClaim all() { return ResourceClaim::all(); }
ResourceClaim feature(ResourceKind k) { return ResourceClaim::feature(k); }
ResourceClaim instance(ResourceKind k, std::string id) { return ResourceClaim::instance(k, std::move(id)); }

std::string text(json::value const& v) { return json::serialize(v); }

// ---------------------------------------------------------------------------
// Pure rules

TEST(OperationModel, ClaimsCoverOnlyWhatTheyHold) {
  struct Case {
    ResourceClaim held;
    ResourceClaim other;
    bool covers;
  };
  Case const cases[] = {
      {all(), instance(ResourceKind::terminal, "t"), true},
      {feature(ResourceKind::compiler), instance(ResourceKind::compiler, "x"), true},
      {feature(ResourceKind::compiler), feature(ResourceKind::compiler), true},
      {feature(ResourceKind::compiler), feature(ResourceKind::simulator), false},
      {feature(ResourceKind::compiler), all(), false},
      {instance(ResourceKind::compiler, "x"), instance(ResourceKind::compiler, "x"), true},
      {instance(ResourceKind::compiler, "x"), instance(ResourceKind::compiler, "y"), false},
      {instance(ResourceKind::compiler, "x"), feature(ResourceKind::compiler), false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(ResourceClaim::covers(c.held, c.other), c.covers) << text(wc::claim_json(c.held)) << " over "
                                                                << text(wc::claim_json(c.other));
  }
}

TEST(OperationModel, NormalisingSortsDropsRepeatsAndCoveredClaims) {
  struct Case {
    std::vector<ResourceClaim> in;
    std::vector<ResourceClaim> out;
  };
  Case const cases[] = {
      {{}, {all()}},
      {{feature(ResourceKind::simulator), all()}, {all()}},
      {{instance(ResourceKind::terminal, "b"), instance(ResourceKind::terminal, "a")},
       {instance(ResourceKind::terminal, "a"), instance(ResourceKind::terminal, "b")}},
      // A prefix sorts first.
      {{instance(ResourceKind::terminal, "ab"), instance(ResourceKind::terminal, "a")},
       {instance(ResourceKind::terminal, "a"), instance(ResourceKind::terminal, "ab")}},
      {{instance(ResourceKind::compiler, "a"), feature(ResourceKind::compiler), feature(ResourceKind::compiler)},
       {feature(ResourceKind::compiler)}},
      // Kinds by declaration order, not by name.
      {{instance(ResourceKind::simulator, "x"), feature(ResourceKind::terminal), feature(ResourceKind::compiler)},
       {feature(ResourceKind::compiler), feature(ResourceKind::terminal), instance(ResourceKind::simulator, "x")}},
  };
  for (auto const& c : cases) {
    auto claims = c.in;
    wc::normalize_resource_claims(claims);
    EXPECT_EQ(text(wc::claims_json(claims)), text(wc::claims_json(c.out)));
  }
}

TEST(OperationModel, ScopesAndOperationsOverlap) {
  struct Case {
    wc::OperationScope a;
    wc::OperationScope b;
    bool overlap;
  };
  Case const cases[] = {
      {{"*"}, {"p1"}, true}, {{"p1"}, {"*"}, true},        {{"p1"}, {"p2"}, false},
      {{"p1", "p2"}, {"p2"}, true}, {{}, {"*"}, false},     {{"p1"}, {}, false},
  };
  for (auto const& c : cases) EXPECT_EQ(wc::scopes_overlap(c.a, c.b), c.overlap);
  EXPECT_FALSE(wc::operations_conflict({"p1"}, {feature(ResourceKind::compiler)}, {"p1"},
                                       {feature(ResourceKind::simulator)}));
  EXPECT_TRUE(wc::operations_conflict({"p1"}, {all()}, {"*"}, {instance(ResourceKind::terminal, "t")}));
  EXPECT_FALSE(wc::operations_conflict({"p1"}, {all()}, {"p2"}, {all()}));
}

TEST(OperationModel, ErrorsFromCodesAndAnswers) {
  struct Case {
    std::string code;
    std::string kind;
  };
  Case const cases[] = {{"runtime_cleanup_unconfirmed", "result_unknown"},
                        {"runtime_busy", "operation_failed"},
                        {"outcome_unknown", "result_unknown"},
                        {"transport_unavailable", "result_unknown"},
                        {"event_stream_lost", "result_unknown"},
                        {"anything_unknown", "result_unknown"},
                        {"unknown_thing", "operation_failed"}};
  for (auto const& c : cases) {
    EXPECT_EQ(wc::operation_error_from_code(c.code), (wc::OperationError{c.kind, c.code})) << c.code;
  }
  using Answer = std::expected<json::value, workspace::protocol::WorkspaceApiError>;
  auto const numeric = wc::outcome_from_answer(Answer(json::object{{"error", 5}}));
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), (wc::OperationError{"result_unknown", "outcome_unknown"}));
  auto const coded = wc::outcome_from_answer(Answer(json::object{{"error", "runtime_busy"}}));
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error(), (wc::OperationError{"operation_failed", "runtime_busy"}));
  auto const failed = wc::outcome_from_answer(
      Answer(std::unexpected(workspace::protocol::error_for_code("runtime_cleanup_unconfirmed"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "result_unknown");
  auto const value = wc::outcome_from_answer(Answer(json::object{{"executed", false}}));
  ASSERT_TRUE(value);
  EXPECT_EQ(text(*value), R"({"executed":false})");
}

TEST(OperationModel, SnapshotIsWrittenInByteOrder) {
  wc::OperationRecord record;
  record.request_id = "id-1";
  record.scope = {"p1"};
  record.resources = {all()};
  record.kind = "stop.plan";
  record.sequence = 1;
  EXPECT_EQ(text(wc::snapshot_json(record)),
            R"({"cancellationRequested":false,"error":null,"kind":"stop.plan","priority":false,"requestId":"id-1",)"
            R"("resources":[{"kind":"all"}],"result":null,"scope":["p1"],"sequence":1,"state":"running"})");
  EXPECT_EQ(text(wc::claim_json(instance(ResourceKind::terminal, "t1"))),
            R"({"instanceId":"t1","kind":"instance","resourceId":"terminal"})");
  wc::Admission admission;
  auto const written = text(wc::admission_json(admission));
  EXPECT_TRUE(written.starts_with(R"({"accepted":false,"coordination":{"activeOperations":[],"projectMutating":false,)"
                                  R"("resources":[],"scope":[],"shuttingDown":false,"takeovers":[],)"
                                  R"("unknownOperations":[]},"operation":null})"))
      << written;
}

// ---------------------------------------------------------------------------
// The registry

//! A body that ends when the test opens its gate, with the gate's outcome.
struct Gate {
  platform::Latch open;
  wc::OperationOutcome outcome = json::value(json::object{});
  bool throws = false;
};

asio::awaitable<wc::OperationOutcome> gated(std::shared_ptr<Gate> gate, wc::OperationContext) {
  co_await gate->open.wait();
  if (gate->throws) throw std::runtime_error("body failed");
  co_return gate->outcome;
}

wc::OperationBody body_of(std::shared_ptr<Gate> gate) {
  return [gate](wc::OperationContext context) { return gated(gate, std::move(context)); };
}

class OperationRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    workspaces_ = wc::WorkspaceRegistry::create(
        *wc::Engine::create("inst", {{"p1", "", "/nowhere/p1"}, {"p2", "", "/nowhere/p2"}}));
    for (char const* id : {"p1", "p2"}) (void)workspaces_->get_or_create(id);
    ops_ = std::make_shared<wc::Operations>(io_.get_executor(), workspaces_, clock_);
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  wc::OperationCaller owner(std::string token) {
    auto latch = std::make_shared<platform::Latch>();
    latches_.push_back(latch);
    return wc::OperationOwner{std::move(token), latch};
  }
  //! Begins an operation whose body waits on a new gate; the admission must not fail.
  wc::Admission begin(wc::OperationScope scope, std::vector<ResourceClaim> claims, wc::OperationCaller caller = {},
                      std::string kind = "compile.start", std::shared_ptr<Gate> gate = nullptr) {
    if (!gate) gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    auto admission = ops_->begin(std::move(scope), std::move(claims), std::move(kind), std::move(caller), body_of(gate));
    EXPECT_TRUE(admission) << admission.error().code;
    settle();
    return admission ? *admission : wc::Admission{};
  }
  void finish(wc::Admission const& admission, wc::OperationOutcome outcome = json::value(json::object{})) {
    ASSERT_TRUE(admission.operation);
    finish_id(admission.operation->request_id, std::move(outcome));
  }
  void finish_id(std::string const& id, wc::OperationOutcome outcome) {
    for (auto const& [gate_id, gate] : by_id_) {
      if (gate_id == id) {
        gate->outcome = std::move(outcome);
        gate->open.set();
      }
    }
    settle();
  }
  wc::Admission begin_tracked(wc::OperationScope scope, std::vector<ResourceClaim> claims,
                              wc::OperationCaller caller = {}, std::string kind = "compile.start") {
    auto gate = std::make_shared<Gate>();
    auto admission = begin(std::move(scope), std::move(claims), std::move(caller), std::move(kind), gate);
    if (admission.operation) by_id_.emplace_back(admission.operation->request_id, gate);
    return admission;
  }
  wc::OperationState state_of(wc::Admission const& admission) {
    auto record = ops_->snapshot(admission.operation->request_id);
    EXPECT_TRUE(record);
    return record ? record->state : wc::OperationState::running;
  }

  asio::io_context io_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<wc::WorkspaceRegistry> workspaces_;
  std::shared_ptr<wc::Operations> ops_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::pair<std::string, std::shared_ptr<Gate>>> by_id_;
  std::vector<std::shared_ptr<platform::Latch>> latches_;
};

TEST_F(OperationRegistry, ProjectsRunSideBySideAndOneProjectRefusesAConflict) {
  auto const first = begin_tracked({"p1"}, {feature(ResourceKind::compiler)});
  auto const other = begin_tracked({"p2"}, {feature(ResourceKind::compiler)});
  ASSERT_TRUE(first.accepted);
  ASSERT_TRUE(other.accepted);
  ASSERT_EQ(first.coordination.active_operations.size(), 1u) << "the admitted operation lists itself";
  EXPECT_EQ(first.coordination.active_operations[0].request_id, first.operation->request_id);

  auto const again = begin_tracked({"p1"}, {feature(ResourceKind::compiler)});
  EXPECT_FALSE(again.accepted);
  EXPECT_FALSE(again.operation);
  ASSERT_EQ(again.coordination.active_operations.size(), 1u);
  EXPECT_EQ(again.coordination.active_operations[0].request_id, first.operation->request_id);
  EXPECT_TRUE(again.coordination.takeovers.empty()) << "an anonymous caller takes nothing over";
  // Refused attempts use up sequence numbers too.
  auto const third = begin_tracked({"p1"}, {feature(ResourceKind::simulator)});
  ASSERT_TRUE(third.accepted);
  EXPECT_EQ(third.operation->sequence, 4u);

  EXPECT_TRUE(ops_->has_running());
  finish(first);
  finish(other);
  finish(third);
  EXPECT_EQ(state_of(first), wc::OperationState::succeeded);
  EXPECT_FALSE(ops_->has_running());
}

TEST_F(OperationRegistry, AnOwnerTakesOverFromAutomationForThirtySeconds) {
  auto const automated = begin_tracked({"p1"}, {feature(ResourceKind::compiler)});
  auto const o = owner("owner-token-OOOOOOOOO");
  auto const taken = begin_tracked({"p1"}, {feature(ResourceKind::compiler)}, o);
  EXPECT_FALSE(taken.accepted);
  ASSERT_EQ(taken.coordination.takeovers.size(), 1u);
  EXPECT_TRUE(taken.coordination.takeovers[0].owned_by_caller);
  EXPECT_EQ(taken.coordination.takeovers[0].remaining_ms, 30000u);
  EXPECT_TRUE(ops_->snapshot(automated.operation->request_id)->cancellation_requested);

  // The window holds against automation and other owners, even once the
  // cancelled operation has ended.
  finish(automated);
  EXPECT_EQ(state_of(automated), wc::OperationState::terminated);
  clock_->advance(std::chrono::seconds(29));
  EXPECT_FALSE(begin_tracked({"p1"}, {feature(ResourceKind::compiler)}).accepted);
  auto const foreign = begin_tracked({"p1"}, {feature(ResourceKind::compiler)}, owner("other-owner-token-22"));
  EXPECT_FALSE(foreign.accepted);
  ASSERT_EQ(foreign.coordination.takeovers.size(), 1u);
  EXPECT_FALSE(foreign.coordination.takeovers[0].owned_by_caller);
  EXPECT_EQ(foreign.coordination.takeovers[0].remaining_ms, 1000u);

  auto const retry = begin_tracked({"p1"}, {feature(ResourceKind::compiler)}, o);
  ASSERT_TRUE(retry.accepted);
  EXPECT_TRUE(retry.operation->priority);
  EXPECT_TRUE(retry.coordination.takeovers.empty()) << "the reservation is used up";
  finish(retry);
  EXPECT_TRUE(begin_tracked({"p1"}, {feature(ResourceKind::compiler)}).accepted);
}

TEST_F(OperationRegistry, TakeoversEndAtTheirDeadlineOrWithTheOwner) {
  struct Case {
    char const* name;
    bool end_owner;
    std::chrono::milliseconds step;
    bool automation_admitted;
  };
  Case const cases[] = {{"inside the window", false, std::chrono::milliseconds(29'999), false},
                        {"at the deadline", false, std::chrono::milliseconds(30'000), true},
                        {"owner gone", true, std::chrono::milliseconds(0), true}};
  for (auto const& c : cases) {
    SetUp();
    auto const automated = begin_tracked({"p1"}, {all()});
    auto const o = owner("owner-token-OOOOOOOOO");
    ASSERT_FALSE(begin_tracked({"p1"}, {all()}, o).accepted);
    finish(automated);
    if (c.end_owner) o->cancellation->set();
    clock_->advance(c.step);
    EXPECT_EQ(begin_tracked({"p1"}, {all()}).accepted, c.automation_admitted) << c.name;
  }
}

TEST_F(OperationRegistry, PriorityOperationsAreNotTakenOver) {
  auto const first = begin_tracked({"p1"}, {all()}, owner("first-owner-token-11"));
  ASSERT_TRUE(first.accepted);
  auto const second = begin_tracked({"p1"}, {all()}, owner("second-owner-token-2"));
  EXPECT_FALSE(second.accepted);
  EXPECT_TRUE(second.coordination.takeovers.empty());
  EXPECT_FALSE(ops_->snapshot(first.operation->request_id)->cancellation_requested);
}

TEST_F(OperationRegistry, MutatingHeldAndClosedQueuesAdmitOnlyWhatTheyMay) {
  struct Case {
    char const* name;
    void (*flag)(wc::OperationQueue&);
    bool stop_admitted;
    bool start_admitted;
  };
  Case const cases[] = {
      {"mutating", [](wc::OperationQueue& q) { q.mutating = true; }, true, false},
      {"desktop hold", [](wc::OperationQueue& q) { q.desktop_hold = 1; }, true, false},
      {"closed", [](wc::OperationQueue& q) {
         q.mutating = true;
         q.closed = true;
       },
       false, false},
  };
  for (auto const& c : cases) {
    SetUp();
    c.flag(workspaces_->registered_state("p1")->operations);
    auto const stop = begin_tracked({"p1"}, {feature(ResourceKind::compiler)}, {}, "compile.stop");
    EXPECT_EQ(stop.accepted, c.stop_admitted) << c.name;
    EXPECT_TRUE(stop.coordination.project_mutating) << c.name;
    auto const start = begin_tracked({"p1"}, {feature(ResourceKind::simulator)}, {}, "compile.start");
    EXPECT_EQ(start.accepted, c.start_admitted) << c.name;
  }
}

TEST_F(OperationRegistry, UnknownOutcomesBlockUntilACoveringStopSucceeds) {
  auto const lost = begin_tracked({"p1"}, {feature(ResourceKind::compiler)});
  finish(lost, std::unexpected(wc::operation_error_from_code("runtime_cleanup_unconfirmed")));
  auto const record = ops_->snapshot(lost.operation->request_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, wc::OperationState::result_unknown);
  EXPECT_NE(text(wc::snapshot_json(*record))
                .find(R"("error":{"code":"result_unknown","message":"runtime_cleanup_unconfirmed"})"),
            std::string::npos);
  // A preview of unknown outcome is cleared by a covering stop like the rest;
  // a release the stop does not cover stays.
  auto const build = begin_tracked({"p1"}, {feature(ResourceKind::remoteDebug)}, {}, "production.preview");
  finish(build, std::unexpected(wc::OperationError::result_unknown("outcome_unknown")));
  auto const other = begin_tracked({"p2"}, {feature(ResourceKind::compiler)}, {}, "production.release");
  finish(other, std::unexpected(wc::OperationError::result_unknown("outcome_unknown")));

  auto const blocked = begin_tracked({"p1"}, {instance(ResourceKind::compiler, "x")});
  EXPECT_FALSE(blocked.accepted);
  ASSERT_EQ(blocked.coordination.unknown_operations.size(), 1u);
  EXPECT_TRUE(begin_tracked({"p2"}, {feature(ResourceKind::simulator)}).accepted) << "another project is free";

  // A stop that fails clears nothing; one that succeeds clears what it covers.
  auto const failed_stop = begin_tracked({"p1"}, {all()}, {}, "compile.stop");
  ASSERT_TRUE(failed_stop.accepted) << "stop-like kinds pass unknown outcomes";
  finish(failed_stop, std::unexpected(wc::OperationError::operation_failed("runtime_busy")));
  EXPECT_FALSE(begin_tracked({"p1"}, {feature(ResourceKind::compiler)}).accepted);
  auto const stop = begin_tracked({"p1"}, {all()}, {}, "compile.stop");
  finish(stop);
  EXPECT_TRUE(begin_tracked({"p1"}, {feature(ResourceKind::compiler)}).accepted);
  EXPECT_TRUE(begin_tracked({"p1"}, {feature(ResourceKind::remoteDebug)}, {}, "production.preview").accepted);
  EXPECT_TRUE(ops_->coordination({"p1"}, {all()}, {}).coordination.unknown_operations.empty());
  auto const view = ops_->coordination({"p2"}, {all()}, {});
  ASSERT_EQ(view.coordination.unknown_operations.size(), 1u);
  EXPECT_EQ(view.coordination.unknown_operations[0].kind, "production.release");
}

TEST_F(OperationRegistry, CrossProjectScopesMeetSingleProjectOperations) {
  auto const single = begin_tracked({"p1"}, {feature(ResourceKind::compiler)});
  auto const both = begin_tracked({"p1", "p2"}, {instance(ResourceKind::compiler, "c")});
  EXPECT_FALSE(both.accepted);
  ASSERT_EQ(both.coordination.active_operations.size(), 1u);
  finish(single);
  auto const cross = begin_tracked({"p1", "p2"}, {instance(ResourceKind::compiler, "c")});
  ASSERT_TRUE(cross.accepted);
  // A running cross operation pulls a single-project request onto the slow
  // path, so it sees the cross operation.
  auto const blocked = begin_tracked({"p2"}, {feature(ResourceKind::compiler)});
  EXPECT_FALSE(blocked.accepted);
  ASSERT_EQ(blocked.coordination.active_operations.size(), 1u);
  EXPECT_EQ(blocked.coordination.active_operations[0].request_id, cross.operation->request_id);
  EXPECT_TRUE(begin_tracked({"*"}, {feature(ResourceKind::terminal)}).accepted);
}

TEST_F(OperationRegistry, DroppedProjectAdmitsOnlyStopsUntilItsStateIsRetired) {
  // The catalog drops p1 while its state is registered: what still runs
  // there must stay stoppable; nothing else is begun for it.
  auto state = workspaces_->registered_state("p1");
  auto guard = state->engine_mutex.try_lock();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(workspaces_->replace_catalog({{"p2", "", "/nowhere/p2"}}));
  guard->release();
  ASSERT_TRUE(state->operations.mutating);
  auto const gate = std::make_shared<Gate>();
  struct Case {
    char const* kind;
    std::string project;
    char const* refusal;  // nullptr: admitted
  };
  std::vector<Case> const cases = {
      {"stop.plan", "p1", nullptr},
      {"terminal.stop", "p1", nullptr},
      {"compile.start", "p1", "project_not_found"},
      {"stop.plan", "zz", "project_not_found"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.project);
    auto begun = ops_->begin({c.project}, {ResourceClaim::all()}, c.kind, {}, body_of(gate));
    if (c.refusal) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().code, c.refusal);
    } else {
      ASSERT_TRUE(begun) << begun.error().code;
      EXPECT_TRUE(begun->accepted);
      gate->open.set();
      settle();
    }
  }
}

TEST_F(OperationRegistry, BeginRefusesBadRequestsWithErrors) {
  auto const gate = std::make_shared<Gate>();
  auto empty = ops_->begin({"p1", ""}, {}, "compile.start", {}, body_of(gate));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "operation scope must not be empty");
  EXPECT_EQ(empty.error().status, 400u);
  auto unknown = ops_->begin({"zz"}, {}, "compile.start", {}, body_of(gate));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "project_not_found");
  auto gone = owner("gone-owner-token-333");
  gone->cancellation->set();
  auto ended = ops_->begin({"p1"}, {}, "compile.start", gone, body_of(gate));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "workspace_owner_required");

  wc::OperationContext parent;
  parent.cancellation = wc::CancellationToken();
  parent.cancellation->cancel();
  auto cancelled = ops_->begin({"p1"}, {}, "compile.start", {}, body_of(gate), parent);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "request_cancelled");
  // A finished parent no longer passes its token on.
  *parent.alive = false;
  EXPECT_TRUE(ops_->begin({"p1"}, {}, "compile.start", {}, body_of(gate), parent));
}

TEST_F(OperationRegistry, ChildOperationsAreCancelledWithTheirParent) {
  wc::OperationContext parent;
  parent.cancellation = wc::CancellationToken();
  auto const child = ops_->begin({"p1"}, {}, "compile.start", {}, body_of(std::make_shared<Gate>()), parent);
  ASSERT_TRUE(child && child->accepted);
  parent.cancellation->cancel();
  EXPECT_TRUE(ops_->snapshot(child->operation->request_id)->cancellation_requested);
}

TEST_F(OperationRegistry, ShutdownRefusesEverythingAndCancelsTheActive) {
  auto const running = begin_tracked({"p1"}, {all()});
  ops_->begin_shutdown();
  EXPECT_TRUE(ops_->snapshot(running.operation->request_id)->cancellation_requested);
  auto const refused = begin_tracked({"p2"}, {all()}, {}, "compile.stop");
  EXPECT_FALSE(refused.accepted);
  EXPECT_TRUE(refused.coordination.shutting_down);
  EXPECT_TRUE(ops_->has_running());
  finish(running);
  EXPECT_FALSE(ops_->has_running());
}

TEST_F(OperationRegistry, ABodyThatThrowsEndsWithAnUnknownOutcome) {
  auto gate = std::make_shared<Gate>();
  gate->throws = true;
  auto const admission = begin({"p1"}, {all()}, {}, "compile.start", gate);
  ASSERT_TRUE(admission.accepted);
  gate->open.set();
  settle();
  auto const record = ops_->snapshot(admission.operation->request_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, wc::OperationState::result_unknown);
  EXPECT_EQ(record->error, wc::OperationError::result_unknown("task_failed"));
}

TEST_F(OperationRegistry, CancellingAnEndedOperationReturnsItUnchanged) {
  auto const op = begin_tracked({"p1"}, {all()});
  finish(op);
  auto const cancelled = ops_->cancel(op.operation->request_id);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->cancellation_requested);
  EXPECT_EQ(cancelled->state, wc::OperationState::succeeded);
  EXPECT_FALSE(ops_->cancel("no-such-request"));
}

TEST_F(OperationRegistry, HistoryKeepsTheNewest1024PerQueue) {
  std::string first_id;
  for (int i = 0; i < 1025; ++i) {
    auto gate = std::make_shared<Gate>();
    gate->open.set();
    auto const op = begin({"p1"}, {all()}, {}, "compile.start", gate);
    ASSERT_TRUE(op.accepted);
    if (i == 0) first_id = op.operation->request_id;
    if (i == 1) {
      EXPECT_TRUE(ops_->snapshot(first_id)) << "kept while within the retention";
    }
  }
  EXPECT_FALSE(ops_->snapshot(first_id));
  EXPECT_FALSE(ops_->location(first_id));
}

TEST_F(OperationRegistry, UnknownRecordsAndTakeoversAreCappedOldestFirst) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1025; ++i) {
    auto gate = std::make_shared<Gate>();
    gate->outcome = std::unexpected(wc::OperationError::result_unknown("outcome_unknown"));
    gate->open.set();
    (void)begin({"p1"}, {instance(ResourceKind::terminal, test_support::cat("t", std::to_string(i)))}, {}, "terminal.stop", gate);
  }
  auto const unknown = ops_->coordination({"p1"}, {all()}, {});
  EXPECT_EQ(unknown.coordination.unknown_operations.size(), 1024u);
  EXPECT_EQ(unknown.coordination.unknown_operations.front().resources[0].instance_id, "t1");

  auto const automated = begin_tracked({"p2"}, {all()}, {}, "compile.stop");
  ASSERT_TRUE(automated.accepted);
  auto const o = owner("owner-token-OOOOOOOOO");
  for (int i = 0; i < 257; ++i) {
    (void)begin_tracked({"p2"}, {instance(ResourceKind::terminal, test_support::cat("t", std::to_string(i)))}, o, "compile.stop");
  }
  auto const log = test_support::captured_stderr();
  auto const takeovers = ops_->coordination({"p2"}, {all()}, o);
  EXPECT_EQ(takeovers.coordination.takeovers.size(), 256u);
  EXPECT_NE(log.find("[Operations] unknown-record cap reached queue=p1 dropped request="), std::string::npos) << log;
  EXPECT_NE(log.find(R"([Operations] takeover cap reached queue=p2 dropped scope=["p2"])"), std::string::npos) << log;
  EXPECT_EQ(log.find("owner-token-OOOOOOOOO"), std::string::npos) << "no client token in the log";
}

TEST_F(OperationRegistry, WaitingForTheOutcomeEndsWhenItIsRecorded) {
  auto const op = begin_tracked({"p1"}, {all()});
  std::optional<std::optional<wc::OperationRecord>> seen;
  asio::co_spawn(io_, ops_->wait_finished(op.operation->request_id),
                 [&](std::exception_ptr, std::optional<wc::OperationRecord> record) { seen = std::move(record); });
  settle();
  EXPECT_FALSE(seen);
  finish(op);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->state, wc::OperationState::succeeded);
}

}  // namespace
