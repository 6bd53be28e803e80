// The worker queue that runs one window's file commands: order, thread, and what closing does
// to tasks that wait and to the one that runs; and the side queue beside it.
#include "webview/channel/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/fake_backend.h"
#include "tests/support/scoped.h"

namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInCallOrderOnOneOtherThread) {
  webview::SerialQueue queue;
  constexpr int kTasks = 2000;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done, posted;
  std::shared_future<void> all_posted = posted.get_future().share();
  // Also when a post fails half way: the long task must not hold the queue's thread for good.
  struct Release {
    std::promise<void>& posted;
    bool said = false;
    void now() {
      if (!said) posted.set_value();
      said = true;
    }
    ~Release() { now(); }
  } release{posted};
  for (int i = 0; i < kTasks; ++i) {
    // Tasks of different lengths: the long ones last until every task is queued, and the short
    // ones behind them must still wait.
    ASSERT_TRUE(queue.post([&, i, all_posted] {
      if (i % 500 == 0) all_posted.wait();
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == kTasks - 1) done.set_value();
    }));
  }
  release.now();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
  for (auto id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(SerialQueue, CloseDropsWaitingTasksAndRefusesNewOnes) {
  webview::SerialQueue queue;
  std::promise<void> started, release, finished;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(queue.post([&, released] {
    started.set_value();
    released.wait();
    finished.set_value();
  }));
  started.get_future().wait();

  bool waiting_ran = false;
  auto capture = std::make_shared<int>(7);
  std::weak_ptr<int> watch = capture;
  ASSERT_TRUE(queue.post([&waiting_ran, capture] { waiting_ran = *capture == 7; }));
  capture.reset();

  queue.close();
  EXPECT_TRUE(watch.expired()) << "a dropped task keeps its captures";
  EXPECT_FALSE(queue.post([] {}));
  release.set_value();
  // The running task ends; the dropped one went with its captures, so nothing is left to run it.
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting_ran);
}

TEST(SerialQueue, DestroyingDoesNotWaitForTheRunningTask) {
  std::promise<void> started, release, finished;
  std::shared_future<void> released = release.get_future().share();
  {
    webview::SerialQueue queue;
    ASSERT_TRUE(queue.post([&, released] {
      started.set_value();
      released.wait();
      finished.set_value();
    }));
    started.get_future().wait();
  }  // returns while the task still runs
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

TEST(SerialQueue, ATaskThatThrowsDoesNotStopTheQueue) {
  webview::SerialQueue queue;
  std::promise<void> after;
  ASSERT_TRUE(queue.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(queue.post([&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace

namespace {

// A side-queue command (an image decode) runs while the window's worker queue is held by a long
// folder command, and does not wait behind it; the window's folder commands keep their order.
TEST(CommandThreads, SideWorkCallsDoNotWaitBehindTheWindowsQueue) {
  testing_support::TempDir dir;
  auto app = testing_support::make_fake_app(dir.path());
  webview::CommandTable table;
  auto noop = [](const webview::AppHandle&, webview::Invocation&) {};
  ASSERT_TRUE(table.add({"slow", "g", webview::CommandThread::Worker, noop}));
  ASSERT_TRUE(table.add({"after", "g", webview::CommandThread::Worker, noop}));
  ASSERT_TRUE(table.add({"image", "g", webview::CommandThread::SideWorker, noop}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> side_ran;
  std::atomic<bool> after_ran{false};
  std::promise<void> after_done;
  ASSERT_TRUE(webview::run_on_command_thread(app.handle, table, "slow", "main",
                                             [released] { released.wait(); }));
  ASSERT_TRUE(webview::run_on_command_thread(app.handle, table, "after", "main", [&] {
    after_ran = true;
    after_done.set_value();
  }));
  ASSERT_TRUE(webview::run_on_command_thread(
      app.handle, table, "image", "main", [&] { side_ran.set_value(std::this_thread::get_id()); }));
  auto side = side_ran.get_future();
  ASSERT_EQ(side.wait_for(10s), std::future_status::ready) << "the side call waited";
  EXPECT_NE(side.get(), std::this_thread::get_id());
  EXPECT_FALSE(after_ran) << "the window's own queue keeps its order";
  release.set_value();
  EXPECT_EQ(after_done.get_future().wait_for(10s), std::future_status::ready);
  webview::close_worker_queues(app.handle);
}

}  // namespace

namespace {

// Long work (an update check or installation) runs on a thread of its own for each call: neither
// behind the window's queue nor behind another long call; once the queues are closed it is
// refused like any worker call.
TEST(CommandThreads, LongWorkRunsOnAThreadOfItsOwnPerCall) {
  testing_support::TempDir dir;
  auto app = testing_support::make_fake_app(dir.path());
  webview::CommandTable table;
  auto noop = [](const webview::AppHandle&, webview::Invocation&) {};
  ASSERT_TRUE(table.add({"slow", "g", webview::CommandThread::Worker, noop}));
  ASSERT_TRUE(table.add({"long", "g", webview::CommandThread::Long, noop}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(webview::run_on_command_thread(app.handle, table, "slow", "main",
                                             [released] { released.wait(); }));
  ASSERT_TRUE(webview::run_on_command_thread(app.handle, table, "long", "main",
                                             [released] { released.wait(); }));
  std::promise<std::thread::id> second;
  ASSERT_TRUE(webview::run_on_command_thread(
      app.handle, table, "long", "main", [&] { second.set_value(std::this_thread::get_id()); }));
  auto ran = second.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "the long call waited";
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  release.set_value();

  webview::close_worker_queues(app.handle);
  bool ran_after_close = false;
  EXPECT_FALSE(webview::run_on_command_thread(app.handle, table, "long", "main",
                                              [&] { ran_after_close = true; }));
  EXPECT_FALSE(ran_after_close);
}

}  // namespace
