// The part of the WHATWG URL parser the configuration checks need: absolute
// URLs with a special scheme ("http", "https", "ws", "wss", "ftp"), read the
// way a browser reads them (tabs and newlines dropped, scheme and IPv4 hosts
// normalised, the scheme's default port dropped, "." and ".." path segments
// resolved), and their parts as the standard's serialiser gives them. Other
// URLs (non-special schemes, IPv6 hosts, non-ASCII hosts) are refused: no
// check here can accept them anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::host {

struct ParsedUrl {
  //! Lower case, without ":".
  std::string scheme;
  //! Serialised, percent-encoded as the standard does.
  std::string username;
  std::optional<std::string> password;
  //! An IPv4 address in dotted decimal, or a lower-case domain.
  std::string host;
  //! Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  //! Serialised path, always starting with "/".
  std::string path;
  //! Present (maybe empty) when the URL had a "?".
  std::optional<std::string> query;
  //! Present (maybe empty) when the URL had a "#".
  std::optional<std::string> fragment;

  //! Scheme, host and effective port: what "same origin" compares.
  bool same_origin(ParsedUrl const& other) const;
};

//! Parses `input` as an absolute URL with a special scheme; "invalid_url"
//! otherwise.
platform::Result<ParsedUrl> parse_url(std::string_view input);

}  // namespace agent::host
