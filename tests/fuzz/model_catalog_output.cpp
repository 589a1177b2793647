// Fuzz target: the readers of a provider program's model list. The first
// byte picks the reader (codex app-server line holding a "model/list"
// response, Claude stream line, agy "models" output, trae "models --json"
// output, opencode "models" output); the rest is the program's output.
// Invariants: no reader crashes; an agy model has a non-empty id without a
// tab and a non-empty trimmed name; an opencode id holds "/" and is a valid
// model name; a codex cursor handed out is non-empty and recorded as seen;
// a list that passes the final check has unique, valid ids. Limits: one
// output per input, read whole (the line framing is fuzzed elsewhere).
// fuzz-link: agent_adapter agent_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/models.hpp"
#include "agent/protocol/model_catalog.hpp"

namespace {

using agent::protocol::Model;

void check_list(std::vector<Model> const& models) {
  if (!agent::adapter::validate_model_list(models)) return;
  std::set<std::string> ids;
  for (auto const& model : models) {
    if (model.id.empty() || !agent::protocol::is_valid_model_name(model.id)) std::abort();
    if (!ids.insert(model.id).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto message = agent::adapter::decode_codex_message(text);
      if (!message) return 0;
      auto const* result = message->if_contains("result");
      if (result == nullptr) return 0;
      std::vector<Model> models;
      std::vector<std::string> seen;
      auto next = agent::adapter::read_codex_model_page(*result, models, seen);
      if (next && *next) {
        if ((*next)->empty() || seen.size() != 1 || seen.front() != **next) std::abort();
      }
      if (next) check_list(models);
      break;
    }
    case 1: {
      auto outcome = agent::adapter::read_claude_catalog_line(text);
      if (outcome && outcome->done) check_list(outcome->models);
      break;
    }
    case 2: {
      std::vector<Model> models;
      std::string_view rest = text;
      while (!rest.empty()) {
        auto const newline = rest.find('\n');
        auto const line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        auto model = agent::adapter::parse_agy_model_line(line);
        if (!model) continue;
        if (model->id.empty() || model->id.find('\t') != std::string::npos || model->display_name.empty()) std::abort();
        models.push_back(std::move(*model));
      }
      check_list(models);
      break;
    }
    case 3: {
      auto models = agent::adapter::parse_trae_models(text);
      if (models) check_list(*models);
      break;
    }
    default: {
      auto models = agent::adapter::parse_opencode_models(text);
      if (!models) return 0;
      for (auto const& model : *models) {
        if (model.id.find('/') == std::string::npos || !agent::protocol::is_valid_model_name(model.id)) std::abort();
      }
      check_list(*models);
      break;
    }
  }
  return 0;
}
