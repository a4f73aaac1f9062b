// Body encodings of the protocol's requests and answers.
#include "wire/Messages.h"

namespace ffserver::net {

namespace {

// Writes each request and answer as a bare run of fields and reads it back. No field carries a tag
// or a name, so the order of calls in an encoder is the format, and its decoder must change with
// it. A decoder moves one WireReader forward through the body, checks the flags, modes and waits
// that have a range, and finishes with end(), so leftover bytes are refused just as a short body
// is. Failures leave as exceptions, so a caller never gets a half-read message.
bool readBool(WireReader& r) {
    const std::uint8_t v = r.u8();
    if (v > 1)
        throw ProtocolError("flag out of range (" + std::to_string(v) + ")");
    return v != 0;
}

} // namespace

// ENCODE(Hello) expands to the head of Hello::encode() and DECODE(Hello) to that of
// Hello::decode(), so the braces after each hold an ordinary member function body.
#define ENCODE(Name) std::vector<std::uint8_t> Name::encode() const
#define DECODE(Name) Name Name::decode(const std::vector<std::uint8_t>& body)

ENCODE(Hello) {
    WireWriter w;
    w.str(clientName);
    // The writer is about to go out of scope, so its buffer can be given up instead of copied.
    return std::move(w.data());
}
DECODE(Hello) {
    WireReader r(body);
    Hello m;
    m.clientName = r.str();
    r.end();
    return m;
}

ENCODE(HelloAnswer) {
    WireWriter w;
    // Answers start with the result code, and the remaining fields are written whatever it says. A
    // failed answer therefore has the same layout as a good one, and the decoder needs no branch.
    w.i32(result);
    w.str(serverName);
    w.u8(logonRequired ? 1 : 0);
    return std::move(w.data());
}
DECODE(HelloAnswer) {
    WireReader r(body);
    HelloAnswer m;
    m.result = r.i32();
    m.serverName = r.str();
    m.logonRequired = readBool(r);
    r.end();
    return m;
}

ENCODE(LogonStart) {
    WireWriter w;
    w.str(userName);
    w.bytes(clientNonce);
    return std::move(w.data());
}
DECODE(LogonStart) {
    WireReader r(body);
    LogonStart m;
    m.userName = r.str();
    // A fixed block has no length in front of it, so the 32 must equal the size of the array the
    // encoder writes; otherwise each later read would start at the wrong byte.
    m.clientNonce = r.bytes<32>();
    r.end();
    return m;
}

ENCODE(LogonChallenge) {
    WireWriter w;
    w.i32(result);
    w.bytes(salt);
    w.u64(opsLimit);
    w.u64(memLimit);
    w.bytes(serverNonce);
    return std::move(w.data());
}
DECODE(LogonChallenge) {
    WireReader r(body);
    LogonChallenge m;
    m.result = r.i32();
    m.salt = r.bytes<16>();
    // The two limits are taken as sent, with no range check here; deriveKeys() refuses
    // unacceptable ones before it hashes.
    m.opsLimit = r.u64();
    m.memLimit = r.u64();
    m.serverNonce = r.bytes<32>();
    r.end();
    return m;
}

ENCODE(LogonProof) {
    WireWriter w;
    w.bytes(proof);
    return std::move(w.data());
}
DECODE(LogonProof) {
    WireReader r(body);
    LogonProof m;
    m.proof = r.bytes<32>();
    r.end();
    return m;
}

ENCODE(LogonAnswer) {
    WireWriter w;
    w.i32(result);
    // Sent even when the logon fails, because the decoder expects these 32 bytes in any case.
    w.bytes(serverSignature);
    return std::move(w.data());
}
DECODE(LogonAnswer) {
    WireReader r(body);
    LogonAnswer m;
    m.result = r.i32();
    m.serverSignature = r.bytes<32>();
    r.end();
    return m;
}

ENCODE(ListAliases) {
    // The request has no fields, so its body is empty and the message type alone says what is
    // asked.
    return {};
}
DECODE(ListAliases) {
    WireReader r(body);
    // With nothing read before it, end() refuses a body that holds any byte at all.
    r.end();
    return {};
}

ENCODE(ListAliasesAnswer) {
    WireWriter w;
    w.i32(result);
    w.strings(names);
    return std::move(w.data());
}
DECODE(ListAliasesAnswer) {
    WireReader r(body);
    ListAliasesAnswer m;
    m.result = r.i32();
    m.names = r.strings();
    r.end();
    return m;
}

ENCODE(ListTables) {
    WireWriter w;
    w.str(alias);
    w.str(pattern);
    w.u8(withExtension ? 1 : 0);
    return std::move(w.data());
}
DECODE(ListTables) {
    WireReader r(body);
    ListTables m;
    m.alias = r.str();
    m.pattern = r.str();
    m.withExtension = readBool(r);
    r.end();
    return m;
}

ENCODE(ListTablesAnswer) {
    WireWriter w;
    w.i32(result);
    w.strings(names);
    return std::move(w.data());
}
DECODE(ListTablesAnswer) {
    WireReader r(body);
    ListTablesAnswer m;
    m.result = r.i32();
    m.names = r.strings();
    r.end();
    return m;
}

ENCODE(OpenDatabase) {
    WireWriter w;
    w.str(alias);
    return std::move(w.data());
}
DECODE(OpenDatabase) {
    WireReader r(body);
    OpenDatabase m;
    m.alias = r.str();
    r.end();
    return m;
}

ENCODE(OpenDatabaseAnswer) {
    WireWriter w;
    w.i32(result);
    w.u32(database);
    return std::move(w.data());
}
DECODE(OpenDatabaseAnswer) {
    WireReader r(body);
    OpenDatabaseAnswer m;
    m.result = r.i32();
    m.database = r.u32();
    r.end();
    return m;
}

ENCODE(CloseDatabase) {
    WireWriter w;
    w.u32(database);
    return std::move(w.data());
}
DECODE(CloseDatabase) {
    WireReader r(body);
    CloseDatabase m;
    m.database = r.u32();
    r.end();
    return m;
}

ENCODE(CloseDatabaseAnswer) {
    WireWriter w;
    w.i32(result);
    return std::move(w.data());
}
DECODE(CloseDatabaseAnswer) {
    WireReader r(body);
    CloseDatabaseAnswer m;
    m.result = r.i32();
    r.end();
    return m;
}

ENCODE(OpenTable) {
    WireWriter w;
    w.u32(database);
    w.str(table);
    // The mode travels as its number: SharedReadWrite is 0, ReadOnly 1 and Exclusive 2.
    w.u8(static_cast<std::uint8_t>(mode));
    w.i32(timeoutMs);
    return std::move(w.data());
}
DECODE(OpenTable) {
    WireReader r(body);
    OpenTable m;
    m.database = r.u32();
    m.table = r.str();
    const std::uint8_t mode = r.u8();
    // Checked before the cast, since a byte such as 3 names no mode. The test relies on Exclusive
    // being the last enumerator; a mode added after it would be refused until this bound is moved.
    if (mode > static_cast<std::uint8_t>(OpenMode::Exclusive))
        throw ProtocolError("open mode out of range (" + std::to_string(mode) + ")");
    m.mode = static_cast<OpenMode>(mode);
    m.timeoutMs = r.i32();
    // The field is signed, so both ends need a test; 0 and the maximum itself are accepted. The
    // encoder does not check, so a sender learns of a bad value only from the receiver's refusal.
    if (m.timeoutMs < 0 || m.timeoutMs > kMaxOpenTimeoutMs)
        throw ProtocolError("open time limit out of range (" + std::to_string(m.timeoutMs) + ")");
    r.end();
    return m;
}

ENCODE(OpenTableAnswer) {
    WireWriter w;
    w.i32(result);
    w.u32(cursor);
    // Each list is its count followed by its items, and the key fields form a list inside each
    // index.
    w.u32(static_cast<std::uint32_t>(dictionary.fields.size()));
    for (const auto& f : dictionary.fields) {
        w.str(f.name);
        w.str(f.type);
    }
    w.u32(static_cast<std::uint32_t>(dictionary.indexes.size()));
    for (const auto& i : dictionary.indexes) {
        w.i32(i.number);
        w.str(i.name);
        w.strings(i.keyFields);
    }
    return std::move(w.data());
}
DECODE(OpenTableAnswer) {
    WireReader r(body);
    OpenTableAnswer m;
    m.result = r.i32();
    m.cursor = r.u32();
    // A field takes at least 8 bytes: two empty strings, each a 4-byte length. Checking the count
    // against that minimum comes before reserve(), so a short body cannot ask for a huge
    // allocation; 80 bytes left allow at most 10 fields.
    const std::uint32_t fields = r.count(8);
    m.dictionary.fields.reserve(fields);
    for (std::uint32_t k = 0; k < fields; ++k) {
        FieldDef f;
        f.name = r.str();
        f.type = r.str();
        m.dictionary.fields.push_back(std::move(f));
    }
    // The minimum of 12 is the index number, the length of an empty name and the count of an empty
    // key list, 4 bytes each.
    const std::uint32_t indexes = r.count(12);
    m.dictionary.indexes.reserve(indexes);
    for (std::uint32_t k = 0; k < indexes; ++k) {
        IndexDef i;
        i.number = r.i32();
        i.name = r.str();
        i.keyFields = r.strings();
        m.dictionary.indexes.push_back(std::move(i));
    }
    r.end();
    return m;
}

ENCODE(CloseTable) {
    WireWriter w;
    w.u32(cursor);
    return std::move(w.data());
}
DECODE(CloseTable) {
    WireReader r(body);
    CloseTable m;
    m.cursor = r.u32();
    r.end();
    return m;
}

ENCODE(CloseTableAnswer) {
    WireWriter w;
    w.i32(result);
    return std::move(w.data());
}
DECODE(CloseTableAnswer) {
    WireReader r(body);
    CloseTableAnswer m;
    m.result = r.i32();
    r.end();
    return m;
}

ENCODE(StartRebuild) {
    WireWriter w;
    w.u32(database);
    w.str(table);
    w.i32(indexNumber);
    return std::move(w.data());
}
DECODE(StartRebuild) {
    WireReader r(body);
    StartRebuild m;
    m.database = r.u32();
    m.table = r.str();
    m.indexNumber = r.i32();
    r.end();
    return m;
}

ENCODE(StartRebuildAnswer) {
    WireWriter w;
    w.i32(result);
    w.i32(task);
    return std::move(w.data());
}
DECODE(StartRebuildAnswer) {
    WireReader r(body);
    StartRebuildAnswer m;
    m.result = r.i32();
    m.task = r.i32();
    r.end();
    return m;
}

ENCODE(StartPack) {
    WireWriter w;
    w.u32(database);
    w.str(table);
    return std::move(w.data());
}
DECODE(StartPack) {
    WireReader r(body);
    StartPack m;
    m.database = r.u32();
    m.table = r.str();
    r.end();
    return m;
}

// The body has the same two numbers as StartRebuildAnswer, and nothing inside it tells the two
// apart, so the reader must already know the message type.
ENCODE(StartPackAnswer) {
    WireWriter w;
    w.i32(result);
    w.i32(task);
    return std::move(w.data());
}
DECODE(StartPackAnswer) {
    WireReader r(body);
    StartPackAnswer m;
    m.result = r.i32();
    m.task = r.i32();
    r.end();
    return m;
}

ENCODE(TaskStatus) {
    WireWriter w;
    w.i32(task);
    w.i32(waitMs);
    return std::move(w.data());
}
DECODE(TaskStatus) {
    WireReader r(body);
    TaskStatus m;
    m.task = r.i32();
    m.waitMs = r.i32();
    // Zero is accepted, as is the maximum itself; a negative wait is refused.
    if (m.waitMs < 0 || m.waitMs > kMaxStatusWaitMs)
        throw ProtocolError("status wait out of range (" + std::to_string(m.waitMs) + ")");
    r.end();
    return m;
}

ENCODE(TaskStatusAnswer) {
    WireWriter w;
    w.i32(result);
    // The status is already an encoded record here and is copied as it stands, whereas
    // ListTasksAnswer holds decoded ones and encodes them as it writes.
    w.bytes(status);
    return std::move(w.data());
}
DECODE(TaskStatusAnswer) {
    WireReader r(body);
    TaskStatusAnswer m;
    m.result = r.i32();
    m.status = r.bytes<RebuildStatus::kEncodedSize>();
    r.end();
    return m;
}

ENCODE(ListTasks) {
    return {};
}
DECODE(ListTasks) {
    WireReader r(body);
    r.end();
    return {};
}

ENCODE(ListTasksAnswer) {
    WireWriter w;
    w.i32(result);
    w.u32(static_cast<std::uint32_t>(tasks.size()));
    for (const TaskInfo& t : tasks) {
        w.i32(t.id);
        w.str(t.alias);
        w.str(t.table);
        w.i32(t.indexNumber);
        w.str(t.indexName);
        // The writer is given unsigned 64-bit values, so the signed time and sizes are cast. No
        // bits change: -1 goes out as eight 0xFF bytes and the decoder's cast makes it -1 again.
        w.u64(static_cast<std::uint64_t>(t.startedUnixMs));
        w.u64(static_cast<std::uint64_t>(t.sizeBefore));
        w.u64(static_cast<std::uint64_t>(t.sizeAfter));
        w.bytes(t.status.encode());
    }
    return std::move(w.data());
}
DECODE(ListTasksAnswer) {
    WireReader r(body);
    ListTasksAnswer m;
    m.result = r.i32();
    // id, three string lengths, index, three 8-byte values and the status record
    constexpr std::size_t kMinTaskBytes = 4 + 3 * 4 + 4 + 3 * 8 + RebuildStatus::kEncodedSize;
    // With a 29-byte status record the minimum is 4 + 12 + 4 + 24 + 29 = 73 bytes, so 730 bytes
    // left allow at most 10 tasks. A field added to the task needs its smallest size added to the
    // sum; a sum that is too large would refuse valid lists of short entries.
    const std::uint32_t n = r.count(kMinTaskBytes);
    m.tasks.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        TaskInfo t;
        t.id = r.i32();
        t.alias = r.str();
        t.table = r.str();
        t.indexNumber = r.i32();
        t.indexName = r.str();
        t.startedUnixMs = static_cast<std::int64_t>(r.u64());
        t.sizeBefore = static_cast<std::int64_t>(r.u64());
        t.sizeAfter = static_cast<std::int64_t>(r.u64());
        const auto status = r.bytes<RebuildStatus::kEncodedSize>();
        t.status = RebuildStatus::decode(status.data());
        m.tasks.push_back(std::move(t));
    }
    r.end();
    return m;
}

ENCODE(CancelTask) {
    WireWriter w;
    w.i32(task);
    return std::move(w.data());
}
DECODE(CancelTask) {
    WireReader r(body);
    CancelTask m;
    // Any 32-bit number decodes; whether such a task exists is not decided here.
    m.task = r.i32();
    r.end();
    return m;
}

ENCODE(CancelTaskAnswer) {
    WireWriter w;
    w.i32(result);
    return std::move(w.data());
}
DECODE(CancelTaskAnswer) {
    WireReader r(body);
    CancelTaskAnswer m;
    m.result = r.i32();
    r.end();
    return m;
}

} // namespace ffserver::net
