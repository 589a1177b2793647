// HTTP header fields as an ordered list with case-insensitive names. Our own
// small type, so that request and response headers do not pull Beast into
// every file that handles a route.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

//! True when `a` and `b` are equal, ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

//! `text` without its leading and trailing spaces and tabs (the white space
//! around a field value or a list element).
std::string_view trim_blanks(std::string_view text);

class Headers;

//! Whether the request's Accept fields admit `media_type` ("type/subtype"):
//! the most specific matching range ("type/subtype", then "type/*", then
//! "*/*") decides, and a q of 0 refuses. No Accept field admits nothing.
bool accepts_media_type(Headers const& headers, std::string_view media_type);

struct Header {
  //! Field name as received or set; compared without regard to ASCII case.
  std::string name;
  //! Field value without surrounding white space.
  std::string value;
};

//! An ordered multi-map of header fields. Lookups ignore the case of names;
//! insertion order is kept (it is the order written on the wire).
class Headers {
 public:
  using const_iterator = std::vector<Header>::const_iterator;

  //! The first value of `name`, or nullopt when the field is absent.
  std::optional<std::string_view> find(std::string_view name) const;
  //! Every value of `name`, in order.
  std::vector<std::string_view> find_all(std::string_view name) const;
  //! Whether at least one field is called `name`.
  bool contains(std::string_view name) const;

  //! Appends a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  //! Replaces every field called `name` with one field holding `value`.
  void set(std::string_view name, std::string value);
  //! Removes every field called `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

}  // namespace platform::net
