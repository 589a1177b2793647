#include "workspace/core/operation_model.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace workspace::core {

namespace json = boost::json;

bool is_stop_like(std::string_view kind) {
  return kind == "stop.plan" || kind == "compile.stop" || kind == "resource.stop" || kind == "terminal.stop" ||
         kind == "remote.close" || kind == "plugin.stop";
}

bool ResourceClaim::covers(ResourceClaim const& held, ResourceClaim const& other) {
  switch (held.variant) {
    case Variant::all:
      return true;
    case Variant::feature:
      return other.variant != Variant::all && other.kind == held.kind;
    case Variant::instance:
      return other == held;
  }
  return false;
}

bool operator==(ResourceClaim const& a, ResourceClaim const& b) {
  if (a.variant != b.variant) return false;
  switch (a.variant) {
    case ResourceClaim::Variant::all:
      return true;
    case ResourceClaim::Variant::feature:
      return a.kind == b.kind;
    case ResourceClaim::Variant::instance:
      return a.kind == b.kind && a.instance_id == b.instance_id;
  }
  return false;
}

bool operator<(ResourceClaim const& a, ResourceClaim const& b) {
  if (a.variant != b.variant) return a.variant < b.variant;
  if (a.variant == ResourceClaim::Variant::all) return false;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.variant == ResourceClaim::Variant::feature) return false;
  return a.instance_id < b.instance_id;
}

void normalize_resource_claims(std::vector<ResourceClaim>& claims) {
  if (claims.empty()) {
    claims.push_back(ResourceClaim::all());
    return;
  }
  std::stable_sort(claims.begin(), claims.end());
  claims.erase(std::unique(claims.begin(), claims.end()), claims.end());
  auto const copy = claims;
  std::erase_if(claims, [&](ResourceClaim const& claim) {
    return std::any_of(copy.begin(), copy.end(),
                       [&](ResourceClaim const& other) { return !(other == claim) && ResourceClaim::covers(other, claim); });
  });
}

bool scopes_overlap(OperationScope const& a, OperationScope const& b) {
  for (auto const& entry : a) {
    if (entry == "*") return true;
    for (auto const& other : b) {
      if (other == "*" || other == entry) return true;
    }
  }
  return false;
}

bool claims_overlap(std::vector<ResourceClaim> const& a, std::vector<ResourceClaim> const& b) {
  for (auto const& x : a) {
    for (auto const& y : b) {
      if (ResourceClaim::covers(x, y) || ResourceClaim::covers(y, x)) return true;
    }
  }
  return false;
}

bool operations_conflict(OperationScope const& scope_a, std::vector<ResourceClaim> const& claims_a,
                         OperationScope const& scope_b, std::vector<ResourceClaim> const& claims_b) {
  return scopes_overlap(scope_a, scope_b) && claims_overlap(claims_a, claims_b);
}

bool scope_covers(OperationScope const& held, OperationScope const& requested) {
  if (std::find(held.begin(), held.end(), "*") != held.end()) return true;
  return std::all_of(requested.begin(), requested.end(), [&](std::string const& entry) {
    return std::find(held.begin(), held.end(), entry) != held.end();
  });
}

bool claims_cover_all(std::vector<ResourceClaim> const& held, std::vector<ResourceClaim> const& requested) {
  return std::all_of(requested.begin(), requested.end(), [&](ResourceClaim const& claim) {
    return std::any_of(held.begin(), held.end(), [&](ResourceClaim const& h) { return ResourceClaim::covers(h, claim); });
  });
}

std::string_view to_string(OperationState state) {
  switch (state) {
    case OperationState::running:
      return "running";
    case OperationState::succeeded:
      return "succeeded";
    case OperationState::failed:
      return "failed";
    case OperationState::terminated:
      return "terminated";
    case OperationState::result_unknown:
      return "result_unknown";
  }
  return "running";
}

OperationError operation_error_from_code(std::string_view code) {
  bool const unknown = code == "outcome_unknown" || code == "transport_unavailable" || code == "event_stream_lost" ||
                       code.ends_with("_unconfirmed") || code.ends_with("_unknown");
  return unknown ? OperationError::result_unknown(std::string(code)) : OperationError::operation_failed(std::string(code));
}

OperationOutcome outcome_from_answer(std::expected<json::value, protocol::WorkspaceApiError> const& answer) {
  if (!answer) return std::unexpected(operation_error_from_code(answer.error().code));
  if (auto const* object = answer->if_object()) {
    if (auto const* error = object->if_contains("error")) {
      std::string_view const text = error->is_string() ? std::string_view(error->get_string()) : "outcome_unknown";
      // Through the code table, as any workspace error; only the code survives.
      return std::unexpected(operation_error_from_code(protocol::error_for_code(text).code));
    }
  }
  return *answer;
}

TakeoverSnapshot takeover_snapshot(Takeover const& takeover, OperationCaller const& caller,
                                   std::chrono::steady_clock::time_point now) {
  TakeoverSnapshot out{takeover.scope, takeover.resources, false, 0};
  out.owned_by_caller = caller.has_value() && caller->client_token == takeover.owner;
  if (takeover.deadline > now) {
    out.remaining_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(takeover.deadline - now).count());
  }
  return out;
}

json::value claim_json(ResourceClaim const& claim) {
  json::object out;
  switch (claim.variant) {
    case ResourceClaim::Variant::all:
      out["kind"] = "all";
      break;
    case ResourceClaim::Variant::feature:
      out["kind"] = "feature";
      out["resourceId"] = protocol::to_string(claim.kind);
      break;
    case ResourceClaim::Variant::instance:
      out["kind"] = "instance";
      out["resourceId"] = protocol::to_string(claim.kind);
      out["instanceId"] = claim.instance_id;
      break;
  }
  return sorted_json(out);
}

json::value claims_json(std::vector<ResourceClaim> const& claims) {
  json::array out;
  for (auto const& claim : claims) out.push_back(claim_json(claim));
  return out;
}

namespace {

json::value scope_json(OperationScope const& scope) {
  json::array out;
  for (auto const& entry : scope) out.emplace_back(entry);
  return out;
}

}  // namespace

json::value snapshot_json(OperationRecord const& record) {
  json::object out;
  out["requestId"] = record.request_id;
  out["sequence"] = record.sequence;
  out["scope"] = scope_json(record.scope);
  out["resources"] = claims_json(record.resources);
  out["kind"] = record.kind;
  out["priority"] = record.priority;
  out["state"] = to_string(record.state);
  out["cancellationRequested"] = record.cancellation_requested;
  out["result"] = record.result ? *record.result : json::value(nullptr);
  if (record.error) {
    out["error"] = json::object{{"code", record.error->code}, {"message", record.error->message}};
  } else {
    out["error"] = nullptr;
  }
  return sorted_json(out);
}

json::value takeover_json(TakeoverSnapshot const& takeover) {
  json::object out;
  out["scope"] = scope_json(takeover.scope);
  out["resources"] = claims_json(takeover.resources);
  out["ownedByCaller"] = takeover.owned_by_caller;
  out["remainingMs"] = takeover.remaining_ms;
  return sorted_json(out);
}

json::value coordination_json(CoordinationSnapshot const& view) {
  json::object out;
  out["scope"] = scope_json(view.scope);
  out["resources"] = claims_json(view.resources);
  json::array active;
  for (auto const& record : view.active_operations) active.push_back(snapshot_json(record));
  out["activeOperations"] = std::move(active);
  json::array unknown;
  for (auto const& record : view.unknown_operations) unknown.push_back(snapshot_json(record));
  out["unknownOperations"] = std::move(unknown);
  json::array takeovers;
  for (auto const& takeover : view.takeovers) takeovers.push_back(takeover_json(takeover));
  out["takeovers"] = std::move(takeovers);
  out["shuttingDown"] = view.shutting_down;
  out["projectMutating"] = view.project_mutating;
  return sorted_json(out);
}

json::value admission_json(Admission const& admission) {
  json::object out;
  out["accepted"] = admission.accepted;
  out["operation"] = admission.operation ? snapshot_json(*admission.operation) : json::value(nullptr);
  out["coordination"] = coordination_json(admission.coordination);
  return sorted_json(out);
}

json::value sorted_json(json::value const& value) {
  if (auto const* object = value.if_object()) {
    std::vector<std::pair<std::string_view, json::value const*>> members;
    members.reserve(object->size());
    for (auto const& member : *object) members.emplace_back(member.key(), &member.value());
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    json::object out;
    out.reserve(members.size());
    for (auto const& [key, member] : members) out[key] = sorted_json(*member);
    return out;
  }
  if (auto const* array = value.if_array()) {
    json::array out;
    out.reserve(array->size());
    for (auto const& item : *array) out.push_back(sorted_json(item));
    return out;
  }
  return value;
}

}  // namespace workspace::core
