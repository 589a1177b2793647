#include "mcp/host/json_schema.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace mcp::host {

namespace json = boost::json;

namespace {

// Bounds on one pattern search: patterns and instances both come from
// outside, and a backtracking pattern must not pin the state thread.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;


//! Compiled patterns by source text; nullptr remembers one that does not compile.
class PatternCache {
 public:
  std::shared_ptr<pcre2_code const> get(std::string const& source) {
    std::lock_guard lock(mutex_);
    if (auto it = compiled_.find(source); it != compiled_.end()) return it->second;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                    PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF, &error, &offset, nullptr);
    std::shared_ptr<pcre2_code const> code;
    if (raw != nullptr) code = std::shared_ptr<pcre2_code const>(raw, [](pcre2_code const* c) {
      pcre2_code_free(const_cast<pcre2_code*>(c));
    });
    // Schemas come from the compiled-in catalogue, so the cache stays small.
    compiled_.emplace(source, code);
    return code;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<pcre2_code const>> compiled_;
};

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

enum class PatternResult { match, no_match, invalid };

PatternResult search_pattern(std::string const& pattern, std::string_view text) {
  auto code = pattern_cache().get(pattern);
  if (!code) return PatternResult::invalid;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  if (!data || !context) return PatternResult::invalid;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  int const rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                             context.get());
  if (rc >= 0) return PatternResult::match;
  if (rc == PCRE2_ERROR_NOMATCH) return PatternResult::no_match;
  // Over a limit, or text that is not UTF-8: refuse rather than admit.
  return PatternResult::invalid;
}

bool is_number(json::value const& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

long double number_of(json::value const& v) {
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  return static_cast<long double>(v.get_double());
}

bool is_integer(json::value const& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double const d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool has_type(json::value const& instance, std::string_view type) {
  if (type == "object") return instance.is_object();
  if (type == "array") return instance.is_array();
  if (type == "string") return instance.is_string();
  if (type == "boolean") return instance.is_bool();
  if (type == "null") return instance.is_null();
  if (type == "number") return is_number(instance);
  if (type == "integer") return is_integer(instance);
  return false;
}

//! Unicode code points of UTF-8 text, as the length keywords count.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

//! A non-negative integer keyword value, or nullopt when it is not one.
std::optional<std::uint64_t> count_keyword(json::value const& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  if (v.is_double() && is_integer(v) && v.get_double() >= 0) return static_cast<std::uint64_t>(v.get_double());
  return std::nullopt;
}

void append_pointer(std::string& path, std::string_view token) {
  path += '/';
  for (char c : token) {
    if (c == '~') path += "~0";
    else if (c == '/') path += "~1";
    else path += c;
  }
}

class Validator {
 public:
  std::optional<SchemaViolation> check(json::value const& schema, json::value const& instance, std::string const& path) {
    if (schema.is_bool()) {
      if (schema.get_bool()) return std::nullopt;
      return fail(path, "false", "no value is allowed here");
    }
    if (!schema.is_object()) return std::nullopt;
    auto const& s = schema.get_object();

    if (auto const* type = s.if_contains("type")) {
      bool ok = false;
      std::string names;
      if (type->is_string()) {
        ok = has_type(instance, type->get_string());
        names = type->get_string();
      } else if (type->is_array()) {
        for (auto const& t : type->get_array()) {
          if (!t.is_string()) continue;
          ok = ok || has_type(instance, t.get_string());
          if (!names.empty()) names += ", ";
          names += t.get_string();
        }
      }
      if (!ok) return fail(path, "type", "must be of type " + names);
    }
    if (auto const* c = s.if_contains("const"); c != nullptr && !json_schema_equal(*c, instance)) {
      return fail(path, "const", "must be equal to the constant");
    }
    if (auto const* e = s.if_contains("enum"); e != nullptr && e->is_array()) {
      bool found = false;
      for (auto const& option : e->get_array()) found = found || json_schema_equal(option, instance);
      if (!found) return fail(path, "enum", "must be one of the allowed values");
    }

    if (is_number(instance)) {
      long double const n = number_of(instance);
      if (auto const* m = s.if_contains("minimum"); m != nullptr && is_number(*m) && n < number_of(*m)) {
        return fail(path, "minimum", "must be >= " + json::serialize(*m));
      }
      if (auto const* m = s.if_contains("maximum"); m != nullptr && is_number(*m) && n > number_of(*m)) {
        return fail(path, "maximum", "must be <= " + json::serialize(*m));
      }
    }

    if (instance.is_string()) {
      auto const text = std::string_view(instance.get_string());
      std::size_t const length = code_points(text);
      if (auto const* m = s.if_contains("minLength")) {
        if (auto limit = count_keyword(*m); limit && length < *limit) {
          return fail(path, "minLength", "must have at least " + std::to_string(*limit) + " characters");
        }
      }
      if (auto const* m = s.if_contains("maxLength")) {
        if (auto limit = count_keyword(*m); limit && length > *limit) {
          return fail(path, "maxLength", "must have at most " + std::to_string(*limit) + " characters");
        }
      }
      if (auto const* p = s.if_contains("pattern"); p != nullptr && p->is_string()) {
        switch (search_pattern(std::string(p->get_string()), text)) {
          case PatternResult::match:
            break;
          case PatternResult::no_match:
            return fail(path, "pattern", "must match pattern \"" + std::string(p->get_string()) + "\"");
          case PatternResult::invalid:
            return fail(path, "pattern", "cannot be checked against pattern \"" + std::string(p->get_string()) + "\"");
        }
      }
    }

    if (instance.is_array()) {
      auto const& items = instance.get_array();
      if (auto const* m = s.if_contains("minItems")) {
        if (auto limit = count_keyword(*m); limit && items.size() < *limit) {
          return fail(path, "minItems", "must have at least " + std::to_string(*limit) + " items");
        }
      }
      if (auto const* m = s.if_contains("maxItems")) {
        if (auto limit = count_keyword(*m); limit && items.size() > *limit) {
          return fail(path, "maxItems", "must have at most " + std::to_string(*limit) + " items");
        }
      }
      if (auto const* item_schema = s.if_contains("items")) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          std::string item_path = path;
          append_pointer(item_path, std::to_string(i));
          if (auto v = check(*item_schema, items[i], item_path)) return v;
        }
      }
    }

    if (instance.is_object()) {
      auto const& members = instance.get_object();
      if (auto const* required = s.if_contains("required"); required != nullptr && required->is_array()) {
        for (auto const& name : required->get_array()) {
          if (name.is_string() && !members.contains(name.get_string())) {
            return fail(path, "required", "must have required property '" + std::string(name.get_string()) + "'");
          }
        }
      }
      json::object const* properties = nullptr;
      if (auto const* p = s.if_contains("properties"); p != nullptr && p->is_object()) properties = &p->get_object();
      json::value const* additional = s.if_contains("additionalProperties");
      for (auto const& member : members) {
        std::string member_path = path;
        append_pointer(member_path, member.key());
        json::value const* member_schema = nullptr;
        if (properties != nullptr) member_schema = properties->if_contains(member.key());
        if (member_schema != nullptr) {
          if (auto v = check(*member_schema, member.value(), member_path)) return v;
        } else if (additional != nullptr) {
          if (additional->is_bool() && !additional->get_bool()) {
            return fail(path, "additionalProperties",
                        "must not have additional property '" + std::string(member.key()) + "'");
          }
          if (auto v = check(*additional, member.value(), member_path)) return v;
        }
      }
    }

    if (auto const* any = s.if_contains("anyOf"); any != nullptr && any->is_array()) {
      bool ok = false;
      for (auto const& branch : any->get_array()) {
        if (!check(branch, instance, path)) {
          ok = true;
          break;
        }
      }
      if (!ok) return fail(path, "anyOf", "must match a schema in anyOf");
    }
    if (auto const* one = s.if_contains("oneOf"); one != nullptr && one->is_array()) {
      std::size_t matched = 0;
      for (auto const& branch : one->get_array()) {
        if (!check(branch, instance, path)) ++matched;
      }
      if (matched != 1) return fail(path, "oneOf", "must match exactly one schema in oneOf");
    }
    return std::nullopt;
  }

 private:
  static std::optional<SchemaViolation> fail(std::string const& path, std::string keyword, std::string message) {
    return SchemaViolation{path, std::move(keyword), std::move(message)};
  }
};

}  // namespace

bool json_schema_equal(json::value const& a, json::value const& b) {
  if (is_number(a) && is_number(b)) {
    // Two integers compare exactly; a double on either side compares by value.
    if (a.is_int64() && b.is_uint64()) return a.get_int64() >= 0 && static_cast<std::uint64_t>(a.get_int64()) == b.get_uint64();
    if (a.is_uint64() && b.is_int64()) return json_schema_equal(b, a);
    if (a.kind() == b.kind() && !a.is_double()) return a == b;
    return number_of(a) == number_of(b);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    auto const& x = a.get_array();
    auto const& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_schema_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    auto const& x = a.get_object();
    auto const& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto const& member : x) {
      auto const* other = y.if_contains(member.key());
      if (other == nullptr || !json_schema_equal(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<SchemaViolation> validate_json_schema(json::value const& schema, json::value const& instance) {
  return Validator{}.check(schema, instance, "");
}

}  // namespace mcp::host
