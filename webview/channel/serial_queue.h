// A queue of tasks that one worker thread runs one after another, in the order they were
// queued. The thread starts with the first task and ends when the queue is closed (or
// destroyed) and its running task has returned; tasks still waiting then are dropped unrun.
// The thread is not joined: a task may hold what owns the queue, and a long one must not hold
// up the shutdown of the thread that closes it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webview/base/app_handle.h"
#include "webview/channel/command_table.h"

namespace webview {

class SerialQueue {
 public:
  SerialQueue() = default;
  ~SerialQueue() { close(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `task`; false once the queue is closed. Thread-safe.
  bool post(std::function<void()> task);
  // Stops the queue: no more tasks are taken, and those waiting are dropped. Thread-safe.
  void close();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    bool running = false;  // the worker thread exists
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `work` where the table entry of `command` says: at once, on the calling thread (the UI
// thread), for a UI entry or a name without an entry; else on the worker queue of the window
// `window_label` (or its side queue, for a SideWorker entry), where the calls of one queue run one
// after another, in call order; on a thread of its own for a Long entry. False when the queues no
// longer take work (the run loop has ended); `work` has not run then.
bool run_on_command_thread(const AppHandle& app, const CommandTable& table,
                           std::string_view command, const std::string& window_label,
                           std::function<void()> work);
// Starts `work` on a detached thread of its own (long work: an update check or installation). Not
// joined, like a queue's thread: the work may hold what would join it. A process that cannot make
// a thread any more ends here.
void start_long_work(std::function<void()> work);
// Queues `work` on the reader queue of the window `window_label`: the thread that reads the large
// bodies of UI calls before their UI part is posted, in call order. False when the queues no
// longer take work.
bool run_on_reader_queue(const AppHandle& app, const std::string& window_label,
                         std::function<void()> work);
// Closes every window's queue; calls still waiting are dropped. At the end of the run loop.
void close_worker_queues(const AppHandle& app);

}  // namespace webview
