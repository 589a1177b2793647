// The runtime write fence and its tickets: one write at a time, an unknown
// outcome that outlives the write until its late reply, the ticket endings
// in any order, the bound on open keys, and the reload rule.
#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace json = boost::json;

json::value caller_identity() {
  return json::object{{"projectId", "p1"}, {"checkoutId", "c1"}, {"epoch", 1}, {"resourceId", "compiler"},
                      {"connectionGeneration", "g1"}};
}

std::shared_ptr<WriteFence> fence() { return std::make_shared<WriteFence>(); }

std::string view_text(WriteFence const& f) { return platform::json::write_sorted(f.view()); }

TEST(WriteFence, OneWriteAtATimeAndAnUnknownOutcomeUntilTheLateReply) {
  auto f = fence();
  auto first = acquire_write_fence(f, "tap", caller_identity());
  ASSERT_TRUE(first.has_value());
  auto second = acquire_write_fence(f, "tap", caller_identity());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "RUNTIME_BUSY");

  auto ticket = FenceTicket::issue(first->context());
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(ticket->dispatch());
  auto const operation_id = first->operation_id();
  first->release();

  auto refused = acquire_write_fence(f, "tap", caller_identity());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "CDP_ERROR:{\"code\":-32000,\"data\":{\"operationId\":\"" + operation_id +
                                 "\",\"outcome\":\"unknown\",\"retryAutomatically\":false},\"message\":"
                                 "\"REMOTE_RUNTIME_OUTCOME_UNKNOWN\"}");
  EXPECT_EQ(f->unknown_error(), refused.error());

  ticket->confirm();
  EXPECT_EQ(view_text(*f), R"({"state":"idle"})");
  EXPECT_TRUE(acquire_write_fence(f, "tap", caller_identity()).has_value());
}

TEST(WriteFence, ViewOfAHeldWriteCarriesTheSixIdentityMembers) {
  auto f = fence();
  auto guard = acquire_write_fence(f, "tap", caller_identity());
  ASSERT_TRUE(guard.has_value());
  auto ticket = FenceTicket::issue(guard->context());
  ASSERT_TRUE(ticket->dispatch());
  guard->release();
  EXPECT_EQ(view_text(*f), "{\"generation\":{\"canonicalRoot\":null,\"checkoutId\":\"c1\",\"connectionGeneration\":"
                           "\"g1\",\"epoch\":1,\"projectId\":\"p1\",\"resourceId\":\"compiler\"},\"operation\":"
                           "\"tap\",\"operationId\":\"" +
                               guard->operation_id() + "\",\"pending\":1,\"reason\":null,\"state\":\"unknown\"}");
}

TEST(WriteFence, AWriteStillRunningIsBusyNotUnknown) {
  auto f = fence();
  auto guard = acquire_write_fence(f, "tap", caller_identity());
  auto ticket = FenceTicket::issue(guard->context());
  ASSERT_TRUE(ticket->dispatch());
  EXPECT_FALSE(f->outcome_unknown());
  EXPECT_EQ(f->view().at("state"), "busy");
  EXPECT_EQ(acquire_write_fence(f, "x", json::value()).error(), "RUNTIME_BUSY");
}

TEST(FenceTicket, EndingsInAnyOrder) {
  struct Case {
    char const* name;
    void (*run)(std::shared_ptr<WriteFence> const&, WriteFenceGuard&);
  };
  Case const cases[] = {
      {"release before dispatch leaves the fence alone; a later dispatch answers false",
       [](auto const& f, WriteFenceGuard& g) {
         auto t = FenceTicket::issue(g.context());
         t->release();
         EXPECT_EQ(t->state(), TicketState::released);
         EXPECT_FALSE(t->dispatch());
         EXPECT_EQ(f->view().at("pending"), 0);
         g.release();
         EXPECT_FALSE(f->holds_write());
       }},
      {"dispatch twice counts once", [](auto const& f, WriteFenceGuard& g) {
         auto t = FenceTicket::issue(g.context());
         EXPECT_TRUE(t->dispatch());
         EXPECT_TRUE(t->dispatch());
         EXPECT_EQ(f->view().at("pending"), 1);
         t->confirm();
         g.release();
         EXPECT_FALSE(f->holds_write());
       }},
      {"the only ticket set unknown then confirmed: reason dropped, idle after done",
       [](auto const& f, WriteFenceGuard& g) {
         auto t = FenceTicket::issue(g.context());
         ASSERT_TRUE(t->dispatch());
         t->set_unknown("stale_generation");
         EXPECT_TRUE(f->outcome_unknown());
         EXPECT_EQ(f->view().at("reason"), "stale_generation");
         t->confirm();
         EXPECT_FALSE(f->outcome_unknown());
         EXPECT_TRUE(f->view().at("reason").is_null());
         g.release();
         EXPECT_EQ(f->view().at("state"), "idle");
       }},
      {"of two unknown tickets the first reason stays", [](auto const& f, WriteFenceGuard& g) {
         auto a = FenceTicket::issue(g.context());
         auto b = FenceTicket::issue(g.context());
         ASSERT_TRUE(a->dispatch());
         ASSERT_TRUE(b->dispatch());
         a->set_unknown("a");
         b->set_unknown("b");
         EXPECT_EQ(f->view().at("reason"), "a");
         g.release();
         EXPECT_TRUE(f->holds_write());
       }},
      {"note_reason keeps the key dispatched", [](auto const& f, WriteFenceGuard& g) {
         auto t = FenceTicket::issue(g.context());
         ASSERT_TRUE(t->dispatch());
         t->note_reason("REMOTE_DEBUG_CLOSED");
         EXPECT_EQ(f->view().at("pending"), 1);
         EXPECT_EQ(f->view().at("reason"), "REMOTE_DEBUG_CLOSED");
         EXPECT_EQ(f->view().at("state"), "unknown");
         t->release();
         g.release();
         EXPECT_FALSE(f->holds_write());
       }},
      {"a ticket of an earlier write changes nothing in a new write", [](auto const& f, WriteFenceGuard& g) {
         auto old = FenceTicket::issue(g.context());
         ASSERT_TRUE(old->dispatch());
         f->reset();
         auto fresh = acquire_write_fence(f, "reload", caller_identity());
         ASSERT_TRUE(fresh.has_value());
         auto t = FenceTicket::issue(fresh->context());
         ASSERT_TRUE(t->dispatch());
         old->set_unknown("stale_generation");
         old->confirm();
         EXPECT_EQ(f->view().at("pending"), 1);
         EXPECT_TRUE(f->view().at("reason").is_null());
         EXPECT_EQ(f->view().at("operationId").as_string(), fresh->operation_id());
         g.release();  // the dropped write's guard: nothing
         EXPECT_EQ(f->view().at("state"), "busy");
       }},
      {"the 1025th open key of one write is refused", [](auto const& f, WriteFenceGuard& g) {
         std::vector<FenceTicket> tickets;
         for (std::size_t i = 0; i < kFenceKeyLimit; ++i) {
           auto t = FenceTicket::issue(g.context());
           ASSERT_TRUE(t->dispatch()) << i;
           if (i % 2 == 0) t->set_unknown("x");
           tickets.push_back(*t);
         }
         auto over = FenceTicket::issue(g.context());
         EXPECT_FALSE(over->dispatch());
         EXPECT_EQ(over->state(), TicketState::issued);
         tickets.front().confirm();
         EXPECT_TRUE(over->dispatch());
         (void)f;
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fence();
    auto guard = acquire_write_fence(f, "tap", caller_identity());
    ASSERT_TRUE(guard.has_value());
    c.run(f, *guard);
  }
}

TEST(FenceTicket, LinkedTicketsFollowTheirUndoingCall) {
  auto f = fence();
  auto guard = acquire_write_fence(f, "tap", caller_identity());
  auto press = FenceTicket::issue(guard->context());
  ASSERT_TRUE(press->dispatch());
  // An undo call linked to the pressed effect: released, it takes the effect
  // out too; confirmed with its link, the effect is confirmed as well.
  auto context = guard->context();
  auto linked = LinkedTicket{std::make_shared<std::atomic<std::uint8_t>>(0), context->token, FenceKey{1}};
  context->second_linked = linked;
  auto undo = FenceTicket::issue(context);
  ASSERT_TRUE(undo->dispatch());
  EXPECT_EQ(f->view().at("pending"), 3);
  undo->release();
  EXPECT_EQ(f->view().at("pending"), 1);
  EXPECT_EQ(linked.state->load(), static_cast<std::uint8_t>(TicketState::released));
  press->confirm();
  guard->release();
  EXPECT_FALSE(f->holds_write());
}

TEST(WriteFence, RequestedReloadStaysUnknownUntilItsReply) {
  auto f = fence();
  auto guard = acquire_write_fence(f, "reload", caller_identity());
  auto context = guard->context();
  f->request_reload(*context);
  auto ticket = FenceTicket::issue(context);
  ASSERT_TRUE(ticket->dispatch());
  // Undone without a reply: the call leaves, the sent count stays.
  ticket->finish_without_reply();
  guard->release();
  EXPECT_TRUE(f->outcome_unknown());
  f->confirm_reload(*context);
  EXPECT_FALSE(f->holds_write());

  auto again = acquire_write_fence(f, "reload", caller_identity());
  auto again_context = again->context();
  f->request_reload(*again_context);
  auto call = FenceTicket::issue(again_context);
  ASSERT_TRUE(call->dispatch());
  again->release();
  EXPECT_EQ(f->view().at("state"), "unknown");
  call->confirm();
  EXPECT_EQ(f->view().at("state"), "idle");
}

}  // namespace
}  // namespace workspace::host::remote_debug
