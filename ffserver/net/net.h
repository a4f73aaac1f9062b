// The server's network side: the wire protocol and its codec, the TCP server with its
// discovery responder, the challenge-response logon and the users file.
#pragma once

#include "ffserver/net/Server.h"
#include "ffserver/net/UserStore.h"
#include "wire/DiscoveryCodec.h"
#include "wire/FrameDecoder.h"
#include "wire/Logon.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"
