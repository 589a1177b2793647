// What the store and the run share around stored run events: the recorded
// event type kept beside each payload, the streaming-delta and terminal
// status tests, the removal of credential-bearing members before a payload
// is stored, the request digest of a submission, the async-question test on
// message content and the placeholder for a lost raw payload. All functions
// are pure and never fail on payloads of unexpected shape.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent::protocol {

//! The `point_type` stored and served for a run event payload.
std::string_view recorded_event_type(boost::json::value const& payload);

//! "adapter" events whose data is "text_delta" or "tool_output_delta".
bool is_streaming_delta(boost::json::value const& payload);

//! Every status other than "starting", "running", "awaiting_approval" and
//! "stopping" (the empty text included).
bool is_terminal_run_status(std::string_view status);

//! The four active run statuses, as the store's SQL lists them.
inline constexpr std::array<std::string_view, 4> kActiveRunStatuses{"starting", "running", "awaiting_approval",
                                                                    "stopping"};

//! Member names removed (compared after ASCII lower-casing) from every
//! stored payload, with their whole values. Beyond the nine names the
//! store's rules list ("token" to "environment"), every secret-bearing key
//! that the diagnostic filter hides (`adapter::kSecretKeys`: passwords,
//! client secrets, private keys, API-key and proxy headers, cookies set):
//! a credential that a program echoes in an event under one of those names
//! would otherwise be kept in the store and served again.
inline constexpr std::array<std::string_view, 19> kCredentialMemberNames{
    "token",    "access_token", "refresh_token", "api_key",     "apikey",     "authorization",      "cookie",
    "env",      "environment",  "password",      "passwd",      "secret",     "client_secret",      "x-api-key",
    "api-key",  "id_token",     "private_key",   "set-cookie",  "proxy-authorization"};

//! Removes credential-bearing members at every depth; string contents are
//! never inspected.
void strip_credential_members(boost::json::value& value);

//! One event of a batch about to be stored.
struct StoredEventEntry {
  std::string id;
  boost::json::value payload;
};

//! `strip_credential_members` on every payload, order kept.
std::vector<StoredEventEntry> redact_payload_batch(std::vector<StoredEventEntry> entries);

//! SHA-256 hex of the prompt alone, or of the compact JSON text
//! `[prompt, [ids...]]` when there are attachments.
std::string request_digest(std::string_view prompt, std::span<std::string const> attachment_ids);

//! True when the message content's "blocks" holds a readable
//! "async_question" block with at least one question.
bool has_async_question(boost::json::value const& content);

//! {"_artifact_missing":true,"artifactId":id}.
boost::json::value artifact_missing_placeholder(std::string_view artifact_id);

}  // namespace agent::protocol
