#include "agent/adapter/codex/codex_rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>

#include "agent/adapter/common/native_error.hpp"
#include "agent/adapter/common/native_helpers.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::AdapterResult;

namespace {

asio::awaitable<bool> write_all(asio::posix::stream_descriptor& writer, std::string const& line) {
  auto [ec, n] = co_await asio::async_write(writer, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == line.size();
}

asio::awaitable<void> write_bound() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kCodexWriteBound);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string codex_line(bj::object const& message) {
  std::string line = platform::json::write_sorted(bj::value(message));
  line.push_back('\n');
  return line;
}

asio::awaitable<AdapterResult<void>> write_codex_message(asio::posix::stream_descriptor& writer,
                                                         bj::object const& message) {
  std::string const line = codex_line(message);
  if (line.size() > kCodexLineLimit) co_return AdapterResult<void>(protocol::adapter_failure("input_too_large", "codex"));
  auto write = write_all(writer, line);
  std::optional<decltype(write)::value_type> written;
  auto writing = platform::result_into(std::move(write), written);
  auto bound = write_bound();
  auto const first = co_await platform::race(std::move(writing), std::move(bound));
  if (first == 1) co_return AdapterResult<void>(protocol::adapter_failure("write_timeout", "codex"));
  if (!*written) co_return AdapterResult<void>(protocol::adapter_failure("write_failed", "codex"));
  co_return AdapterResult<void>{};
}

AdapterResult<bj::object> decode_codex_message(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto parsed = platform::json::parse_replacing_lone_surrogates(line);
  if (!parsed) return protocol::adapter_failure("invalid_json", "codex");
  if (!parsed->is_object()) return protocol::adapter_failure("invalid_rpc_frame", "codex");
  return std::move(parsed->get_object());
}

asio::awaitable<AdapterResult<bj::object>> read_codex_message(NativeLineReader& reader) {
  using Result = AdapterResult<bj::object>;
  auto line = co_await reader.read_line();
  if (!line) co_return Result(std::unexpected(std::move(line.error())));
  if (!*line) co_return Result(protocol::adapter_failure("unexpected_eof", "codex"));
  co_return decode_codex_message(**line);
}

asio::awaitable<AdapterResult<void>> refuse_codex_server_request(asio::posix::stream_descriptor& writer,
                                                                 bj::object const& request) {
  bj::object reply;
  reply["id"] = request.contains("id") ? request.at("id") : bj::value(nullptr);
  reply["error"] = bj::object{{"code", -32601}, {"message", "Unsupported by IDE adapter"}};
  co_return co_await write_codex_message(writer, reply);
}

asio::awaitable<AdapterResult<bj::value>> codex_rpc_call(asio::posix::stream_descriptor& writer,
                                                         NativeLineReader& reader, std::string_view id,
                                                         std::string_view method, bj::object params) {
  using Result = AdapterResult<bj::value>;
  std::optional<std::string> missing_message;
  std::optional<std::string> locked_message;
  if (auto thread = json_text_of(params, "threadId")) {
    missing_message = "no rollout found for thread id " + std::string(*thread);
    locked_message = "thread " + std::string(*thread) + " already has an active writer";
  }
  bj::object request;
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  auto written = co_await write_codex_message(writer, request);
  if (!written) co_return Result(std::unexpected(std::move(written.error())));
  for (;;) {
    auto message = co_await read_codex_message(reader);
    if (!message) co_return Result(std::unexpected(std::move(message.error())));
    bool const has_method = message->contains("method");
    bool const has_id = message->contains("id");
    if (has_method && !has_id) continue;
    if (has_method) {
      auto refused = co_await refuse_codex_server_request(writer, *message);
      if (!refused) co_return Result(std::unexpected(std::move(refused.error())));
      co_return Result(protocol::adapter_failure("unsupported_server_request", "codex"));
    }
    auto const answered = json_text_of(*message, "id");
    if (!answered || *answered != id) co_return Result(protocol::adapter_failure("unexpected_response_id", "codex"));
    if (auto const* error = message->if_contains("error")) {
      protocol::AdapterError failure;
      failure.code = "rpc_rejected";
      failure.phase = "codex";
      if (method == "thread/resume" && error->is_object()) {
        auto const& object = error->get_object();
        auto const* code = object.if_contains("code");
        bool const invalid_request = code != nullptr && code->is_int64() && code->get_int64() == -32600;
        auto const text = json_text_of(object, "message");
        if (invalid_request && text && missing_message && *text == *missing_message) {
          failure.code = "native_session_missing";
          failure.phase = "resume_unsubmitted";
        } else if (invalid_request && text && locked_message && *text == *locked_message) {
          failure.code = "native_session_write_locked";
          failure.phase = "resume_unsubmitted";
        }
      }
      co_return Result(std::unexpected(fill_native_error_details(std::move(failure), *error, method)));
    }
    if (auto const* result = message->if_contains("result")) co_return Result(*result);
    co_return Result(protocol::adapter_failure("missing_rpc_result", "codex"));
  }
}

}  // namespace agent::adapter
