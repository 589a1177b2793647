// crewlink: the class `AgentHost` through which the front end's script host
// starts, queries and stops the agent daemon. The script thread only checks
// the arguments, creates the Promise and hands the work to the module's own
// runtime thread; the daemon is driven there (daemon_host.hpp), and every
// result comes back through a thread-safe function that settles the Promise
// on the script thread. Failures reject with an Error whose message is a
// host code and whose `code` is "GenericFailure".
#include <napi.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/napi/daemon_host.hpp"
#include "platform/log.hpp"

namespace crewlink {
namespace {

// ---- runtime --------------------------------------------------------------------------------

//! The module's one runtime thread, started on first use and shared by every
//! object and every script environment of the process. It is never torn
//! down: objects collected at any time, even while an environment is being
//! torn down, still hand their state to it, and a daemon that outlives its
//! object is reaped there. The process's exit ends the thread.
class Runtime {
 public:
  static Runtime& instance() {
    static Runtime* const runtime = new Runtime();  // deliberately never destroyed
    return *runtime;
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  Runtime() : work_(asio::make_work_guard(io_)) {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "crewlink-rt");
      for (;;) {
        try {
          io_.run();
          return;
        } catch (std::exception const& e) {
          // A handler that throws must not take the host process down.
          platform::log_line("crewlink", std::string("runtime handler failed: ") + e.what());
        }
      }
    }).detach();
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// ---- one pending call -------------------------------------------------------------------------

//! How a method's work ended.
struct Outcome {
  enum class Kind {
    text,       //!< resolve with a string
    undefined,  //!< resolve with undefined
    code,       //!< reject with a host code
    fault,      //!< reject with an internal fault's own text
  };
  Kind kind = Kind::undefined;
  std::string text;
};

//! Throws the pending Node-API exception (or a generic one) when `status` failed.
void check(napi_env env, napi_status status) {
  if (status != napi_ok) throw Napi::Error::New(env);
}

//! The Promise of one method call and the door back to the script thread.
//! Opened on the script thread; `settle` may be called from any thread, once.
class PendingCall {
 public:
  //! Takes a strong reference to `self`, creates the Promise (into
  //! `promise`), the thread-safe function and its environment clean-up hook.
  static std::shared_ptr<PendingCall> open(napi_env env, napi_value self, napi_value* promise) {
    auto call = std::make_shared<PendingCall>();
    check(env, napi_create_reference(env, self, 1, &call->self_));
    try {
      check(env, napi_create_promise(env, &call->deferred_, promise));
      napi_value name = nullptr;
      check(env, napi_create_string_utf8(env, "crewlink", NAPI_AUTO_LENGTH, &name));
      // The thread-safe function's context owns one share of the call until
      // Node finalises the function.
      auto* context = new std::shared_ptr<PendingCall>(call);
      napi_status const created = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context,
                                                                  &finalize, context, &call_js, &call->tsfn_);
      if (created != napi_ok) {
        delete context;
        check(env, created);
      }
      check(env, napi_add_env_cleanup_hook(env, &on_teardown, call.get()));
    } catch (...) {
      napi_delete_reference(env, call->self_);
      throw;
    }
    return call;
  }

  //! Hands the outcome to the script thread; dropped when the environment
  //! is already being torn down. Called from the runtime thread.
  void settle(Outcome outcome) {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    auto* data = new Outcome(std::move(outcome));
    if (napi_call_threadsafe_function(tsfn_, data, napi_tsfn_nonblocking) != napi_ok) delete data;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }

 private:
  // Script thread: settles the Promise and gives up the strong reference.
  // `env` is null when Node drains the queue at teardown.
  static void call_js(napi_env env, napi_value, void* context, void* data) {
    std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
    auto& call = **static_cast<std::shared_ptr<PendingCall>*>(context);
    if (env == nullptr || !outcome) return;
    call.deliver(env, *outcome);
  }

  static void finalize(napi_env, void* data, void*) { delete static_cast<std::shared_ptr<PendingCall>*>(data); }

  // The environment goes away while the work still runs: release the
  // function so the environment can end; the late outcome is dropped.
  static void on_teardown(void* arg) {
    auto* call = static_cast<PendingCall*>(arg);
    std::lock_guard lock(call->mutex_);
    if (call->released_) return;
    call->released_ = true;
    napi_release_threadsafe_function(call->tsfn_, napi_tsfn_abort);
  }

  void deliver(napi_env env, Outcome const& outcome) {
    napi_remove_env_cleanup_hook(env, &on_teardown, this);
    napi_value value = nullptr;
    switch (outcome.kind) {
      case Outcome::Kind::text:
        napi_create_string_utf8(env, outcome.text.data(), outcome.text.size(), &value);
        napi_resolve_deferred(env, deferred_, value);
        break;
      case Outcome::Kind::undefined:
        napi_get_undefined(env, &value);
        napi_resolve_deferred(env, deferred_, value);
        break;
      case Outcome::Kind::code:
      case Outcome::Kind::fault: {
        napi_value code = nullptr;
        napi_value message = nullptr;
        if (outcome.kind == Outcome::Kind::code) {
          napi_create_string_utf8(env, "GenericFailure", NAPI_AUTO_LENGTH, &code);
        }
        napi_create_string_utf8(env, outcome.text.data(), outcome.text.size(), &message);
        napi_create_error(env, code, message, &value);
        napi_reject_deferred(env, deferred_, value);
        break;
      }
    }
    napi_reference_unref(env, self_, nullptr);
    napi_delete_reference(env, self_);
    self_ = nullptr;
  }

  std::mutex mutex_;
  //! The function has been released (by `settle` or at teardown); guarded by `mutex_`.
  bool released_ = false;
  napi_threadsafe_function tsfn_ = nullptr;
  napi_deferred deferred_ = nullptr;
  napi_ref self_ = nullptr;
};

// ---- the work on the runtime ---------------------------------------------------------------------

enum class Method { start, status, stop };

Outcome code_of(platform::Error const& error) { return Outcome{Outcome::Kind::code, error.code}; }

//! One method's work, run on the runtime thread.
asio::awaitable<Outcome> run_method(std::shared_ptr<DaemonHost> host, Method method, std::string executable,
                                    std::string bootstrap) {
  switch (method) {
    case Method::start: {
      auto started = co_await host->start(std::move(executable), std::move(bootstrap));
      if (!started) co_return code_of(started.error());
      co_return Outcome{Outcome::Kind::text, std::move(*started)};
    }
    case Method::status: {
      auto status = co_await host->status();
      if (!status) co_return code_of(status.error());
      co_return Outcome{Outcome::Kind::text, std::move(*status)};
    }
    case Method::stop: {
      auto stopped = co_await host->stop();
      if (!stopped) co_return code_of(stopped.error());
      co_return Outcome{Outcome::Kind::undefined, {}};
    }
  }
  co_return Outcome{Outcome::Kind::fault, "unknown method"};
}

// ---- the class ----------------------------------------------------------------------------------

//! Marks objects made by this class's constructor; methods refuse any other `this`.
constexpr napi_type_tag kAgentHostTag = {0x8c3f5a1e27d64b09ULL, 0xa4e1c07b93f25d68ULL};

class AgentHost : public Napi::ObjectWrap<AgentHost> {
 public:
  static Napi::Function define(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "AgentHost", {});
    // Plain functions placed on the prototype after the class is made, so
    // that each checks the type tag of `this` before anything unwraps it.
    // Ordinary prototype methods: writable, enumerable, configurable.
    auto const method = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    Napi::Object prototype = constructor.Get("prototype").As<Napi::Object>();
    prototype.DefineProperties({
        Napi::PropertyDescriptor::Value("getStatus", Napi::Function::New<&AgentHost::get_status>(env, "getStatus"),
                                        method),
        Napi::PropertyDescriptor::Value("start", Napi::Function::New<&AgentHost::start>(env, "start"), method),
        Napi::PropertyDescriptor::Value("stop", Napi::Function::New<&AgentHost::stop>(env, "stop"), method),
    });
    return constructor;
  }

  explicit AgentHost(Napi::CallbackInfo const& info)
      : Napi::ObjectWrap<AgentHost>(info), host_(std::make_shared<DaemonHost>(Runtime::instance().executor())) {
    info.This().As<Napi::Object>().TypeTag(&kAgentHostTag);
  }

  // Collection of the object: the state is dropped on the runtime thread,
  // which closes a recorded daemon's input; no signal, no wait.
  ~AgentHost() override {
    asio::post(Runtime::instance().executor(), [host = std::move(host_)]() mutable { host.reset(); });
  }

 private:
  static Napi::Value start(Napi::CallbackInfo const& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 2 || !info[0].IsString() || !info[1].IsString()) {
      throw Napi::TypeError::New(env, "AgentHost.start expects two strings: the daemon path and the bootstrap JSON");
    }
    std::string executable = info[0].As<Napi::String>().Utf8Value();
    std::string bootstrap = info[1].As<Napi::String>().Utf8Value();
    return self_of(info).submit(info, Method::start, std::move(executable), std::move(bootstrap));
  }

  static Napi::Value get_status(Napi::CallbackInfo const& info) {
    return self_of(info).submit(info, Method::status, {}, {});
  }

  static Napi::Value stop(Napi::CallbackInfo const& info) { return self_of(info).submit(info, Method::stop, {}, {}); }

  //! The native object behind `this`, which must carry the class's tag.
  static AgentHost& self_of(Napi::CallbackInfo const& info) {
    Napi::Value self = info.This();
    if (!self.IsObject() || !self.As<Napi::Object>().CheckTypeTag(&kAgentHostTag)) {
      throw Napi::TypeError::New(info.Env(), "AgentHost method called on an object that is not an AgentHost");
    }
    AgentHost* host = Unwrap(self.As<Napi::Object>());
    if (host == nullptr) throw Napi::TypeError::New(info.Env(), "AgentHost object has no native state");
    return *host;
  }

  Napi::Value submit(Napi::CallbackInfo const& info, Method method, std::string executable, std::string bootstrap) {
    Napi::Env env = info.Env();
    napi_value promise = nullptr;
    std::shared_ptr<PendingCall> call;
    try {
      call = PendingCall::open(env, info.This(), &promise);
    } catch (Napi::Error const&) {
      throw;
    } catch (std::exception const& e) {
      throw Napi::Error::New(env, e.what());
    }
    // Posted, not spawned from here: the coroutine is created on the runtime
    // thread, and posts keep the order of the calls.
    asio::post(Runtime::instance().executor(), [call, host = host_, method, executable = std::move(executable),
                                                bootstrap = std::move(bootstrap)]() mutable {
      asio::co_spawn(Runtime::instance().executor(),
                     run_method(std::move(host), method, std::move(executable), std::move(bootstrap)),
                     [call](std::exception_ptr fault, Outcome outcome) {
                       if (!fault) return call->settle(std::move(outcome));
                       std::string text = "the asynchronous function failed";
                       try {
                         std::rethrow_exception(fault);
                       } catch (std::exception const& e) {
                         text = e.what();
                       } catch (...) {
                       }
                       call->settle(Outcome{Outcome::Kind::fault, std::move(text)});
                     });
    });
    return Napi::Value(env, promise);
  }

  std::shared_ptr<DaemonHost> host_;
};

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("AgentHost", AgentHost::define(env));
  return exports;
}

}  // namespace
}  // namespace crewlink

static Napi::Object crewlink_init(Napi::Env env, Napi::Object exports) { return crewlink::init(env, exports); }

NODE_API_MODULE(crewlink, crewlink_init)
