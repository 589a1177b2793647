// Fuzz target: Main's answers to the debug package's requests. The input is
// split at its first NUL byte into an answer text and a build configuration
// text (the whole input is the answer when there is no NUL). The answer is
// read as a "debug.authorization" answer (its static domains, and the
// functional authorization against the configuration), as a
// "debug.localization" answer (its language resource) and as a
// "debug.upload" answer (its URL); the configuration is read by the native
// test.
//
// Invariants: static domains are granted only when "cloudApi" and
// "legalStaticDomains" are lists of texts, and are then exactly the distinct
// texts of the list in first-seen order; the codes are the documented ones;
// a language resource is exactly the answer's "language" object; an upload
// URL is the answer's "url" text and starts with "https://"; functional
// pages never pass without "loaded".
// Limits: inputs above 64 KiB are skipped.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"

namespace {

namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;

bj::value const* answer_member(bj::value const& value, std::string_view key) {
  return value.is_object() ? value.as_object().if_contains(key) : nullptr;
}

bool all_texts(bj::value const* value) {
  if (value == nullptr || !value->is_array()) return false;
  for (auto const& element : value->as_array()) {
    if (!element.is_string()) return false;
  }
  return true;
}

void check_domains(bj::value const& answer) {
  auto domains = rd::authorization_static_domains(answer);
  bool const cloud_ok = all_texts(answer_member(answer, "cloudApi"));
  bool const static_ok = all_texts(answer_member(answer, "legalStaticDomains"));
  if (domains.has_value() != (cloud_ok && static_ok)) std::abort();
  if (!domains) {
    auto const expected = !cloud_ok ? rd::kInvalidDebugAuthorizationLower : rd::kInvalidDebugAuthorization;
    if (domains.error() != expected) std::abort();
    return;
  }
  std::set<std::string> seen;
  std::size_t next = 0;
  for (auto const& element : answer_member(answer, "legalStaticDomains")->as_array()) {
    std::string text(element.get_string());
    if (!seen.insert(text).second) continue;
    if (next >= domains->size() || (*domains)[next] != text) std::abort();
    ++next;
  }
  if (next != domains->size()) std::abort();
}

void check_language(bj::value const& answer) {
  auto language = rd::language_resource_of(answer);
  auto const* member = answer_member(answer, "language");
  bool const valid = member != nullptr && (member->is_null() || member->is_object());
  if (language.has_value() != valid) std::abort();
  if (!language) {
    if (language.error() != rd::kInvalidLanguageResource) std::abort();
    return;
  }
  if (member->is_null() != !language->has_value()) std::abort();
  if (*language && bj::value(**language) != *member) std::abort();
  auto const text = rd::language_file_text(*language);
  auto reread = platform::json::parse(text);
  if (!reread || !reread->is_object()) std::abort();
}

void check_upload(bj::value const& answer) {
  auto url = rd::upload_answer_url(answer);
  if (!url) {
    if (url.error() != rd::kDebugUploadFailed) std::abort();
    return;
  }
  if (!url->starts_with("https://")) std::abort();
  auto const* member = answer_member(answer, "url");
  if (member == nullptr || !member->is_string() || std::string_view(member->get_string()) != *url) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  auto const cut = input.find('\0');
  std::string_view const answer_text = input.substr(0, cut);
  std::string_view const config_text = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  auto const answer = platform::json::parse(answer_text);
  auto const config = platform::json::parse(config_text);
  if (answer) {
    check_domains(*answer);
    check_language(*answer);
    check_upload(*answer);
  }
  if (config) {
    bool const native = rd::config_is_native(*config);
    (void)native;
    if (answer) {
      auto checked = rd::check_functional_authorization(*answer, *config);
      auto const* pages = answer_member(*config, "functionalPages");
      bool const has_pages = pages != nullptr && pages->is_object() && !pages->as_object().empty();
      auto const* state = answer_member(*answer, "functionalAuthorization");
      bool const loaded = state != nullptr && state->is_string() && state->get_string() == "loaded";
      if (checked.has_value() != (!has_pages || loaded)) std::abort();
    }
  }
  return 0;
}
