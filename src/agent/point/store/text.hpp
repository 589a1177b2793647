// Small text helpers of the store: paths turned into text without failing on
// bytes that are not UTF-8, and the Unicode white-space test that the
// workspace identifier check needs.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace agent::point {

using platform::utf8_lossy;

//! Whether `text` is empty or holds only characters with the Unicode
//! White_Space property once decoded (ill-formed bytes are not white space).
bool is_blank_unicode(std::string_view text);

//! `text` without the leading and trailing characters that have the Unicode
//! White_Space property.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace agent::point
