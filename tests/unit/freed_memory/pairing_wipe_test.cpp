// The cloud pairing answer leaves no copy of the session secret's text in
// memory it gives back. This binary's global allocation functions look at
// each freed block while a check is armed on the calling thread, so the test
// sees exactly what the reader frees, on every path out of it.
//
// Every form is replaced (plain, array, nothrow, aligned, sized), all on
// malloc and free: a form left to the runtime would free a block the other
// family made (a sanitizer's operator new and our free, say, which
// AddressSanitizer stops as a mismatch), and a copy freed through it would
// go unseen. The binary holds nothing else, so the rest of the tests keep
// the runtime's own allocator and its checks.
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

void* allocate(std::size_t size, std::size_t alignment = 0) noexcept {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* block = nullptr;
  return ::posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment = 0) {
  if (void* block = allocate(size, alignment)) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  look_at_freed(block);
  std::free(block);
}

}  // namespace

// Replaced for the whole binary; unarmed they only allocate and free.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::nothrow_t const&) noexcept { release(block); }
void operator delete[](void* block, std::nothrow_t const&) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, std::nothrow_t const&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, std::nothrow_t const&) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace workspace::host::remote_debug {
namespace {

constexpr std::size_t kProbeSize = 64;
constexpr std::align_val_t kWide{64};

//! `block`, of kProbeSize bytes, filled with the probe's text.
void* filled(void* block) {
  std::memset(block, 'q', kProbeSize);
  return block;
}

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
  // The check itself works: a freed copy is seen whichever form frees it.
  struct Probe {
    char const* form;
    void (*run)();
  };
  Probe const probes[] = {
      {"plain", [] { ::operator delete(filled(::operator new(kProbeSize))); }},
      {"sized", [] { ::operator delete(filled(::operator new(kProbeSize)), kProbeSize); }},
      {"array", [] { ::operator delete[](filled(::operator new[](kProbeSize))); }},
      {"array sized", [] { ::operator delete[](filled(::operator new[](kProbeSize)), kProbeSize); }},
      {"nothrow", [] { ::operator delete(filled(::operator new(kProbeSize, std::nothrow)), std::nothrow); }},
      {"array nothrow", [] { ::operator delete[](filled(::operator new[](kProbeSize, std::nothrow)), std::nothrow); }},
      {"aligned", [] { ::operator delete(filled(::operator new(kProbeSize, kWide)), kWide); }},
      {"aligned sized", [] { ::operator delete(filled(::operator new(kProbeSize, kWide)), kProbeSize, kWide); }},
      {"array aligned", [] { ::operator delete[](filled(::operator new[](kProbeSize, kWide)), kWide); }},
      {"array aligned sized",
       [] { ::operator delete[](filled(::operator new[](kProbeSize, kWide)), kProbeSize, kWide); }},
      {"aligned nothrow",
       [] { ::operator delete(filled(::operator new(kProbeSize, kWide, std::nothrow)), kWide, std::nothrow); }},
      {"array aligned nothrow",
       [] { ::operator delete[](filled(::operator new[](kProbeSize, kWide, std::nothrow)), kWide, std::nothrow); }},
  };
  for (auto const& p : probes) EXPECT_EQ(freed_copies_of(std::string(kProbeSize, 'q'), p.run), 1) << p.form;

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
