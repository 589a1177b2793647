// Fuzz target: the history routes' outside bytes: the lifecycle and fork
// bodies as the JSON body reader decodes them, and the search's matching of
// a query text against a stored text (both arbitrary bytes), with the
// lowering map it relies on.
// Invariants: a decoded body decodes again from its re-encoding to the same
// values; the lowering map names one character per lowered byte, never
// decreasing and below the character count; a match lies within the text's
// characters and starts no later than it ends.
// Limits: inputs above 64 KiB are skipped; the first byte picks the split
// of the rest into query and text.
// fuzz-link: agent_host agent_point platform
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "agent/host/sessions/history_routes.hpp"
#include "agent/host/sessions/lifecycle_routes.hpp"
#include "agent/point/history/history_search.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace {

namespace bj = boost::json;
using namespace agent::host;

void check_bodies(std::string_view text) {
  if (auto revision = platform::json::decode_text<Revision>(text)) {
    auto round = platform::json::decode_text<Revision>(bj::serialize(bj::object{{"revision", revision->revision}}));
    if (!round || round->revision != revision->revision) std::abort();
  }
  if (auto group = platform::json::decode_text<RemoveArchivedGroup>(text)) {
    bj::object again;
    again["projectId"] = group->project_id ? bj::value(*group->project_id) : bj::value(nullptr);
    auto round = platform::json::decode_text<RemoveArchivedGroup>(bj::serialize(again));
    if (!round || round->project_id != group->project_id) std::abort();
  }
  if (auto fork = platform::json::decode_text<Fork>(text)) {
    bj::object again{{"branch_id", fork->branch_id},
                     {"turn_id", fork->turn_id},
                     {"expected_revision", fork->expected_revision}};
    auto round = platform::json::decode_text<Fork>(bj::serialize(again));
    if (!round || round->branch_id != fork->branch_id || round->turn_id != fork->turn_id ||
        round->expected_revision != fork->expected_revision) {
      std::abort();
    }
  }
}

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += platform::decode_utf8(text, at).length;
  return count;
}

void check_match(std::string_view input) {
  if (input.empty()) return;
  std::size_t const split = static_cast<unsigned char>(input[0]) % input.size();
  std::string_view const rest = input.substr(1);
  std::string_view const needle = rest.substr(0, std::min(split, rest.size()));
  std::string_view const text = rest.substr(needle.size());

  auto const mapped = platform::utf8_lower_mapped(text);
  std::size_t const count = characters(text);
  if (mapped.source.size() != mapped.text.size()) std::abort();
  for (std::size_t i = 0; i < mapped.source.size(); ++i) {
    if (mapped.source[i] >= count || (i > 0 && mapped.source[i] < mapped.source[i - 1])) std::abort();
  }
  for (bool exact : {false, true}) {
    auto match = agent::point::find_search_match(text, needle, exact);
    if (match && (match->start > match->end || match->end > count)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  check_bodies(text);
  check_match(text);
  return 0;
}
