#pragma once
// How `tessel flash` and `tessel upgrade` report a device alike: how its run
// ended (the last line, the summary table, the `result` event, the result
// log) and the runner's reports as `step` events.
#include <map>
#include <optional>
#include <string>

#include "cli/flash_phases.h"
#include "cli/json_out.h"
#include "flashing/rk_android_device.h"

namespace tessel::cli {

struct DeviceOutcome {
  std::string layer;     // where the device was found
  std::string endLayer;  // where it ended (a reset behind a USB 1.1 host moves it); empty: `layer`
  std::string serial;    // empty when not known
  Verdict verdict = Verdict::kFail;
  FlashState flash = FlashState::kUnchanged;
  double seconds = 0;
  // Where and why a device failed or was interrupted.
  std::string phase;  // a user phase name ("check"); empty for a device that passed
  std::string step;   // the runner's step ("CHECKCHIP"); empty when no plan step was under way
  int code = 0;       // the failing operation's result
  std::string message;
  std::optional<ReadBackMismatch> mismatch;
  std::map<std::string, double> phaseSeconds;  // by user phase name

  const std::string& EndLayer() const { return endLayer.empty() ? layer : endLayer; }
  // "2-1", or "2-1->2-3" when a reset moved the device.
  std::string LayerText() const;
  // "failed in phase check (step CHECKCHIP, code -1): <message>; read-back
  // of boot differs at byte 0x4000 (LBA 0x8020)", for people.
  std::string FailureText() const;
};

// The outcome of a device's run: its result, and for a failure the phase the
// tracker saw last with the runner's step, code and message (a failed chip
// check names both chips).
DeviceOutcome OutcomeOf(const std::string& layer, const FlashJobResult& result, const PhaseTracker& phases,
                        double seconds, uint32_t packageChip);

// The members a `result` event and a result-log record share: layer,
// end_layer, serial, result, flash_state, seconds, phase, step, code,
// message, and partition, offset and lba for a read-back that differs.
void WriteOutcomeMembers(JsonWriter& w, const DeviceOutcome& o);
// Prints the `result` event of a device on standard output; an exit code of 0
// or more makes it the command's last event ("exit_code").
void PrintResultEvent(const DeviceOutcome& o, int exitCode, double time);
// A run that a stop (Ctrl-C) ended: a failure is "interrupted" in the phase
// and step it was in, with what its flash holds in words; a pass stays one
// unless the stop came before the device's final restart (restartRefused).
void MarkInterrupted(DeviceOutcome& o, bool restartRefused);

// Prints a `step` event: a report of the runner for the device on `layer`.
void PrintStepEvent(const std::string& layer, uint32_t layerId, int32_t code, uintptr_t data, double time);

// The outcome of a command that failed before any device work: in phase
// "setup" (arguments, package, USB) or "find" (no device).
DeviceOutcome EarlyFailure(const UserPhase& phase, const std::string& message, const std::string& layer = {});

// The seconds spent in each phase, as the object "phases".
void WritePhaseSeconds(JsonWriter& w, const std::map<std::string, double>& seconds);

}  // namespace tessel::cli
