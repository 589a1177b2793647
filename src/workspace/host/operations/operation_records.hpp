// The records the operations route and its kind runners pass around: the
// route's body, the compiler start record and the runtime result a start
// delivers, the submission a body runs with, and the stand-ins that tests
// give the state, when they make it, for the services the runners call
// (`OperationStandIns`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "workspace/core/cancellation.hpp"
#include "workspace/core/operation_model.hpp"
#include "workspace/core/stop_plans.hpp"
#include "workspace/protocol/errors.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

//! An "expected" runtime generation: all five identity members, no other.
struct ExpectedIdentity {
  protocol::RuntimeIdentity identity;
};
platform::Result<ExpectedIdentity> tag_invoke(platform::json::decode_tag<ExpectedIdentity>,
                                              boost::json::value const& value);

//! The body of POST "/api/v1/operations": an object, or a list of six or
//! seven values in member order.
struct OperationRequestBody {
  std::string kind;
  bool automation = false;
  std::optional<std::string> project_id;
  std::optional<std::string> plan_id;
  std::optional<std::string> plugin_id;
  std::optional<ExpectedIdentity> expected;
  boost::json::value parameters = nullptr;
};
platform::Result<OperationRequestBody> tag_invoke(platform::json::decode_tag<OperationRequestBody>,
                                                  boost::json::value const& value);

//! The parameters of a compiler runtime start.
struct StartRuntime {
  std::string project_id;
  std::string request_id;
  std::string compiler;
  std::optional<std::string> app_id;
  std::optional<std::string> lang;
  friend bool operator==(StartRuntime const&, StartRuntime const&) = default;
};
//! Object form only; "projectId" and "compiler" required, unknown members refused.
platform::Result<StartRuntime> tag_invoke(platform::json::decode_tag<StartRuntime>, boost::json::value const& value);
//! {"projectId","requestId","compiler","appId","lang"}, absent texts as null.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, StartRuntime const& start);

//! What a runtime start reports to a caller that waits for it.
struct Runtime {
  protocol::RuntimeIdentity identity;
  protocol::ResourcePhase phase = protocol::ResourcePhase::starting;
  std::string compile_status;
  boost::json::value metadata = nullptr;
  std::optional<std::string> error;
};
//! {"identity","phase","compileStatus","metadata","error"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Runtime const& runtime);

//! A one-shot channel for a start's `Runtime`. The receiver waits on `done`,
//! which is set by the send or, without one, when the last sender handle
//! goes away.
struct RuntimeChannel {
  std::optional<Runtime> value;
  platform::Latch done;
};
class RuntimeSender {
 public:
  explicit RuntimeSender(std::shared_ptr<RuntimeChannel> channel) : channel_(std::move(channel)) {}
  RuntimeSender(RuntimeSender const&) = delete;
  RuntimeSender& operator=(RuntimeSender const&) = delete;
  ~RuntimeSender() {
    if (channel_) channel_->done.set();
  }
  //! The first send wins; later ones do nothing.
  void send(Runtime runtime) {
    if (!channel_) return;
    channel_->value = std::move(runtime);
    channel_->done.set();
    channel_.reset();
  }

 private:
  std::shared_ptr<RuntimeChannel> channel_;
};

//! What `submit_operation` takes and an admitted body runs with.
struct OperationSubmission {
  //! Only `start_runtime_operation` supplies one.
  std::shared_ptr<RuntimeSender> completion;
  std::optional<std::string> project_id;
  std::optional<std::string> plan_id;
  std::optional<std::string> plugin_id;
  std::optional<protocol::RuntimeIdentity> expected;
  //! The runtime the operation acts on ("remote.close", "compile.restart").
  std::optional<protocol::RuntimeIdentity> target;
  boost::json::value parameters = nullptr;
  bool automation = false;
  std::string kind;
};

//! A runtime method call: its id, name and parameters.
struct RuntimeMethodRequest {
  std::string request_id;
  std::string method;
  boost::json::value params = nullptr;
};

//! What the Node runtime answers to a plugin command.
struct PluginCommandReply {
  std::optional<protocol::RuntimeIdentity> identity;
  //! An object; a member "error" tells a failure.
  boost::json::object reply;
  //! This command started the plugin.
  bool started = false;
};

using ApiValue = std::expected<boost::json::value, protocol::WorkspaceApiError>;

//! Fakes for the services the kind runners call, handed in when the state is
//! made (`HostStandIns`) and fixed from then on. Each is unset in the daemon,
//! which then takes the road named on it.
struct OperationStandIns {
  //! Replace the compiler runtime start and restart runners
  //! (compile_runners.hpp) for tests of the operation layer around them;
  //! unset, those runners.
  std::function<boost::asio::awaitable<core::OperationOutcome>(std::shared_ptr<HostState>, OperationSubmission,
                                                               core::CancellationToken)>
      compile_start;
  std::function<boost::asio::awaitable<core::OperationOutcome>(std::shared_ptr<HostState>, OperationSubmission,
                                                               core::CancellationToken)>
      compile_restart;
  //! A remote-debug method on a runtime ("debug.close" and the other
  //! "debug." methods); unset, the remote-debug operation handler.
  std::function<boost::asio::awaitable<ApiValue>(std::string target_key, RuntimeMethodRequest request,
                                                 std::chrono::seconds limit)>
      debug_method;
  //! One command to the Node runtime child, in place of the whole node road;
  //! unset, the command goes over the node connection.
  std::function<boost::asio::awaitable<ApiValue>(core::NodeStopRequest command, std::chrono::seconds limit)>
      node_command;
  //! Stops one terminal generation for a stop plan; unset, the terminal
  //! service's `stop_terminal` does (a test watches the stops through it).
  std::function<boost::asio::awaitable<platform::Result<void>>(std::string terminal_id, std::uint64_t generation)>
      terminal_stop;
};

}  // namespace workspace::host
