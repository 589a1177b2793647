// What a test captured of standard error (GoogleTest's CaptureStderr), read
// once the log has written out every line given so far: standard error on
// a regular file, as the capture makes it, is written by the log's own
// thread (platform/log.hpp).
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace test_support {

//! Ends the capture and gives its text, the log's queued lines included.
inline std::string captured_stderr() {
  EXPECT_TRUE(platform::log_flush(std::chrono::seconds(20))) << "the log did not write out its lines";
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace test_support
