#pragma once
// How the core starts the upgrade of a bound device context: the core binds
// the context (in use, running) and asks the launcher for a thread; the thread
// does the run and marks the context not running when it ends
// (DeviceContexts::MarkNotRunning). The upgrade thread implements it; tests
// put a fake in its place.
namespace tessel {

class UpgradeLauncher {
 public:
  virtual ~UpgradeLauncher() = default;
  // Starts the run of context `index`. False when no run could be started;
  // the core then marks the context not running.
  virtual bool Start(int index) = 0;
  // Waits until every run started so far has ended (the program closes).
  virtual void JoinAll() = 0;
};

}  // namespace tessel
