// Small helpers for the event model tests: JSON from text, and text from JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace agent_protocol_test {

//! Parses a JSON text the test itself wrote; a typo fails the test loudly.
inline boost::json::value json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "test JSON does not parse: " << parsed.error().message << " in " << text;
    return nullptr;
  }
  return std::move(*parsed);
}

}  // namespace agent_protocol_test
