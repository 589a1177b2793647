#include "platform/net/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <exception>

namespace platform::net {

Error body_too_large_error(std::size_t limit) {
  return Error{std::string(kBodyTooLargeCode), 413,
               "request body is larger than the limit of " + std::to_string(limit) + " bytes"};
}

Error body_read_failed_error(std::string details) {
  return Error{std::string(kBodyReadFailedCode), 400, std::move(details)};
}

bool is_body_too_large(Error const& error) { return error.code == kBodyTooLargeCode; }
bool is_body_read_failed(Error const& error) { return error.code == kBodyReadFailedCode; }

Request::Request(std::string method, std::string target) : method_(std::move(method)), target_(std::move(target)) {
  std::string_view const raw = target_;
  if (raw.empty() || raw.front() == '/') {
    // Origin form, the usual case: "/path?query". A fragment never reaches a
    // server; if one does, it is part of whatever it follows.
    auto const mark = raw.find('?');
    path_ = std::string(raw.substr(0, mark));
    if (mark != std::string_view::npos) query_ = std::string(raw.substr(mark + 1));
    return;
  }
  // Absolute form ("http://host/path?query"), which proxies send.
  auto url = boost::urls::parse_absolute_uri(raw);
  if (url) {
    path_ = std::string(url->encoded_path());
    if (url->has_query()) query_ = std::string(url->encoded_query());
    return;
  }
  // Asterisk form ("OPTIONS *") or something unparsable: matches no route.
  path_ = std::string(raw);
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
  for (auto const& [key, value] : path_params_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void Request::set_body_source(std::shared_ptr<BodySource> source) {
  body_source_ = std::move(source);
  body_.reset();
  body_error_.reset();
}

void Request::set_body(std::string body) {
  body_source_.reset();
  body_error_.reset();
  body_ = std::move(body);
}

asio::awaitable<Result<std::string_view>> Request::read_body() {
  if (!body_ && !body_error_) {
    if (!body_source_) {
      body_ = std::string();
    } else {
      // The source is used once; whatever it gives is kept for later callers.
      auto source = std::move(body_source_);
      Result<std::string> read = fail(body_read_failed_error("request body was not read"));
      try {
        read = co_await source->read(body_limit_);
      } catch (std::exception const& e) {
        // A cancelled read (a layer's timer won the race) ends up here.
        read = fail(body_read_failed_error(e.what()));
      }
      if (read) {
        body_ = std::move(*read);
      } else {
        body_error_ = std::move(read.error());
      }
    }
  }
  if (body_error_) co_return fail(*body_error_);
  // A body kept from an earlier read with a larger limit still has to fit
  // the limit of whoever asks now.
  if (body_->size() > body_limit_) co_return fail(body_too_large_error(body_limit_));
  co_return std::string_view(*body_);
}

}  // namespace platform::net
