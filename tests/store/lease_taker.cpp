// A station that leases one number for a layer, says so on standard output
// ("LEASED <serial>") and waits to be killed: the tests' dead station.
// Usage: store_lease_taker LINE_URL LOCAL_FILE STATION LAYER
#include <unistd.h>

#include <cstdio>

#include "app/station_store.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  tessel::StationOptions o;
  std::string error;
  tessel::DbAddress line;
  if (!tessel::ParseDbAddress(argv[1], line, error)) return 2;
  o.line = line;
  o.localFile = argv[2];
  o.station = argv[3];
  o.leaseAhead = 4;
  std::unique_ptr<tessel::StationStore> station;
  const tessel::StoreStatus opened = tessel::StationStore::Open(o, station);
  if (!opened.Ok()) {
    std::fprintf(stderr, "%s\n", opened.message.c_str());
    return 1;
  }
  tessel::SerialLease lease;
  const tessel::StoreStatus taken = station->TakeSerial(argv[4], lease);
  if (!taken.Ok()) {
    std::fprintf(stderr, "%s\n", taken.message.c_str());
    return 1;
  }
  std::printf("LEASED %s\n", lease.serial.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
