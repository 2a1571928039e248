/*
 * Turns a flash job's result and its phase tracking into a DeviceOutcome and renders it as text,
 * JSON members or JSON-line events. OutcomeOf fills the outcome from a FlashJobResult and a
 * PhaseTracker. MarkInterrupted may then rewrite it after a stop. FailureText, WriteOutcomeMembers
 * and PrintResultEvent present the final outcome. PrintStepEvent splits the runner's report names
 * into a step and a state, and EarlyFailure covers commands that failed before any device work.
 */
#include "cli/device_report.h"

#include <cinttypes>
#include <string_view>
#include <utility>

#include "flashing/step_plan.h"
#include "image/chip_families.h"
#include "support/text_util.h"

namespace tessel::cli {

// Gives "2-1" when the device stayed put, and "2-1->2-3" when it ended on another layer.
std::string DeviceOutcome::LayerText() const {
  return EndLayer() == layer ? layer : layer + "->" + EndLayer();
}

// Phase "check", step "CHECKCHIP" and code -1 give "failed in phase check (step CHECKCHIP, code
// -1)". With no step and code 5 the parentheses hold only "code 5"; with neither, the parentheses
// are omitted. Any read-back mismatch is appended last.
std::string DeviceOutcome::FailureText() const {
  std::string text = verdict == Verdict::kInterrupted ? "interrupted in phase " : "failed in phase ";
  text += phase;
  if (!step.empty() || code != 0) {
    text += " (";
    if (!step.empty()) text += "step " + step + (code != 0 ? ", " : "");
    if (code != 0) text += "code " + std::to_string(code);
    text += ")";
  }
  if (!message.empty()) text += ": " + message;
  if (mismatch)
    text += StringPrintf("; read-back of %s differs at byte 0x%" PRIx64 " (LBA 0x%x)", mismatch->partition.c_str(),
                         mismatch->offset, mismatch->lba);
  return text;
}

DeviceOutcome OutcomeOf(const std::string& layer, const FlashJobResult& r, const PhaseTracker& phases,
                        double seconds, uint32_t packageChip) {
  DeviceOutcome o;
  o.layer = layer;
  o.endLayer = r.finalLayer;
  o.serial = r.serialNumber;
  o.seconds = seconds;
  o.phaseSeconds = phases.Seconds();
  o.verdict = r.ok ? Verdict::kPass : Verdict::kFail;
  o.flash = phases.StateAtEnd(o.verdict);
  // A pass keeps phase, step, code and message empty; only a failure records where the tracker
  // stood when the run ended.
  if (r.ok) return o;
  o.phase = phases.Current().name;
  const char* step = StepName(r.failedStep);
  // StepName gives null when no plan step was under way, which leaves step empty.
  o.step = step ? step : "";
  o.code = r.code;
  o.message = r.error;
  // The device log keeps the engine's words; people get the chips by name.
  if (r.chipInfo.size() >= 4) o.message = ChipMismatchText(packageChip, r.chipInfo.data());
  o.mismatch = r.mismatch;
  return o;
}

// A pass stays a pass unless its restart was refused; then it becomes interrupted in "restart"
// with everything written. Any earlier message and mismatch are replaced by the words for the
// flash state.
void MarkInterrupted(DeviceOutcome& o, bool restartRefused) {
  if (o.verdict == Verdict::kPass) {
    if (!restartRefused) return;
    o.phase = "restart";
    o.flash = FlashState::kWritten;
  }
  o.verdict = Verdict::kInterrupted;
  o.code = 0;  // the refused command's code says nothing about the device
  o.mismatch.reset();
  switch (o.flash) {
    case FlashState::kUnchanged: o.message = "nothing was written"; break;
    case FlashState::kHalfWritten: o.message = "the device holds part of the package and must be flashed again"; break;
    case FlashState::kWritten: o.message = "everything was written, but the device did not restart: power-cycle it"; break;
  }
}

void WriteOutcomeMembers(JsonWriter& w, const DeviceOutcome& o) {
  JsonText(w, "layer", o.layer);
  JsonText(w, "end_layer", o.EndLayer());
  JsonText(w, "serial", o.serial);
  JsonText(w, "result", VerdictWord(o.verdict));
  JsonText(w, "flash_state", FlashStateWord(o.flash));
  JsonSeconds(w, "seconds", o.seconds);
  JsonText(w, "phase", o.phase);
  JsonText(w, "step", o.step);
  w.Key("code");
  w.Int(o.code);
  JsonText(w, "message", o.message);
  if (o.mismatch) {
    JsonText(w, "partition", o.mismatch->partition);
    w.Key("offset");
    w.Uint64(o.mismatch->offset);
    w.Key("lba");
    w.Uint(o.mismatch->lba);
  }
}

void PrintResultEvent(const DeviceOutcome& o, int exitCode, double time) {
  JsonLine line;
  line.Text("event", "result");
  WriteOutcomeMembers(line.Writer(), o);
  // A negative exit code leaves "exit_code" out, so the event is not the command's last.
  if (exitCode >= 0) line.Int("exit_code", exitCode);
  line.Seconds("time", time).Print(stdout);
}

void PrintStepEvent(const std::string& layer, uint32_t layerId, int32_t code, uintptr_t data, double time) {
  // Most reports are a step's name with its state ("CHECKCHIP_FAIL"); the few
  // others keep their whole name as the step.
  const std::string report = ReportName(code);
  std::string step = report, state;
  // "CHECKCHIP_FAIL" gives step "CHECKCHIP" and state "fail". The strict length check keeps a
  // report named exactly "_FAIL" from producing an empty step. A name with none of these tails
  // keeps state empty.
  for (const auto& [tail, word] : {std::pair<std::string_view, const char*>{"_START", "start"},
                                   {"_FAIL", "fail"},
                                   {"_PASS", "pass"}}) {
    if (report.size() > tail.size() && report.ends_with(tail)) {
      step = report.substr(0, report.size() - tail.size());
      state = word;
    }
  }
  JsonLine line("step", layer);
  line.Text("step", step).Text("state", state).Text("report", report).Int("code", code);
  line.Text("layer_id", StringPrintf("0x%X", layerId));
  // Only the device-found-again report uses `data`, which carries the layer id the device came
  // from.
  if (code == kReportDeviceFoundAgain) line.Text("from_layer_id", StringPrintf("0x%X", static_cast<unsigned>(data)));
  line.Seconds("time", time).Print(stdout);
}

// The defaults make the outcome a failure whose flash is unchanged, with no step, code or timings.
DeviceOutcome EarlyFailure(const UserPhase& phase, const std::string& message, const std::string& layer) {
  DeviceOutcome o;
  o.layer = layer;
  o.phase = phase.name;
  o.message = message;
  return o;
}

// Phases are written in UserPhaseNames order, not the map's sorted order. Listed phases missing
// from the map are skipped, and map entries that are not listed are never written.
void WritePhaseSeconds(JsonWriter& w, const std::map<std::string, double>& seconds) {
  w.Key("phases");
  w.StartObject();
  for (const auto& phase : UserPhaseNames()) {
    const auto it = seconds.find(phase);
    if (it != seconds.end()) JsonSeconds(w, phase.c_str(), it->second);
  }
  w.EndObject();
}

}  // namespace tessel::cli
