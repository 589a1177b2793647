// crewlink: the class `AgentHost` through which the front end starts, queries
// and stops the agent daemon. Until the daemon can be driven from here, every
// method rejects with a clear code rather than pretending to work.
#include <napi.h>

namespace crewlink {
namespace {

class AgentHost : public Napi::ObjectWrap<AgentHost> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "AgentHost",
                       {InstanceMethod<&AgentHost::start>("start"),
                        InstanceMethod<&AgentHost::get_status>("getStatus"),
                        InstanceMethod<&AgentHost::stop>("stop")});
  }

  explicit AgentHost(Napi::CallbackInfo const& info) : Napi::ObjectWrap<AgentHost>(info) {}

 private:
  Napi::Value not_implemented(Napi::Env env) {
    auto deferred = Napi::Promise::Deferred::New(env);
    auto error = Napi::Error::New(env, "agent host control is not implemented yet");
    error.Set("code", Napi::String::New(env, "HOST_NOT_IMPLEMENTED"));
    deferred.Reject(error.Value());
    return deferred.Promise();
  }
  Napi::Value start(Napi::CallbackInfo const& info) { return not_implemented(info.Env()); }
  Napi::Value get_status(Napi::CallbackInfo const& info) { return not_implemented(info.Env()); }
  Napi::Value stop(Napi::CallbackInfo const& info) { return not_implemented(info.Env()); }
};

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("AgentHost", AgentHost::define(env));
  return exports;
}

}  // namespace
}  // namespace crewlink

static Napi::Object crewlink_init(Napi::Env env, Napi::Object exports) { return crewlink::init(env, exports); }

NODE_API_MODULE(crewlink, crewlink_init)
