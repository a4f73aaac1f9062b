// Reading the installed dialog callbacks, inside the library.
#pragma once

#include "ff/ClientDialogs.h"

namespace ff {

// Copies of the installed callbacks (empty when none). Thread-safe.
ServerSelectionCallback CurrentServerSelectionCallback();
LogonCallback CurrentLogonCallback();

} // namespace ff
