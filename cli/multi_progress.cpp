/*
 * Draws one line per device as a block that is redrawn in place with terminal escape sequences.
 * Each report method takes the mutex, updates its row and calls DrawLocked. DrawLocked limits
 * redraws to one per 0.1 s unless forced; Done and Finish force a redraw so the latest state
 * appears. After Finish, DrawLocked draws nothing more.
 */
#include "cli/multi_progress.h"

#include <algorithm>
#include <cstdlib>

#include "cli/progress_renderer.h"

namespace tessel::cli {

namespace {

constexpr double kMinInterval = 0.1;  // at most ten redraws a second
constexpr int kBarWidth = 20;
constexpr size_t kDefaultColumns = 80;

// A wrapped line would break the redraw in place: lines stay within the
// terminal's width as the shell tells it.
size_t Columns() {
  const char* text = std::getenv("COLUMNS");
  // A missing or unparsable value, or one outside 20 to 1000, falls back to 80 columns.
  const long n = text ? std::strtol(text, nullptr, 10) : 0;
  return n >= 20 && n <= 1000 ? static_cast<size_t>(n) : kDefaultColumns;
}

}  // namespace

MultiProgress::MultiProgress(FILE* out, std::vector<std::string> labels, Clock clock)
    : out_(out), clock_(clock ? std::move(clock) : SteadySeconds()) {
  for (auto& l : labels) {
    // Labels are padded to the widest one plus two spaces, so the phase texts start in one column.
    labelWidth_ = std::max(labelWidth_, l.size());
    Row row;
    row.label = std::move(l);
    rows_.push_back(std::move(row));
  }
}

double MultiProgress::Now() const { return clock_(); }

void MultiProgress::Phase(size_t row, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (row >= rows_.size() || rows_[row].finished) return;
  Row& r = rows_[row];
  // The elapsed time restarts only when the text changes, so repeated reports of the same phase
  // keep counting.
  if (r.text != text) r.phaseStart = Now();
  r.text = text;
  r.bytes = r.busy = false;
  DrawLocked(false);
}

void MultiProgress::Bytes(size_t row, uint64_t done, uint64_t total) {
  std::lock_guard lock(mutex_);
  if (row >= rows_.size() || rows_[row].finished) return;
  Row& r = rows_[row];
  // Timing restarts when byte counting begins or the count goes back. The rate shown in Line is
  // the bytes done divided by the time since then.
  if (!r.bytes || done < r.done) r.phaseStart = Now();
  r.bytes = true;
  r.busy = false;
  r.done = done;
  r.total = total;
  DrawLocked(false);
}

void MultiProgress::Busy(size_t row) {
  std::lock_guard lock(mutex_);
  if (row >= rows_.size() || rows_[row].finished) return;
  rows_[row].busy = true;
  DrawLocked(false);
}

void MultiProgress::Done(size_t row, bool ok, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Unlike the other reports, Done also acts on a finished row, so a second Done replaces its
  // text.
  if (row >= rows_.size()) return;
  Row& r = rows_[row];
  r.text = std::string(ok ? "done: " : "FAILED: ") + text;
  r.bytes = r.busy = false;
  r.finished = true;
  DrawLocked(true);
}

void MultiProgress::Reopen(size_t row) {
  std::lock_guard lock(mutex_);
  if (row >= rows_.size()) return;
  // Only the flag is cleared; the "done:" text stays until the next report replaces it.
  rows_[row].finished = false;
}

void MultiProgress::Finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  DrawLocked(true);
  finished_ = true;
}

std::string MultiProgress::Line(const Row& r, double now) const {
  std::string line = r.label + std::string(labelWidth_ - r.label.size() + 2, ' ') + r.text;
  if (r.bytes && r.total > 0) {
    line += BarText(r.done, r.total, kBarWidth);
    const double seconds = now - r.phaseStart;
    // The rate is left out during the first 0.2 s. For example, 10 MB done in 2 s shows "10.0
    // MB/s" divided by 2, that is "5.0 MB/s".
    if (seconds > 0.2) line += " " + FormatRate(static_cast<double>(r.done) / seconds);
  } else if (r.busy) {
    line += " - device busy, do not unplug";
  } else if (!r.finished && !r.text.empty()) {
    line += " ... " + FormatDuration(now - r.phaseStart);
  }
  return line;
}

void MultiProgress::DrawLocked(bool force) {
  if (finished_) return;
  const double now = Now();
  if (!force && now - lastDraw_ < kMinInterval) return;
  lastDraw_ = now;
  std::string block;
  // The cursor moves up one line per row, back over the block drawn last time. The first draw has
  // nothing to move over.
  if (drawn_) block += "\x1b[" + std::to_string(rows_.size()) + "A";  // back to the first row
  // One column is kept free: an 80-column terminal gets lines of at most 79 characters.
  const size_t width = Columns() - 1;
  for (const Row& r : rows_) {
    std::string line = Line(r, now);
    if (line.size() > width) line.resize(width);
    // "\r" returns to the start of the line, and ESC[K clears whatever is left of a longer earlier
    // line.
    block += "\r" + line + "\x1b[K\n";
  }
  std::fputs(block.c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace tessel::cli
