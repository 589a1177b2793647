// Field lists shared by the readers and writers of the event model's records.
// Each record describes its members once, in declared order, through a
// `describe(f, record)` function; `FieldWriter` turns that description into a
// JSON object and `FieldReader` into reads on an `ObjectReader`, so the two
// directions cannot drift apart. Internal to the agent libraries.
#pragma once

#include <boost/json/value_from.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace agent::protocol::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

//! Puts one member, an absent optional as null.
template <class T>
void put_value(boost::json::object& object, std::string_view name, T const& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) {
      put_value(object, name, *value);
    } else {
      object.insert_or_assign(name, nullptr);
    }
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    object.insert_or_assign(name, value);
  } else {
    object.insert_or_assign(name, boost::json::value_from(value, object.storage()));
  }
}

//! Writes members by their write rule, in the order they are described.
struct FieldWriter {
  boost::json::object& object;

  //! Written even when absent (as null).
  template <class T>
  void always(std::string_view name, T const& value) {
    put_value(object, name, value);
  }
  //! Defaulted member written whatever its value.
  template <class T>
  void defaulted(std::string_view name, T const& value) {
    put_value(object, name, value);
  }
  template <class T>
  void omit_absent(std::string_view name, std::optional<T> const& value) {
    if (value) put_value(object, name, *value);
  }
  template <class T>
  void omit_empty(std::string_view name, std::vector<T> const& value) {
    if (!value.empty()) put_value(object, name, value);
  }
  void omit_false(std::string_view name, bool value) {
    if (value) object.insert_or_assign(name, true);
  }
};

//! Reads the members described; required ones are those written `always`
//! that are not optional.
struct FieldReader {
  platform::json::ObjectReader& reader;

  template <class T>
  void always(std::string_view name, T& value) {
    if constexpr (IsOptional<T>::value) {
      reader.optional(name, value);
    } else {
      reader.required(name, value);
    }
  }
  template <class T>
  void defaulted(std::string_view name, T& value) {
    reader.optional(name, value);
  }
  template <class T>
  void omit_absent(std::string_view name, std::optional<T>& value) {
    reader.optional(name, value);
  }
  template <class T>
  void omit_empty(std::string_view name, std::vector<T>& value) {
    reader.optional(name, value);
  }
  void omit_false(std::string_view name, bool& value) { reader.optional(name, value); }
};

//! Closed records refuse unknown members; open ones skip them.
enum class Members { closed, open };

template <class Record>
boost::json::object write_record(Record const& record) {
  boost::json::object object;
  FieldWriter writer{object};
  Record::describe(writer, record);
  return object;
}

template <class Record>
platform::Result<Record> read_record(boost::json::value const& value, std::string_view type_name, Members members) {
  platform::json::ObjectReader reader(value, type_name);
  if (members == Members::open) reader.allow_unknown();
  Record record{};
  FieldReader fields{reader};
  Record::describe(fields, record);
  return reader.finish(std::move(record));
}

// ---- internally tagged unions ------------------------------------------------

template <class Variant>
struct TagList;

template <class... Kinds>
struct TagList<std::variant<Kinds...>> {
  static constexpr std::array<std::string_view, sizeof...(Kinds)> names{Kinds::kTag...};
};

//! The kind's object: "type" first, then the fields in declared order.
template <class Variant>
boost::json::object write_tagged(Variant const& value) {
  return std::visit(
      [](auto const& kind) {
        boost::json::object object;
        object.emplace("type", std::decay_t<decltype(kind)>::kTag);
        FieldWriter writer{object};
        std::decay_t<decltype(kind)>::describe(writer, kind);
        return object;
      },
      value);
}

template <class Variant, std::size_t I>
platform::Result<Variant> read_kind(boost::json::value const& value) {
  using Kind = std::variant_alternative_t<I, Variant>;
  platform::json::ObjectReader reader(value, Kind::kName);
  reader.ignore("type").allow_unknown();
  Kind kind{};
  FieldReader fields{reader};
  Kind::describe(fields, kind);
  auto done = reader.finish();
  if (!done) return platform::fail(std::move(done.error()));
  return Variant(std::in_place_index<I>, std::move(kind));
}

template <class Variant, std::size_t... I>
platform::Result<Variant> read_kind_at(std::size_t index, boost::json::value const& value,
                                       std::index_sequence<I...>) {
  using Reader = platform::Result<Variant> (*)(boost::json::value const&);
  static constexpr std::array<Reader, sizeof...(I)> readers{&read_kind<Variant, I>...};
  return readers[index](value);
}

//! Reads an internally tagged union: "type" may stand anywhere, must be one
//! of the tags; members of other names are skipped.
template <class Variant>
platform::Result<Variant> read_tagged(boost::json::value const& value, std::string_view union_name) {
  auto const* object = value.if_object();
  if (object == nullptr) {
    return platform::fail(platform::json::invalid_type(value, "internally tagged enum " + std::string(union_name)));
  }
  auto const* tag = object->if_contains("type");
  if (tag == nullptr) return platform::fail(platform::json::shape_error("missing field `type`"));
  auto const* text = tag->if_string();
  if (text == nullptr) return platform::fail(platform::json::invalid_type(*tag, "variant identifier"));
  constexpr auto const& names = TagList<Variant>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == std::string_view(*text)) {
      return read_kind_at<Variant>(i, value, std::make_index_sequence<std::variant_size_v<Variant>>{});
    }
  }
  return platform::fail(platform::json::unknown_variant(*text, names));
}

}  // namespace agent::protocol::detail
