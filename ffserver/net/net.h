// The server's network side: the TCP server with its discovery responder, the connections
// that take a peer through the logon and the request handler that answers it, and the users
// file. The protocol it speaks is the wire library's, included here for its users.
#pragma once

#include "ffserver/net/Server.h"
#include "ffserver/net/UserStore.h"
#include "wire/DiscoveryCodec.h"
#include "wire/FrameDecoder.h"
#include "wire/Logon.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"
