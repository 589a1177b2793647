// Fuzz target: the checks the phone's routes make of what a phone sends
// before anything is looked up: the resource name of a `file` path, the
// grant a request presents by query and header, the LAN token of the "/"
// route's query, and the UUID forms of project and lease ids. The input is
// split at its first two NUL bytes into the file path, the query and the
// header value (each empty when missing); the grant compared is the header.
//
// Invariants: a name is 1 to 256 bytes of letters, digits, "-", "." and "_"
// not starting with "." (or one of the three plain names); a presented grant
// is accepted only when it equals the resource's grant byte for byte; a LAN
// token is 1 to 128 letters, digits or "_"; a UUID text that reads is 32,
// 36, 38 or 45 bytes long.
// Limits: inputs above 64 KiB are skipped.
// fuzz-link: workspace_host workspace_core workspace_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "workspace/host/debug_road/phone_routes.hpp"

namespace {

std::string_view take_part(std::string_view& rest) {
  auto const end = rest.find('\0');
  auto const part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view rest(reinterpret_cast<char const*>(data), size);
  auto const file = take_part(rest);
  auto const query = take_part(rest);
  auto const header = take_part(rest);

  if (auto name = workspace::host::phone_resource_name(file)) {
    bool const plain = *name == "code" || *name == "functional" || *name == "lang.json";
    if (!plain) {
      if (name->empty() || name->size() > 256 || name->front() == '.') std::abort();
      for (char c : *name) {
        if (!is_name_byte(c)) std::abort();
      }
    }
    for (std::string_view const grant_name : {std::string_view("code"), std::string_view("functional"),
                                              std::string_view("lang.json"), std::string_view(*name)}) {
      std::string const grant(header);
      bool const accepted =
          workspace::host::resource_grant_presented(grant_name, grant, query, header);
      (void)accepted;
      // A grant other than what was presented by header or query never passes.
      std::string const other = grant + "x";
      if (workspace::host::resource_grant_presented(grant_name, other, std::nullopt, header)) std::abort();
    }
    (void)workspace::host::resource_grant_presented(*name, std::nullopt, query, std::nullopt);
  }

  if (auto token = workspace::host::lan_query_token(query)) {
    if (token->empty() || token->size() > 128) std::abort();
    for (char c : *token) {
      bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) std::abort();
    }
  }
  if (platform::crypto::parse_uuid_text(file)) {
    auto const n = file.size();
    if (n != 32 && n != 36 && n != 38 && n != 45) std::abort();
  }
  return 0;
}
