#include "workspace/host/remote_debug/runtime/runtime_automation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using OperationOutcome = std::expected<json::value, std::string>;

constexpr std::string_view kUnsupported = "RUNTIME_OPERATION_UNSUPPORTED";
constexpr std::size_t kEventPage = 200;
constexpr std::size_t kEventsExamined = 2000;
constexpr std::uint64_t kEventBytes = 2097152;
constexpr std::size_t kDomNodes = 4096;
constexpr std::size_t kDomDepth = 50;
constexpr std::size_t kDomAttributes = 512;
constexpr std::uint64_t kDomText = 1048576;
constexpr std::uint64_t kDomResult = 2097152;
constexpr std::uint64_t kScriptSource = 4194304;
constexpr std::size_t kGestureSteps = 256;
constexpr std::uint64_t kGestureDelays = 60000;
constexpr std::size_t kTouchPoints = 16;
constexpr auto kReloadPoll = std::chrono::milliseconds(50);
constexpr auto kCleanupCall = std::chrono::seconds(1);
constexpr std::string_view kPointerReleaseReason = "gesture pointer release was not confirmed";
constexpr std::string_view kTouchCancelReason = "gesture touch cancel was not confirmed";

OperationOutcome operation_fail(std::string_view code) { return std::unexpected(std::string(code)); }

std::optional<std::string> text_member(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

//! `text_member` without the copy, for checks made on every gesture step.
std::optional<std::string_view> text_view(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

//! An unsigned integer as JSON holds one (no fraction, no sign).
std::optional<std::uint64_t> unsigned_of(json::value const* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

//! An integer, also one written with a zero fraction; none for a fraction.
bool is_integer(json::value const& value) {
  if (value.is_int64() || value.is_uint64()) return true;
  return value.is_double() && std::isfinite(value.get_double()) && std::trunc(value.get_double()) == value.get_double();
}

//! A positive integer node id.
std::optional<std::uint64_t> positive_id(json::value const* value) {
  if (value == nullptr) return std::nullopt;
  if (auto whole = unsigned_of(value); whole && *whole > 0) return whole;
  if (value->is_double() && is_integer(*value) && value->get_double() >= 1 && value->get_double() < 1.8e19) {
    return static_cast<std::uint64_t>(value->get_double());
  }
  return std::nullopt;
}

bool finite_number(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  if (value == nullptr || !value->is_number()) return false;
  return !value->is_double() || std::isfinite(value->get_double());
}

template <std::size_t N>
bool one_of(std::optional<std::string_view> const& text, std::string_view const (&names)[N]) {
  return text && std::find(std::begin(names), std::end(names), *text) != std::end(names);
}

std::size_t json_size(json::value const& value) { return platform::json::write(value).size(); }

//! The operation's input for a call, with one member set over the caller's.
json::object with_member(json::object input, std::string_view name, json::value value) {
  input[name] = std::move(value);
  return json::object(platform::json::sorted(json::value(std::move(input))).as_object());
}

}  // namespace

// ---- input checks ---------------------------------------------------------------------

//! The check of one input operation's params ("input.pointer", ...): none
//! when they pass, else the code.
std::optional<std::string_view> check_runtime_input(std::string_view operation, json::object const& params) {
  static constexpr std::string_view kPointer[] = {"mousePressed", "mouseReleased", "mouseMoved", "mouseWheel"};
  static constexpr std::string_view kTouch[] = {"touchStart", "touchMove", "touchEnd", "touchCancel"};
  static constexpr std::string_view kKey[] = {"keyDown", "keyUp", "rawKeyDown", "char"};
  auto const type = text_view(params, "type");
  if (operation == "input.pointer") {
    if (!one_of(type, kPointer) || !finite_number(params, "x") || !finite_number(params, "y")) {
      return "INVALID_POINTER";
    }
    return std::nullopt;
  }
  if (operation == "input.touch") {
    auto const* points = params.if_contains("touchPoints");
    if (!one_of(type, kTouch) || points == nullptr || !points->is_array() ||
        points->get_array().size() > kTouchPoints) {
      return "INVALID_TOUCH";
    }
    for (auto const& point : points->get_array()) {
      if (!point.is_object() || !finite_number(point.get_object(), "x") || !finite_number(point.get_object(), "y")) {
        return "INVALID_TOUCH";
      }
    }
    return std::nullopt;
  }
  if (operation == "input.key") return one_of(type, kKey) ? std::nullopt : std::optional<std::string_view>("INVALID_KEY");
  if (operation == "input.text") {
    auto const* text = params.if_contains("text");
    return text != nullptr && text->is_string() ? std::nullopt : std::optional<std::string_view>("INVALID_TEXT");
  }
  return "INVALID_GESTURE";
}

// ---- the native DOM snapshot's bounds -------------------------------------------------

//! Checks the DevTools answer of "DOM.getDocument": {"root"} or the code.
OperationOutcome checked_dom_snapshot(json::value const& answer) {
  constexpr std::string_view kInvalid = "INVALID_NATIVE_DOM_SNAPSHOT";
  auto const* object = answer.if_object();
  auto const* root = object != nullptr ? object->if_contains("root") : nullptr;
  if (root == nullptr) return operation_fail(kInvalid);
  std::vector<std::pair<json::value const*, std::size_t>> stack{{root, 0}};
  std::set<std::uint64_t> seen;
  std::uint64_t text = 0;
  while (!stack.empty()) {
    auto const [value, depth] = stack.back();
    stack.pop_back();
    auto const* node = value->if_object();
    if (node == nullptr || depth > kDomDepth || seen.size() >= kDomNodes) return operation_fail(kInvalid);
    auto const id = positive_id(node->if_contains("nodeId"));
    if (!id || seen.contains(*id)) return operation_fail(kInvalid);
    seen.insert(*id);
    auto const* type = node->if_contains("nodeType");
    auto const* name = node->if_contains("nodeName");
    if (type == nullptr || !is_integer(*type) || name == nullptr || !name->is_string()) return operation_fail(kInvalid);
    for (std::string_view member : {"nodeName", "localName", "nodeValue"}) {
      auto const* field = node->if_contains(member);
      if (field == nullptr) continue;
      if (!field->is_string()) return operation_fail(kInvalid);
      text += field->get_string().size();
    }
    if (auto const* attributes = node->if_contains("attributes")) {
      auto const* list = attributes->if_array();
      if (list == nullptr || list->size() % 2 != 0 || list->size() > kDomAttributes) return operation_fail(kInvalid);
      for (auto const& entry : *list) {
        if (!entry.is_string()) return operation_fail(kInvalid);
        text += entry.get_string().size();
      }
    }
    if (text > kDomText) return operation_fail("NATIVE_DOM_SNAPSHOT_TOO_LARGE");
    auto const* children = node->if_contains("children");
    auto const* list = children != nullptr ? children->if_array() : nullptr;
    if (auto const count = unsigned_of(node->if_contains("childNodeCount"));
        count && *count > (list != nullptr ? list->size() : 0)) {
      return operation_fail("NATIVE_DOM_SNAPSHOT_INCOMPLETE");
    }
    if (children == nullptr) continue;
    if (list == nullptr) return operation_fail(kInvalid);
    if (stack.size() + list->size() + seen.size() > kDomNodes) return operation_fail(kInvalid);
    // Pushed last first, so the walk meets them in document order.
    for (auto it = list->rbegin(); it != list->rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
  if (json_size(*root) > kDomResult) return operation_fail("NATIVE_DOM_SNAPSHOT_TOO_LARGE");
  return json::value(json::object{{"root", *root}});
}

namespace {

// ---- one operation --------------------------------------------------------------------

struct Engine {
  RuntimeOperationRequest& request;
  std::string target;
  std::optional<std::string> session_id;

  std::string kind() const { return text_member(request.reference, "kind").value_or(""); }
  bool native() const { return is_native_runtime(request.reference); }
  bool capable(std::string_view method) const {
    return cdp_capability_state(request.reference, method) == CapabilityState::yes;
  }
  platform::Clock::time_point now() const { return request.clock->now(); }

  // Plain functions handing back the call's own task: a coroutine here
  // would add a frame to every call, which a 256-step gesture pays 256 times.
  asio::awaitable<OperationOutcome> cdp(std::string method, json::object params, std::chrono::nanoseconds timeout,
                                        std::optional<WriteContext> context) {
    return call_runtime_method(request.handle, request.closing, target, session_id, std::move(method),
                               std::move(params), timeout, std::move(context));
  }
  asio::awaitable<OperationOutcome> cdp(std::string method, json::object params) {
    return cdp(std::move(method), std::move(params), request.timeout, request.context);
  }

  //! The lease checked by "test.end" and "test.heartbeat".
  bool holds_live_lease() {
    auto& lane = request.slot->lane;
    lane.expire(now());
    return lane.active && request.lease_id && lane.active->lease_id == *request.lease_id;
  }

  OperationOutcome status() {
    auto& lane = request.slot->lane;
    lane.expire(now());
    json::object out;
    out["cursor"] = request.handle->event_cursor();
    out["runtime"] = request.reference;
    out["testing"] = lane.active.has_value();
    out["writeState"] = request.slot->fence->view();
    return out;
  }

  OperationOutcome test_begin() {
    if (request.input.contains("cleanupSource")) return operation_fail(kUnsupported);
    auto& lane = request.slot->lane;
    lane.expire(now());
    if (lane.active) return operation_fail(kRuntimeBusy);
    auto lease_id = platform::crypto::uuid_v4();
    lane.active = ControlLane::Lease{lease_id, now() + kTestLeaseLife};
    return json::object{{"leaseId", std::move(lease_id)}, {"runtime", request.reference}};
  }

  OperationOutcome test_end() {
    if (!holds_live_lease()) return operation_fail("INVALID_TEST_LEASE");
    return json::object{{"released", true}};
  }

  OperationOutcome test_heartbeat() {
    if (!holds_live_lease()) return operation_fail("INVALID_TEST_LEASE");
    request.slot->lane.active->deadline = now() + kTestLeaseLife;
    return json::object{{"testing", true}};
  }

  OperationOutcome scripts_add() const {
    if (kind() != "usb") return operation_fail(kUnsupported);
    if (!request.lease_id) return operation_fail("TEST_LEASE_REQUIRED");
    auto const source = text_member(request.input, "source");
    bool const valid = source && !source->empty() && source->size() <= kScriptSource &&
                       text_member(request.input, "target") == "logic" &&
                       text_member(request.input, "timing") == "basicLibEnd";
    // The phone app runs no preinstalled scripts: nothing is sent either way.
    return operation_fail(valid ? "REMOTE_DWEM_PREINSTALL_SCRIPTS_UNSUPPORTED" : "INVALID_PREINSTALL_SCRIPT");
  }

  OperationOutcome scripts_remove() const {
    if (kind() != "usb") return operation_fail(kUnsupported);
    if (!request.lease_id) return operation_fail("TEST_LEASE_REQUIRED");
    auto const id = text_member(request.input, "scriptId");
    if (!id || id->empty()) return operation_fail("INVALID_SCRIPT_ID");
    return json::object{{"removed", true}};
  }

  OperationOutcome events_read() {
    std::uint64_t cursor = 0;
    if (auto const* given = request.input.if_contains("cursor")) {
      auto const whole = unsigned_of(given);
      if (!whole) return operation_fail("INVALID_EVENT_CURSOR");
      cursor = *whole;
    }
    auto const kind_text = request.handle->transport_kind();
    json::array out;
    std::uint64_t total = 0;
    std::size_t examined = 0;
    while (examined < kEventsExamined) {
      auto page = request.handle->read_events(cursor, kEventPage);
      if (!page) {
        if (page.error().find("CURSOR_EXPIRED") != std::string::npos) return operation_fail("EVENT_CURSOR_EXPIRED");
        return operation_fail(page.error());
      }
      auto const* events = page->if_contains("events");
      if (events == nullptr || !events->is_array()) return operation_fail("INVALID_EVENT_RESPONSE");
      auto const& entries = events->get_array();
      if (entries.empty()) break;
      std::size_t examined_here = 0;
      for (auto const& entry : entries) {
        if (examined >= kEventsExamined) break;
        auto const* fields = entry.if_object();
        auto const next = fields != nullptr ? unsigned_of(fields->if_contains("cursor")) : std::nullopt;
        if (!next || *next <= cursor) return operation_fail("INVALID_EVENT_RESPONSE");
        auto const* stored = fields->if_contains("event");
        auto const* record = stored != nullptr ? stored->if_object() : nullptr;
        auto const* identity_value = record != nullptr ? record->if_contains("identity") : nullptr;
        auto const* identity = identity_value != nullptr ? identity_value->if_object() : nullptr;
        std::optional<std::string> event_target;
        std::optional<std::string> connection;
        if (identity != nullptr) {
          event_target = text_member(*identity, "target");
          connection = text_member(*identity, "connectionGeneration");
        }
        if (event_target && connection) {
          auto built = build_runtime_reference(kind_text, *connection, *event_target, *identity_value);
          if (built && same_runtime_reference(*built, request.reference)) {
            auto const* event = record->if_contains("event");
            json::object item;
            item["cursor"] = *next;
            item["event"] = event != nullptr ? *event : json::value();
            item["runtime"] = std::move(*built);
            json::value appended(std::move(item));
            total += json_size(appended);
            if (total > kEventBytes) return operation_fail("EVENT_PAGE_TOO_LARGE");
            out.push_back(std::move(appended));
          }
        }
        cursor = *next;
        ++examined;
        ++examined_here;
      }
      if (entries.size() < kEventPage || examined_here == 0) break;
    }
    return json::object{{"cursor", cursor}, {"events", std::move(out)}};
  }

  asio::awaitable<OperationOutcome> dom_snapshot() {
    if (!native() || target == "service" || !capable("DOM.getDocument")) co_return operation_fail(kUnsupported);
    if (!request.input.empty()) co_return operation_fail("INVALID_NATIVE_DOM_INPUT");
    auto calling = cdp("DOM.getDocument", json::object{{"depth", -1}, {"pierce", true}});
    auto answer = co_await std::move(calling);
    if (!answer) co_return answer;
    co_return checked_dom_snapshot(*answer);
  }

  asio::awaitable<OperationOutcome> reload();
  asio::awaitable<OperationOutcome> gesture();
  asio::awaitable<OperationOutcome> run();
};

//! The reload work: the native reload or "Page.reload", then polls until
//! the target's generation moves.
asio::awaitable<void> reload_work(Engine& engine, std::optional<OperationOutcome>& slot) {
  auto& request = engine.request;
  json::value reloaded;
  auto native_reloading = request.handle->native_reload(engine.target, engine.session_id);
  auto native = co_await std::move(native_reloading);
  if (!native) {
    slot.emplace(std::unexpected(std::move(native.error())));
    co_return;
  }
  if (*native) {
    reloaded = std::move(**native);
  } else {
    auto calling = engine.cdp("Page.reload", json::object());
    auto answer = co_await std::move(calling);
    if (!answer) {
      slot.emplace(std::move(answer));
      co_return;
    }
    reloaded = std::move(*answer);
  }
  for (;;) {
    auto const kind = request.handle->transport_kind();
    // Without the session id: a reload may give the page a new one.
    auto asking = request.handle->target_status(engine.target, std::nullopt);
    auto status = co_await std::move(asking);
    if (!status && status.error().find("NOT_READY") == std::string::npos) {
      slot.emplace(std::unexpected(std::move(status.error())));
      co_return;
    }
    if (status) {
      auto current = build_runtime_reference(kind, request.handle->connection_generation(), engine.target, *status);
      if (!current) {
        slot.emplace(std::unexpected(std::move(current.error())));
        co_return;
      }
      if (current->if_contains("connectionGeneration") == nullptr ||
          request.reference.if_contains("connectionGeneration") == nullptr ||
          current->at("connectionGeneration") != request.reference.at("connectionGeneration")) {
        slot.emplace(operation_fail(kStaleRuntimeReference));
        co_return;
      }
      auto const* before = request.reference.if_contains("generation");
      if (before == nullptr || current->at("generation") != *before) {
        if (request.context) request.context->fence->confirm_reload(*request.context);
        slot.emplace(json::object{{"result", std::move(reloaded)}, {"runtime", std::move(*current)}});
        co_return;
      }
    }
    auto pause = request.clock->wait_until(request.clock->now() + kReloadPoll);
    auto closed = wait_stopped(request.closing);
    auto racing = platform::race(std::move(pause), std::move(closed));
    if (co_await std::move(racing) != 0) {
      slot.emplace(operation_fail(kRuntimeClosed));
      co_return;
    }
  }
}

asio::awaitable<OperationOutcome> Engine::reload() {
  if (request.context) request.context->fence->request_reload(*request.context);
  std::optional<OperationOutcome> outcome;
  auto work = reload_work(*this, outcome);
  auto deadline = request.clock->wait_until(request.clock->deadline_after(request.timeout));
  auto racing = platform::race(std::move(work), std::move(deadline));
  auto const winner = co_await std::move(racing);
  if (winner != 0 || !outcome) co_return operation_fail("RUNTIME_RELOAD_TIMEOUT");
  co_return std::move(*outcome);
}

// ---- gestures -------------------------------------------------------------------------

struct GestureStep {
  bool pointer = false;
  //! Inside the request's input, which outlives the gesture.
  json::object const* params = nullptr;
  std::uint64_t delay_ms = 0;
};

struct PressedButton {
  json::object params;
  std::optional<FenceTicket> record;
};

bool releases_touch(json::object const& params) {
  auto const type = text_view(params, "type");
  if (type == "touchCancel") return true;
  auto const* points = params.if_contains("touchPoints");
  return type == "touchEnd" && points != nullptr && points->is_array() && points->get_array().empty();
}

std::string button_of(json::object const& params) { return text_member(params, "button").value_or("left"); }

//! The steps of a gesture, or the first failing check's code.
std::expected<std::vector<GestureStep>, std::string> read_gesture(json::object const& input) {
  auto const* events = input.if_contains("events");
  if (events == nullptr || !events->is_array() || events->get_array().empty() ||
      events->get_array().size() > kGestureSteps) {
    return std::unexpected(std::string("INVALID_GESTURE"));
  }
  std::vector<GestureStep> steps;
  steps.reserve(events->get_array().size());
  std::uint64_t total = 0;
  for (auto const& entry : events->get_array()) {
    auto const* step = entry.if_object();
    auto const kind = step != nullptr ? text_view(*step, "kind") : std::nullopt;
    auto const* params = step != nullptr ? step->if_contains("params") : nullptr;
    if (!kind || params == nullptr || !params->is_object() || (*kind != "pointer" && *kind != "touch")) {
      return std::unexpected(std::string("INVALID_GESTURE"));
    }
    if (auto refused = check_runtime_input(*kind == "pointer" ? "input.pointer" : "input.touch", params->get_object())) {
      return std::unexpected(std::string(*refused));
    }
    std::uint64_t delay = 0;
    if (auto const* given = step->if_contains("delayMs")) {
      auto const whole = unsigned_of(given);
      if (!whole) return std::unexpected(std::string("INVALID_GESTURE_DELAY"));
      delay = *whole;
    }
    total = delay > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + delay;
    steps.push_back({*kind == "pointer", &params->get_object(), delay});
  }
  if (total > kGestureDelays) return std::unexpected(std::string("GESTURE_TOO_LONG"));
  return steps;
}

asio::awaitable<OperationOutcome> Engine::gesture() {
  if (native() || target == "service") co_return operation_fail(kUnsupported);
  auto steps = read_gesture(request.input);
  if (!steps) co_return operation_fail(steps.error());
  auto const deadline = request.clock->deadline_after(request.timeout);
  // Read once: the reference is checked against the live target before
  // every step.
  RuntimeReferenceCheck const reference(request.reference);

  std::map<std::string, PressedButton> pressed;
  bool touch_active = false;
  std::optional<FenceTicket> touch_record;
  // Each call opening an effect carries the effect's record as its second
  // link, so the record counts as pending from the moment the call goes
  // out. An undoing call links nothing: its record is finished here after
  // the call succeeded, since a failed undo must leave the effect open.
  auto context_with = [&](std::optional<FenceTicket> const& opened) -> std::optional<WriteContext> {
    auto context = request.context;
    if (context && opened) context->second_linked = opened->as_linked();
    return context;
  };

  OperationOutcome result = json::value(json::object{{"completed", true}});
  for (auto& step : *steps) {
    if (step.delay_ms > 0) {
      auto pause = request.clock->wait_until(request.clock->deadline_after(std::chrono::milliseconds(step.delay_ms)));
      auto closed = wait_stopped(request.closing);
      auto racing = platform::race(std::move(pause), std::move(closed));
      if (co_await std::move(racing) != 0) {
        result = operation_fail(kRuntimeClosed);
        break;
      }
    }
    auto verifying = verify_runtime_reference(*request.handle, reference);
    if (auto verified = co_await std::move(verifying); !verified) {
      result = operation_fail(verified.error());
      break;
    }
    auto const checked_at = now();
    if (checked_at >= deadline) {
      result = operation_fail("GESTURE_TIMEOUT");
      break;
    }
    auto const& params = *step.params;
    auto const type = text_view(params, "type").value_or("");
    std::optional<FenceTicket> opened;
    if (step.pointer && type == "mousePressed") {
      auto button = button_of(params);
      if (!pressed.contains(button)) {
        auto record = FenceTicket::issue(request.context);
        if (!record) {
          result = operation_fail(kRuntimeClosed);
          break;
        }
        opened = record;
        pressed.emplace(std::move(button), PressedButton{params, std::move(record)});
      }
    }
    if (!step.pointer) {
      touch_active = true;
      if (!touch_record) {
        touch_record = FenceTicket::issue(request.context);
        if (!touch_record) {
          result = operation_fail(kRuntimeClosed);
          break;
        }
        opened = touch_record;
      }
    }
    auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - checked_at);
    std::string method = step.pointer ? "Input.dispatchMouseEvent" : "Input.dispatchTouchEvent";
    auto calling = cdp(std::move(method), params, left, context_with(opened));
    auto sent = co_await std::move(calling);
    if (!sent) {
      result = std::move(sent);
      break;
    }
    if (opened) (void)opened->dispatch();
    if (step.pointer && type == "mouseReleased") {
      if (auto found = pressed.find(button_of(params)); found != pressed.end()) {
        if (found->second.record) found->second.record->finish_without_reply();
        pressed.erase(found);
      }
    }
    if (!step.pointer && releases_touch(params)) {
      touch_active = false;
      if (touch_record) touch_record->finish_without_reply();
      touch_record.reset();
    }
  }

  auto finish_held = [&] {
    for (auto& [button, press] : pressed) {
      if (press.record) press.record->finish_without_reply();
    }
    if (touch_record) touch_record->finish_without_reply();
  };
  if (pressed.empty() && !touch_active) {
    finish_held();
    co_return result;
  }
  // Undo what is still open.
  std::optional<std::string> cleanup_error;
  auto verifying = verify_runtime_reference(*request.handle, reference);
  if (auto verified = co_await std::move(verifying); !verified) {
    cleanup_error = verified.error();
  } else {
    for (auto it = pressed.begin(); it != pressed.end();) {
      auto params = it->second.params;
      params["type"] = "mouseReleased";
      params["button"] = it->first;
      params["buttons"] = 0;
      auto calling = cdp("Input.dispatchMouseEvent", std::move(params), kCleanupCall, request.context);
      auto released = co_await std::move(calling);
      if (released) {
        if (it->second.record) it->second.record->finish_without_reply();
        it = pressed.erase(it);
        continue;
      }
      if (!cleanup_error) cleanup_error = released.error();
      ++it;
    }
    if (touch_active) {
      json::object params{{"type", "touchCancel"}, {"touchPoints", json::array()}};
      auto calling = cdp("Input.dispatchTouchEvent", std::move(params), kCleanupCall, request.context);
      auto cancelled = co_await std::move(calling);
      if (cancelled) {
        touch_active = false;
        if (touch_record) touch_record->finish_without_reply();
        touch_record.reset();
      } else if (!cleanup_error) {
        cleanup_error = cancelled.error();
      }
    }
  }
  if (!cleanup_error) {
    finish_held();
    co_return result;
  }
  // What stays open keeps its record pending with the reason: the write's
  // outcome is unknown until the session learns otherwise.
  for (auto& [button, press] : pressed) {
    if (press.record) press.record->note_reason(std::string(kPointerReleaseReason));
  }
  if (touch_record) touch_record->note_reason(std::string(kTouchCancelReason));
  co_return operation_fail(*cleanup_error);
}

asio::awaitable<OperationOutcome> Engine::run() {
  auto const& op = request.operation;
  if (op == "status") co_return status();
  if (op == "test.begin") co_return test_begin();
  if (op == "test.end") co_return test_end();
  if (op == "test.heartbeat") co_return test_heartbeat();
  if (op == "events.read") co_return events_read();
  if (op == "scripts.add") co_return scripts_add();
  if (op == "scripts.remove") co_return scripts_remove();
  if (op == "domSnapshot") {
    auto snapshot = dom_snapshot();
    co_return co_await std::move(snapshot);
  }
  if (op == "reload") {
    auto reloading = reload();
    co_return co_await std::move(reloading);
  }
  if (op == "input.gesture") {
    auto running = gesture();
    co_return co_await std::move(running);
  }
  std::string method;
  json::object params = request.input;
  if (op == "events.enable") {
    method = "Runtime.enable";
  } else if (op == "events.bind") {
    auto const name = text_member(request.input, "name");
    if (!name || name->empty()) co_return operation_fail("INVALID_BINDING");
    method = "Runtime.addBinding";
  } else if (op == "evaluate") {
    if (native()) co_return operation_fail(kUnsupported);
    if (!text_member(request.input, "expression")) co_return operation_fail("INVALID_EXPRESSION");
    method = "Runtime.evaluate";
    params = with_member(request.input, "returnByValue", true);
  } else if (op == "screenshot") {
    if (target == "service" || (native() && !capable("Page.captureScreenshot"))) co_return operation_fail(kUnsupported);
    method = "Page.captureScreenshot";
    params = with_member(request.input, "format", "png");
  } else if (op == "input.pointer" || op == "input.touch" || op == "input.key" || op == "input.text") {
    if (auto refused = check_runtime_input(op, request.input)) co_return operation_fail(*refused);
    if (op == "input.pointer") method = "Input.dispatchMouseEvent";
    if (op == "input.touch") method = "Input.dispatchTouchEvent";
    if (op == "input.key") method = "Input.dispatchKeyEvent";
    if (op == "input.text") {
      method = "Input.insertText";
      params = json::object{{"text", request.input.at("text")}};
    }
  } else if (op == "coverage.enable" || op == "coverage.start" || op == "coverage.stop") {
    if (native()) co_return operation_fail(kUnsupported);
    method = op == "coverage.enable"  ? "Profiler.enable"
             : op == "coverage.start" ? "Profiler.startPreciseCoverage"
                                      : "Profiler.stopPreciseCoverage";
  } else if (op == "coverage.take") {
    if (auto const* sources = request.input.if_contains("includeSources"); sources != nullptr && !sources->is_bool()) {
      co_return operation_fail("INVALID_COVERAGE_INPUT");
    }
    if (native()) co_return operation_fail(kUnsupported);
    method = "Profiler.takePreciseCoverage";
    params = json::object();
  } else {
    co_return operation_fail(kUnsupported);
  }
  auto calling = cdp(std::move(method), std::move(params));
  co_return co_await std::move(calling);
}

}  // namespace

asio::awaitable<OperationOutcome> run_runtime_operation(RuntimeOperationRequest request) {
  auto const target = text_member(request.reference, "target");
  if (!target) co_return operation_fail(kInvalidRuntimeReference);
  if (!request.clock) request.clock = platform::steady_clock();
  Engine engine{request, *target, text_member(request.reference, "sessionId")};
  auto running = engine.run();
  co_return co_await std::move(running);
}

}  // namespace workspace::host::remote_debug
