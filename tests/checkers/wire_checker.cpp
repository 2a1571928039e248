#include "checkers/wire_checker.h"

#include <map>

#include "support/text_util.h"

namespace tessel::emu::check {
namespace {

constexpr uint8_t kResetOpcode = 0xFF;

std::string Where(const TraceEvent& e) { return StringPrintf("%s at %.3f ms: ", e.layer.c_str(), e.timeMs); }

std::string Op(unsigned code) { return StringPrintf("0x%02X", code); }

}  // namespace

CheckResult CheckWire(const Trace& trace) {
  CheckResult result;
  struct Layer {
    bool recovering = false;  // an injected fault, not yet followed by a pipe reset or re-attach
    bool resetStatus = false; // a reset's status read is due: it may find the device already back
    int unread = 0;           // status wrappers queued and neither read nor dropped
    std::string lastStatus;   // where the last of them was queued
  };
  std::map<std::string, Layer> layers;
  for (const TraceEvent& e : trace.Events()) {
    Layer& l = layers[e.layer];
    const auto problem = [&](const std::string& what) {
      if (!l.recovering) result.Add(Where(e) + what);
    };
    switch (e.kind) {
      case TraceKind::kFault:
        l.recovering = true;
        break;
      case TraceKind::kPipeReset:
      case TraceKind::kAttach:
        l.recovering = false;
        break;
      case TraceKind::kInvalidCommand:
        problem("refused command wrapper (op " + Op(e.opcode) + "): " + e.detail);
        break;
      case TraceKind::kCommand:
        l.resetStatus = e.opcode == kResetOpcode;
        break;
      case TraceKind::kStall: {
        // A device that reset may be back before the host reads the reset's
        // status: the read then meets its next mode (a ROM refuses it).
        const bool resetStatusRead = l.resetStatus && e.detail.find("(IN)") != std::string::npos;
        l.resetStatus = false;
        if (!resetStatusRead) problem("stall: " + e.detail);
        break;
      }
      case TraceKind::kVendorRequest:
        if (e.detail.rfind("refused", 0) == 0) problem("loader-download request " + Op(e.index) + " " + e.detail);
        break;
      case TraceKind::kStatus:
        ++l.unread;
        l.lastStatus = Where(e) + "op " + Op(e.opcode);
        break;
      case TraceKind::kStatusTaken:
        --l.unread;
        break;
      case TraceKind::kDropped: {
        const bool status = e.detail.rfind("status", 0) == 0;
        if (status) --l.unread;
        const bool resetLeaving = e.opcode == kResetOpcode && e.detail.find("device left") != std::string::npos;
        if (!resetLeaving) problem("reply never read (op " + Op(e.opcode) + ", " + std::to_string(e.bytes) + " bytes " + e.detail + ")");
        break;
      }
      default:
        break;
    }
  }
  for (const auto& [layer, l] : layers)
    if (l.unread > 0 && !l.recovering) result.Add(l.lastStatus + ": status wrapper never read");
  return result;
}

}  // namespace tessel::emu::check
