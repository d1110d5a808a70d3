// launcher.h: the launcher's run sequence, and the pieces it drives.
#pragma once

#include "launcher/limits.h"
#include "launcher/report.h"

#include <cstdint>

// Takes the process from start to exit: prepares the environment, works out
// the target directory, unpacks the attached data, runs the child and
// returns its exit code as the launcher's exit status.
std::uint32_t run_launcher();
