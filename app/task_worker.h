#pragma once
// One background thread that runs tasks in order: the blocking work the
// front end and the monitor thread must not do themselves (a serial-number
// read, a service query). Tasks report back by posting events.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessel {

class TaskWorker {
 public:
  TaskWorker() = default;
  ~TaskWorker();  // Stop()
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Queues a task; the thread starts with the first one. False after Stop.
  bool Submit(std::function<void()> task);
  // Runs what is queued, then ends the thread and waits for it. Every task
  // must be bounded (device and network time-outs), so this ends.
  void Stop();
  // Waits until no task is queued or running (tests, close).
  void WaitIdle();

 private:
  void Loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessel
