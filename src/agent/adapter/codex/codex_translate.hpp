// The pure half of the codex app-server driver: the thread and turn requests
// it writes, and the translation of codex's notifications and thread items
// into provider-neutral events. No I/O here; the session loop
// (codex_session) owns the pipes, the pending tables and the turn state.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/records.hpp"
#include "agent/protocol/run_event.hpp"

namespace agent::adapter {

//! What the thread request is built from.
struct CodexThreadOptions {
  std::string cwd;
  //! One of the four codex modes, or none.
  std::optional<std::string> permission_mode;
  bool default_sandbox = true;
  bool ephemeral = false;
  std::optional<std::string> mcp_server_name;
  std::optional<std::string> resume_thread_id;
  std::optional<std::string> developer_instructions;
};

struct CodexThreadCall {
  //! "thread/start" or "thread/resume".
  std::string method;
  boost::json::object params;
};

//! The thread start or resume request; "unsupported_permission"/"codex"
//! for a mode codex does not know.
protocol::AdapterResult<CodexThreadCall> codex_thread_call(CodexThreadOptions const& options);

//! The whole "turn/start" request (id "turn").
boost::json::object codex_turn_request(std::optional<std::string> const& thread_id, std::string_view text,
                                       std::span<std::string const> images,
                                       std::span<protocol::CommandSpec const> skills,
                                       std::optional<std::string> const& model,
                                       std::optional<std::string> const& effort);

//! The whole "thread/compact/start" request (id "turn").
boost::json::object codex_compact_request(std::optional<std::string> const& thread_id);


//! The member's text, or "invalid_rpc_fields"/"codex".
protocol::AdapterResult<std::string> require_string_field(boost::json::value const& object, std::string_view key);

//! "<method> rejected (<code>): <message>", the message redacted and cut to
//! 2000 characters; the code empty when it is not an integer.
std::string codex_rejection_text(std::string_view method, boost::json::value const& error);

// ---- thread items ------------------------------------------------------------------------

std::string codex_item_tool_title(std::string_view type, boost::json::value const& item);
std::optional<std::string> codex_command_title(boost::json::object const& item);
std::vector<protocol::FileChange> codex_file_changes(boost::json::value const& changes);
//! The questions of a user-input request; the first failing element's
//! error ("invalid_rpc_fields"/"codex").
protocol::AdapterResult<std::vector<protocol::QuestionField>> codex_question_fields(
    boost::json::array const& questions);

//! The events of a tool-like item ("mcpToolCall", "webSearch",
//! "dynamicToolCall") on its start or completion.
protocol::EventData codex_tool_item_event(boost::json::object const& item, bool completed);

//! The events of the three item kinds the session loop handles itself
//! ("agentMessage", "commandExecution", "fileChange"), for an item whose
//! "type" is missing too ("invalid_rpc_fields").
protocol::AdapterResult<std::vector<protocol::EventData>> codex_stateful_item_events(
    boost::json::value const& item, bool completed);

//! The translation of a notification that needs no turn state; nothing
//! when the method is stateful or unknown (or an item the loop handles).
std::optional<std::vector<protocol::EventData>> codex_stateless_events(std::string_view method,
                                                                       boost::json::value const& params);

//! The notifications the loop handles with its turn state.
bool is_codex_stateful_method(std::string_view method);

//! What a notification translates to from its own members alone.
struct CodexNotificationEvents {
  //! Translated by `codex_stateless_events`: no turn state is checked.
  bool stateless = false;
  protocol::AdapterResult<std::vector<protocol::EventData>> events;
};

//! The events of a notification as far as they follow from the message:
//! the stateless ones, the deltas' and the items' (their errors included);
//! nothing for the turn's start and end and for unknown methods. Reads no
//! state, so a long message is translated where it was parsed.
std::optional<CodexNotificationEvents> codex_notification_events(std::string_view method,
                                                                 boost::json::value const& params);

}  // namespace agent::adapter
