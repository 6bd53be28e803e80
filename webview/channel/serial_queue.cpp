/*
 * Runs tasks one after another on a detached worker thread per queue, and picks the thread for
 * each command's work. post and work share a State that the thread co-owns, so it outlives a
 * SerialQueue destroyed during a task. The per-window queues sit in one WorkerQueues object kept
 * by the app; both run_on functions create them on demand, and close_worker_queues empties the
 * maps and refuses further queued work.
 */
#include "webview/channel/serial_queue.h"

#include <cstdio>
#include <exception>
#include <map>

#include "os/thread.h"

namespace webview {

bool SerialQueue::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->tasks.push_back(std::move(task));
  if (!state_->running) {
    // The lock is still held here, so the new thread waits in work() until the task is queued and
    // `running` is set. The lambda captures the State and not `this`, which may be gone first.
    os::detach_or_abort([state = state_] { work(state); }, "a worker thread");
    state_->running = true;
  } else {
    state_->wake.notify_one();
  }
  return true;
}

void SerialQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // A task already running is not interrupted; its thread sees `closed` when it next takes the
    // lock.
    dropped.swap(state_->tasks);
    state_->wake.notify_all();
  }
  // A dropped task's captures are released here, outside the lock, where they may take it.
}

void SerialQueue::work(const std::shared_ptr<State>& state) {
  for (;;) {
    // Declared inside the loop so that a finished task and its captures are released before the
    // next wait, without the lock.
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
      // Tested before the queue is looked at, so closing wins over waiting tasks.
      if (state->closed) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // The tasks answer their own failures; one that throws anyway must not end the process.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a queued task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("a queued task failed\n", stderr);
    }
  }
}

namespace {

// The worker queue of each window, made with its first worker call; managed state of the app.
struct WorkerQueues {
  // Guards the three maps and `closed`. It is taken before a queue's own mutex, never the other
  // way round.
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<SerialQueue>, std::less<>> queues;
  std::map<std::string, std::unique_ptr<SerialQueue>, std::less<>> side_queues;
  std::map<std::string, std::unique_ptr<SerialQueue>, std::less<>> reader_queues;
  bool closed = false;
};

std::shared_ptr<WorkerQueues> worker_queues(const AppHandle& app) {
  if (auto q = app.state<WorkerQueues>()) return q;
  app.manage(std::make_shared<WorkerQueues>());  // a racing first call may have won
  // Read back instead of returning the object just made, so that racing callers end up with the
  // same one.
  return app.state<WorkerQueues>();
}

}  // namespace

void start_long_work(std::function<void()> work) {
  os::detach_or_abort(std::move(work), "a thread for long work");
}

bool run_on_command_thread(const AppHandle& app, const CommandTable& table,
                           std::string_view command, const std::string& window_label,
                           std::function<void()> work) {
  const CommandEntry* entry = table.find(command);
  // Runs before any queue is touched, so this path works even after the queues have closed.
  if (entry == nullptr || entry->thread == CommandThread::Ui) {
    work();
    return true;
  }
  auto queues = worker_queues(app);
  // Held from the `closed` check until the work is handed over, so that close_worker_queues cannot
  // slip in between.
  std::lock_guard lock(queues->mutex);
  if (queues->closed) return false;
  if (entry->thread == CommandThread::Long) {
    start_long_work(std::move(work));
    return true;
  }
  auto& queue = entry->thread == CommandThread::SideWorker ? queues->side_queues[window_label]
                                                           : queues->queues[window_label];
  // operator[] leaves a null pointer for a label seen for the first time.
  if (!queue) queue = std::make_unique<SerialQueue>();
  return queue->post(std::move(work));
}

bool run_on_reader_queue(const AppHandle& app, const std::string& window_label,
                         std::function<void()> work) {
  auto queues = worker_queues(app);
  std::lock_guard lock(queues->mutex);
  if (queues->closed) return false;
  auto& queue = queues->reader_queues[window_label];
  if (!queue) queue = std::make_unique<SerialQueue>();
  return queue->post(std::move(work));
}

void close_worker_queues(const AppHandle& app) {
  auto queues = app.state<WorkerQueues>();
  if (!queues) return;
  std::map<std::string, std::unique_ptr<SerialQueue>, std::less<>> closing, side_closing,
      reader_closing;
  {
    std::lock_guard lock(queues->mutex);
    queues->closed = true;
    // Swapping is enough under the lock; clearing the maps later runs each queue's destructor,
    // which closes it.
    closing.swap(queues->queues);
    side_closing.swap(queues->side_queues);
    reader_closing.swap(queues->reader_queues);
  }
  // Dropped calls release what they hold here, outside the lock.
  closing.clear();
  side_closing.clear();
  reader_closing.clear();
}

}  // namespace webview
