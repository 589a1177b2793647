#include "workspace/host/remote_debug/transports/ios_pairing.hpp"

#include <optional>
#include <utility>

#include "platform/race.hpp"
#include "usb_core/lockdown.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

boost::asio::awaitable<std::expected<void, std::string>> check_ios_pairing(std::string socket_path,
                                                                          std::string device_id,
                                                                          std::stop_token cancel,
                                                                          std::shared_ptr<platform::Clock> clock) {
  if (cancel.stop_requested()) co_return std::unexpected(std::string(kUsbWaitCancelled));
  std::optional<std::expected<void, std::string>> checked;
  auto validating = usb_core::validate_ios_pairing(std::move(socket_path), std::move(device_id), std::move(clock));
  auto checking = platform::result_into(std::move(validating), checked);
  auto cancelled = wait_stopped(std::move(cancel));
  auto const won = co_await platform::race(std::move(checking), std::move(cancelled));
  if (won != 0 || !checked) co_return std::unexpected(std::string(kUsbWaitCancelled));
  co_return std::move(*checked);
}

}  // namespace workspace::host::remote_debug
