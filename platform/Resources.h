// What the platform offers for executable files: their resources read as data (version
// resource, icons), and their first icon as a Qt icon.
#pragma once

#include "platform/ResourceIcon.h"
#include "platform/ResourceReader.h"
