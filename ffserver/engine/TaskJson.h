// One task as a line of JSON: what `ffserver rebuild --json` prints and the server's run log
// writes, so that both can be read by the same scripts.
#pragma once

#include "ffserver/engine/Engine.h"
#include "wire/SpaceFigures.h"

#include <string>

namespace ffserver {

// `text` as a JSON string literal with its quotes: '"', '\' and control characters escaped,
// bytes that are not valid UTF-8 replaced by U+FFFD so the line always parses. Never throws
// but for memory.
std::string jsonQuoted(const std::string& text);

// "rebuild", "pack" or "check" for a status record's task kind; "unknown" otherwise.
std::string taskKindName(std::int32_t kind);

// "measured", "sampled" or "estimated" for how a figure was obtained; "unknown" otherwise.
std::string figureMethodName(wire::FigureMethod method);

// One JSON object on one line, without a newline:
// {"task":7,"alias":"Demo","table":"Orders","index":2,"indexName":"ByDate","kind":"rebuild",
//  "started":"2026-12-15T10:00:00.000Z","rows":1000,"elapsedMs":12,"percent":100,
//  "finished":true,"result":0,"resultText":"Success.","reason":""}
// A task that never started (its number -1: refused before the server took it) has
// "task":null and "started":null; "started" is null too when no start time is known. Every
// key is always there.
// "reason" says why a task failed: what it concerns and the database's own word ("" when
// nothing was said).
// A pack has "index":null and "indexName":null and adds "sizeBefore" and "sizeAfter" (bytes,
// null when not known), "online" (true or false) and "lockHeldMs" (null when not known). A
// check has "index":null and "indexName":null too. Every task adds "spaceBefore" and
// "spaceAfter": the figure of what it worked on (spaceFigureJson), null when it was not
// measured. Never throws but for memory.
std::string taskJson(const TaskInfo& task);

// One figure as a JSON object on one line:
// {"index":2,"name":"ByDate","sizeBytes":81920,"reclaimableBytes":40960,
//  "reclaimablePercent":50.0,"deadBytes":null,"freeBytes":null,"usedPercent":48.2,
//  "method":"sampled","measured":"2026-12-15T10:00:00.000Z"}
// "index" and "name" are null for the table's own figure; unknown figures (-1) are null;
// "reclaimablePercent" is reclaimable against size (null when either is unknown or the size
// is 0), "usedPercent" the fill of the pages, both with one decimal; "measured" is null when
// no time was given. Never throws but for memory.
std::string spaceFigureJson(const wire::SpaceFigure& figure);

// A table's figures as one JSON object on one line, what `ffserver check --json` prints:
// {"table":"Orders","figure":{...},"indexes":[{...},...],"note":"",
//  "lastRebuild":"2026-12-15T10:00:00.000Z","lastPack":null}
// "figure" is the table's own figure (null when the storage gave none), "indexes" those of
// its indexes in number order, "lastRebuild" and "lastPack" when the last ones on record
// finished (null: none). Never throws but for memory.
std::string tableSpaceJson(const wire::TableSpace& space);

// The start time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcTimestamp(std::int64_t unixMs);

} // namespace ffserver
