// Message assembly: folds "text_delta" and "message_snapshot" events (in
// their JSON form) into one message content object per assistant message,
// with its whole text, its parts in order, whether it is final, and its
// content blocks. Pure functions; the caller owns the state and applies one
// message's events in order.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <string>

#include "agent/protocol/event.hpp"

namespace agent::protocol {

//! The new message content object after `event`; `state` is the current
//! object, or anything else (null) for a new message. Pass the state by
//! move where it is not needed afterwards: a long message is not copied.
boost::json::value assemble_message_snapshot(boost::json::value state, boost::json::value const& event);

//! Message content objects of one agent turn, by native message id (the empty
//! text for events without one).
using MessageMap = std::map<std::string, boost::json::value, std::less<>>;

//! Applies `event` to its message in `messages` and gives that message's
//! text. A delta without message id after a finalized unnamed message starts
//! a new one.
std::string apply_text_delta(MessageMap& messages, boost::json::value const& event);

//! The document-tree form of `data`, as `apply_text_delta` expects it.
boost::json::value event_data_to_json(EventData&& data);

}  // namespace agent::protocol
