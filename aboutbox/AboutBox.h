// What the About box library offers: the About box and its entry ShowVersionAbout, the
// version-resource reader, and CenterForm.
#pragma once

#include "aboutbox/KTAboutVersion.h"
#include "aboutbox/ReadVersionInfo.h"
#include "aboutbox/Utility.h"
