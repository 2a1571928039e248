/*
 * Shows the progress of one device run in one of three styles: a bar redrawn on one terminal line,
 * JSON event lines, or nothing. Callers move through phases with Phase and report Bytes or Busy
 * within a phase. Each call updates the shared fields, then Event writes a JSON line and Draw
 * redraws the bar; each returns at once in the other styles. Both outputs share lastDraw_, so the
 * 0.1 s limit applies to either one. The rate is measured over a sliding window of about two
 * seconds.
 */
#include "cli/progress_renderer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "cli/json_out.h"

namespace tessel::cli {

namespace {

constexpr double kMinInterval = 0.1;  // at most ten updates a second
constexpr double kRateWindow = 2.0;   // seconds of history behind the rate
constexpr int kBarWidth = 24;

}  // namespace

std::string FormatRate(double bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
  return text;
}

std::string FormatDuration(double seconds) {
  // Negative times show as 0:00. For example, 3725.4 s rounds to 3725 and prints "1:02:05", while
  // 125 s prints "2:05".
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string BarText(uint64_t done, uint64_t total, int width) {
  // The fraction is capped at 1, so a count beyond the total draws a full bar. Both callers in
  // view pass a non-zero total.
  const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  // For example, 3 of 8 at width 24 gives fraction 0.375, 9 '#' marks and 15 dots after " 37% [".
  const int filled = static_cast<int>(fraction * width);
  char head[16];
  std::snprintf(head, sizeof head, " %3d%% [", static_cast<int>(fraction * 100));
  return head + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') +
         "]";
}

std::function<double()> SteadySeconds() {
  // The start is captured when this is called, so the clock returns seconds since then.
  const auto start = std::chrono::steady_clock::now();
  return [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
}

ProgressStyle ProgressRenderer::StyleFor(FILE* out, bool json) {
  if (json) return ProgressStyle::kJson;
  // Without JSON, a bar is drawn only on a terminal; a file or pipe gets no progress at all.
  return isatty(fileno(out)) ? ProgressStyle::kBar : ProgressStyle::kNone;
}

ProgressRenderer::ProgressRenderer(ProgressStyle style, FILE* out, Clock clock)
    : style_(style), out_(out), clock_(clock ? std::move(clock) : SteadySeconds()) {
  // IdleSeconds counts from construction until the first change.
  lastChange_ = Now();
}

double ProgressRenderer::Now() const { return clock_(); }

double ProgressRenderer::IdleSeconds() const { return Now() - lastChange_; }

double ProgressRenderer::Rate() const { return rate_; }

void ProgressRenderer::Phase(const std::string& name, const std::string& text) {
  if (name == phase_) {
    // The same phase goes on: a busy spell is over.
    if (busy_) {
      busy_ = false;
      lastChange_ = Now();
      Draw(true);
    }
    return;
  }
  // The finished phase's line stays on the terminal.
  if (style_ == ProgressStyle::kBar && drawnWidth_ > 0) {
    Draw(true);  // its final state: the whole duration
    std::fputc('\n', out_);
    drawnWidth_ = 0;
  }
  phase_ = name;
  text_ = text;
  // A new phase starts with cleared counters, rate and window.
  done_ = total_ = 0;
  busy_ = bytes_ = false;
  phaseStart_ = windowTime_ = lastChange_ = Now();
  windowDone_ = 0;
  rate_ = 0;
  Event("phase");
  Draw(true);
}

void ProgressRenderer::Bytes(uint64_t done, uint64_t total) {
  const double now = Now();
  // lastChange_ moves only when something differs, so identical repeated reports let IdleSeconds
  // grow.
  if (done != done_ || total != total_ || !bytes_) lastChange_ = now;
  // The rate window restarts when byte counting begins or the count goes back.
  if (!bytes_ || done < done_) {
    windowTime_ = now;
    windowDone_ = done;
  }
  bytes_ = true;
  busy_ = false;
  done_ = done;
  total_ = total;
  // Until the window is 0.05 s old, the previous rate stays.
  if (now - windowTime_ >= 0.05) rate_ = static_cast<double>(done_ - windowDone_) / (now - windowTime_);
  if (now - windowTime_ > kRateWindow) {
    // Slide the window: the rate of the last couple of seconds, not of the phase.
    windowTime_ = now - kRateWindow / 2;
    // At 10 MB/s, for example, the new window start lies 1 s back and 10 MB below done_, so it
    // stays consistent with the current rate.
    windowDone_ = done_ - static_cast<uint64_t>(rate_ * kRateWindow / 2);
  }
  // The final report is always shown and forces the bar, even inside the 0.1 s interval.
  const bool last = total != 0 && done >= total;
  if (last || now - lastDraw_ >= kMinInterval) {
    Event("progress");
    Draw(last);
  }
}

void ProgressRenderer::Busy(uint64_t current, uint64_t total) {
  const double now = Now();
  if (!busy_ || current != done_ || total != total_) lastChange_ = now;
  // The first report of a busy spell is always shown.
  const bool first = !busy_;
  busy_ = true;
  bytes_ = false;
  done_ = current;
  total_ = total;
  if (first || now - lastDraw_ >= kMinInterval) {
    Event("busy");
    Draw(first);
  }
}

void ProgressRenderer::Finish() {
  if (style_ == ProgressStyle::kBar && drawnWidth_ > 0) {
    Draw(true);
    std::fputc('\n', out_);
    std::fflush(out_);
    drawnWidth_ = 0;
  }
}

void ProgressRenderer::Event(const char* kind) {
  if (style_ != ProgressStyle::kJson) return;
  const double t = Now();
  JsonLine line;
  line.Text("event", kind).Text("layer", layer_).Text("phase", phase_);
  // A phase event carries its text. Progress and busy events carry the counters, and only progress
  // events add the rate.
  if (std::string(kind) == "phase") {
    line.Text("text", text_);
  } else {
    line.Uint("done", done_).Uint("total", total_);
    if (std::string(kind) == "progress") line.Uint("bytes_per_second", static_cast<uint64_t>(std::max(0.0, rate_)));
  }
  line.Seconds("time", t).Print(out_);
  // Setting lastDraw_ here makes the limit in Bytes and Busy apply to JSON lines too.
  lastDraw_ = t;
}

void ProgressRenderer::Draw(bool force) {
  if (style_ != ProgressStyle::kBar) return;
  const double now = Now();
  if (!force && now - lastDraw_ < kMinInterval) return;
  lastDraw_ = now;
  std::string line = text_;
  if (bytes_ && total_ > 0) {
    line += BarText(done_, total_, kBarWidth);
    if (rate_ > 0) {
      line += " " + FormatRate(rate_);
      // The time left is remaining bytes divided by the rate: 50 MB left at 10 MB/s shows "0:05
      // left".
      line += " " + FormatDuration(static_cast<double>(total_ - std::min(done_, total_)) / rate_) + " left";
    }
  } else if (busy_) {
    line += " - device busy, do not unplug";
    if (total_ > 0) {
      char counters[48];
      std::snprintf(counters, sizeof counters, " (%llu/%llu)", static_cast<unsigned long long>(done_),
                    static_cast<unsigned long long>(total_));
      line += counters;
    }
  } else {
    line += " ... " + FormatDuration(now - phaseStart_);
  }
  const size_t width = line.size();
  // Spaces pad the line to the last drawn width, so a shorter line covers the tail of the longer
  // one before it. drawnWidth_ then records the unpadded width.
  if (width < drawnWidth_) line += std::string(drawnWidth_ - width, ' ');
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  drawnWidth_ = width;
}

}  // namespace tessel::cli
