#include "platform/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>

namespace platform::url {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

//! The default port of a scheme with a tuple origin; none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  auto const scheme = lower(parsed->scheme());
  auto const port = default_port(scheme);
  if (!port || !parsed->has_authority()) return std::string("null");
  auto const host = lower(parsed->encoded_host());
  if (host.empty()) return std::string("null");
  std::string out = scheme + "://" + host;
  // "http://h:/" names no port; "http://h:080/" is the default port.
  auto const digits = parsed->port();
  if (!digits.empty()) {
    unsigned long number = 0;
    for (char const c : digits) {
      number = number * 10 + static_cast<unsigned long>(c - '0');
      if (number > 65535) return std::nullopt;
    }
    if (number != *port) {
      out += ':';
      out += std::to_string(number);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::optional<FormPairs> read_form(std::string_view text) {
  FormPairs pairs;
  if (text.empty()) return pairs;
  // Boost.URL 1.81's parse_query measures the view it hands back with strlen,
  // not with the text's size: a text cut out of a longer buffer would be read
  // past its end, into the last value. A copy ends where the text ends.
  std::string const owned(text);
  // Checked first: the view below throws on what this refuses.
  if (!boost::urls::parse_query(owned)) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  boost::urls::params_view const params(owned, options);
  for (auto const param : params) pairs.emplace_back(param.key, param.value);
  return pairs;
}

namespace {

std::string decode_form_lenient(std::string_view text) {
  using boost::urls::grammar::hexdig_value;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexdig_value(text[i + 1]) >= 0 && hexdig_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hexdig_value(text[i + 1]) * 16 + hexdig_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FormPairs read_form_lenient(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    auto const end = text.find('&');
    auto const piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    auto const equals = piece.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(decode_form_lenient(piece), std::string());
    } else {
      pairs.emplace_back(decode_form_lenient(piece.substr(0, equals)), decode_form_lenient(piece.substr(equals + 1)));
    }
  }
  return pairs;
}

std::string encode_form_value(std::string_view text) {
  boost::urls::encoding_opts options;
  // The space is encoded as "+" only because it is outside the kept set.
  options.space_as_plus = true;
  static constexpr auto kept = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
  return boost::urls::encode(text, kept, options);
}

std::string encode_uri_component(std::string_view text) {
  static constexpr auto kept = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("-_.!~*'()");
  return boost::urls::encode(text, kept);
}

std::string write_form(FormPairs const& pairs) {
  std::string out;
  for (auto const& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode_form_value(key);
    out += '=';
    out += encode_form_value(value);
  }
  return out;
}

}  // namespace platform::url
