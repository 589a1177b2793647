// A JSON Schema (draft 2020-12) validator for the keywords the IDE tool
// catalogue uses: type, properties, required, additionalProperties, items,
// enum, const, minimum, maximum, minLength, maxLength, minItems, maxItems,
// pattern, anyOf and oneOf, plus the boolean schemas true and false. Other
// keywords are ignored, as a validator that does not know them would do.
// No packaged C++ library covers this draft, so this one is ours; the
// black-box tests hold it against an independent JavaScript validator.
//
// Patterns are ECMAScript-style regular expressions run by PCRE2 with its
// JavaScript-compatible options and match limits, searched (not anchored),
// as the draft says.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace mcp::host {

//! Why an instance does not satisfy a schema.
struct SchemaViolation {
  //! JSON Pointer of the offending part of the instance ("" for the whole).
  std::string instance_path;
  //! The keyword that failed ("type", "required", ...).
  std::string keyword;
  //! A short English sentence for the tool result.
  std::string message;
};

//! The first violation found, or nullopt when `instance` is valid.
std::optional<SchemaViolation> validate_json_schema(boost::json::value const& schema,
                                                    boost::json::value const& instance);

//! True when `a` and `b` are equal JSON values in the schema sense: numbers
//! compare by value (1 equals 1.0), objects ignore member order.
bool json_schema_equal(boost::json::value const& a, boost::json::value const& b);

}  // namespace mcp::host
