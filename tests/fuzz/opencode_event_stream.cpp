// Fuzz target: the opencode server's event stream as the daemon reads it:
// body bytes cut into events (each block's "data:" lines parsed as JSON),
// then every event translated for one session ("ses_1"). Invariants: the
// items cut from a body are the same whether its bytes come at once or
// split at any point; nothing follows an error item; the translation never
// remembers more than 8192 event ids; every request an event calls for goes
// to the session's own endpoints; a decided outcome stays decided.
// Limits: one input is the whole body, at most 64 KiB (larger inputs are
// skipped); the 1 MiB event bound is not reached here.
// fuzz-link: agent_adapter agent_protocol platform_net platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agent/adapter/cli/opencode_events.hpp"

namespace {

namespace oc = agent::adapter;

std::vector<std::string> opencode_cut_all(std::string_view first, std::string_view second,
                                          std::vector<boost::json::value>* values) {
  oc::OpencodeEventCutter cutter;
  std::vector<agent::protocol::AdapterResult<boost::json::value>> items;
  bool ended = cutter.feed(first, items);
  if (!ended) ended = cutter.feed(second, items);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) {
      if (i + 1 != items.size()) std::abort();
      out.push_back("!" + items[i].error().code);
      continue;
    }
    out.push_back(boost::json::serialize(*items[i]));
    if (values != nullptr) values->push_back(*items[i]);
  }
  if (ended != (!out.empty() && out.back().starts_with("!"))) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  std::vector<boost::json::value> values;
  auto const once = opencode_cut_all(bytes, {}, &values);
  std::size_t const split = size == 0 ? 0 : (data[0] | (std::size_t{data[size - 1]} << 8)) % (size + 1);
  if (opencode_cut_all(bytes.substr(0, split), bytes.substr(split), nullptr) != once) std::abort();

  oc::OpencodeTurn turn("ses_1");
  for (auto const& value : values) {
    bool const was_decided = turn.decided();
    for (auto const& action : oc::process_opencode_event(turn, value)) {
      if (!action.path.starts_with("/api/session/ses_1/")) std::abort();
    }
    if (was_decided && !turn.decided()) std::abort();
    if (turn.seen.size() > oc::kOpencodeSeenIds || turn.seen.size() != turn.seen_order.size()) std::abort();
  }
  return 0;
}
