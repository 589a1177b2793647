#include "agent/host/providers/provider_test_route.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "agent/adapter/common/detection.hpp"
#include "agent/adapter/provider_session.hpp"
#include "agent/host/common/api_error.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/protocol/assembly.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using protocol::AdapterError;

SessionRecordReader store_session_record(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](std::string session_id) {
    return [](std::shared_ptr<AgentHostState> state, platform::BlockingPool* pool,
              std::string session_id) -> asio::awaitable<std::optional<point::Session>> {
      auto store = state->store;
      if (!store) co_return std::nullopt;
      std::function<std::optional<point::Session>()> read = [store, id = std::move(session_id)] {
        auto session = point::load_session_record(*store, id);
        // Missing, not active, not visible or a store failure: all "not found".
        if (!session) return std::optional<point::Session>{};
        return std::optional<point::Session>(std::move(*session));
      };
      co_return co_await pool->run(std::move(read));
    }(state, pool, std::move(session_id));
  };
}

namespace {

bj::object probe_error(std::string_view code) { return bj::object{{"code", code}, {"phase", "probe"}}; }

//! Members in byte order of their names; `output` only when the turn ran.
net::Response answer(std::uint64_t elapsed_ms, std::optional<bj::object> error, std::string const& model,
                     std::optional<std::string> const& output, std::string_view provider) {
  bj::object body;
  body["elapsed_ms"] = elapsed_ms;
  if (error) {
    body["error"] = std::move(*error);
  } else {
    body["error"] = nullptr;
  }
  body["model"] = model;
  body["ok"] = !body["error"].is_object();
  if (output) body["output"] = std::string(protocol::text::first_scalars(*output, kTestOutputChars));
  body["provider"] = provider;
  return net::json_response(200, bj::value(std::move(body)));
}

}  // namespace

asio::awaitable<net::Response> run_provider_test(ProviderTestRoute const& route, std::string provider_text,
                                                 adapter::ProviderTestBody body) {
  auto const& state = route.state;
  auto const provider = protocol::parse_provider(provider_text);
  if (!provider) co_return api_error(400, "provider_not_configured");
  auto program = resolve_enabled(*state, provider_text);
  if (!program) co_return api_error(400, "provider_not_configured");

  std::string cwd = state->config.cwd;
  std::optional<point::Session> session;
  if (body.session_id) {
    session = co_await route.load_session(*body.session_id);
    if (!session) co_return api_error(404, "session_not_found");
    cwd = session->cwd;
  }

  std::string model;
  if (body.model) {
    model = *body.model;
  } else if (session && session->provider == provider_text) {
    model = session->model;
  }
  if (!protocol::is_valid_model_name(model)) co_return api_error(400, "unsupported_model");

  std::string const prompt = body.prompt ? *body.prompt : std::string(kDefaultTestPrompt);
  if (prompt.size() > kTestPromptLimit || protocol::text::trim(prompt).empty()) {
    co_return api_error(400, "invalid_test_prompt");
  }

  auto options = adapter::ProviderSessionOptions::make(cwd);
  if (!model.empty()) options.model = model;
  auto const limit = state->config.provider_test_timeout;
  options.startup_timeout = limit;
  options.cancel_signal = state->stop_watch;
  options.run_id = "provider-test-" + platform::crypto::uuid_v4();
  options.event_delivery_timeout = route.event_delivery_timeout;
  options.probe = state->probe_options;
  options.terminate = state->provider_terminate;

  auto const started_at = std::chrono::steady_clock::now();
  auto elapsed = [&] { return adapter::elapsed_milliseconds(std::chrono::steady_clock::now() - started_at); };
  // The turn's deadline counts from the start, like the start-up limit, on
  // the host's clock (a test moves it by hand).
  options.clock = state->clock;
  options.run_deadline = state->clock->now() + limit;
  options.turn_limit = limit;
  auto started = co_await adapter::start_provider_session(*provider, std::move(options), std::move(*program));
  if (!started) {
    co_return answer(elapsed(), protocol::adapter_error_api_object(started.error()), model, std::nullopt,
                     provider_text);
  }
  auto live = std::move(*started);

  auto submitted = co_await live.submit(prompt);
  if (!submitted) {
    live.signal_stop();
    co_await live.close();
    co_return answer(elapsed(), protocol::adapter_error_api_object(submitted.error()), model, std::nullopt,
                     provider_text);
  }

  std::string output;
  std::optional<bj::object> error;
  protocol::MessageMap messages;
  for (;;) {
    auto event = co_await live.next_event();
    if (!event) break;
    auto const& data = event->data;
    if (data.get_if<protocol::TextDelta>() || data.get_if<protocol::MessageSnapshot>()) {
      output = protocol::apply_text_delta(messages, protocol::event_data_to_json(data));
    } else if (auto const* diagnostic = data.get_if<protocol::Diagnostic>()) {
      if (output.empty()) output = diagnostic->message;
    } else if (data.get_if<protocol::ApprovalRequested>()) {
      error = probe_error("approval_required");
      break;
    } else if (data.get_if<protocol::NativeTurnFinished>()) {
      break;
    }
  }
  live.signal_stop();
  auto closed = co_await live.close();
  if (!error) {
    if (!closed) {
      error = protocol::adapter_error_api_object(closed.error());
    } else if (closed->outcome != protocol::RunStatus::completed) {
      error = closed->error ? protocol::adapter_error_api_object(*closed->error) : probe_error("provider_failed");
    }
  }
  co_return answer(elapsed(), std::move(error), model, output, provider_text);
}

net::Handler provider_test_handler(std::shared_ptr<ProviderTestRoute const> route) {
  return [route = std::move(route)](net::Request& request) -> asio::awaitable<net::Response> {
    return [](std::shared_ptr<ProviderTestRoute const> route, net::Request& request) -> asio::awaitable<net::Response> {
      std::string provider(request.path_param("provider").value_or(""));
      adapter::ProviderTestBody body;
      // Without a content type there is no body at all.
      if (request.headers().find("content-type")) {
        auto read = co_await read_json_body<adapter::ProviderTestBody>(request);
        if (!read) co_return net::rejection(read.error());
        body = std::move(*read);
      }
      co_return co_await run_provider_test(*route, std::move(provider), std::move(body));
    }(route, request);
  };
}

}  // namespace agent::host
