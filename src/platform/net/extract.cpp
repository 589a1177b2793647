#include "platform/net/extract.hpp"

#include "platform/net/headers.hpp"
#include "platform/url.hpp"

namespace platform::net {

namespace {

constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

Error query_error(std::string message) {
  return Error{std::string(kInvalidQueryCode), 400, std::string(kQueryPrefix) + message};
}

}  // namespace

Response json_text_response(unsigned status, std::string json_text) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(json_text);
  return response;
}

Response rejection(Error const& error) { return Response::text(error.status, error.details); }

Response json_response(unsigned status, boost::json::value const& value) {
  return json_text_response(status, json::write(value));
}

Response sorted_json_response(unsigned status, boost::json::value const& value) {
  return json_text_response(status, json::write_sorted(value));
}

bool has_json_content_type(Request const& request, JsonMediaRule rule) {
  auto value = request.headers().find("content-type");
  if (!value) return false;
  auto const media_type = trim_blanks(value->substr(0, value->find(';')));
  if (iequals(media_type, "application/json")) return true;
  if (rule == JsonMediaRule::exact) return false;
  for (char c : *value) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  constexpr std::string_view kType = "application/";
  constexpr std::string_view kSuffix = "+json";
  if (media_type.size() <= kType.size() + kSuffix.size()) return false;
  if (!iequals(media_type.substr(0, kType.size()), kType)) return false;
  auto const subtype = media_type.substr(kType.size());
  if (subtype.find('/') != std::string_view::npos || subtype.find(' ') != std::string_view::npos) return false;
  return iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

namespace detail {

Error json_content_type_error() {
  return Error{std::string(kUnsupportedMediaTypeCode), 415, "Expected request with `Content-Type: application/json`"};
}

Error body_rejection(Error const& read_error) {
  if (is_body_too_large(read_error)) {
    return Error{read_error.code, 413, "Failed to buffer the request body: length limit exceeded"};
  }
  return Error{read_error.code, 400, "Failed to buffer the request body: " + read_error.details};
}

Error json_rejection(Error const& decode_error) {
  if (decode_error.code == json::kSyntaxErrorCode) {
    return Error{decode_error.code, 400, "Failed to parse the request body as JSON: " + decode_error.details};
  }
  return Error{decode_error.code, 422,
               "Failed to deserialize the JSON body into the target type: " + decode_error.details};
}

bool parse_query_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return true;
}

bool parse_query_value(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  return false;
}

bool parse_query_value(std::string_view text, double& out) {
  auto const* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace detail

std::optional<std::string_view> QueryReader::take(std::string_view name, bool required) {
  std::optional<std::string_view> found;
  for (auto const& [key, value] : pairs_) {
    if (key != name) continue;
    if (found) {
      error_ = query_error("duplicate field `" + std::string(name) + "`");
      return std::nullopt;
    }
    found = value;
  }
  if (!found && required) error_ = query_error("missing field `" + std::string(name) + "`");
  return found;
}

QueryReader& QueryReader::deny_unknown(std::initializer_list<std::string_view> known) {
  if (error_) return *this;
  for (auto const& [key, value] : pairs_) {
    bool listed = false;
    for (auto name : known) listed = listed || key == name;
    if (listed) continue;
    std::string expected;
    for (auto name : known) {
      if (!expected.empty()) expected += ", ";
      // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
      // overlap for a literal plus a temporary string.
      expected += '`';
      expected += name;
      expected += '`';
    }
    error_ = query_error("unknown field `" + key + "`, expected one of " + expected);
    break;
  }
  return *this;
}

void QueryReader::note_invalid(std::string_view name, std::string_view text, std::string_view expected) {
  error_ = query_error("invalid value `" + std::string(text) + "` for field `" + std::string(name) +
                       "`, expected " + std::string(expected));
}

Result<std::vector<std::pair<std::string, std::string>>> query_pairs(Request const& request) {
  auto const query = request.query();
  if (!query) return std::vector<std::pair<std::string, std::string>>{};
  auto pairs = url::read_form(*query);
  if (!pairs) return fail(query_error("invalid percent-encoding or character in the query"));
  // "a=1&&b=2" has an empty piece in the middle; it names nothing.
  std::erase_if(*pairs, [](auto const& pair) { return pair.first.empty() && pair.second.empty(); });
  return std::move(*pairs);
}

}  // namespace platform::net
