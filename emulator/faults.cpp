/*
 * Maps each FaultKind to the name a scene file uses, and back, and keeps the armed fault rules of
 * one device. Device models ask FaultPlan::Take whether a fault fires on the current command. Each
 * entry counts the matching commands it has seen and the times it has fired. All of this sits
 * under one mutex, so tests can Add or Clear rules while transfers run.
 */
#include "emulator/faults.h"

#include <array>
#include <utility>

namespace tessel::emu {
namespace {

// One entry per kind, and both lookups scan it in order, so a kind missing here prints "?" and its
// name cannot be parsed.
constexpr std::array<std::pair<FaultKind, const char*>, 35> kNames{{
    {FaultKind::kBadStatusSignature, "bad-status-signature"},
    {FaultKind::kBadStatusTag, "bad-status-tag"},
    {FaultKind::kStatus, "status"},
    {FaultKind::kShortData, "short-data"},
    {FaultKind::kLongData, "long-data"},
    {FaultKind::kStatusInsteadOfData, "status-instead-of-data"},
    {FaultKind::kNoStatus, "no-status"},
    {FaultKind::kOutStall, "out-stall"},
    {FaultKind::kGoneBeforeCommand, "gone-before-command"},
    {FaultKind::kGoneDuringData, "gone-during-data"},
    {FaultKind::kBusy, "busy"},
    {FaultKind::kSlowResponse, "slow-response"},
    {FaultKind::kPipeResetFails, "pipe-reset-fails"},
    {FaultKind::kNoReattach, "no-reattach"},
    {FaultKind::kSlowReattach, "slow-reattach"},
    {FaultKind::kWrongModeReattach, "wrong-mode-reattach"},
    {FaultKind::kReattachElsewhere, "reattach-elsewhere"},
    {FaultKind::kDetachBeforeStatus, "detach-before-status"},
    {FaultKind::kLinger, "linger"},
    {FaultKind::kFlap, "flap"},
    {FaultKind::kNewcomer, "newcomer"},
    {FaultKind::kNeverConfigured, "never-configured"},
    {FaultKind::kOpenNoPermission, "open-no-permission"},
    {FaultKind::kOpenBusy, "open-busy"},
    {FaultKind::kCorruptData, "corrupt-data"},
    {FaultKind::kCorruptSpare, "corrupt-spare"},
    {FaultKind::kProgramFail, "program-fail"},
    {FaultKind::kEraseFail, "erase-fail"},
    {FaultKind::kUserAreaEnd, "user-area-end"},
    {FaultKind::kItemIdMismatch, "item-id-mismatch"},
    {FaultKind::kItemOversize, "item-oversize"},
    {FaultKind::kRomRefuse, "rom-refuse"},
    {FaultKind::kRomCrcReject, "rom-crc-reject"},
    {FaultKind::kRomPartial, "rom-partial"},
    {FaultKind::kRomProcessing, "rom-processing"},
}};

}  // namespace

const char* FaultKindName(FaultKind kind) {
  for (const auto& [k, name] : kNames)
    if (k == kind) return name;
  return "?";
}

// On an unknown name `out` is left unchanged and false comes back.
bool FaultKindFromName(const std::string& name, FaultKind& out) {
  for (const auto& [k, n] : kNames)
    if (name == n) {
      out = k;
      return true;
    }
  return false;
}

void FaultPlan::Add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(rule)});
}

void FaultPlan::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

bool FaultPlan::Matches(const FaultRule& rule, FaultKind kind, int opcode, int subcode, const FaultSpan* span) {
  if (rule.kind != kind || (rule.opcode != FaultRule::kAny && rule.opcode != opcode) ||
      (rule.subcode != FaultRule::kAny && rule.subcode != subcode))
    return false;
  // An unranged rule ignores the span. A ranged one needs a nonempty span that overlaps [first,
  // last]: span first 10, count 4 covers 10-13, so a rule for 12-20 matches and one for 14-20 does
  // not.
  if (!rule.ranged) return true;
  return span && span->count > 0 && span->first <= rule.last && span->first + span->count - 1 >= rule.first;
}

std::optional<FaultRule> FaultPlan::Take(FaultKind kind, int opcode, int subcode, uint32_t* occurrence,
                                        const FaultSpan* span) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (!Matches(e.rule, kind, opcode, subcode, span)) continue;
    // A count of 0 never runs out.
    if (e.rule.count != 0 && e.fired >= e.rule.count) continue;
    // `seen` counts every matching command. While it is below skip, the command passes unharmed
    // and no later rule in the list is tried for it.
    if (e.seen++ < e.rule.skip) return std::nullopt;
    // The occurrence is the fired count before this one, so the first firing reports 0.
    if (occurrence) *occurrence = e.fired;
    ++e.fired;
    return e.rule;
  }
  return std::nullopt;
}

}  // namespace tessel::emu
