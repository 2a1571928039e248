#pragma once
// One progress model for every long job of the command line: a job goes
// through phases; a phase either moves bytes (done of total) or is
// indeterminate (the device is busy: do not unplug it). On a terminal a bar
// shows phase, percent, MB/s and time left; with JSON every change is an event
// line; otherwise nothing is drawn. Updates come at most ten times a second;
// phase changes and the end of a phase always show.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace tessel::cli {

enum class ProgressStyle {
  kBar,   // a terminal: one line redrawn in place
  kNone,  // not a terminal: nothing until the caller's last line
  kJson,  // one JSON object per line
};

class ProgressRenderer {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // `clock` null: the steady clock.
  ProgressRenderer(ProgressStyle style, FILE* out, Clock clock = nullptr);

  // A new phase: `name` for events ("write"), `text` for people ("Writing").
  void Phase(const std::string& name, const std::string& text);
  // Bytes of the current phase.
  void Bytes(uint64_t done, uint64_t total);
  // The device works on its own; its counters when it gives any (0, 0 if not).
  void Busy(uint64_t current, uint64_t total);
  // Ends the drawing; the caller prints its last line (or its `result`
  // event) after this.
  void Finish();
  // The device the events are about.
  void SetLayer(std::string layer) { layer_ = std::move(layer); }
  // The current phase's name ("" before the first).
  const std::string& PhaseName() const { return phase_; }
  // Seconds since the renderer was made: the `time` of its events.
  double Elapsed() const { return Now(); }

  // Seconds since anything changed (a phase, bytes, the device's counters):
  // what a stall watchdog looks at.
  double IdleSeconds() const;
  // Throughput of the current phase in bytes per second (0 while unknown).
  double Rate() const;

  static ProgressStyle StyleFor(FILE* out, bool json);

 private:
  void Draw(bool force);
  void Event(const char* kind);
  double Now() const;

  ProgressStyle style_;
  FILE* out_;
  Clock clock_;
  std::string layer_, phase_, text_;
  uint64_t done_ = 0, total_ = 0;
  bool busy_ = false, bytes_ = false;
  double phaseStart_ = 0, lastDraw_ = -1, lastChange_ = 0;
  // Rate over a moving window: the point it started from.
  double windowTime_ = 0;
  uint64_t windowDone_ = 0;
  double rate_ = 0;
  size_t drawnWidth_ = 0;
};

// "12.3 MB/s", "1:05", for the bar and the last line.
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);
// " 42% [##########..............]": done of total (not 0) in `width` marks.
std::string BarText(uint64_t done, uint64_t total, int width);
// Monotonic seconds since the call: the renderers' clock unless a test gives one.
std::function<double()> SteadySeconds();

}  // namespace tessel::cli
