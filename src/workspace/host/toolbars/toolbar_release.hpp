// The toolbar's preview and release commands (row 12 of the dispatcher):
// the release context, the platform's versions, the version check, the
// two links Main opens, and the preview and release jobs handed to the job
// runner; and the release job itself (build with minification, the version
// checked again, upload, report).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "workspace/host/toolbars/toolbar_dispatch.hpp"
#include "workspace/host/toolbars/toolbar_jobs.hpp"

namespace workspace::host {

//! The platform's internal dashboard, for "release.getContext" of an inner
//! IDE: an HTTPS origin, no trailing "/".
inline constexpr std::string_view kInternalPortalBase = "https://portal.zoltworks.com";
//! The version under which previews are uploaded; never a released one.
inline constexpr std::string_view kPreviewVersion = "99.99.99";
inline constexpr std::size_t kReleaseDescriptionLimit = 1000;

//! At most 64 bytes, three dot-separated runs of ASCII digits.
bool valid_release_version(std::string_view text);

//! The refusal of a method's arguments, if any ("invalid_preview_arguments",
//! "invalid_toolbar_arguments", "invalid_release_version",
//! "invalid_release_description").
std::optional<std::string_view> release_argument_refusal(std::string_view method, boost::json::array const& args);

//! {"needShowDialog","allowUpload","dialogMsg"} of Main's version check reply.
boost::json::value version_check_answer(boost::json::value const& reply);

//! The first valid version of the reply's list `name`, skipping the preview
//! version; "0.0.0" when none.
std::string pick_release_version(boost::json::value const& reply, std::string_view name);

//! The release context of getInfo's and getPluginRuntimeEnvironment's
//! answers, or "RELEASE_IDE_TYPE_UNAVAILABLE" / "MINIAPP_ID_MISSING".
ApiResult<boost::json::value> release_context_answer(boost::json::value const& info,
                                                     boost::json::value const& environment);

//! The seven methods of row 12, their arguments checked first.
boost::asio::awaitable<ApiResult<boost::json::value>> run_release_command(ToolbarCall call);

//! The release job body.
boost::asio::awaitable<ApiResult<boost::json::value>> run_release(ToolbarJobRun run);

}  // namespace workspace::host
