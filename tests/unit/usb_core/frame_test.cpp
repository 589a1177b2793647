#include "usb_core/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/json/parse.hpp>

namespace usb_core {
namespace {

std::string prefix_text(std::uint32_t header, std::uint32_t body) {
  auto p = encode_prefix(header, body);
  return std::string(reinterpret_cast<char const*>(p.data()), p.size());
}

platform::Result<FramePrefix> decode(std::string const& bytes, Direction direction) {
  std::array<std::uint8_t, kFramePrefixSize> raw{};
  std::copy(bytes.begin(), bytes.begin() + kFramePrefixSize, raw.begin());
  return decode_prefix(raw, direction);
}

TEST(FramePrefix, LayoutIsBigEndianAfterMagicAndVersion) {
  EXPECT_EQ(prefix_text(0x01020304, 0x0A0B0C0D),
            std::string("USBH\0\0\0\x01\x01\x02\x03\x04\x0A\x0B\x0C\x0D", 16));
}

TEST(FramePrefix, LimitsPerDirection) {
  struct Case {
    std::string bytes;
    Direction direction;
    bool ok;
  };
  std::string const bad_magic = "USBX" + prefix_text(1, 0).substr(4);
  std::string version2 = prefix_text(1, 0);
  version2[7] = 2;
  Case const cases[] = {
      {prefix_text(1, 0), Direction::request, true},
      {prefix_text(4096, 65536), Direction::request, true},
      {prefix_text(4097, 0), Direction::request, false},
      {prefix_text(0, 0), Direction::request, false},
      {prefix_text(1, 65537), Direction::request, false},
      {prefix_text(1048576, 65536), Direction::message, true},
      {prefix_text(1048577, 0), Direction::message, false},
      {prefix_text(0, 0), Direction::message, false},
      {prefix_text(1, 65537), Direction::message, false},
      {bad_magic, Direction::request, false},
      {version2, Direction::request, false},
  };
  for (auto const& c : cases) {
    auto got = decode(c.bytes, c.direction);
    EXPECT_EQ(got.has_value(), c.ok) << testing::PrintToString(c.bytes);
  }
  auto ok = decode(prefix_text(4096, 65536), Direction::request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header_length, 4096u);
  EXPECT_EQ(ok->body_length, 65536u);
}

TEST(RequestDecoding, AcceptsEveryShapeTheRulesAllow) {
  struct Case {
    std::string header;
    Request expected;
  };
  Case const cases[] = {
      {R"({"id":7,"operation":"location","handle":null,"deviceId":"1","credits":null})",
       {7, HelperOperation::location, std::nullopt, "1", std::nullopt}},
      {R"({"operation":"devices"})", {0, HelperOperation::devices, std::nullopt, std::nullopt, std::nullopt}},
      {R"(  { "credits" : 1 , "handle":3, "operation":"credit","id":0 }  )",
       {0, HelperOperation::credit, 3, std::nullopt, 1}},
      {R"({"id":18446744073709551615,"operation":"mux"})",
       {18446744073709551615ULL, HelperOperation::mux, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":1,"operation":"read","handle":9007199254740991,"credits":255})",
       {1, HelperOperation::read, 9007199254740991ULL, std::nullopt, 255}},
      {R"({"id":2,"operation":"validateIosPairing","deviceId":""})",
       {2, HelperOperation::validate_ios_pairing, std::nullopt, "", std::nullopt}},
      // The two alternative shapes.
      {R"([4,"open",5,"123",null])", {4, HelperOperation::open, 5, "123", std::nullopt}},
      {R"({"id":3,"operation":{"shutdown":null}})",
       {3, HelperOperation::shutdown, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (auto const& c : cases) {
    auto got = decode_request(c.header);
    ASSERT_TRUE(got) << c.header << ": " << got.error().details;
    EXPECT_EQ(*got, c.expected) << c.header;
  }
}

TEST(RequestDecoding, RefusesWhatTheRulesRefuse) {
  char const* const cases[] = {
      R"({"id":5,"operation":"Devices"})",
      R"({"id":5,"operation":"devices","extra":1})",
      R"({"id":5,"operation":"devices","id":6})",
      R"({"id":5,"operation":"credit","handle":3,"credits":300})",
      R"({"id":5,"operation":"credit","handle":3,"credits":256})",
      R"({"id":5,"operation":"credit","handle":3,"credits":-1})",
      R"({"id":1,"operation":"mux"}x)",
      R"({"id":null,"operation":"mux"})",
      R"({"id":-1,"operation":"mux"})",
      R"({"id":1.0,"operation":"mux"})",
      R"({"id":"1","operation":"mux"})",
      R"({"id":18446744073709551616,"operation":"mux"})",
      R"({"id":1})",
      R"({"id":1,"operation":null})",
      R"({"id":1,"operation":"mux","handle":-3})",
      R"({"id":1,"operation":"mux","handle":"3"})",
      R"({"id":1,"operation":"mux","deviceId":5})",
      R"({"id":1,"operation":{"mux":1}})",
      R"({"id":1,"operation":{"mux":null,"open":null}})",
      R"([1,"mux",null,null])",
      R"([1,"mux",null,null,null,null])",
      R"([null,"mux",null,null,null])",
      R"("mux")",
      R"()",
      R"({"id":1,"operation":"mux",})",
  };
  for (char const* header : cases) {
    auto got = decode_request(header);
    EXPECT_FALSE(got) << header;
    if (!got) {
      EXPECT_EQ(got.error().code, "USB_REQUEST_INVALID");
    }
  }
}

TEST(RequestEncoding, WritesAllFiveMembersInOrder) {
  EXPECT_EQ(encode_request_header({0, HelperOperation::credit, 3, std::nullopt, 1}),
            R"({"id":0,"operation":"credit","handle":3,"deviceId":null,"credits":1})");
  EXPECT_EQ(encode_request_header({12, HelperOperation::validate_ios_pairing, std::nullopt, "abc", std::nullopt}),
            R"({"id":12,"operation":"validateIosPairing","handle":null,"deviceId":"abc","credits":null})");
}

TEST(RequestEncoding, FrameRefusesBodiesAndSizesOutsideTheLimits) {
  Request write{1, HelperOperation::write, 2, std::nullopt, std::nullopt};
  Request read{1, HelperOperation::read, 2, std::nullopt, 4};
  auto frame = encode_request_frame(write, std::string(65536, 'x'));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 16), prefix_text(static_cast<std::uint32_t>(encode_request_header(write).size()), 65536));
  EXPECT_FALSE(encode_request_frame(write, std::string(65537, 'x')));
  EXPECT_FALSE(encode_request_frame(read, "x"));
  Request long_id{1, HelperOperation::location, std::nullopt, std::string(5000, '7'), std::nullopt};
  auto too_long = encode_request_frame(long_id);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, "USB_HELPER_INVALID_FRAME");
}

TEST(RequestEncoding, EveryOperationNameRoundTrips) {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    auto op = static_cast<HelperOperation>(i);
    EXPECT_EQ(operation_from_name(operation_name(op)), op);
  }
  EXPECT_EQ(operation_name(HelperOperation::validate_ios_pairing), "validateIosPairing");
  EXPECT_EQ(operation_name(HelperOperation::shutdown), "shutdown");
  EXPECT_FALSE(operation_from_name("end"));
}

// Random requests survive encode -> decode; random edits of valid headers
// never crash the decoder, and whatever it accepts re-encodes to an
// equivalent request.
TEST(RequestDecoding, RandomisedRoundTripAndMutation) {
  std::mt19937_64 rng(20261213);
  auto maybe = [&] { return (rng() & 1) != 0; };
  for (int i = 0; i < 3000; ++i) {
    Request r;
    r.id = rng() >> (rng() % 64);
    r.operation = static_cast<HelperOperation>(rng() % kOperationCount);
    if (maybe()) r.handle = rng() >> (rng() % 64);
    if (maybe()) r.device_id = std::string(rng() % 8, static_cast<char>('0' + rng() % 10));
    if (maybe()) r.credits = static_cast<std::uint8_t>(rng());
    std::string header = encode_request_header(r);
    auto back = decode_request(header);
    ASSERT_TRUE(back) << header;
    EXPECT_EQ(*back, r) << header;

    std::string mutated = header;
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 3); k < edits; ++k) {
      std::size_t at = rng() % mutated.size();
      switch (rng() % 3) {
        case 0: mutated[at] = static_cast<char>(rng()); break;
        case 1: mutated.erase(at, 1); break;
        default: mutated.insert(at, 1, "{}[]\",:0 n"[rng() % 10]); break;
      }
      // Appended rather than assigned: g++ 12 at -O3 reports a false -Wrestrict
      // overlap for assigning a literal here.
      if (mutated.empty()) mutated.push_back('{');
    }
    if (auto decoded = decode_request(mutated)) {
      auto again = decode_request(encode_request_header(*decoded));
      ASSERT_TRUE(again) << mutated;
      EXPECT_EQ(*again, *decoded) << mutated;
    }
  }
}

TEST(MessageEncoding, MembersInFixedOrderAndAbsentOnesLeftOut) {
  HelperMessage ready{"ready", {}, {}, {}, {}, {}, 1};
  EXPECT_EQ(encode_message_header(ready), R"({"type":"ready","protocol":1})");
  HelperMessage busy{"response", 7, {}, {}, "ACCESSORY_HOST_BUSY", {}, {}};
  EXPECT_EQ(encode_message_header(busy), R"({"type":"response","id":7,"error":"ACCESSORY_HOST_BUSY"})");
  HelperMessage all{"response", 1, 2, boost::json::value(nullptr), "E", "{}", 1};
  EXPECT_EQ(encode_message_header(all),
            R"({"type":"response","id":1,"handle":2,"result":null,"error":"E","diagnostic":"{}","protocol":1})");
}

TEST(IncomingDecoding, KeepsResultNullApartFromAbsentAndPolicesBodies) {
  auto with_null = decode_incoming(R"({"type":"response","id":3,"result":null,"future":true})", {});
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(with_null->message.result.has_value());
  EXPECT_TRUE(with_null->message.result->is_null());
  auto without = decode_incoming(R"({"type":"response","id":3,"error":"X"})", {});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->message.result.has_value());
  EXPECT_EQ(without->message.error, "X");

  auto data = decode_incoming(R"({"type":"data","handle":4})", "abc");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, "abc");
  EXPECT_EQ(data->message.handle, 4u);

  struct Refused {
    char const* header;
    std::string body;
  };
  Refused const refused[] = {
      {R"({"type":"idle","handle":4})", "x"},         {R"({"type":"data","handle":4})", ""},
      {R"({"type":"data","handle":4})", std::string(65537, 'x')},
      {R"({"id":1})", ""},                            {R"({"type":1})", ""},
      {R"({"type":"response","id":-1})", ""},         {R"({"type":"response","error":5})", ""},
      {"[]", ""},                                     {R"({"type":"ready","protocol":4294967296})", ""},
  };
  for (auto const& [header, body] : refused) {
    auto got = decode_incoming(header, body);
    EXPECT_FALSE(got) << header;
    if (!got) {
      EXPECT_EQ(got.error().code, "USB_HELPER_PROTOCOL_FAILED");
    }
  }
}

}  // namespace
}  // namespace usb_core
