#pragma once
// What a layer's row and the device log say about the reports of an upgrade:
// every step report code of the runner and of the upgrade thread maps to a
// key of the language file's PROMPT section (the key-hash sequence has a table
// of its own), and the progress of long device work to a format text with the
// percentage. Texts come from the language object and are filled only through
// its safe formatter, never taken as printf formats.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// The PROMPT text of a key (MultiLanguage::GetPromptText); empty when unknown.
using PromptLookup = std::function<std::string(std::string_view key)>;

struct PromptEntry {
  int32_t code;
  const char* key;
  bool failure;
};

// The entry of a step report; flag 1 on 34-36 selects the debug-bridge texts
// (else the mass-storage ones). Null for a code without text.
const PromptEntry* StepPromptEntry(int32_t code, uintptr_t flag = 0);
// The entry of a report of the key-hash sequence; null for other codes.
const PromptEntry* KeyHashPromptEntry(int32_t code);
// The format key of a progress kind (0-10); null for others.
const char* ProgressPromptKey(int kind);

// Where a report happened, for its log line.
struct ReportPlace {
  std::string layer;         // the device's layer name now
  uint32_t layerNumber = 0;  // its layer number
  std::string oldLayer;      // report 45: the layer the device was reset on
};

struct ReportLine {
  std::string text;     // for the layer's row; empty: nothing is shown or logged
  std::string logLine;  // for the device log
  bool failure = false;
};

// A report as the row and the log show it. For 51, 142, 143 and 144 a given
// text follows the prompt after one space.
ReportLine StepPrompt(const PromptLookup& texts, int32_t code, uintptr_t flag, const std::string& given,
                      const ReportPlace& place);
ReportLine KeyHashPrompt(const PromptLookup& texts, int32_t code, const ReportPlace& place);

struct ProgressLine {
  int percent = 0;
  std::string text;  // empty: nothing is shown
};
// The percentage of a progress report (kinds 0 and 7 end with 100 on their
// final call); nothing when total is 0.
std::optional<ProgressLine> ProgressPrompt(const PromptLookup& texts, int kind, uint64_t total, uint64_t current,
                                           int callState);

// "Layer<%d,%s>:%s", or "[Error] Layer<%d,%s>:%s" for a failure: the lines of
// the end of a run.
std::string LayerLogLine(uint32_t layerNumber, const std::string& layer, const std::string& text, bool failure);

}  // namespace tessel
