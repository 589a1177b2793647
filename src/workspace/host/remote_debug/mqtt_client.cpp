// libmosquitto on the daemon's state thread: no thread of the library's
// own. Its socket is watched through Asio and the library's loop_read,
// loop_write and loop_misc run whenever the socket is ready, output waits or
// a second passes; the callbacks only queue events for the poller.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/async_lock.hpp"
#include "platform/race.hpp"
#include "workspace/host/remote_debug/mqtt_transport.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;

namespace mqtt_client_detail {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

class MosquittoClient final : public MqttClient, public std::enable_shared_from_this<MosquittoClient> {
 public:
  MosquittoClient(asio::any_io_executor executor, MqttConnectionOptions options)
      : executor_(std::move(executor)), options_(std::move(options)), timer_(executor_) {
    init_library();
    mosq_ = mosquitto_new(options_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
      fail();
      return;
    }
    (void)mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    (void)mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, options_.inflight_limit);
    // TLS against OpenSSL's default roots (SSL_CERT_FILE, SSL_CERT_DIR or
    // the system's), with the broker's host name checked; the library's
    // default keeps TLS 1.2 as the oldest version. Nothing turns it off.
    (void)mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    (void)mosquitto_tls_insecure_set(mosq_, false);
    (void)mosquitto_username_pw_set(mosq_, options_.username.c_str(), options_.password.c_str());
    mosquitto_connect_callback_set(mosq_, &MosquittoClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MosquittoClient::on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, &MosquittoClient::on_subscribe);
    mosquitto_message_callback_set(mosq_, &MosquittoClient::on_message);
    mosquitto_publish_callback_set(mosq_, &MosquittoClient::on_publish);
  }

  ~MosquittoClient() override {
    release_socket();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  }

  asio::awaitable<void> wait_event() override {
    auto self = shared_from_this();
    while (events_.empty()) {
      if (dead_) {
        // Nothing more comes from a dead client; the poller builds a new one.
        co_await kick_.wait();
        continue;
      }
      if (!started_) {
        start();
        continue;
      }
      // What the socket already holds is read without a wait.
      drive();
      if (!events_.empty() || dead_) continue;
      co_await wait_ready();
      drive();
    }
  }

  std::optional<MqttEvent> take_event() override {
    if (events_.empty()) return std::nullopt;
    auto out = std::move(events_.front());
    events_.pop_front();
    return out;
  }

  asio::awaitable<bool> subscribe(std::string topic) override {
    auto self = shared_from_this();
    if (dead_ || mosq_ == nullptr) co_return false;
    int mid = 0;
    int const rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1);
    sync_socket();
    if (rc != MOSQ_ERR_SUCCESS) co_return false;
    // The library has the packet id as soon as it takes the request, and
    // writes the packet at once or from the loop.
    MqttEvent event;
    event.kind = MqttEvent::Kind::subscribe_written;
    event.packet_id = static_cast<std::uint16_t>(mid);
    push(std::move(event));
    co_return true;
  }

  asio::awaitable<bool> publish(std::string const& topic, std::string payload) override {
    auto self = shared_from_this();
    // The request queue: at most so many publishes not yet written.
    while (!dead_ && unwritten_ >= options_.request_queue) co_await written_.wait();
    if (dead_ || mosq_ == nullptr) co_return false;
    ++unwritten_;
    int const rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     0, false);
    sync_socket();
    if (rc != MOSQ_ERR_SUCCESS) {
      if (unwritten_ > 0) --unwritten_;
      co_return false;
    }
    kick_.notify_all();
    co_return true;
  }

  asio::awaitable<bool> disconnect() override {
    auto self = shared_from_this();
    if (dead_ || mosq_ == nullptr) co_return false;
    disconnecting_ = true;
    int const rc = mosquitto_disconnect(mosq_);
    sync_socket();
    if (rc != MOSQ_ERR_SUCCESS) {
      disconnecting_ = false;
      co_return false;
    }
    kick_.notify_all();
    co_return true;
  }

 private:
  static MosquittoClient* of(void* obj) { return static_cast<MosquittoClient*>(obj); }

  static void on_connect(mosquitto*, void* obj, int rc) {
    MqttEvent event;
    // A refused login counts as a failed connection: retried like one.
    event.kind = rc == 0 ? MqttEvent::Kind::connack : MqttEvent::Kind::connection_error;
    if (rc != 0) of(obj)->dead_ = true;
    of(obj)->push(std::move(event));
  }
  static void on_disconnect(mosquitto*, void* obj, int rc) {
    auto* self = of(obj);
    if (self->dead_) return;
    self->dead_ = true;
    MqttEvent event;
    event.kind = rc == 0 && self->disconnecting_ ? MqttEvent::Kind::disconnect_written
                                                 : MqttEvent::Kind::connection_error;
    self->push(std::move(event));
  }
  static void on_subscribe(mosquitto*, void* obj, int mid, int count, int const* granted) {
    MqttEvent event;
    event.kind = MqttEvent::Kind::suback;
    event.packet_id = static_cast<std::uint16_t>(mid);
    for (int i = 0; i < count; ++i) event.return_codes.push_back(granted[i]);
    of(obj)->push(std::move(event));
  }
  static void on_message(mosquitto*, void* obj, mosquitto_message const* message) {
    MqttEvent event;
    event.kind = MqttEvent::Kind::message;
    if (message->topic != nullptr) event.topic = message->topic;
    if (message->payload != nullptr && message->payloadlen > 0) {
      event.payload.assign(static_cast<char const*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    of(obj)->push(std::move(event));
  }
  static void on_publish(mosquitto*, void* obj, int) {
    auto* self = of(obj);
    if (self->unwritten_ > 0) --self->unwritten_;
    self->written_.notify_all();
  }

  void push(MqttEvent event) {
    events_.push_back(std::move(event));
    kick_.notify_all();
  }

  void fail() {
    if (dead_) return;
    dead_ = true;
    release_socket();
    written_.notify_all();
    MqttEvent event;
    event.kind = MqttEvent::Kind::connection_error;
    push(std::move(event));
  }

  void start() {
    started_ = true;
    int const rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keep_alive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      fail();
      return;
    }
    sync_socket();
  }

  //! Keeps the watched descriptor on the library's socket: released (not
  //! closed, the library owns it) once the library closed or changed it.
  void sync_socket() {
    int const fd = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
    if (socket_ && socket_->native_handle() != fd) release_socket();
    if (!socket_ && fd >= 0 && !dead_) socket_.emplace(executor_, fd);
    if (dead_) {
      release_socket();
      written_.notify_all();
    }
  }

  void release_socket() {
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    (void)socket_->release();
    socket_.reset();
  }

  static asio::awaitable<void> wait_socket(std::shared_ptr<MosquittoClient> self,
                                           asio::posix::stream_descriptor::wait_type type) {
    if (!self->socket_) co_return;
    co_await self->socket_->async_wait(type, asio::use_awaitable);
  }

  asio::awaitable<void> wait_ready() {
    auto self = shared_from_this();
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    if (ssl != nullptr && SSL_pending(ssl) > 0) co_return;
    timer_.expires_after(std::chrono::seconds(1));
    auto tick = platform::timer_done(timer_);
    auto readable = wait_socket(self, asio::posix::stream_descriptor::wait_read);
    auto kicked = kick_.wait();
    if (socket_ && mosquitto_want_write(mosq_)) {
      auto writable = wait_socket(self, asio::posix::stream_descriptor::wait_write);
      (void)co_await platform::race(std::move(tick), std::move(readable), std::move(kicked), std::move(writable));
    } else {
      (void)co_await platform::race(std::move(tick), std::move(readable), std::move(kicked));
    }
  }

  void drive() {
    if (dead_) return;
    // Every record the TLS layer already holds is read before waiting again.
    for (int round = 0; round < 64 && !dead_; ++round) {
      // Up to 64 packets while the socket has them: one wake-up per burst.
      int const rc = mosquitto_loop_read(mosq_, 64);
      sync_socket();
      if (rc != MOSQ_ERR_SUCCESS) {
        fail();
        return;
      }
      auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
      if (ssl == nullptr || SSL_pending(ssl) <= 0) break;
    }
    if (!dead_ && mosquitto_want_write(mosq_)) {
      int const rc = mosquitto_loop_write(mosq_, 1);
      sync_socket();
      if (rc != MOSQ_ERR_SUCCESS && !dead_) {
        fail();
        return;
      }
    }
    if (!dead_) {
      int const rc = mosquitto_loop_misc(mosq_);
      sync_socket();
      if (rc != MOSQ_ERR_SUCCESS && !dead_) fail();
    }
  }

  asio::any_io_executor executor_;
  MqttConnectionOptions options_;
  mosquitto* mosq_ = nullptr;
  std::optional<asio::posix::stream_descriptor> socket_;
  asio::steady_timer timer_;
  std::deque<MqttEvent> events_;
  platform::WakeAllNotifier kick_;
  platform::WakeAllNotifier written_;
  std::size_t unwritten_ = 0;
  bool started_ = false;
  bool dead_ = false;
  bool disconnecting_ = false;
};

}  // namespace mqtt_client_detail

std::shared_ptr<MqttClient> make_mosquitto_client(asio::any_io_executor executor, MqttConnectionOptions const& options) {
  return std::make_shared<mqtt_client_detail::MosquittoClient>(std::move(executor), options);
}

}  // namespace workspace::host::remote_debug
