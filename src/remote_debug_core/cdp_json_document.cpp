#include "remote_debug_core/cdp_json_document.hpp"

#include <algorithm>
#include <boost/json/value.hpp>

namespace remote_debug_core {

CdpJson cdp_json_from_document(boost::json::value&& document) {
  switch (document.kind()) {
    case boost::json::kind::null:
      return CdpJson();
    case boost::json::kind::bool_:
      return CdpJson(document.get_bool());
    case boost::json::kind::int64:
      return CdpJson(static_cast<double>(document.get_int64()));
    case boost::json::kind::uint64:
      return CdpJson(static_cast<double>(document.get_uint64()));
    case boost::json::kind::double_:
      return CdpJson(document.get_double());
    case boost::json::kind::string: {
      auto const& text = document.get_string();
      return CdpJson::from_str(std::string_view(text.data(), text.size()));
    }
    case boost::json::kind::array: {
      auto& elements = document.get_array();
      CdpArray out;
      out.reserve(elements.size());
      for (auto& element : elements) out.push_back(cdp_json_from_document(std::move(element)));
      elements.clear();
      return CdpJson(std::move(out));
    }
    case boost::json::kind::object: {
      auto& members = document.get_object();
      std::vector<boost::json::key_value_pair*> order;
      order.reserve(members.size());
      for (auto& member : members) order.push_back(&member);
      // Byte order of the UTF-8 keys: compare as unsigned bytes, which
      // std::string_view's char comparison does not promise.
      std::sort(order.begin(), order.end(), [](auto const* a, auto const* b) {
        auto const ka = a->key();
        auto const kb = b->key();
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
      });
      CdpObject out;
      out.reserve(order.size());
      for (auto* member : order) {
        auto const key = member->key();
        out.push_back(CdpMember{*CdpJson::from_str(std::string_view(key.data(), key.size())).if_string(),
                                cdp_json_from_document(std::move(member->value()))});
      }
      members.clear();
      return CdpJson(std::move(out));
    }
  }
  return CdpJson();
}

}  // namespace remote_debug_core
