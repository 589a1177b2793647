// What the file and git route handlers share: the host and blocking pool
// they run with, the workspace root of a request, and the error answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "workspace/host/common/route_answers.hpp"

namespace workspace::host {

struct HostCore;

struct FileRouteContext {
  std::shared_ptr<HostCore> host;
  platform::BlockingPool* pool = nullptr;

  //! The canonical root of the workspace named by the request's {id}.
  boost::asio::awaitable<platform::Result<std::filesystem::path>> root(platform::net::Request const& request) const;
};

}  // namespace workspace::host
