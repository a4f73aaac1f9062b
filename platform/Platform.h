// What the platform layer offers: the per-desktop message bus (registered messages, atoms,
// top-level windows, send and post), the resources of executable files, and the memory status.
#pragma once

#if __has_include("platform/Desktop.h")
#include "platform/Desktop.h"
#endif
#if __has_include("platform/Resources.h")
#include "platform/Resources.h"
#endif
#if __has_include("platform/MemoryStatus.h")
#include "platform/MemoryStatus.h"
#endif
