// Shared reference envelopes of the sealed-channel tests (key 00..1F).
#pragma once

#include <string>

namespace remote_debug_core::test_vectors {

inline std::string key_bytes() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

inline constexpr char kSessionId[] = "EU_0123456789abcdef0123456789abcdef";

inline constexpr char kV1[] =
    R"({"jsonrpc":"2.0","method":"Client.GetSessionList","id":"7","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000001","params":"rbfoAdApmFVRkYjX/WEA8+zb"})";
inline constexpr char kV2[] =
    R"({"jsonrpc":"2.0","id":"3","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000002","result":"WaoLLbrkVJN7Nt0JNrfAvgZ7SPrc7DAw43UxPtI1U0krUdR6CTT7xsaPhJ019c4RQGlMGmreAPA44le8+86R+QB292WEmKU+EjTZCK8kKktvF/ARnRxfQwQXoTG4GO4J"})";
inline constexpr char kV3[] =
    R"({"jsonrpc":"2.0","id":"9","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000003","result":"cJWpZSVRiyizKP9RnyWzjR9PNvYRwJTXmW19KoolzuOdzFnMJhaXm/4j+S58wAnORnOfo4Qwx2aIJnjNJt6ZboxhiAJsj3T9cLfKz4HixaU="})";
inline constexpr char kV4[] =
    R"({"jsonrpc":"2.0","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000004","params":"H/i7YumR1bpuxSGZLt7Nxtjw"})";
inline constexpr char kV5[] =
    R"({"jsonrpc":"2.0","method":"Client.Stop","id":"12","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I99999999999","params":"/CXv2DwCJu7gMeagiW9RR9R+"})";
inline constexpr char kV6[] =
    R"({"jsonrpc":"2.0","method":"IDE.Ping","id":1,"platform":"Android","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"A00000000001","params":"VZsKU2Nfhc4E5Bmp/dw4iMY/q71IWowqEVA7/faoFhfCPVH5A0p3whLz0aS9Oh3l1yDmOfr3q60TnrdOOyJP39M70VjKoNLKXXsF6+nm49XbOWKU"})";
inline constexpr char kV6Plaintext[] = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0})";
inline constexpr char kV7[] =
    R"({"jsonrpc":"2.0","method":"IDE.TransportReady","platform":"Android","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"A00000000002","params":"kk9+PDotmMFzcJVZDzhXX5J25LH3SYsy/Np5GZ5t1I9TejffyHhRK/vffgDgQp3O9bTZhqfhqlPlfzt1dxTqcXs/AcEEPmre7UmemdLgXIuicIV2W8tKQVZrHGYc97Q="})";
inline constexpr char kV7Plaintext[] =
    R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"transport":"websocket"})";

//! `text` with the first occurrence of `from` replaced by `to`.
inline std::string replaced(std::string text, std::string const& from, std::string const& to) {
  auto const at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace remote_debug_core::test_vectors
