/*
 * Hands the process arguments to kst::cli::Main and returns its result as the exit status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return kst::cli::Main(argc, argv); }
