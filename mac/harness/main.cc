// Kestrine as tests drive it on the headless platform: the app, answering
// the harness's probes besides.
#include "mac/app/entry.h"
#include "mac/harness/hub_probes.h"
#include "mac/harness/picking_probes.h"

int main(int argc, char** argv) {
  kst::mac::AddPickingProbes();
  kst::mac::AddHubProbes();
  return kst::mac::KestrineMain(argc, argv);
}
