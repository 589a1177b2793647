// One debug session's link over an Android accessory handle of the USB
// helper. The transport task stands between the helper client and the
// session runtime: the session's outbound packets leave as USB stream
// frames in "write" pieces of at most 65536 bytes; the accessory's bytes
// arrive through the handle's read window (opened once, 4 credits), are
// decoded into the app's texts and handed to the session as app frames, and
// each data chunk's credit goes back once every text of it was dealt with.
// The session hears once that the link is up and once, with a reason word,
// that it ended; then the link is stopped (the handle closed at the helper).
//
// Everything runs on the daemon's one state thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "platform/task.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kAccessoryInvalidFragment = "USB_ACCESSORY_INVALID_FRAGMENT";

//! Reason words of the transport's disconnected command.
inline constexpr std::string_view kLinkCancelled = "cancelled";
inline constexpr std::string_view kLinkAccessoryDisconnected = "accessory_disconnected";
inline constexpr std::string_view kLinkFrameError = "frame_error";
inline constexpr std::string_view kLinkSendClosed = "send_closed";
inline constexpr std::string_view kLinkWriteError = "write_error";
inline constexpr std::string_view kLinkDeliveryClosed = "delivery_closed";

//! The largest body of one "write" request.
inline constexpr std::size_t kAccessoryWritePiece = 65536;
//! Credits of the read window.
inline constexpr std::uint8_t kAccessoryReadCredits = 4;
//! Bytes of decoded text the session may hold from one link (64 MiB).
inline constexpr std::uint32_t kAccessoryInboundBudget = 67'108'864;

//! One open accessory handle: the guard of the opening (helper, handle,
//! device), the handle's event queue, and the stop state.
class UsbAccessoryLink {
 public:
  explicit UsbAccessoryLink(OpenedAccessory opened);
  UsbAccessoryLink(UsbAccessoryLink const&) = delete;
  UsbAccessoryLink& operator=(UsbAccessoryLink const&) = delete;

  std::uint64_t handle() const { return guard_.handle(); }
  std::string const& device_id() const { return guard_.device_id(); }
  std::shared_ptr<ActiveHelper> const& helper() const { return guard_.helper(); }
  std::shared_ptr<HelperConnection> connection() const;
  std::optional<std::string> const& diagnostic() const { return diagnostic_; }
  HandleQueueReceiver& events() { return events_; }
  bool read_window_open() const { return read_window_open_; }
  void set_read_window_open() { read_window_open_ = true; }
  //! Set when a stop begins, never cleared: a link whose close failed
  //! still refuses every write and read.
  bool stopping() const { return stopping_; }
  //! The close was confirmed.
  bool stopped() const { return stopped_; }

  //! Records "USB_ACCESSORY_STOPPED" for the handle before the "close" can
  //! be written (no credit may follow it), ends the event queue, sends
  //! "close" and, once confirmed, frees the handle and the device. Stops run
  //! one at a time; a stopped link succeeds at once; a failed close gives
  //! its code and leaves the link to be stopped again.
  boost::asio::awaitable<platform::Result<void>> stop();

 private:
  UsbHandleGuard guard_;
  HandleQueueReceiver events_;
  std::optional<std::string> diagnostic_;
  bool read_window_open_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  platform::AsyncMutex stop_lock_;
};

//! What the transport task needs besides the link.
struct AccessoryLinkInputs {
  remote_debug_core::TimingRecorder recorder;
  TransportQueueReceiver outbound;
  SessionInboxSender inbox;
  std::stop_token cancel;
  //! The link's number: the attempt of the connected command, the link id
  //! of every app frame, the generation of the disconnected command.
  std::uint64_t generation = 0;
};

class UsbAccessoryTransport {
 public:
  //! The transport task; its result is the final stop's. Everything else
  //! goes to the session as commands.
  static boost::asio::awaitable<platform::Result<void>> run(std::shared_ptr<UsbAccessoryLink> link,
                                                            AccessoryLinkInputs inputs);
};

//! Makes the link from an opened accessory and spawns its transport task.
platform::TaskHandle<platform::Result<void>> spawn_accessory_link_task(boost::asio::any_io_executor executor,
                                                                       OpenedAccessory opened,
                                                                       AccessoryLinkInputs inputs);

//! The link task as the session's task slot holds it: ends when the link
//! task ends, and ends abnormally when the link task died or its final stop
//! failed, so that the session's teardown waits for the link and reports a
//! handle the helper never confirmed closed.
platform::TaskHandle<void> accessory_link_slot(boost::asio::any_io_executor executor,
                                               platform::TaskHandle<platform::Result<void>> link);

}  // namespace workspace::host::remote_debug
