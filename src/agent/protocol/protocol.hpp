// agent_protocol: the provider-neutral event model of the agent daemon. It
// owns the adapter events and their 25 kinds of event data (event.hpp), the
// question, approval, plan and file-change records (records.hpp), content
// blocks (content_block.hpp), the normalisation of native content into blocks
// and the unified-diff rendering of file changes (normalize.hpp), message
// assembly from deltas and snapshots (assembly.hpp), the stored event kinds
// with credential stripping and request digests (stored_event.hpp),
// structured questions and answer validation (question.hpp), model catalogs
// and permission modes (model_catalog.hpp), provider identifiers
// (provider.hpp) and the adapter error record (adapter_error.hpp). Everything
// here is pure: no I/O, no shared state; errors are values.
#pragma once

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/assembly.hpp"
#include "agent/protocol/content_block.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/records.hpp"
#include "agent/protocol/stored_event.hpp"
