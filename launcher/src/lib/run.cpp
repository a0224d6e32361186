#include "lib/run.h"

namespace launcher {

int run() { return 0; }

}  // namespace launcher
