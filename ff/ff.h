// The database client library: clients, sessions, databases, tables, the result check and
// the client's configuration. No Qt; usable from any program.
//
// Typical use (the window code): a TffDatabase and a TffTable bound to the automatic
// session "[automatic]"; listings fill std::vector<std::string>; ReIndexTable/PackTable start
// server tasks; DefaultSession().GetTaskStatus polls them; every code goes through Check.
// The embedded engine's own controls are not part of this: see ff/EmbeddedEngine.h.
#pragma once

#include "ff/Check.h"
#include "ff/ClientConfig.h"
#include "ff/ClientDialogs.h"
#include "ff/Defaults.h"
#include "ff/EffDatabaseError.h"
#include "ff/TffBaseTable.h"
#include "ff/TffClient.h"
#include "ff/TffDBListItem.h"
#include "ff/TffDatabase.h"
#include "ff/TffFieldDefs.h"
#include "ff/TffIndexDefs.h"
#include "ff/TffRebuildStatus.h"
#include "ff/TffSession.h"
#include "ff/TffTable.h"
