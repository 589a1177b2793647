// Extractors: plain functions a handler calls to turn a request into typed
// values, and `json_response` for the way back. Their failures are `Error`
// values whose status and details make the plain-text refusal
// (`rejection(error)`): 415/400/422/413 for JSON bodies, 400 for queries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <charconv>
#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"

namespace platform::net {

namespace asio = boost::asio;

//! Code of a JSON body sent without "content-type: application/json"; answers 415.
inline constexpr std::string_view kUnsupportedMediaTypeCode = "unsupported_media_type";
//! Code of a query string that does not fit its record; answers 400.
inline constexpr std::string_view kInvalidQueryCode = "invalid_query";

//! The plain-text answer for an extractor's error: its status, its details as body.
Response rejection(Error const& error);

//! `value` as compact JSON with "content-type: application/json".
Response json_response(unsigned status, boost::json::value const& value);

//! The same with the members of every object in byte order of their keys,
//! written without a sorted copy of `value`.
Response sorted_json_response(unsigned status, boost::json::value const& value);

//! JSON text the caller has already written, as it stands, with
//! "content-type: application/json".
Response json_text_response(unsigned status, std::string json_text);

//! A record, converted with its `value_from` conversion, as a JSON answer.
template <class T>
Response json_response(unsigned status, T const& record) {
  return json_response(status, boost::json::value_from(record));
}

// ---------------------------------------------------------------------------
// JSON bodies

//! Which media types count as JSON. `exact`: "application/json" only.
//! `structured_suffix`: also "application/<name>+json". Either way type and
//! subtype are compared without regard to case and parameters are allowed.
enum class JsonMediaRule { exact, structured_suffix };

//! Whether the request says its body is JSON under `rule`; a header holding
//! a byte outside visible ASCII never does.
bool has_json_content_type(Request const& request, JsonMediaRule rule = JsonMediaRule::exact);

namespace detail {
Error json_content_type_error();
//! 413 for a body over the limit, 400 for one that could not be read.
Error body_rejection(Error const& read_error);
//! 400 for malformed JSON, 422 for JSON of the wrong shape.
Error json_rejection(Error const& decode_error);
}  // namespace detail

//! Reads the body (bounded by the route's limit) and decodes it into `T`
//! strictly. Errors: 415 "Expected request with `Content-Type:
//! application/json`"; 413 for a body over the limit (refused before
//! decoding); 400 "Failed to parse the request body as JSON: ..."; 422
//! "Failed to deserialize the JSON body into the target type: ..." for a
//! missing, repeated or unknown member, a wrong type or an integer out of range.
template <class T>
asio::awaitable<Result<T>> json_body(Request& request, JsonMediaRule rule = JsonMediaRule::exact) {
  if (!has_json_content_type(request, rule)) co_return fail(detail::json_content_type_error());
  auto body = co_await request.read_body();
  if (!body) co_return fail(detail::body_rejection(body.error()));
  auto decoded = json::decode_text<T>(*body);
  if (!decoded) co_return fail(detail::json_rejection(decoded.error()));
  co_return std::move(*decoded);
}

// ---------------------------------------------------------------------------
// Query strings

//! Customisation point for a query value of type `T`: define
//! `Result<T> tag_invoke(platform::net::query_value_tag<T>, std::string_view text)`
//! in T's namespace; return any error, its details name what was expected.
template <class T>
struct query_value_tag {};

//! Customisation point for a record read from a query string: define
//! `Result<T> tag_invoke(platform::net::query_tag<T>, platform::net::QueryReader& reader)`.
template <class T>
struct query_tag {};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept QueryInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

//! Parses one decoded query value into `T`; false when it has the wrong form.
bool parse_query_value(std::string_view text, std::string& out);
bool parse_query_value(std::string_view text, bool& out);
bool parse_query_value(std::string_view text, double& out);

template <QueryInteger T>
bool parse_query_value(std::string_view text, T& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto const* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

template <class T>
  requires requires(std::string_view text) {
    { tag_invoke(query_value_tag<T>{}, text) } -> std::same_as<Result<T>>;
  }
bool parse_query_value(std::string_view text, T& out) {
  auto value = tag_invoke(query_value_tag<T>{}, text);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

template <class T>
constexpr std::string_view query_type_name() {
  if constexpr (std::same_as<T, bool>) return "a boolean (true or false)";
  else if constexpr (std::same_as<T, std::string>) return "a string";
  else if constexpr (std::floating_point<T>) return "a number";
  else if constexpr (QueryInteger<T> && std::is_signed_v<T>) return "a signed integer in range";
  else if constexpr (QueryInteger<T>) return "an unsigned integer in range";
  else return "a valid value";
}

}  // namespace detail

//! Reads the fields of one record from the decoded pairs of a query string.
//! The first fault wins: a missing required key, a repeated key, a value of
//! the wrong form. Keys nobody asks for are ignored.
class QueryReader {
 public:
  explicit QueryReader(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  //! The key must be present exactly once.
  template <class T>
  QueryReader& required(std::string_view name, T& field) {
    return read(name, field, true);
  }

  //! An absent key leaves the field as it is (nullopt for a `std::optional`).
  template <class T>
  QueryReader& optional(std::string_view name, T& field) {
    return read(name, field, false);
  }

  //! Refuses every key that is not one of `known` ("unknown field"), for
  //! records that deny other keys. Call it before reading the fields.
  QueryReader& deny_unknown(std::initializer_list<std::string_view> known);

  //! The record, or the first fault as a 400 "Failed to deserialize query string: ...".
  template <class T>
  Result<std::remove_cvref_t<T>> finish(T&& record) {
    if (error_) return fail(*error_);
    return std::forward<T>(record);
  }

 private:
  template <class T>
  QueryReader& read(std::string_view name, T& field, bool required) {
    if (error_) return *this;
    auto text = take(name, required);
    if (!text) return *this;
    if constexpr (detail::IsOptional<T>::value) {
      typename T::value_type inner{};
      if (!detail::parse_query_value(*text, inner)) {
        note_invalid(name, *text, detail::query_type_name<typename T::value_type>());
      } else {
        field = std::move(inner);
      }
    } else {
      if (!detail::parse_query_value(*text, field)) note_invalid(name, *text, detail::query_type_name<T>());
    }
    return *this;
  }

  //! The one value of `name`; notes a repeated or (when required) missing key.
  std::optional<std::string_view> take(std::string_view name, bool required);
  void note_invalid(std::string_view name, std::string_view text, std::string_view expected);

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::optional<Error> error_;
};

//! The query string's key/value pairs, percent-decoded ("+" is a space).
//! An absent query gives no pairs; bad percent-encoding is a 400.
Result<std::vector<std::pair<std::string, std::string>>> query_pairs(Request const& request);

//! Decodes the request's query string into `T` through its `query_tag`
//! conversion. Errors are 400 with a text beginning "Failed to deserialize
//! query string".
template <class T>
Result<T> query(Request const& request) {
  auto pairs = query_pairs(request);
  if (!pairs) return fail(std::move(pairs.error()));
  QueryReader reader(std::move(*pairs));
  return tag_invoke(query_tag<T>{}, reader);
}

}  // namespace platform::net
