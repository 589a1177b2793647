// Bridge from the platform JSON document (Boost.JSON) into `CdpJson`, for
// values made by the general JSON layer that must enter a DevTools or
// JSON-RPC message. Kept apart from cdp_json.hpp so that most users of the
// codec do not pull in Boost.JSON.
#pragma once

#include <boost/json/fwd.hpp>

#include "remote_debug_core/cdp_json.hpp"

namespace remote_debug_core {

//! Converts a document value; never fails. Integers become the nearest float,
//! strings their UTF-16 units, and object members come out in ascending byte
//! order of their UTF-8 keys (the order a sorted-map document would give),
//! whatever order the document holds them in. The document is consumed.
CdpJson cdp_json_from_document(boost::json::value&& document);

}  // namespace remote_debug_core
