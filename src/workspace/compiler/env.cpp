#include "workspace/compiler/env.hpp"

#include <unistd.h>

#include <boost/json/object.hpp>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace workspace::compiler {

void log_line(CompilerEnv const& env, std::string_view component, std::string_view text) {
  if (env.log) {
    env.log(component, text);
  } else if (component.empty()) {
    // A line of its own, without a component in brackets.
    std::string line(text);
    line += '\n';
    platform::log_text(line);
  } else {
    platform::log_line(component, text);
  }
}

std::string capability_failure_code(boost::json::value const* error) {
  if (error == nullptr || !error->is_string()) return "compiler_capability_failed";
  std::string_view const text = error->get_string();
  if (text == "FUNCTIONAL_INFO_AUTH_REQUIRED") return "functional_auth_required";
  if (text == "FUNCTIONAL_INFO_CODE_URL_MISSING") return "functional_code_url_missing";
  if (text == "FUNCTIONAL_INFO_MANIFEST_INVALID" || text == "FUNCTIONAL_INFO_FILE_INVALID" ||
      text == "FUNCTIONAL_INFO_FILE_TOO_LARGE") {
    return "functional_manifest_invalid";
  }
  return "compiler_capability_failed";
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> main_capability_call(
    CompilerEnv const& env, boost::json::value body, std::chrono::steady_clock::duration timeout) {
  if (!env.send) {
    log_line(env, "Workspace", "compiler capability failed: no capability source");
    co_return std::unexpected(std::string("compiler_capability_unavailable"));
  }
  auto reply = co_await env.send(std::move(body), timeout);
  if (!reply) {
    log_line(env, "Workspace", "compiler capability failed: " + reply.error());
    co_return std::unexpected(std::string("compiler_capability_unavailable"));
  }
  auto const* object = reply->body.if_object();
  auto const* error = object != nullptr ? object->if_contains("error") : nullptr;
  if (reply->status < 200 || reply->status > 299 || error != nullptr) {
    co_return std::unexpected(capability_failure_code(error));
  }
  co_return std::move(reply->body);
}

std::string random_name(std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(prefix);
  for (unsigned char byte : platform::crypto::random_bytes(6)) out += kAlphabet[byte % kAlphabet.size()];
  return out;
}

}  // namespace workspace::compiler
