// The cloud pairing answer leaves no copy of the session secret's text in
// memory it gives back. This binary's global allocation functions look at
// each freed block while a check is armed on the calling thread, so the test
// sees exactly what the reader frees, on every path out of it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"

namespace {

thread_local char const* armed_marker = nullptr;
thread_local std::size_t armed_marker_size = 0;
thread_local int freed_with_marker = 0;

void look_at_freed(void* block) noexcept {
  if (block == nullptr || armed_marker == nullptr) return;
  std::size_t const size = malloc_usable_size(block);
  if (memmem(block, size, armed_marker, armed_marker_size) != nullptr) ++freed_with_marker;
}

}  // namespace

// Replaced for the whole binary; unarmed they only allocate and free.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  look_at_freed(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  look_at_freed(block);
  std::free(block);
}

namespace workspace::host::remote_debug {
namespace {

// Counts the freed blocks that hold `marker` while `run` runs.
template <class Run>
int freed_copies_of(std::string const& marker, Run&& run) {
  freed_with_marker = 0;
  armed_marker = marker.data();
  armed_marker_size = marker.size();
  run();
  armed_marker = nullptr;
  return freed_with_marker;
}

TEST(CloudPairingWipe, SecretTextIsWipedBeforeItsMemoryIsFreed) {
  // The check itself works: a plain freed copy is seen.
  std::string const probe(64, 'q');
  EXPECT_EQ(freed_copies_of(probe,
                            [&] {
                              void* copy = ::operator new(probe.size());
                              std::memcpy(copy, probe.data(), probe.size());
                              ::operator delete(copy);
                            }),
            1);

  std::string const hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string const base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    char const* name;
    std::string secret;
    std::uint64_t answered_at;
    bool granted;
  };
  Case const cases[] = {
      {"hex, granted", hex, 2000, true},
      {"base64, granted", base64, 2000, true},
      {"hex, expired", hex, 900000, false},
      {"hex, 16 bytes", hex.substr(0, 32), 2000, false},
  };
  for (auto const& c : cases) {
    boost::json::object answer;
    answer["status"] = 200;
    answer["body"] =
        R"({"success":true,"result":{"sessionId":"AY_0123456789abcdef0123456789abcdef","ttlSec":600,"sessionSecret":")" +
        c.secret + R"("}})";
    boost::json::value const result(std::move(answer));
    bool granted = false;
    int const copies = freed_copies_of(c.secret, [&] {
      auto grant = read_cloud_pairing_answer(result, 1000, [&] { return c.answered_at; });
      granted = grant.has_value();
    });
    EXPECT_EQ(granted, c.granted) << c.name;
    EXPECT_EQ(copies, 0) << c.name;
  }
}

}  // namespace
}  // namespace workspace::host::remote_debug
