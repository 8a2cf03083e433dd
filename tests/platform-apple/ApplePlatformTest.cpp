// The macOS backends of the platform layer, run against recording fakes of
// libdispatch and the unified log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeDispatch.h"
#include "FakeOsLog.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace {

using platform::dispatch::QoS;
using platform::dispatch::ReadSource;

class AppleDispatch : public ::testing::Test {
 protected:
  AppleDispatch() { fake_dispatch::reset(); }
};

TEST_F(AppleDispatch, ReadSourceIsALibdispatchReadSourceOnTheUserInteractiveGlobalQueue) {
  auto& queue = platform::dispatch::globalQueue(QoS::UserInteractive);
  int events = 0;
  int cancels = 0;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    auto source = ReadSource::create(7, queue);
    ASSERT_EQ(fake_dispatch::sources().size(), 1u);
    fake_dispatch::Source& native = *fake_dispatch::sources()[0];
    EXPECT_EQ(native.type, DISPATCH_SOURCE_TYPE_READ);
    EXPECT_EQ(native.handle, 7u);
    EXPECT_EQ(native.mask, 0u);
    EXPECT_EQ(native.queue, fake_dispatch::globalQueueFor(QOS_CLASS_USER_INTERACTIVE));
    EXPECT_EQ(source->descriptor(), 7);

    source->setEventHandler([&events, alive] { ++events; });
    source->setCancelHandler([&cancels] { ++cancels; });
    alive.reset();
    EXPECT_EQ(native.resumes, 0) << "inactive until resumed";
    source->resume();
    source->resume();
    EXPECT_EQ(native.resumes, 1);

    fake_dispatch::fireEvent(native);
    fake_dispatch::fireEvent(native);
    EXPECT_EQ(events, 2);

    source->cancel();
    source->cancel();
    EXPECT_EQ(native.cancels, 1);
    EXPECT_TRUE(source->isCancelled());
    fake_dispatch::fireEvent(native);
    EXPECT_EQ(events, 2) << "no event after the cancel";
    EXPECT_EQ(fake_dispatch::runQueued(), 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(watch.expired()) << "the handlers live as long as the source";
  }
  const fake_dispatch::Source& native = *fake_dispatch::sources()[0];
  EXPECT_EQ(native.releases, 1);
  EXPECT_TRUE(native.finalized);
  EXPECT_TRUE(watch.expired()) << "the finalizer frees the handlers";
  for (const auto& [identifier, flags] : fake_dispatch::globalQueueRequests()) {
    EXPECT_EQ(flags, 0u) << identifier;
  }
}

// Dropping the last reference: a running source is cancelled (its cancel
// handler runs once); one never resumed is activated without running anything.
TEST_F(AppleDispatch, DroppingTheLastReferenceLeavesNothingRunning) {
  struct Case {
    bool resume;
    int cancelHandlerRuns;
  };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.resume ? "resumed" : "never resumed");
    fake_dispatch::reset();
    int cancels = 0;
    {
      auto source = ReadSource::create(3, platform::dispatch::globalQueue(QoS::UserInteractive));
      source->setEventHandler([] {});
      source->setCancelHandler([&cancels] { ++cancels; });
      if (c.resume) source->resume();
    }
    fake_dispatch::runQueued();
    const fake_dispatch::Source& native = *fake_dispatch::sources()[0];
    EXPECT_EQ(cancels, c.cancelHandlerRuns);
    EXPECT_EQ(native.resumes, 1) << "released while inactive";
    EXPECT_EQ(native.releases, 1);
    EXPECT_TRUE(native.finalized);
  }
}

TEST_F(AppleDispatch, AsyncWorkRunsOnceOnTheQueueOfItsClass) {
  int ran = 0;
  platform::dispatch::globalQueue(QoS::Utility).async([&ran] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(fake_dispatch::runQueued(), 1);
  EXPECT_EQ(ran, 1);
}

TEST(AppleLog, OneLogObjectAndEveryMessageAPublicStringObjectAtTheDefaultType) {
  const auto createdBefore = fake_os_log::created().size();
  const auto writtenBefore = fake_os_log::written().size();
  struct Case {
    const char* name;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"plain", "[stopTunnel] reason=1", "[stopTunnel] reason=1"},
      // The system log keeps a message whole; nothing is escaped for it.
      {"lines and controls", "[startTunnel] address=fd00::2\nsecond\tline\x1b",
       "[startTunnel] address=fd00::2\nsecond\tline\x1b"},
      {"UTF-8 kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a NUL inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      // A byte that starts no well-formed sequence is replaced, the rest kept.
      {"stray bytes", "x\xFFy\x80z", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
      {"cut sequence", "end \xE2\x82", "end \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate and overlong", "\xED\xA0\x80|\xC0\xAF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) platform::logLine(c.message);
  ASSERT_EQ(fake_os_log::created().size(), createdBefore + 1) << "made once, on first use";
  EXPECT_EQ(fake_os_log::created().back().subsystem, TUNNEL_BUNDLE_ID);
  EXPECT_EQ(fake_os_log::created().back().category, "tunnel");
  ASSERT_EQ(fake_os_log::written().size(), writtenBefore + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& w = fake_os_log::written()[writtenBefore + i];
    EXPECT_EQ(w.log, fake_os_log::logFor(createdBefore));
    EXPECT_EQ(w.type, OS_LOG_TYPE_DEFAULT);
    EXPECT_EQ(w.format, "%{public}@");
    EXPECT_EQ(w.text, cases[i].logged);
  }
  EXPECT_EQ(fake_cf::liveStrings(), 0) << "every string object released";
}

// With no string object to be had, the message still goes out, as text.
TEST(AppleLog, AMessageWithoutAStringObjectIsWrittenAsText) {
  const auto writtenBefore = fake_os_log::written().size();
  fake_cf::failNextCreate();
  platform::logLine("[startTunnel] caf\xC3\xA9 \xFF");
  ASSERT_EQ(fake_os_log::written().size(), writtenBefore + 1);
  const auto& w = fake_os_log::written().back();
  EXPECT_EQ(w.type, OS_LOG_TYPE_DEFAULT);
  EXPECT_EQ(w.format, "%{public}s");
  EXPECT_EQ(w.text, "[startTunnel] caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(fake_cf::liveStrings(), 0);
}

}  // namespace
