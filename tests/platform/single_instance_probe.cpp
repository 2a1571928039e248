// A tiny program for the single-instance test: takes the single-instance lock,
// prints "locked" and keeps the lock until its standard input ends. Ends at once
// with status 3 when another process holds the lock.
#include <unistd.h>

#include <cstdio>

#include "platform/named_mutex.h"

int main() {
  if (!tessel::platform::AcquireSingleInstance()) return 3;
  std::puts("locked");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
