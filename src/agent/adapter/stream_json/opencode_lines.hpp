// The line objects of opencode's run mode ("run --format json": one JSON
// object a line with "type", "part" and "sessionID"). The stream driver's
// opencode dialect hands every line here, and the opencode server's event
// reader builds objects of the same shape from the server's events, so one
// parser serves both. Pure: no I/O.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"

namespace agent::adapter {

//! The reading state of one opencode turn.
struct OpencodeRunState {
  //! The session id once bound (a driver may start bound).
  std::optional<std::string> native_session_id;
  //! The last "step_finish" had the reason "stop".
  bool stopped = false;
  //! The last line was a complete "text" part.
  bool text_complete = false;
};

//! The events of one run line, in order; "resume_binding_mismatch"/"stream"
//! for a "sessionID" other than the bound one, "invalid_event"/"decode" for
//! a line without a text "type" (a binding made before that stays).
protocol::AdapterResult<std::vector<protocol::EventData>> translate_opencode_run_line(OpencodeRunState& state,
                                                                                      boost::json::value const& line);

//! A `media` event of the image, resource, resource link, file and
//! directory items of `value` (one item or a list), or none.
std::optional<protocol::EventData> media_event_from_native_content(std::string_view item_id,
                                                                   boost::json::value const& value);

}  // namespace agent::adapter
