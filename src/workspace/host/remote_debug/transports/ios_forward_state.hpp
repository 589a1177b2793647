// The USB HTTP part of an iPhone session: the state of the HTTP forward
// through which the app fetches the debug package's files. One per link:
// the link's own token (the parent of every forward on it) and the current
// forward with its own counts. Each forward keeps its counts apart, so the
// connections of a forward that a later start replaced cannot count for
// the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

namespace workspace::host::remote_debug {

//! No live forward on the link, so the app cannot fetch the package's files.
inline constexpr std::string_view kUsbHttpNotReady = "USB_HTTP_NOT_READY";

//! The forward's times and limits; the phone app relies on these values, so
//! only unit tests hand in others (with a manual clock).
struct IosForwardTimes {
  std::chrono::milliseconds readiness{12'000};
  std::chrono::milliseconds readiness_poll{25};
  std::chrono::milliseconds handshake{5'000};
  std::chrono::milliseconds idle{180'000};
  std::chrono::milliseconds io{10'000};
  std::chrono::milliseconds pause{100};
  std::chrono::milliseconds backoff{100};
  std::uint32_t give_up_after = 12;
  std::uint32_t workers = 4;
};

//! One forward: its token (a child of the state's) and the counts of its
//! workers.
struct IosForward {
  std::stop_source token;
  //! Ties `token` to the state's token.
  std::shared_ptr<void> parent_link;
  //! Handshaken data connections of this forward that are still open.
  std::uint32_t ready = 0;
  //! Consecutive failures of this forward's workers.
  std::uint32_t failures = 0;
};

struct IosHttpForwardState {
  //! Fired: no forward runs on the link any more, and none will start.
  std::stop_source token;
  //! The latest forward; none before the first start.
  std::shared_ptr<IosForward> current;
  //! Set once a forward was reported ready to the session.
  bool reported_ready = false;

  //! What "preparePackage" reads: reported ready and not cancelled.
  bool ready() const { return reported_ready && !token.stop_requested(); }
};

}  // namespace workspace::host::remote_debug
