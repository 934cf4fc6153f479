// The warm-up's silent play must really decode to its end: a silence the
// type finder, parser or decoder refused would leave the first play's work
// undone without a word.
#include "stream/warm_up.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>

namespace kelvo {
namespace {

TEST(WarmUpTest, SilentPlayDecodesToItsEnd) {
  gst_init(nullptr, nullptr);
  const std::atomic<bool> wanted{false};
  EXPECT_TRUE(PlaySilenceOffline(wanted));
  EXPECT_TRUE(PlaySilenceOffline(wanted)) << "a second silent play in the same process";
}

}  // namespace
}  // namespace kelvo
