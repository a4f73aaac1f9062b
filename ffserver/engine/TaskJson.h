// One task as a line of JSON: what `ffserver rebuild --json` prints and the server's run log
// writes, so that both can be read by the same scripts.
#pragma once

#include "ffserver/engine/Engine.h"

#include <string>

namespace ffserver {

// `text` as a JSON string literal with its quotes: '"', '\' and control characters escaped,
// bytes that are not valid UTF-8 replaced by U+FFFD so the line always parses. Never throws
// but for memory.
std::string jsonQuoted(const std::string& text);

// "rebuild" or "pack" for a status record's task kind; "unknown" otherwise.
std::string taskKindName(std::int32_t kind);

// One JSON object on one line, without a newline:
// {"task":7,"alias":"Demo","table":"Orders","index":2,"indexName":"ByDate","kind":"rebuild",
//  "started":"2026-12-15T10:00:00.000Z","rows":1000,"elapsedMs":12,"percent":100,
//  "finished":true,"result":0,"resultText":"Success.","reason":""}
// "reason" says why a task failed: what it concerns and the database's own word ("" when
// nothing was said).
// A pack has "index":null and "indexName":null and adds "sizeBefore" and "sizeAfter" (bytes,
// null when not known). Never throws but for memory.
std::string taskJson(const TaskInfo& task);

// The start time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcTimestamp(std::int64_t unixMs);

} // namespace ffserver
