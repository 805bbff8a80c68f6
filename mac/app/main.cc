// Kestrine as it ships.
#include "mac/app/entry.h"

int main(int argc, char** argv) { return kst::mac::KestrineMain(argc, argv); }
