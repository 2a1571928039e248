#pragma once
// The checker of a whole run on the emulated bus: reads the trace and lists
// every exchange a real device would have refused or left unfinished. A host
// that speaks the protocol right leaves none of these behind.
#include "checkers/device_checkers.h"
#include "emulator/trace.h"

namespace tessel::emu::check {

// Problems, each with its layer and time:
//  - a refused command wrapper (not one, or fields that disagree with its opcode);
//  - a stall (a transfer to a halted endpoint, or to a boot ROM that takes no commands),
//    but the reset's status read that meets the device already back in another mode;
//  - a refused loader-download request;
//  - a reply the host never read, thrown away by its next command, a pipe reset
//    or the device leaving (a reset's own status excepted: the device may leave
//    before the host reads it);
//  - a status wrapper still unread when the run ended.
// What follows an injected fault on a layer is the host's recovery from it:
// problems there count only after the next pipe reset or re-attach of that layer.
CheckResult CheckWire(const Trace& trace);

}  // namespace tessel::emu::check
