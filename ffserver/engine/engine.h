// The server engine as a library: what a program needs to build an engine in its own process
// and drive it directly (the engine, its options and the server configuration it reads).
// The storage, locks and tasks behind it stay private to this folder.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
