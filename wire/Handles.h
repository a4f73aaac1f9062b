// The numbers by which a client names what it holds at the server, and how it opens a table.
#pragma once

#include <cstdint>

namespace wire {

using TaskId = std::int32_t;          // positive; never reused while the engine lives
using DatabaseHandle = std::uint32_t; // an open database (alias) of one client
using CursorHandle = std::uint32_t;   // an open table of one client

// How a table is opened. The numbers are sent as one byte: never renumber one.
enum class OpenMode { SharedReadWrite, ReadOnly, Exclusive };

} // namespace wire
