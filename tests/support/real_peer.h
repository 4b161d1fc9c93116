// Tests against a real peer (microsocks, tinyproxy, python3 with botocore)
// skip where the peer is not installed, so a developer's machine need not
// carry them all. CI sets CI=true: there a missing peer means
// scripts/deps.sh stopped installing it, and the test fails instead of
// passing without having run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ox::testsupport {

// True when the environment says every real peer must be present.
inline bool RealPeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// What a missing peer makes of the test, and the line that says why.
inline ::testing::TestPartResult::Type MissingPeerResult() {
  return RealPeersRequired() ? ::testing::TestPartResult::kFatalFailure
                             : ::testing::TestPartResult::kSkip;
}
inline const char* MissingPeerSummary() {
  return RealPeersRequired() ? "CI=true: every real peer must be installed"
                             : "";
}

}  // namespace ox::testsupport

// Ends the test because a real peer is missing: a skip, or a fatal
// failure under CI=true. `why` names the peer; more text may be streamed
// after it. One statement without an `else`, as GTEST_SKIP() is, so that it
// can stand as the body of an `if`.
#define OX_MISSING_PEER(why)                                         \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                       \
                           ::ox::testsupport::MissingPeerSummary(), \
                           ::ox::testsupport::MissingPeerResult())  \
         << why
