// The protocol between the database client and the server, shared by both sides and by the
// embedded engine: the values they exchange (handles, open modes, a table's dictionary, a
// task's status and list line), the result codes and their texts, the frames and their
// incremental decoder, the typed requests and answers (each listing its fields once), the
// discovery datagrams and the challenge-response logon's computations. No sockets, no
// storage, no Qt. Everything here is in namespace wire: neither side's own.
#pragma once

#include "wire/Dictionary.h"
#include "wire/DiscoveryCodec.h"
#include "wire/FieldCodec.h"
#include "wire/Fields.h"
#include "wire/FrameDecoder.h"
#include "wire/Handles.h"
#include "wire/Logon.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"
#include "wire/ProtocolError.h"
#include "wire/RebuildStatus.h"
#include "wire/ResultCodes.h"
#include "wire/TaskInfo.h"
#include "wire/WireReader.h"
#include "wire/WireWriter.h"
