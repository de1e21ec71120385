// Every test binary, and every tool it runs, finds the tools' default places
// (the call log under XDG_STATE_HOME, the settings under XDG_CONFIG_HOME) in
// the build folder, never in the home of whoever runs the suite.
#include <cstdlib>

namespace {

#ifndef _WIN32
const bool kPrivateHome = [] {
  setenv("XDG_STATE_HOME", PAVRINO_TEST_XDG "/state", 1);
  setenv("XDG_CONFIG_HOME", PAVRINO_TEST_XDG "/config", 1);
  return true;
}();
#endif

}  // namespace
