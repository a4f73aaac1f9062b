// The server engine as a library: what a program needs to build an engine in its own process
// and drive it directly (the engine, its options and the server configuration it reads).
// The storage, locks, tasks and test seams behind it stay private to this folder.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
