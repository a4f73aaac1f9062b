// The server's network side: the wire protocol and its codec, the TCP server with its
// discovery responder, the challenge-response logon and the users file.
#pragma once

#include "ffserver/net/DiscoveryCodec.h"
#include "ffserver/net/FrameDecoder.h"
#include "ffserver/net/Logon.h"
#include "ffserver/net/Messages.h"
#include "ffserver/net/Protocol.h"
#include "ffserver/net/Server.h"
#include "ffserver/net/UserStore.h"
