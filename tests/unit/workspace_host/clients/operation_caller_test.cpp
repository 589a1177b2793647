#include "workspace/host/clients/operation_caller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "workspace/host/clients/desktop_clients.hpp"

namespace asio = boost::asio;

namespace workspace::host {
namespace {

std::string caller_tok(char c) { return std::string(16, c); }

template <class T>
T caller_run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.restart();
  io.run();
  return std::move(*out);
}

ClientRegistration registration(std::string token, std::uint32_t sender, ClientRole role,
                                std::optional<std::string> owner = {}, std::optional<std::string> view = {}) {
  return ClientRegistration{std::move(token), "instance", sender, 1, role, 1, std::move(owner), std::move(view)};
}

TEST(OperationCaller, HeadersDecideTheOwner) {
  asio::io_context io;
  DesktopClients clients;
  ASSERT_TRUE(caller_run(io, clients.register_client(registration(caller_tok('O'), 1, ClientRole::owner))));
  ASSERT_TRUE(caller_run(io, clients.register_client(registration(caller_tok('R'), 2, ClientRole::owner))));
  ViewRecord view;
  view.client_token = caller_tok('O');
  view.view_id = "v1";
  view.identity = protocol::RuntimeIdentity{"p1", "c1", protocol::ResourceKind::simulator, 1, "/p1"};
  clients.views().insert(view);
  ASSERT_TRUE(caller_run(io, clients.register_client(registration(caller_tok('G'), 3, ClientRole::guest, caller_tok('O'), "v1"))));
  ASSERT_TRUE(caller_run(io, clients.revoke(caller_tok('R'), std::nullopt)));

  struct Case {
    char const* name;
    std::optional<std::string> client;
    std::optional<std::string> automation;
    //! An owner's token, "" for no owner, or the error code.
    std::string expected;
    bool error = false;
  };
  Case const cases[] = {
      {"no headers", {}, {}, ""},
      {"owner", caller_tok('O'), {}, caller_tok('O')},
      {"owner, automation false", caller_tok('O'), "false", caller_tok('O')},
      {"owner as automation", caller_tok('O'), "true", ""},
      {"automation alone", {}, "true", ""},
      {"capitals", caller_tok('O'), "TRUE", "invalid_request", true},
      {"empty automation", {}, "", "invalid_request", true},
      {"yes", {}, "yes", "invalid_request", true},
      {"guest", caller_tok('G'), {}, "workspace_owner_required", true},
      {"guest as automation", caller_tok('G'), "true", "workspace_owner_required", true},
      {"unknown token", caller_tok('U'), "true", "workspace_owner_required", true},
      {"revoked owner", caller_tok('R'), {}, "workspace_owner_required", true},
      {"not visible ASCII", std::string("bad token with spaces"), {}, "workspace_owner_required", true},
      {"empty client", std::string(), {}, "workspace_owner_required", true},
  };
  for (auto const& c : cases) {
    platform::net::Request request("POST", "/api/v1/operations");
    if (c.client) request.headers().add("x-workspace-client", *c.client);
    if (c.automation) request.headers().add("x-workspace-automation", *c.automation);
    auto caller = read_operation_caller(request, clients);
    if (c.error) {
      ASSERT_FALSE(caller) << c.name;
      EXPECT_EQ(caller.error().code, c.expected) << c.name;
      EXPECT_EQ(caller.error().status, c.expected == "invalid_request" ? 400u : 403u) << c.name;
      continue;
    }
    ASSERT_TRUE(caller) << c.name << ": " << caller.error().code;
    EXPECT_EQ(caller->has_value() ? (*caller)->client_token : std::string(), c.expected) << c.name;
  }

  // The owner's registration token travels with the caller.
  platform::net::Request request("POST", "/api/v1/operations");
  request.headers().add("x-workspace-client", caller_tok('O'));
  auto caller = read_operation_caller(request, clients);
  ASSERT_TRUE(caller && *caller);
  EXPECT_FALSE((*caller)->ended());
  clients.close(caller_tok('O'));
  EXPECT_TRUE((*caller)->ended());
}

}  // namespace
}  // namespace workspace::host
