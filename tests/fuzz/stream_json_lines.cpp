// Fuzz target: the stream-json translator over a program's output. The input
// is cut at line feeds into lines; every dialect reads all of them through
// one translator (blank lines skipped, a parse or translation error ends
// that dialect's run, as in the session). Invariants: every control line to
// write is one compact JSON object ending in exactly one line feed; at most
// 16 approvals and 16 questions are ever open; the expiry at the end names
// every open request once and leaves the tables empty. Limits: one input is
// one run of each dialect; lines are those of the input (the framing bound
// belongs to the line reader's own target).
// In the Claude dialect the answering half reads every line as well, with a
// permission switch and a steer started first, and the oldest open
// approval and question are answered every third line: an answer consumes
// its request, and its line is one JSON object ending in one line feed.
// fuzz-link: agent_adapter agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/adapter/stream_json/stream_answers.hpp"
#include "agent/adapter/stream_json/stream_translate.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  using agent::protocol::Provider;
  for (auto provider : {Provider::claude_code, Provider::agy, Provider::trae, Provider::workbuddy}) {
    agent::adapter::StreamTranslatorOptions options;
    options.provider = provider;
    options.run_id = "run";
    options.ide_mcp_server = "zolt_ide";
    options.cwd = "/w";
    int counter = 0;
    options.new_request_id = [&counter] { return "id-" + std::to_string(++counter); };
    agent::adapter::StreamTranslator translator(std::move(options));
    bool const claude = provider == Provider::claude_code;
    agent::adapter::StreamControlState control(true);
    auto switched = std::make_shared<agent::adapter::SwitchReply>();
    auto steered = std::make_shared<agent::adapter::CommandReply>();
    if (!control.begin_switch({"plan", switched}, "perm-1")) std::abort();
    if (!control.begin_steer({"more", steered}, "u1")) std::abort();
    auto const one_line = [](std::string const& write) {
      if (write.empty() || write.back() != '\n' || write.find('\n') != write.size() - 1) std::abort();
      auto reread = platform::json::parse(write.substr(0, write.size() - 1));
      if (!reread || !reread->is_object()) std::abort();
    };
    std::size_t at = 0;
    while (at <= input.size()) {
      auto const end = input.find('\n', at);
      auto const line = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? input.size() + 1 : end + 1;
      if (agent::adapter::is_blank_native_line(line)) continue;
      auto parsed = agent::adapter::parse_native_json_line(line);
      if (!parsed) break;
      if (claude && parsed->is_object()) (void)control.observe(parsed->as_object(), translator.capabilities());
      auto translated = translator.translate(*parsed);
      if (!translated) break;
      for (auto const& write : translated->writes) {
        if (write.empty() || write.back() != '\n' || write.find('\n') != write.size() - 1) std::abort();
        auto reread = platform::json::parse(write.substr(0, write.size() - 1));
        if (!reread || !reread->is_object()) std::abort();
      }
      translator.apply_turn_start(translated->events, true);
      if (translator.pending_approvals().size() > agent::adapter::kPendingApprovalLimit) std::abort();
      if (translator.pending_questions().size() > agent::adapter::kPendingQuestionLimit) std::abort();
      // Every third line, the oldest open approval and question are answered.
      if (claude && at % 3 == 0) {
        if (!translator.pending_approvals().empty()) {
          auto const id = translator.pending_approvals().begin()->first;
          auto planned = agent::adapter::plan_approval_answer(translator, {id, "accept_and_persist", 0, nullptr});
          if (planned) one_line(planned->line);
          if (translator.pending_approvals().contains(id)) std::abort();
        }
        if (!translator.pending_questions().empty()) {
          auto const id = translator.pending_questions().begin()->first;
          auto planned = agent::adapter::plan_question_answer(translator, {id, boost::json::object(), true, nullptr});
          if (planned) one_line(planned->line);
          if (translator.pending_questions().contains(id)) std::abort();
        }
      }
    }
    control.end();
    auto const open = translator.pending_approvals().size() + translator.pending_questions().size();
    if (translator.expire_open_requests().size() != open) std::abort();
    if (!translator.pending_approvals().empty() || !translator.pending_questions().empty()) std::abort();
  }
  return 0;
}
