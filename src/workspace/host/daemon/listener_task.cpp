#include "workspace/host/daemon/listener_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/net/server.hpp"

namespace workspace::host {

namespace asio = boost::asio;

asio::awaitable<platform::Result<void>> run_listener_task(std::shared_ptr<platform::net::HttpServer> server,
                                                          StopReceiver stop, MaintenanceServices maintenance) {
  auto executor = co_await asio::this_coro::executor;
  auto maintenance_task = TaskHandle<void>::spawn(executor, run_maintenance_loop(std::move(maintenance)));
  // Also when this task is itself aborted, its side task does not outlive it.
  struct AbortOnExit {
    TaskHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } side_task_guard{maintenance_task};
  co_await stop.wait();
  // Stop accepting, then end the connections and wait for them.
  co_await server->stop();
  // The side task: cut wherever it is.
  maintenance_task.abort();
  (void)co_await maintenance_task.join();
  co_return platform::Result<void>{};
}

}  // namespace workspace::host
