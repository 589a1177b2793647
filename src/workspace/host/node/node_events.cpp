#include "workspace/host/node/node_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/node/node_host.hpp"
#include "workspace/host/node/node_commands.hpp"
#include "workspace/host/node/node_event_routing.hpp"
#include "workspace/host/node/runtime_events.hpp"
#include "workspace/host/common/tasks.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace mt = module_transport;

// ---- queues and tables ----------------------------------------------------------

bool ChunkQueue::try_push(ExecutionChunk chunk) {
  if (closed || chunks.size() >= kExecutionQueueCapacity) return false;
  // An empty queue always takes the chunk: one frame of the largest size
  // must pass.
  if (!chunks.empty() && chunk.bytes > kExecutionQueueByteBudget - std::min(bytes, kExecutionQueueByteBudget)) {
    return false;
  }
  bytes += chunk.bytes;
  chunks.push_back(std::move(chunk));
  changed.notify_all();
  return true;
}

std::optional<ExecutionChunk> ChunkQueue::pop() {
  if (chunks.empty()) return std::nullopt;
  auto chunk = std::move(chunks.front());
  chunks.pop_front();
  bytes -= std::min(bytes, chunk.bytes);
  return chunk;
}

void ChunkQueue::close() {
  if (closed) return;
  closed = true;
  changed.notify_all();
}

namespace {

//! Ends every execution of a project for good: queues closed, tasks aborted.
void close_project(ProjectNodeEvents& project) {
  project.closing->set();
  for (auto& [key, entry] : project.executions) abort_execution(*entry);
  project.executions.clear();
}

}  // namespace

void abort_execution(ExecutionEntry& entry) {
  entry.aborted = true;
  entry.stop->set();
  entry.queue->close();
}

std::shared_ptr<ProjectNodeEvents> NodeEvents::project(std::string const& project_id) {
  auto& slot = projects[project_id];
  if (!slot) {
    slot = std::make_shared<ProjectNodeEvents>();
    slot->project_id = project_id;
  }
  return slot;
}

void NodeEvents::stop_all() {
  auto all = std::move(projects);
  projects.clear();
  for (auto& [id, project] : all) close_project(*project);
}

void close_project_node_events(HostState& host, std::string const& project_id) {
  auto found = part_of<NodeHost>(host).node_events.projects.find(project_id);
  if (found == part_of<NodeHost>(host).node_events.projects.end()) return;
  auto project = std::move(found->second);
  part_of<NodeHost>(host).node_events.projects.erase(found);
  close_project(*project);
}

std::vector<std::shared_ptr<ExecutionEntry>> find_executions_by_identity(ProjectNodeEvents const& project,
                                                                         protocol::RuntimeIdentity const& identity) {
  std::vector<std::shared_ptr<ExecutionEntry>> found;
  for (auto const& [key, entry] : project.executions) {
    if (entry->identity == identity) found.push_back(entry);
  }
  return found;
}

void remove_execution_entry(HostState& host, protocol::RuntimeIdentity const& identity, std::string const& module) {
  auto project = part_of<NodeHost>(host).node_events.project(identity.project_id);
  auto found = project->executions.find(ExecutionKey{protocol::execution_scope_key(identity), module});
  if (found == project->executions.end() || !(found->second->identity == identity)) return;
  auto entry = std::move(found->second);
  project->executions.erase(found);
  abort_execution(*entry);
}

void remove_identity_executions(HostState& host, protocol::RuntimeIdentity const& identity) {
  auto project = part_of<NodeHost>(host).node_events.project(identity.project_id);
  std::vector<std::shared_ptr<ExecutionEntry>> removed;
  std::erase_if(project->executions, [&](auto const& item) {
    if (!(item.second->identity == identity)) return false;
    removed.push_back(item.second);
    return true;
  });
  for (auto& entry : removed) abort_execution(*entry);
}

void set_project_stream_status(ProjectStreamStatus& status, std::optional<std::string> error) {
  status.settled = true;
  status.error = std::move(error);
  status.version += 2;
  status.changed.notify_all();
}

namespace {

asio::awaitable<void> wait_finished(std::shared_ptr<ExecutionEntry> entry) { co_await entry->finished_watch.wait(); }

//! Hands a stream failure to the runtime-event handling (the routing
//! stand-in's one road for every loss).
asio::awaitable<void> report_loss(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity,
                                  core::StreamFailure failure) {
  auto project_id = identity.project_id;
  co_await handle_lost_event_stream(std::move(host), std::move(project_id), std::move(identity), std::move(failure));
}

void spawn_report(asio::any_io_executor executor, std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity,
                  core::StreamFailure failure) {
  asio::co_spawn(executor, report_loss(std::move(host), std::move(identity), std::move(failure)), asio::detached);
}

}  // namespace

asio::awaitable<std::optional<std::string>> wait_identity_executions_terminal(std::shared_ptr<HostState> host,
                                                                              protocol::RuntimeIdentity identity,
                                                                              std::chrono::steady_clock::duration limit,
                                                                              std::string except_module) {
  auto project = part_of<NodeHost>(*host).node_events.project(identity.project_id);
  auto entries = find_executions_by_identity(*project, identity);
  if (!except_module.empty()) {
    std::erase_if(entries, [&](auto const& entry) { return entry->module == except_module; });
  }
  auto const deadline = part_of<HostCore>(*host).clock->now() + limit;
  for (auto const& entry : entries) {
    while (!entry->finished) {
      if (part_of<HostCore>(*host).clock->now() >= deadline) co_return std::string("event_stream_timeout");
      auto finished = wait_finished(entry);
      auto expired = part_of<HostCore>(*host).clock->wait_until(deadline);
      (void)co_await platform::race(std::move(finished), std::move(expired));
    }
  }
  co_return std::nullopt;
}

// ---- the execution stream task -------------------------------------------------------

namespace {

//! Sets the finished flag however the task ends (an abort included).
struct FinishOnExit {
  std::shared_ptr<ExecutionEntry> entry;
  ~FinishOnExit() {
    entry->finished = true;
    entry->finished_watch.set();
    entry->open_changed.notify_all();
  }
};

void publish_open(ExecutionEntry& entry, std::optional<std::string> error) {
  entry.open = error ? ExecutionOpen::failed : ExecutionOpen::open;
  if (error) entry.open_error = std::move(*error);
  entry.open_changed.notify_all();
}

//! Reads the entry's events until the stream ends; the failure, if it
//! failed.
asio::awaitable<std::optional<core::StreamFailure>> read_execution(std::shared_ptr<HostState> host,
                                                                   std::shared_ptr<ExecutionEntry> entry) {
  EventRouter router(entry->identity, entry->module);
  auto queue = entry->queue;
  bool ended = false;
  auto const failure = [&](std::string reason, std::optional<std::string> type) {
    return core::StreamFailure{entry->module, std::move(reason), std::move(type), std::nullopt};
  };
  for (;;) {
    if (entry->aborted) co_return std::nullopt;
    auto chunk = queue->pop();
    if (chunk) {
      for (auto& item : chunk->items) {
        if (item.kind == ExecutionItem::Kind::end) {
          if (ended) co_return failure("invalid_frame", std::nullopt);
          ended = true;
          continue;
        }
        if (ended) co_return failure("event_after_end", item.event.type);
        if (item.kind == ExecutionItem::Kind::too_large) co_return failure("frame_too_large", std::nullopt);
        auto refused = co_await router.route(host, std::move(item.event), std::move(item.payload_text));
        if (entry->aborted) co_return std::nullopt;
        if (refused) co_return std::move(*refused);
      }
      // An execution ends at its "end": nothing closes the queue of a live
      // project stream.
      if (ended) co_return std::nullopt;
      continue;
    }
    if (queue->closed) {
      if (ended) co_return std::nullopt;
      co_return failure("unexpected_eof", std::nullopt);
    }
    co_await queue->changed.wait();
  }
}

asio::awaitable<void> run_execution_stream(std::shared_ptr<HostState> host, std::shared_ptr<ExecutionEntry> entry) {
  FinishOnExit finish{entry};
  // 1.
  std::optional<std::optional<std::string>> open_end;
  auto opening = platform::result_into(ensure_project_event_stream(host, entry->identity.project_id), open_end);
  auto stopped = wait_latch(entry->stop);
  auto const opened = co_await platform::race(std::move(opening), std::move(stopped));
  if (opened == 1) co_return;
  auto failed = std::move(*open_end);
  publish_open(*entry, failed);
  if (failed) co_return;
  // 2-4.
  auto failure = co_await read_execution(host, entry);
  if (!failure || entry->aborted) co_return;
  // Broken already: the project stream has reported it.
  if (entry->broken) co_return;
  entry->broken = true;
  auto executor = co_await asio::this_coro::executor;
  spawn_report(executor, host, entry->identity, std::move(*failure));
}

}  // namespace

std::shared_ptr<ExecutionEntry> open_execution_entry(std::shared_ptr<HostState> const& host,
                                                     ProjectNodeEvents& project, protocol::RuntimeIdentity identity,
                                                     std::string module, asio::any_io_executor executor) {
  auto entry = std::make_shared<ExecutionEntry>();
  entry->scope_key = protocol::execution_scope_key(identity);
  entry->module = std::move(module);
  entry->identity = std::move(identity);
  project.executions[ExecutionKey{entry->scope_key, entry->module}] = entry;
  asio::co_spawn(executor, run_execution_stream(host, entry), asio::detached);
  return entry;
}

// ---- the project stream ----------------------------------------------------------

std::optional<std::string> ProjectStreamReader::take_frames(ProjectNodeEvents& project,
                                                            std::vector<std::shared_ptr<ExecutionEntry>>& touched) {
  std::string scratch;
  std::shared_ptr<ExecutionEntry> last;
  for (;;) {
    auto frame = cutter_.next();
    if (!frame) return frame.error().code;
    if (!*frame) return std::nullopt;
    auto const frame_bytes = (*frame)->size();
    auto const data = protocol::frame_data(**frame, scratch);
    if (data.empty()) continue;
    auto envelope = protocol::read_envelope(data);
    if (!envelope) return envelope.error().code;
    if (envelope->identity.project_id != project_id_ || !protocol::is_envelope_module(envelope->module)) {
      return std::string("identity_mismatch");
    }
    // Envelopes of one read mostly go to the execution of the one before:
    // the table (which nothing changes during a read) is looked up again
    // only for another identity or module.
    if (!last || !(last->identity == envelope->identity) || last->module != envelope->module) {
      auto found = project.executions.find(
          ExecutionKey{protocol::execution_scope_key(envelope->identity), envelope->module});
      if (found == project.executions.end()) continue;
      last = found->second;
    }
    auto const& entry = last;
    if (!(entry->identity == envelope->identity) || entry->finished || entry->queue->closed) continue;
    if (auto fault = protocol::envelope_fault(*envelope)) return std::string(*fault);
    ExecutionItem item;
    if (!envelope->event) {
      item.kind = ExecutionItem::Kind::end;
    } else if (envelope->event_bytes > protocol::kEventDataLimit) {
      item.kind = ExecutionItem::Kind::too_large;
      item.event.type = std::move(envelope->event->type);
    } else {
      item.event = std::move(*envelope->event);
      item.payload_text = std::move(envelope->payload_text);
    }
    if (entry->gathered.items.empty()) touched.push_back(entry);
    entry->gathered.items.push_back(std::move(item));
    entry->gathered.bytes += frame_bytes;
  }
}

std::optional<std::string> ProjectStreamReader::take(std::string_view body, ProjectNodeEvents& project,
                                                     std::vector<ExecutionLoss>& losses) {
  cutter_.append(body);
  std::vector<std::shared_ptr<ExecutionEntry>> touched;
  auto ended = take_frames(project, touched);
  // One chunk per execution and body read: a burst of one read takes one
  // place in the queue, so only an execution that falls behind by 16 reads
  // (or by 128 MiB) is broken.
  for (auto const& entry : touched) {
    auto chunk = std::exchange(entry->gathered, ExecutionChunk{});
    if (entry->finished || entry->queue->closed) continue;
    if (!entry->queue->try_push(std::move(chunk))) {
      entry->broken = true;
      entry->queue->close();
      losses.push_back(ExecutionLoss{entry->module, entry->identity});
    }
  }
  return ended;
}

namespace {

asio::awaitable<platform::Result<mt::MainResponse>> request_head(NodeSender sender, mt::MainHttpRequest request) {
  auto response = co_await sender(std::move(request));
  co_return response;
}

asio::awaitable<platform::Result<std::optional<std::string>>> read_body(std::shared_ptr<mt::ResponseBody> body) {
  auto piece = co_await body->next();
  co_return piece;
}

//! The connection and reading phases; the code the stream ends with.
asio::awaitable<std::string> stream_project_events(std::shared_ptr<HostState> host,
                                                   std::shared_ptr<ProjectNodeEvents> project,
                                                   std::shared_ptr<ProjectStreamStatus> status) {
  // 1.
  auto sender = node_transport(*host, false);
  if (!sender) co_return "node_unavailable";
  // 2.
  mt::MainHttpRequest request;
  request.method = "GET";
  request.target = protocol::events_target(project->project_id);
  request.headers.add("Host", part_of<HostCore>(*host).fixed.identity->host_authority);
  request.headers.add("Authorization",
                      "Bearer " + part_of<HostCore>(*host).fixed.identity->runtime_token.value_or(std::string()));
  // 3.
  auto const deadline = part_of<HostCore>(*host).clock->now() + kEventStreamHeadLimit;
  std::optional<platform::Result<mt::MainResponse>> head;
  auto heading = platform::result_into(request_head(*sender, std::move(request)), head);
  auto expired = part_of<HostCore>(*host).clock->wait_until(deadline);
  auto closing = wait_latch(project->closing);
  auto const headed = co_await platform::race(std::move(heading), std::move(expired), std::move(closing));
  if (headed == 1) co_return "event_stream_timeout";
  if (headed == 2) co_return "event_stream_lost";
  auto& response = *head;
  if (!response) co_return "node_unavailable";
  // 4.
  auto const type = response->headers.find("content-type");
  if (response->status < 200 || response->status > 299 || !type || !type->starts_with("text/event-stream") ||
      !response->body) {
    co_return "event_stream_rejected";
  }
  // 5.
  set_project_stream_status(*status, std::nullopt);
  auto executor = co_await asio::this_coro::executor;
  ProjectStreamReader reader(project->project_id);
  auto body = response->body;
  for (;;) {
    std::optional<platform::Result<std::optional<std::string>>> read;
    auto reading = platform::result_into(read_body(body), read);
    auto closed = wait_latch(project->closing);
    auto const next = co_await platform::race(std::move(reading), std::move(closed));
    if (next == 1) co_return "event_stream_lost";
    auto& piece = *read;
    if (!piece) co_return "transport_body_error";
    if (!*piece) co_return "unexpected_eof";
    std::vector<ExecutionLoss> losses;
    auto ended = reader.take(**piece, *project, losses);
    for (auto& loss : losses) {
      spawn_report(executor, host, loss.identity,
                   core::StreamFailure{loss.module, std::string(kBackpressureReason), std::nullopt, std::nullopt});
    }
    if (ended) co_return std::move(*ended);
  }
}

//! Marks the status's task gone however the task ends.
struct StreamTaskGone {
  std::shared_ptr<ProjectStreamStatus> status;
  ~StreamTaskGone() {
    status->task_gone = true;
    status->changed.notify_all();
  }
};

asio::awaitable<void> read_project_event_stream(std::shared_ptr<HostState> host,
                                                std::shared_ptr<ProjectNodeEvents> project,
                                                std::shared_ptr<ProjectStreamStatus> status) {
  StreamTaskGone gone{status};
  auto code = co_await stream_project_events(host, project, status);
  // End phase. 1.
  set_project_stream_status(*status, code);
  // 2.
  bool const closing = project->closing->is_set();
  auto executor = co_await asio::this_coro::executor;
  for (auto const& [key, entry] : project->executions) {
    if (entry->finished) continue;
    // An execution that never opened had no command sent: its opener fails
    // it with this stream's code, so reporting a loss here would race that
    // failure and could leave the runtime unknown instead of failed.
    if (!closing && !entry->broken && entry->open == ExecutionOpen::open) {
      entry->broken = true;
      spawn_report(executor, host, entry->identity,
                   core::StreamFailure{entry->module, std::string(kProjectStreamLostReason), std::nullopt, code});
    }
    entry->queue->close();
  }
  // 3. Every module event stream of the project ends with its channel.
  if (auto state = part_of<HostCore>(*host).workspaces
                       ? part_of<HostCore>(*host).workspaces->registered_state(project->project_id)
                       : nullptr) {
    auto const table = state->module_listeners;
    auto held = table->lock.try_lock();
    if (!held) held = co_await table->lock.lock();
    table->clear();
  }
  if (project->stream == status) project->stream.reset();
}

}  // namespace

asio::awaitable<std::optional<std::string>> ensure_project_event_stream(std::shared_ptr<HostState> host,
                                                                        std::string project_id) {
  auto project = part_of<NodeHost>(*host).node_events.project(project_id);
  // Held before the task starts: a task that fails at once clears the slot.
  auto status = project->stream;
  if (!status) {
    status = std::make_shared<ProjectStreamStatus>();
    project->stream = status;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, read_project_event_stream(host, project, status), asio::detached);
  }
  for (;;) {
    if (status->settled) co_return status->error;
    if (status->task_gone) co_return std::string("event_stream_lost");
    co_await status->changed.wait();
  }
}

}  // namespace workspace::host
