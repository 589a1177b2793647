#include "usb_helper/operations.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json.hpp"
#include "usb_core/inventory.hpp"
#include "usb_core/lockdown.hpp"
#include "usb_core/usbmux_deadline.hpp"

namespace usb_helper {

namespace {

constexpr std::size_t kMaxPublicCode = 100;
constexpr std::string_view kFallbackCode = "ACCESSORY_IO_FAILED";
constexpr std::string_view kMaxTopologyId = "340282366920938463463374607431768211455";  // 2^128-1

bool only_capitals(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

}  // namespace

std::string public_error_code(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"ACCESSORY_", "AOA_", "USBMUX_", "USB_"};
  if (text.size() > kMaxPublicCode) return std::string(kFallbackCode);
  bool const known = text == "IOS_PAIRING_INVALID" ||
                     std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](auto p) { return text.starts_with(p); });
  if (known && only_capitals(text)) return std::string(text);
  return std::string(kFallbackCode);
}

OperationResult candidates_operation(OperationContext const& context) {
  usb_core::TextResult<std::vector<usb_core::AccessoryCandidate>> listed;
  try {
    listed = usb_core::list_accessory_candidates(*context.backend);
  } catch (std::exception const&) {
    return std::unexpected(std::string("AOA_ENUMERATION_FAILED"));
  }
  if (!listed) return std::unexpected(listed.error());
  return boost::json::value(usb_core::candidates_listing(*listed));
}

OperationResult devices_operation(OperationContext const& context) {
  usb_core::TextResult<std::vector<usb_core::AccessoryCandidate>> listed;
  try {
    listed = usb_core::list_accessory_candidates(*context.backend);
  } catch (std::exception const& e) {
    // Leaves the helper as ACCESSORY_IO_FAILED; the words are for a reader of the code.
    return std::unexpected("AOA_ENUMERATION_FAILED: candidate listing job failed: " + std::string(e.what()));
  }
  if (!listed) return boost::json::value(usb_core::failed_listing(listed.error(), "android"));
  usb_core::apply_registry_names(*listed, context.registry_tool);
  return boost::json::value(usb_core::candidates_listing(*listed));
}

OperationResult accessories_operation(OperationContext const& context) {
  usb_core::TextResult<std::string> listed;
  try {
    listed = usb_core::list_accessory_inventory(*context.backend);
  } catch (std::exception const&) {
    return std::unexpected(std::string("ACCESSORY_TASK_FAILED"));
  }
  if (!listed) return std::unexpected(listed.error());
  return boost::json::value(*listed);
}

namespace {

namespace asio = boost::asio;

std::string ios_listing(std::vector<usb_core::IosUsbDevice> const& devices) {
  boost::json::array records;
  for (auto const& device : devices) {
    boost::json::object record;
    record["deviceId"] = device.serial;
    record["name"] = device.name;
    record["platform"] = device.platform;
    record["state"] = device.state;
    records.push_back(std::move(record));
  }
  boost::json::object envelope;
  envelope["devices"] = std::move(records);
  envelope["errors"] = boost::json::array();
  return platform::json::write_sorted(envelope);
}

using NameOutcome = std::pair<std::size_t, usb_core::MuxResult<std::string>>;

//! What the name queries of one listing share; touched only on its strand.
struct NameCollection {
  NameCollection(asio::any_io_executor executor, std::size_t devices) : names(devices), all_done(executor) {
    all_done.expires_at(asio::steady_timer::time_point::max());
  }
  std::vector<std::optional<std::string>> names;
  std::size_t running = 0;
  asio::steady_timer all_done;
};

asio::awaitable<std::optional<NameOutcome>> bounded_name_query(std::string socket_path, std::size_t position,
                                                               std::uint64_t mux_id,
                                                               std::chrono::milliseconds window) {
  auto query = usb_core::query_device_name(std::move(socket_path), position, mux_id);
  auto outcome = co_await usb_core::within(std::move(query), window);
  co_return outcome;
}

asio::awaitable<OperationResult> mux_on_strand(std::string socket_path, std::chrono::milliseconds name_window) {
  std::string listing_path = socket_path;
  auto listing_op = usb_core::list_ios_devices(std::move(listing_path));
  auto listed = co_await usb_core::with_usbmux_timeout(std::move(listing_op));
  if (!listed) co_return boost::json::value(usb_core::failed_listing("USBMUX_TIMEOUT", "ios"));
  if (!*listed) co_return boost::json::value(usb_core::failed_listing(listed->error(), "ios"));
  std::vector<usb_core::IosUsbDevice> devices = std::move(listed->value());

  auto executor = co_await asio::this_coro::executor;
  auto collection = std::make_shared<NameCollection>(executor, devices.size());
  // Every query starts before any runs (this strand is not left in between),
  // so each one's window ends `name_window` after the last has started.
  for (std::size_t i = 0; i < devices.size() && collection->running < kMaxNameQueries; ++i) {
    if (!devices[i].mux_id) continue;
    ++collection->running;
    asio::co_spawn(executor, bounded_name_query(socket_path, i, *devices[i].mux_id, name_window),
                   [collection](std::exception_ptr failure, std::optional<NameOutcome> outcome) {
                     if (!failure && outcome && outcome->second && outcome->first < collection->names.size()) {
                       collection->names[outcome->first] = std::move(*outcome->second);
                     }
                     if (--collection->running == 0) collection->all_done.cancel();
                   });
  }
  if (collection->running > 0) {
    auto [ignored] = co_await collection->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (collection->names[i]) devices[i].name = std::move(*collection->names[i]);
  }
  co_return boost::json::value(ios_listing(devices));
}

asio::awaitable<OperationResult> validate_on_strand(std::string socket_path, std::string serial) {
  auto check = usb_core::validate_ios_pairing(std::move(socket_path), std::move(serial));
  auto outcome = co_await std::move(check);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return boost::json::value(nullptr);
}

}  // namespace

// The multiplexer work runs on a strand of its own: its deadlines cancel
// socket operations from timer handlers, which must not race the operations
// on the runtime's other worker thread.
asio::awaitable<OperationResult> mux_operation(OperationContext const& context) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = mux_on_strand(context.usbmux_socket, context.name_query_window);
  auto outcome = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  co_return outcome;
}

asio::awaitable<OperationResult> validate_ios_pairing_operation(OperationContext const& context,
                                                                usb_core::Request const& request) {
  if (!request.device_id) co_return std::unexpected(std::string("USB_INVALID_DEVICE"));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = validate_on_strand(context.usbmux_socket, *request.device_id);
  auto outcome = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  co_return outcome;
}

OperationResult placeholder_operation(usb_core::Request const& request) {
  if (!request.device_id) return std::unexpected(std::string("ACCESSORY_INVALID_SELECTION"));
  return boost::json::value("null");
}

bool valid_handle(std::optional<std::uint64_t> handle) {
  return handle && *handle >= 1 && *handle <= usb_core::kMaxRequestId;
}

bool valid_topology_device_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxTopologyId.size() || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Same length: digit strings compare like their values.
  return text.size() < kMaxTopologyId.size() || text <= kMaxTopologyId;
}

}  // namespace usb_helper
