// The protocol's values under the server's own names: the engine, its storages and the
// network side speak in result codes, handles, dictionaries and task statuses, which the
// wire library defines once for the client and the server alike.
#pragma once

#include "wire/Dictionary.h"
#include "wire/Handles.h"
#include "wire/RebuildStatus.h"
#include "wire/ResultCodes.h"
#include "wire/SpaceFigures.h"
#include "wire/Status.h"
#include "wire/TaskInfo.h"

namespace ffserver {

using wire::CursorHandle;
using wire::DatabaseHandle;
using wire::Dictionary;
using wire::FieldDef;
using wire::IndexDef;
using wire::OpenMode;
using wire::RebuildStatus;
using wire::ResultCode;
using wire::resultText;
using wire::Status;
using wire::TableSpace;
using wire::TaskId;
using wire::TaskInfo;

using wire::kAccessDenied;
using wire::kCannotConnect;
using wire::kCannotPackOnline;
using wire::kConnectionLost;
using wire::kCorruptTable;
using wire::kInternalError;
using wire::kInvalidHandle;
using wire::kInvalidName;
using wire::kInvalidRequest;
using wire::kIoError;
using wire::kNoSuchAlias;
using wire::kNoFreeConnection;
using wire::kNoSuchIndex;
using wire::kNoSuchTable;
using wire::kNoThreadForTask;
using wire::kNotPermitted;
using wire::kObjectNotFound;
using wire::kOk;
using wire::kProtocolError;
using wire::kServerShuttingDown;
using wire::kTableIsLink;
using wire::kTableLocked;
using wire::kTableReadOnly;
using wire::kTaskCancelled;
using wire::kTaskFailed;
using wire::kTimeout;
using wire::kTooManyConnections;
using wire::kTooManyTasks;
using wire::kUnknownUserOrPassword;

} // namespace ffserver
