/*
 * Collects events from any thread in a locked deque and calls the front end's wake-up only when
 * the queue turns from empty to non-empty, so a burst of posts schedules one drain. Drain moves
 * everything out, oldest first.
 */
#include "app/event_queue.h"

#include <utility>

namespace tessel {

void EventQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeup_ = std::move(wakeup);
}

void EventQueue::Post(AppEvent event) {
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasEmpty = events_.empty();
    events_.push_back(std::move(event));
    // The wake-up is copied under the lock, so a concurrent SetWakeup cannot swap it mid-call.
    if (wasEmpty) wakeup = wakeup_;
  }
  // Outside the lock: the wake-up may drain at once on this thread.
  if (wakeup) wakeup();
}

void EventQueue::Post(AppEventKind kind, int64_t wParam, int64_t lParam, std::string text) {
  Post(AppEvent{kind, wParam, lParam, std::move(text), {}});
}

std::vector<AppEvent> EventQueue::Drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Events are moved out and the deque cleared under one lock, so each event is delivered once.
  std::vector<AppEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace tessel
