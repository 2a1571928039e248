#pragma once
// Live progress of several devices on a terminal: one line per device (its
// label, phase, percent and MB/s, or "device busy"), the block redrawn in
// place at most ten times a second. Only for terminals: callers that write to
// a file or a pipe draw nothing. Thread-safe: device threads report at once.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::cli {

class MultiProgress {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // One row per label. `clock` null: the steady clock.
  MultiProgress(FILE* out, std::vector<std::string> labels, Clock clock = nullptr);

  void Phase(size_t row, const std::string& text);
  void Bytes(size_t row, uint64_t done, uint64_t total);
  void Busy(size_t row);
  // The row's last text; it stays as it is from here on.
  void Done(size_t row, bool ok, const std::string& text);
  // A row that was done takes a new run again (a device upgraded once more).
  void Reopen(size_t row);
  // Draws the final state; nothing is drawn after it.
  void Finish();


 private:
  struct Row {
    std::string label, text;
    uint64_t done = 0, total = 0;
    bool bytes = false, busy = false, finished = false;
    double phaseStart = 0;
  };
  double Now() const;
  std::string Line(const Row& row, double now) const;
  void DrawLocked(bool force);

  FILE* out_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  size_t labelWidth_ = 0;
  double lastDraw_ = -1;
  bool drawn_ = false, finished_ = false;
};

}  // namespace tessel::cli
