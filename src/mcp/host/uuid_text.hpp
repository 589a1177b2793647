// The UUID text forms that the daemon accepts from callers (lease ids, scope
// tokens in the MCP query): 32 hex digits; the hyphenated 8-4-4-4-12 form;
// that form in braces; "urn:uuid:" (lower case) followed by the hyphenated
// form. Hex digits may be of either case. Only the form is checked: callers
// keep the text exactly as received.
#pragma once

#include <string_view>

namespace mcp::host {

//! True when `text` is a UUID in one of the four accepted text forms.
bool is_uuid_text(std::string_view text);

}  // namespace mcp::host
