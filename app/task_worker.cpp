/*
 * Runs queued tasks one at a time, in the order they were submitted, on one thread that the first
 * Submit starts. One mutex guards the queue, the busy flag and the stopping flag. One condition
 * variable wakes the loop on a new task or on stop, and wakes WaitIdle after each task.
 */
#include "app/task_worker.h"

#include <utility>

namespace tessel {

TaskWorker::~TaskWorker() { Stop(); }

bool TaskWorker::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  changed_.notify_all();
  return true;
}

void TaskWorker::Loop() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    // Returns only on an empty queue, so tasks still queued at Stop run first.
    if (tasks_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    // Unlocked while the task runs, so Submit and WaitIdle can go ahead, even from inside the
    // task.
    lock.unlock();
    task();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void TaskWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TaskWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

}  // namespace tessel
