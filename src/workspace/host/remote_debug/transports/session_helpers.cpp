#include "workspace/host/remote_debug/transports/session_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <charconv>

namespace workspace::host::remote_debug {

namespace bj = boost::json;

bj::value const* find_verified_accessory(bj::array::const_iterator& at, bj::array::const_iterator end) {
  while (at != end) {
    bj::value const& device = *at++;
    auto const* object = device.if_object();
    if (object == nullptr) continue;
    auto const* verified = object->if_contains("aoaVerified");
    if (verified != nullptr && verified->is_bool() && verified->get_bool()) return &device;
  }
  return nullptr;
}

platform::Result<std::uint16_t> parse_authority_port(std::string_view authority) {
  auto const colon = authority.rfind(':');
  if (colon == std::string_view::npos) return platform::fail(std::string(kInvalidAuthority), 400);
  std::string_view digits = authority.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return platform::fail(std::string(kInvalidAuthority), 400);
  }
  return static_cast<std::uint16_t>(value);
}

bool lan_candidate_precedes(LanCandidate const& a, LanCandidate const& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

namespace {

//! Sends the token's credit on its connection's executor, unless it is
//! spent or the connection is gone (the client has failed every handle then).
void send_credit_detached(std::shared_ptr<CreditToken> const& token) {
  if (!token || token->spent) return;
  auto connection = token->connection.lock();
  if (!connection) return;
  boost::asio::co_spawn(connection->executor(), send_frame(token), boost::asio::detached);
}

}  // namespace

AccessoryCreditHolder::~AccessoryCreditHolder() {
  if (return_when_dropped) send_credit_detached(token);
}

void release_accessory_credit_detached(std::shared_ptr<AccessoryCreditHolder> const& holder) {
  if (!holder || holder->holders == 0) return;
  if (--holder->holders != 0) return;
  send_credit_detached(holder->token);
}

boost::asio::awaitable<void> release_accessory_credit(std::shared_ptr<AccessoryCreditHolder> holder) {
  if (holder->holders == 0) co_return;
  if (--holder->holders != 0) co_return;
  (void)co_await send_frame(holder->token);
}

}  // namespace workspace::host::remote_debug
