#pragma once

// The URL helpers shared by the daemons, over Boost.URL: the origin of an
// absolute URL, the one path-segment encoder, and
// application/x-www-form-urlencoded pairs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

//! The origin of an absolute URL: scheme "://" host, then ":" port when the
//! port is given and is not the scheme's default. Scheme and host are
//! lower-cased. "null" (an opaque origin) for a scheme other than http,
//! https, ws, wss and ftp, or an absolute URL without a host. None when the
//! text is not an absolute URL.
std::optional<std::string> origin(std::string_view url);

//! One path segment: ASCII letters, digits and "-_.~" kept, every other byte
//! "%XX" with upper-case digits.
std::string encode_path_segment(std::string_view text);

//! application/x-www-form-urlencoded text as decoded pairs, in order ("+" is
//! a space; a piece without "=", even an empty one between two "&", has an
//! empty value). No pairs for an empty text. None when the text is not valid
//! percent-encoding.
std::optional<FormPairs> read_form(std::string_view text);

//! Form pairs read as browsers read them: "&"-separated, empty pieces
//! skipped, a piece without "=" a name with an empty value, "+" a space, and
//! a "%" not followed by two hexadecimal digits kept as it is. Never fails:
//! for text a user typed (a launch query), not for a request's own query.
FormPairs read_form_lenient(std::string_view text);

//! One form value as application/x-www-form-urlencoded writes it: ASCII
//! letters, digits and "*-._" as they are, a space "+", every other byte
//! "%XX" with upper-case digits.
std::string encode_form_value(std::string_view text);

//! A URI component: ASCII letters, digits and "-_.!~*'()" as they are, every
//! other byte (UTF-8) "%XX" with upper-case digits.
std::string encode_uri_component(std::string_view text);

//! The pairs as application/x-www-form-urlencoded text, joined with "&".
std::string write_form(FormPairs const& pairs);

}  // namespace platform::url
