// The entry of Kestrine: one of the self-check modes, each printing JSON
// lines and ending the process, or the menu-bar app.
#pragma once

namespace kst::mac {

// Runs the mode the arguments name, or the app; does not return while the
// app runs. Main thread, once.
int KestrineMain(int argc, char** argv);

}  // namespace kst::mac
