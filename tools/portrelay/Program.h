// The whole program behind main(), callable in-process by tests.
#pragma once

#include <string>

namespace portrelay {

struct ProgramHooks {
  std::string procRoot = "/proc/sys/";  // where the reverse-path filter files live
  bool useSplice = true;
};

int RunProgram(int argc, char** argv, const ProgramHooks& hooks = ProgramHooks());

}  // namespace portrelay
