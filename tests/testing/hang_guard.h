#pragma once
// The bound on a test's wait for something another thread does at once (an
// emulated device at time scale 0 leaving or coming back, the bus settling).
// It only keeps a broken run from hanging: a correct run never comes near it,
// however slow the machine or the sanitizer. Time windows a test means to
// measure use fake clocks instead.

namespace tessel::testing {

inline constexpr unsigned kHangGuardMs = 60000;

}  // namespace tessel::testing
