// Polls a condition that another thread or process makes true, for tests
// that cannot be told when it happens:
//
//   ASSERT_TRUE(Eventually([&] { return sb.Monitoring().Events().size() == 2;
//   }));
//
// The first polls follow each other closely (a condition that holds within
// microseconds is seen at once) and then back off to every 20 ms, so that a
// long wait does not keep a core busy. The limit only bounds a test that
// fails: a passing test returns as soon as the condition holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace ox::testsupport {

// Polls `pred` until it holds or `limit` has passed; its last answer.
template <typename Pred>
bool Eventually(Pred&& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using std::chrono::steady_clock;
  constexpr std::chrono::microseconds kLongestPause =
      std::chrono::milliseconds(20);
  const auto end = steady_clock::now() + limit;
  std::chrono::microseconds pause(50);
  while (steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  return static_cast<bool>(pred());
}

// Runs `f` on a thread of its own and waits up to `limit` for it to return,
// for a call that must not wait on something outside (a FIFO):
//
//   EXPECT_TRUE(ReturnsWithin(5s, [&] { err = Open(fifo); },
//                             [&] { ::close(::open(fifo, O_RDWR)); }));
//
// When `f` has not returned by then, `release` runs (it must let `f` go on,
// say by opening the other end of the FIFO) and the thread is joined.
// True when `f` returned by itself.
template <typename F, typename Release>
bool ReturnsWithin(std::chrono::milliseconds limit, F&& f, Release&& release) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  const bool in_time = Eventually([&] { return done.load(); }, limit);
  if (!in_time) release();
  t.join();
  return in_time;
}

}  // namespace ox::testsupport
