// Fuzz target: the presentation of a streamed event (`attach_presentation`,
// `tool_status_label`, `presentation_summary`). The input is a provider's
// event data as JSON text; when it parses to an object it is placed where an
// adapter point carries it and presented; the raw input is also read as a
// tool call's text with each status word, and summarised for each kind.
//
// Invariants: a summary made by `presentation_summary` has at most 96
// Unicode scalar values; a presentation object has exactly its three members
// with the allowed group and display values; a label exists only for a
// status of the normalisation table. Limits: inputs above 64 KiB are skipped;
// JSON is parsed strictly (depth 128).
// fuzz-link: agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/protocol/presentation.hpp"
#include "platform/json.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  using namespace agent::protocol;

  for (std::string_view kind : {"tool", "reasoning", "usage", "provider_event"}) {
    require(scalar_count(presentation_summary(kind, text)) <= 96);
  }
  for (std::string_view status : {"", "completed", "failed", "stopped", "running", "done", " \t"}) {
    auto label = tool_status_label(text, status);
    if (status == "done") require(!label || text.find(" \xC2\xB7 ") != std::string_view::npos);
  }

  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  boost::json::object event{{"data", *parsed}};
  boost::json::object point{{"type", "adapter"}, {"event", std::move(event)}};
  boost::json::object frame{{"data", std::move(point)}};
  attach_presentation(frame);
  auto const& presented = frame.at("data").at("event").at("data").as_object().at("presentation").as_object();
  require(presented.size() == 3);
  auto const& group = presented.at("group_kind").as_string();
  require(group == "execution" || group == "message");
  auto const& mode = presented.at("display_mode").as_string();
  require(mode == "inline" || mode == "code");
  require(presented.at("summary").is_string());
  (void)platform::json::write_sorted(frame);
  return 0;
}
