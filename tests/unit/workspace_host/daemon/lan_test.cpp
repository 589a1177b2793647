// The LAN side of the listener as pure decisions (sniff outcome, route
// class), the exact bytes of the timing records, the bound on records in
// flight against a Main that never answers, the LAN request recorder on a
// small router, the TLS settings, and the LAN certificate: generated, kept
// under a data root, reused, replaced when unusable, or read from the files
// an installation names.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "module_transport/main_bridge.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"
#include "workspace/host/daemon/lan_listener.hpp"
#include "workspace/host/common/timing_records.hpp"
#include "workspace/host/daemon/tls_identity.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
namespace fs = std::filesystem;
namespace mt = module_transport;

// ---- sniff decision and route classes --------------------------------------

struct SniffCase {
  std::optional<std::uint8_t> first_byte;
  bool loopback;
  SniffOutcome outcome;
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, DecidesByTheFirstByteThenThePeer) {
  EXPECT_EQ(decide_sniff(GetParam().first_byte, GetParam().loopback), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sniff,
                         ::testing::Values(
                             // Nothing peeked is judged before the address.
                             SniffCase{std::nullopt, true, SniffOutcome::reject_no_data},
                             SniffCase{std::nullopt, false, SniffOutcome::reject_no_data},
                             // A handshake record is TLS from anywhere, loopback included.
                             SniffCase{0x16, true, SniffOutcome::tls}, SniffCase{0x16, false, SniffOutcome::tls},
                             SniffCase{'G', true, SniffOutcome::plain_loopback},
                             SniffCase{'G', false, SniffOutcome::reject_plaintext},
                             // Other TLS record types and SSLv2-style hellos are plain text here.
                             SniffCase{0x15, false, SniffOutcome::reject_plaintext},
                             SniffCase{0x80, true, SniffOutcome::plain_loopback},
                             SniffCase{0x00, false, SniffOutcome::reject_plaintext}));

struct RouteClassCase {
  char const* path;
  char const* route_class;
};

class LanRouteClass : public ::testing::TestWithParam<RouteClassCase> {};

TEST_P(LanRouteClass, FirstMatchingRuleWins) {
  EXPECT_EQ(lan_route_class(GetParam().path), GetParam().route_class) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Cases, LanRouteClass,
                         ::testing::Values(RouteClassCase{"/", "lan:root"}, RouteClassCase{"//", "lan:unknown"},
                                           RouteClassCase{"/p1/lan", "lan:route"}, RouteClassCase{"/lan", "lan:route"},
                                           RouteClassCase{"/p1/lan/", "lan:unknown"},
                                           RouteClassCase{"/p1/remote-debug/resources/l1/a/b.js", "lan:resource"},
                                           // "/lan" at the end is tested before the resource rule.
                                           RouteClassCase{"/p1/remote-debug/resources/l1/lan", "lan:route"},
                                           RouteClassCase{"/p1/remote-debug/resources", "lan:unknown"},
                                           RouteClassCase{"/api/v1/status", "lan:unknown"},
                                           RouteClassCase{"", "lan:unknown"}));

// ---- timing record bodies ---------------------------------------------------

TEST(TimingRecord, BodyIsCompactWithEveryObjectInKeyOrder) {
  auto const body = debug_logs_body(timing_record("lan.tls.reject", tls_reject_fields("no_data"), 4242));
  EXPECT_EQ(platform::json::write(body),
            R"({"method":"debug.logs","params":{"records":[{"event":"lan.tls.reject",)"
            R"("fields":{"phase":"tls","reason":"no_data","transport":"lan"},"pid":4242,"source":"Timing"}]}})");
  EXPECT_EQ(platform::json::write(tls_accept_fields()), R"({"phase":"tls","transport":"lan"})");
  EXPECT_EQ(platform::json::write(http_result_fields("PROPFIND", "lan:unknown", 405)),
            R"({"httpStatus":405,"method":"PROPFIND","phase":"http","target":"lan:unknown","transport":"lan"})");
}

TEST(TimingRecord, FieldsAreSentAsGivenButSorted) {
  boost::json::object nested{{"z", 1}, {"a", boost::json::object{{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(platform::json::write(timing_record("e", nested, 1)),
            R"({"event":"e","fields":{"a":{"b":3,"y":2},"z":1},"pid":1,"source":"Timing"})");
  EXPECT_EQ(platform::json::write(timing_record("e", "text", 1)),
            R"({"event":"e","fields":"text","pid":1,"source":"Timing"})");
}

// ---- delivery bound ------------------------------------------------------------

//! Runs the context until `done` holds or the wait passes. The wait is only a
//! bound for a broken case: slow builds (sanitizers) need far more than a
//! normal one, and every deadline under test runs on a hand-driven clock.
template <class Done>
void lan_run_until(asio::io_context& context, Done done, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  auto const end = std::chrono::steady_clock::now() + wait;
  while (!done() && std::chrono::steady_clock::now() < end) {
    context.run_for(std::chrono::milliseconds(5));
    context.restart();
  }
}

TEST(TimingDelivery, AtMost64InFlightThenDroppedUntilTheDeadlineFreesThem) {
  asio::io_context context;
  auto bridge = std::make_shared<mt::MainBridge>();
  // A connection whose session never answers: every record waits.
  auto [client, receiver] = mt::MainClient::create(context.get_executor());
  ASSERT_TRUE(bridge->install(client).has_value());
  auto log = std::make_shared<TimingLog>();
  log->executor = context.get_executor();
  log->bridge = bridge;
  auto clock = std::make_shared<platform::ManualClock>();
  log->clock = clock;
  for (int i = 0; i < 70; ++i) record_timing_event(log, "lan.tls.accept", tls_accept_fields());
  EXPECT_EQ(log->in_flight, 64u);
  EXPECT_EQ(log->dropped, 6u);
  lan_run_until(context, [&] { return client.queued() == 64 && clock->waiting() == 64; });
  EXPECT_EQ(client.queued(), 64u);
  // Short of the deadline all of them still wait.
  clock->advance(log->timeout - std::chrono::milliseconds(1));
  context.poll();
  context.restart();
  EXPECT_EQ(log->in_flight, 64u);
  // The deadline ends each of them; a new record is taken again.
  clock->advance(std::chrono::milliseconds(1));
  lan_run_until(context, [&] { return log->in_flight == 0; });
  EXPECT_EQ(log->in_flight, 0u);
  record_timing_event(log, "lan.tls.accept", tls_accept_fields());
  EXPECT_EQ(log->in_flight, 1u);
  EXPECT_EQ(log->dropped, 6u);
}

TEST(TimingDelivery, WithoutMainTheRecordIsLostAndNothingWaits) {
  asio::io_context context;
  auto log = std::make_shared<TimingLog>();
  log->executor = context.get_executor();
  log->bridge = std::make_shared<mt::MainBridge>();
  record_timing_event(log, "lan.tls.accept", tls_accept_fields());
  EXPECT_EQ(log->in_flight, 1u);
  lan_run_until(context, [&] { return log->in_flight == 0; });
  EXPECT_EQ(log->in_flight, 0u);
  // Before the daemon's runtime is known, records are dropped at once.
  auto early = std::make_shared<TimingLog>();
  early->bridge = log->bridge;
  record_timing_event(early, "lan.tls.accept", tls_accept_fields());
  EXPECT_EQ(early->in_flight, 0u);
}

// ---- the LAN request recorder ------------------------------------------------

TEST(RecordLanRequest, PassesTheAnswerOnAndRecordsItsStatus) {
  asio::io_context context;
  auto bridge = std::make_shared<mt::MainBridge>();
  auto [client, receiver] = mt::MainClient::create(context.get_executor());
  ASSERT_TRUE(bridge->install(client).has_value());
  auto log = std::make_shared<TimingLog>();
  log->executor = context.get_executor();
  log->bridge = bridge;
  auto service = build_lan_service(log);
  struct Case {
    char const* method;
    char const* target;
    unsigned status;
  };
  for (auto const& c : {Case{"GET", "/", 501}, Case{"GET", "/p/lan", 501}, Case{"GET", "/nothing/here", 404},
                        Case{"DELETE", "/p/lan", 405}}) {
    net::Request request(c.method, c.target);
    std::optional<net::Response> answer;
    asio::co_spawn(context, service->dispatch(request), [&](std::exception_ptr, net::Response r) { answer = std::move(r); });
    lan_run_until(context, [&] { return answer.has_value(); });
    ASSERT_TRUE(answer.has_value()) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.target;
  }
  // One record per request, each on its way to Main.
  EXPECT_EQ(log->in_flight, 4u);
  lan_run_until(context, [&] { return client.queued() == 4; });
  EXPECT_EQ(client.queued(), 4u);
}

// ---- TLS settings --------------------------------------------------------------

TEST(LanTlsContext, OffersOnlyTls12And13AndAsksNoClientCertificate) {
  auto identity = generate_self_signed_identity();
  ASSERT_TRUE(identity.has_value()) << identity.error().details;
  auto context = make_lan_tls_context(*identity);
  ASSERT_TRUE(context.has_value()) << context.error().details;
  SSL_CTX* native = (*context)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
}

TEST(LanTlsContext, RefusesAKeyOfAnotherCertificate) {
  auto one = generate_self_signed_identity();
  auto two = generate_self_signed_identity();
  ASSERT_TRUE(one && two);
  auto context = make_lan_tls_context({one->certificate_chain, two->private_key});
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().code, kInvalidLanIdentityCode);
}

// ---- the LAN certificate -------------------------------------------------------

TEST(LanIdentity, GeneratedPairIsRsa2048ForTenYearsWithAPkcs8Key) {
  auto identity = generate_self_signed_identity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(identity->private_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(identity->private_key.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_TRUE(identity->certificate_chain.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(check_identity(*identity).has_value());

  BIO* bio = BIO_new_mem_buf(identity->certificate_chain.data(), static_cast<int>(identity->certificate_chain.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3653);
  X509_free(cert);

  // Each generation is a new pair.
  auto other = generate_self_signed_identity();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->private_key, identity->private_key);
}

class LanIdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lan-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(fs::path const& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(fs::path const& path, std::string const& text) { std::ofstream(path) << text; }
  static unsigned mode(fs::path const& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(LanIdentityFiles, FirstStartKeepsTheNewPairOwnerOnlyAndLaterStartsReuseIt) {
  auto first = obtain_lan_identity(std::nullopt, std::nullopt, dir_);
  ASSERT_TRUE(first.has_value()) << first.error().details;
  EXPECT_EQ(first->origin, TlsIdentityOrigin::generated);
  EXPECT_EQ(read(dir_ / kLanCertFileName), first->identity.certificate_chain);
  EXPECT_EQ(read(dir_ / kLanKeyFileName), first->identity.private_key);
  EXPECT_EQ(mode(dir_ / kLanCertFileName), 0600u);
  EXPECT_EQ(mode(dir_ / kLanKeyFileName), 0600u);

  auto second = obtain_lan_identity(std::nullopt, std::nullopt, dir_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->origin, TlsIdentityOrigin::kept);
  EXPECT_EQ(second->identity.certificate_chain, first->identity.certificate_chain);
  EXPECT_EQ(second->identity.private_key, first->identity.private_key);
  // Only one of the two variables counts as none.
  auto half = obtain_lan_identity(std::string("/nonexistent/cert.pem"), std::nullopt, dir_);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->identity.private_key, first->identity.private_key);
}

TEST_F(LanIdentityFiles, FindingLeavesTheNewPairToBeMadeLaterAndKept) {
  // What the daemon does before it is ready: nothing is made or written yet.
  auto found = find_lan_identity(std::nullopt, std::nullopt, dir_);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  EXPECT_FALSE(fs::exists(dir_ / kLanCertFileName));

  // After it: the pair is made and kept, and the next start finds it.
  auto made = generate_lan_identity(dir_);
  ASSERT_TRUE(made.has_value()) << made.error().details;
  auto again = find_lan_identity(std::nullopt, std::nullopt, dir_);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->origin, TlsIdentityOrigin::kept);
  EXPECT_EQ((*again)->identity.private_key, made->identity.private_key);

  // A configured pair that cannot be read is an error here already.
  auto refused = find_lan_identity((dir_ / "none.pem").string(), (dir_ / "none.pem").string(), dir_);
  EXPECT_FALSE(refused.has_value());
}

TEST_F(LanIdentityFiles, AnUnusableKeptPairIsReplaced) {
  auto first = obtain_lan_identity(std::nullopt, std::nullopt, dir_);
  ASSERT_TRUE(first.has_value());
  auto other = generate_self_signed_identity();
  ASSERT_TRUE(other.has_value());
  // A torn write: the key of another pair, then a lone certificate.
  for (auto const& damage : {std::function<void()>([&] { write(dir_ / kLanKeyFileName, other->private_key); }),
                             std::function<void()>([&] { fs::remove(dir_ / kLanKeyFileName); })}) {
    damage();
    auto again = obtain_lan_identity(std::nullopt, std::nullopt, dir_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->origin, TlsIdentityOrigin::generated);
    EXPECT_NE(again->identity.certificate_chain, first->identity.certificate_chain);
    EXPECT_EQ(read(dir_ / kLanCertFileName), again->identity.certificate_chain);
    EXPECT_TRUE(check_identity({read(dir_ / kLanCertFileName), read(dir_ / kLanKeyFileName)}).has_value());
  }
}

TEST_F(LanIdentityFiles, WithoutAUsableDataRootThePairLivesInMemory) {
  auto none = obtain_lan_identity(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->origin, TlsIdentityOrigin::generated);
  auto missing = obtain_lan_identity(std::nullopt, std::nullopt, dir_ / "gone");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(LanIdentityFiles, ConfiguredFilesAreUsedAsTheyAreOrRefused) {
  auto pair = generate_self_signed_identity();
  auto other = generate_self_signed_identity();
  ASSERT_TRUE(pair && other);
  write(dir_ / "cert.pem", pair->certificate_chain);
  write(dir_ / "key.pem", pair->private_key);
  write(dir_ / "other-key.pem", other->private_key);
  auto const data_root = dir_ / "data";
  fs::create_directory(data_root);

  auto configured = obtain_lan_identity((dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), data_root);
  ASSERT_TRUE(configured.has_value()) << configured.error().details;
  EXPECT_EQ(configured->origin, TlsIdentityOrigin::configured);
  EXPECT_EQ(configured->identity.private_key, pair->private_key);
  EXPECT_TRUE(fs::is_empty(data_root));

  struct Refused {
    char const* cert;
    char const* key;
  };
  for (auto const& c : {Refused{"cert.pem", "other-key.pem"}, Refused{"cert.pem", "missing.pem"},
                        Refused{"key.pem", "key.pem"}, Refused{"cert.pem", "cert.pem"}}) {
    auto refused = obtain_lan_identity((dir_ / c.cert).string(), (dir_ / c.key).string(), data_root);
    ASSERT_FALSE(refused.has_value()) << c.cert << " " << c.key;
    EXPECT_EQ(refused.error().code, kInvalidLanIdentityCode);
    // A configured pair is never silently replaced by another one.
    EXPECT_TRUE(fs::is_empty(data_root));
  }
}

}  // namespace
}  // namespace workspace::host
