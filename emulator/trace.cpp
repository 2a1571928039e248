/*
 * Names trace kinds, keeps the event list behind one mutex, and formats events as single text
 * lines. Every accessor copies under the lock, so callers work on a snapshot while devices keep
 * adding events.
 */
#include "emulator/trace.h"

#include <cstdio>

namespace tessel::emu {

const char* TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::kAttach: return "attach";
    case TraceKind::kConfigured: return "configured";
    case TraceKind::kDetach: return "detach";
    case TraceKind::kOpen: return "open";
    case TraceKind::kClose: return "close";
    case TraceKind::kCommand: return "command";
    case TraceKind::kInvalidCommand: return "invalid-command";
    case TraceKind::kDataOut: return "data-out";
    case TraceKind::kDataIn: return "data-in";
    case TraceKind::kStatus: return "status";
    case TraceKind::kStatusTaken: return "status-taken";
    case TraceKind::kDropped: return "dropped";
    case TraceKind::kStall: return "stall";
    case TraceKind::kPipeReset: return "pipe-reset";
    case TraceKind::kVendorRequest: return "vendor-request";
    case TraceKind::kFault: return "fault";
    case TraceKind::kState: return "state";
  }
  // Reached only for a value outside the listed kinds, since every enumerator returns above.
  return "?";
}

void Trace::Add(TraceEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<TraceEvent> Trace::Events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so later Add or Clear calls do not change what the caller holds.
  return events_;
}

// Keeps matching events in their recorded order.
std::vector<TraceEvent> Trace::Events(TraceKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<TraceEvent> out;
  for (const auto& e : events_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

size_t Trace::Count(TraceKind kind) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // The bool comparison adds 1 for each match.
  for (const auto& e : events_) n += e.kind == kind;
  return n;
}

void Trace::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string FormatTraceEvent(const TraceEvent& e) {
  char head[160];
  // A fixed-width head keeps the columns aligned; e.g. a timeMs of 12.5 prints as ten characters,
  // 12.500 with four leading spaces.
  std::snprintf(head, sizeof head, "%10.3f %-8s %-15s", e.timeMs, e.layer.c_str(), TraceKindName(e.kind));
  std::string line = head;
  char buf[200];
  switch (e.kind) {
    case TraceKind::kCommand:
    case TraceKind::kInvalidCommand:
      // Only command wrappers print the decoded command block fields. Status, data and vendor
      // events get their own subsets, and other kinds print just the head.
      std::snprintf(buf, sizeof buf, " op=0x%02X sub=0x%02X tag=0x%08X len=%u flags=0x%02X lun=%u addr=0x%08X cnt=%u",
                    e.opcode, e.subcode, e.tag, e.dataLength, e.flags, e.lun, e.address, e.count);
      line += buf;
      break;
    case TraceKind::kStatus:
      std::snprintf(buf, sizeof buf, " tag=0x%08X residue=0x%08X status=%u", e.tag, e.residue, e.status);
      line += buf;
      break;
    case TraceKind::kDataIn:
    case TraceKind::kDataOut:
    case TraceKind::kStatusTaken:
    case TraceKind::kDropped:
      std::snprintf(buf, sizeof buf, " op=0x%02X bytes=%zu", e.opcode, e.bytes);
      line += buf;
      break;
    case TraceKind::kVendorRequest:
      std::snprintf(buf, sizeof buf, " type=0x%02X req=0x%02X value=0x%04X index=0x%04X bytes=%zu",
                    e.requestType, e.request, e.value, e.index, e.bytes);
      line += buf;
      break;
    default:
      break;
  }
  // Device name and free-text detail are appended only when set, after the kind-specific fields.
  if (!e.device.empty()) line += " [" + e.device + "]";
  if (!e.detail.empty()) line += " " + e.detail;
  return line;
}

std::string Trace::Dump() const {
  std::string out;
  // Formats from the Events snapshot, so the mutex is not held while the text is built.
  for (const auto& e : Events()) out += FormatTraceEvent(e) + "\n";
  return out;
}

}  // namespace tessel::emu
