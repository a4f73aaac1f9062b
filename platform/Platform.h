// What the platform layer offers: the per-desktop message bus (registered messages, atoms,
// top-level windows, send and post), the resources of executable files, and the memory status.
#pragma once

#include "platform/Desktop.h"
#include "platform/MemoryStatus.h"
#include "platform/Resources.h"
