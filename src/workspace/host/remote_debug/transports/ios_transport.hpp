// The iPhone link of a debug session: the daemon reaches the app only
// through the operating system's USB multiplexer. Two tasks share one link
// record: the link task waits for the phone, opens a multiplexer stream to
// the app's RPC port, reads and writes the USB stream frames and reconnects
// after a loss; the transport task stands between it and the session
// runtime (outbound packets framed and queued without waiting, link events
// turned into session commands).
//
// The send acknowledgement of a packet answers success once all its framed
// bytes were written and closes when it is dropped, as on the accessory
// link. When a phone stays away past the reconnect window, the link reports
// its end ("connect_failed") instead of leaving the session reconnecting.
//
// Everything runs on the daemon's one state thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/clock.hpp"
#include "platform/task.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "usb_core/usbmux.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kUsbDeviceGone = "USB_DEVICE_GONE";
inline constexpr std::string_view kUsbmuxInvalidDevice = "USBMUX_INVALID_DEVICE";
inline constexpr std::string_view kUsbListenerWaitEnded = "USB_LISTENER_WAIT_ENDED";
inline constexpr std::string_view kUsbPortNotReady = "USB_PORT_NOT_READY";
inline constexpr std::string_view kUsbmuxTimeout = "USBMUX_TIMEOUT";
inline constexpr std::string_view kUsbTransportClosed = "USB_TRANSPORT_CLOSED";
inline constexpr std::string_view kUsbTransportNotConnected = "USB_TRANSPORT_NOT_CONNECTED";
inline constexpr std::string_view kUsbInvalidFrame = "USB_INVALID_FRAME";
inline constexpr std::string_view kUsbTransportBackpressure = "USB_TRANSPORT_BACKPRESSURE";

//! Entries and bytes that may wait in each of the link's two channels.
inline constexpr std::size_t kIosLinkQueueEntries = 32;
inline constexpr std::uint32_t kIosLinkBudget = 67'108'864;
//! The largest frame, its 4-byte header included.
inline constexpr std::size_t kIosFrameLimit = 23'069'696;
inline constexpr std::size_t kIosReadBuffer = 65'536;

//! The link's times; the phone app relies on these values, so only unit
//! tests hand in others (with a manual clock).
struct IosLinkTimes {
  std::chrono::milliseconds device_wait{180'000};
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds reconnect_window{180'000};
};

//! One framed outbound packet waiting for the writer. Dropped unwritten,
//! its acknowledgement closes.
struct IosSendEntry {
  std::string framed;
  std::shared_ptr<TransportTrace> trace;
  SendAckSender ack;
  std::uint64_t packet_id = 0;
  std::chrono::steady_clock::time_point queued_at{};
  platform::AsyncSemaphore::Permits permit;
};

struct IosLinkEvent {
  enum class Kind { connected, reconnecting, message, closed };
  Kind kind = Kind::connected;
  //! A message's text.
  std::string text;
  //! A message's event-budget permits.
  platform::AsyncSemaphore::Permits permit;
  //! A close's reason word.
  std::string reason;
};

//! What the link task and the transport task share.
struct IosLinkRecord {
  platform::BoundedChannel<IosSendEntry> outbound{kIosLinkQueueEntries};
  platform::AsyncSemaphore outbound_budget{kIosLinkBudget};
  platform::BoundedChannel<IosLinkEvent> events{kIosLinkQueueEntries};
  platform::AsyncSemaphore event_budget{kIosLinkBudget};
  //! Set by the link task while a connection is up.
  bool connected = false;
  //! A child of the transport's token; ends both tasks and the forwards.
  std::stop_source link_token;
  std::shared_ptr<void> link_parents;
  std::string device_serial;
  std::uint16_t resource_port = 0;
  std::shared_ptr<IosHttpForwardState> forward;
  std::vector<platform::TaskHandle<void>> forward_tasks;
  std::string usbmux_socket = usb_core::kDefaultUsbmuxSocket;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  IosLinkTimes times;
  IosForwardTimes forward_times;
  remote_debug_core::TimingRecorder timing;
};

//! The phone of `serial` in `devices` when it is in state "device"; none
//! while it is absent or not ready.
usb_core::IosUsbDevice const* find_link_device(std::vector<usb_core::IosUsbDevice> const& devices,
                                               std::string_view serial);
//! Sleeps `length` on the record's clock; false when `token` fired first.
boost::asio::awaitable<bool> pause_link(IosLinkRecord& record, std::chrono::milliseconds length,
                                        std::stop_token token);

//! Waits for the device (listed with the serial, in state "device") and
//! opens one multiplexer stream to `port`; "USB_WAIT_CANCELLED",
//! "USB_DEVICE_GONE", "USBMUX_INVALID_DEVICE", "USB_LISTENER_WAIT_ENDED" or
//! the multiplexer's own code.
boost::asio::awaitable<usb_core::MuxResult<usb_core::UsbmuxSocket>> connect_rpc_port(IosLinkRecord& record,
                                                                                      std::uint16_t port,
                                                                                      std::stop_token cancel);
//! One `usbmux_connect` raced against `cancel` ("USB_WAIT_CANCELLED").
boost::asio::awaitable<usb_core::MuxResult<usb_core::UsbmuxSocket>> connect_device_port(std::string socket_path,
                                                                                         std::uint64_t mux_id,
                                                                                         std::uint16_t port,
                                                                                         std::stop_token cancel);

//! The link task; reports only through the record's events.
boost::asio::awaitable<void> run_ios_link(std::shared_ptr<IosLinkRecord> record, std::uint16_t rpc_port);

//! What the transport task is given besides the record.
struct IosTransportInputs {
  std::string project_id;
  std::string lease_id;
  TransportQueueReceiver outbound;
  std::shared_ptr<DeviceInfoChannel> forward_requests;
  SessionInboxSender inbox;
  std::uint64_t generation = 0;
};
//! The transport task; ends when the link token fires, a source loses its
//! senders, a packet fails other than "not connected", an app message
//! finds no room, or the session stops receiving.
boost::asio::awaitable<void> run_ios_transport(std::shared_ptr<IosLinkRecord> record, IosTransportInputs inputs);

//! What the USB link start hands the iPhone link.
struct IphoneLinkStart {
  std::string device_id;
  //! The app's RPC port and the daemon's own HTTP port: the same listener
  //! port today, two values because they mean two things.
  std::uint16_t rpc_port = 0;
  std::uint16_t resource_port = 0;
  UsbLinkSlot link;
  IosLinkSlot forward_requests;
  //! The link's token is a child of each.
  std::vector<std::stop_token> cancel;
  std::shared_ptr<IosHttpForwardState> forward;
  remote_debug_core::TimingRecorder timing;
  std::string project_id;
  std::string lease_id;
  std::uint64_t generation = 0;
  std::string usbmux_socket = usb_core::kDefaultUsbmuxSocket;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  IosLinkTimes times;
  IosForwardTimes forward_times;
};
//! Starts both tasks; the handle ends once both have (the transport task
//! ends the link task when it shuts down).
platform::TaskHandle<void> spawn_iphone_link_task(boost::asio::any_io_executor executor, IphoneLinkStart start);

}  // namespace workspace::host::remote_debug
