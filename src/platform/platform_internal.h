// What the files of the platform seam share among themselves; nothing
// outside this folder includes it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace tolvar::platform {

// The error the fault hook makes an operation fail with; 0 when it is to
// run.
int injected(FileOperation operation, const std::string& path);

// Local file systems: every change, by any process, is reported to a watch,
// and the times they stamp come from this machine's clock. Network file
// systems report only what this machine did and stamp with the server's
// clock.
bool local_file_system(int fd);

}  // namespace tolvar::platform
