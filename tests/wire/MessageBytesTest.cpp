// The exact bytes of message bodies: what the fields list in each message must produce, so
// that a reordered or retyped field shows here, not at a peer of another version.
#include "wire/Messages.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian pieces of an expected body, written out from the documented format.
struct Body {
    Bytes bytes;
    Body& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Body& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Body& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        return u32(static_cast<std::uint32_t>(v >> 32));
    }
    Body& str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Body& fill(std::size_t n, std::uint8_t v) {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
};

template <class M> void expectBody(const M& message, const Body& expected) {
    const std::string name = messageTypeName(static_cast<std::uint8_t>(M::kType));
    EXPECT_EQ(message.encode(), expected.bytes) << name;
    // and the bytes decode to a message that encodes the same again
    EXPECT_EQ(M::decode(expected.bytes).encode(), expected.bytes) << name;
    // the size counted from the field list is the size of the bytes written
    EXPECT_EQ(encodedSize(message), expected.bytes.size()) << name;
}

} // namespace

TEST(MessageBytes, RequestsAndAnswersKeepTheirLayout) {
    expectBody(Hello{"corvane"}, Body().str("corvane"));
    expectBody(HelloAnswer{0, "srv", true}, Body().u32(0).str("srv").u8(1));
    LogonStart start{"ann", {}};
    start.clientNonce.fill(0x11);
    expectBody(start, Body().str("ann").fill(32, 0x11));
    LogonChallenge challenge;
    challenge.result = 8726;
    challenge.salt.fill(0x22);
    challenge.opsLimit = 0x0102030405060708ull;
    challenge.memLimit = 3;
    challenge.serverNonce.fill(0x33);
    expectBody(challenge,
               Body().u32(8726).fill(16, 0x22).u64(0x0102030405060708ull).u64(3).fill(32, 0x33));
    expectBody(ListAliases{}, Body());
    expectBody(ListAliasesAnswer{0, "", {"A", "BC"}},
               Body().u32(0).str("").u32(2).str("A").str("BC"));
    expectBody(ListTables{"Demo", "O*", true}, Body().str("Demo").str("O*").u8(1));
    expectBody(OpenDatabaseAnswer{0, "", 0xA1B2C3D4u}, Body().u32(0).str("").u32(0xA1B2C3D4u));
    expectBody(OpenTable{7, "Orders", OpenMode::Exclusive, 500},
               Body().u32(7).str("Orders").u8(2).u32(500));
    expectBody(StartRebuild{7, "Orders", 2, "ByDate"},
               Body().u32(7).str("Orders").u32(2).str("ByDate"));
    // a failure's reason follows its code
    expectBody(StartPackAnswer{8714, "alias Demo, table Orders", -1},
               Body().u32(8714).str("alias Demo, table Orders").u32(0xFFFFFFFFu));
    expectBody(TaskStatusAnswer{8724, "why", {}}, Body().u32(8724).str("why").fill(29, 0));
    expectBody(TaskStatus{12, 1000}, Body().u32(12).u32(1000));
    expectBody(CancelTask{12}, Body().u32(12));
}

// The messages the test above leaves out, so that every request and answer has its bytes
// written down once.
TEST(MessageBytes, EveryOtherMessageKeepsItsLayout) {
    LogonProof proof;
    proof.proof.fill(0x44);
    expectBody(proof, Body().fill(32, 0x44));
    LogonAnswer logon;
    logon.result = 0;
    logon.serverSignature.fill(0x55);
    expectBody(logon, Body().u32(0).fill(32, 0x55));
    expectBody(ListTablesAnswer{8716, "alias X", {}}, Body().u32(8716).str("alias X").u32(0));
    expectBody(ListTablesAnswer{0, "", {"Orders"}}, Body().u32(0).str("").u32(1).str("Orders"));
    expectBody(OpenDatabase{"Demo"}, Body().str("Demo"));
    expectBody(CloseDatabase{0x01020304u}, Body().u32(0x01020304u));
    expectBody(CloseDatabaseAnswer{8722, "database 9"}, Body().u32(8722).str("database 9"));
    expectBody(CloseTable{5}, Body().u32(5));
    expectBody(CloseTableAnswer{0, ""}, Body().u32(0).str(""));
    expectBody(StartRebuildAnswer{0, "", 17}, Body().u32(0).str("").u32(17));
    expectBody(StartPack{7, "Orders"}, Body().u32(7).str("Orders").u8(0));
    expectBody(StartPack{7, "Orders", true}, Body().u32(7).str("Orders").u8(1));
    expectBody(StartCheck{7, "Orders"}, Body().u32(7).str("Orders"));
    expectBody(StartCheckAnswer{0, "", 18}, Body().u32(0).str("").u32(18));
    expectBody(TaskFigures{18}, Body().u32(18));
    expectBody(ListTasks{}, Body());
    expectBody(CancelTaskAnswer{8712, "task 99"}, Body().u32(8712).str("task 99"));
}

// A frame: its payload length (version and type bytes included), the version, the type,
// then the body.
TEST(MessageBytes, FrameWrapsTheBody) {
    EXPECT_EQ(frameOf(CancelTask{12}), (Bytes{6, 0, 0, 0, kProtocolVersion, 0x0E, 12, 0, 0, 0}));
    EXPECT_EQ(frameOf(CancelTaskAnswer{0, ""}),
              (Bytes{10, 0, 0, 0, kProtocolVersion, 0x8E, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// What a peer that has not logged on may announce for each type: the head, the fixed
// fields, and room for the strings of a hello or a logon start.
TEST(MessageBytes, PayloadLimitsBeforeLogon) {
    const struct {
        MessageType type;
        std::uint32_t limit;
    } cases[] = {
        {MessageType::Hello, 2 + 4 + 1024}, {MessageType::LogonStart, 2 + 4 + 256 + 32},
        {MessageType::LogonProof, 2 + 32},  {MessageType::ListAliases, 2 + 64},
        {MessageType::TaskStatus, 2 + 64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maxPayloadBeforeLogon(static_cast<std::uint8_t>(c.type)), c.limit)
            << messageTypeName(static_cast<std::uint8_t>(c.type));
}

// Each request names its answer, and the pairing is checked when the code compiles.
static_assert(AnswerOf<TaskStatus, TaskStatusAnswer>);
static_assert(AnswerOf<LogonStart, LogonChallenge>);
static_assert(!AnswerOf<TaskStatus, ListTasksAnswer>);
static_assert(!AnswerOf<ListTasks, TaskStatusAnswer>);
static_assert(Request<CancelTask>);
static_assert(!Request<CancelTaskAnswer>);

TEST(MessageBytes, DictionaryAndTaskListKeepTheirLayout) {
    OpenTableAnswer open;
    open.cursor = 5;
    open.dictionary.fields = {{"Id", "INTEGER"}};
    open.dictionary.indexes = {{0, "", {}}, {1, "ByName", {"Name", "Id"}}};
    expectBody(open, Body()
                         .u32(0)
                         .str("")
                         .u32(5)
                         .u32(1)
                         .str("Id")
                         .str("INTEGER")
                         .u32(2)
                         .u32(0)
                         .str("")
                         .u32(0)
                         .u32(1)
                         .str("ByName")
                         .u32(2)
                         .str("Name")
                         .str("Id"));

    TaskInfo task;
    task.id = 3;
    task.alias = "Demo";
    task.table = "Orders";
    task.indexNumber = -1;
    task.startedUnixMs = 0x0000018000000001ll;
    task.sizeBefore = 4096;
    task.sizeAfter = -1;
    task.status.percentDone = 40;
    task.status.finished = 1;
    task.reason = "why";
    Body status;
    status.u32(0).u32(0).u32(0).u32(0).u32(0).u32(40).u32(0).u8(1);
    Body expected;
    expected.u32(0).str("").u32(1).u32(3).str("Demo").str("Orders").u32(0xFFFFFFFFu).str("");
    expected.u64(0x0000018000000001ull).u64(4096).u64(0xFFFFFFFFFFFFFFFFull);
    expected.bytes.insert(expected.bytes.end(), status.bytes.begin(), status.bytes.end());
    expected.str("why");
    // online, the lock hold, and the figures before (one known) and after (none)
    expected.u8(0).u64(0xFFFFFFFFFFFFFFFFull);
    task.spaceBefore.sizeBytes = 8192;
    task.spaceBefore.method = FigureMethod::Measured;
    task.spaceBefore.measuredUnixMs = 5;
    expected.u32(0xFFFFFFFFu).str("").u64(8192).fill(24, 0xFF).u32(0xFFFFFFFFu).u8(0).u64(5);
    expected.u32(0xFFFFFFFFu).str("").fill(32, 0xFF).u32(0xFFFFFFFFu).u8(3).u64(0);
    expectBody(ListTasksAnswer{0, "", {task}}, expected);

    // A task line's fixed part: the id, the index number and three string lengths (4 bytes
    // each), three 8-byte values, the 29-byte record and the reason's length, the online flag,
    // the lock hold and two figures; its strings add their bytes.
    const std::size_t figure = 4 + 4 + 8 + 8 + 8 + 8 + 4 + 1 + 8; // 53
    EXPECT_EQ(encodedSize(SpaceFigure{}), figure);
    EXPECT_EQ(encodedSize(TaskInfo{}),
              4u + 4 + 4 + 4 + 4 + 8 + 8 + 8 + 29 + 4 + 1 + 8 + 2 * figure);
    EXPECT_EQ(encodedSize(task), 77u + 9 + 2 * figure + 4 + 6 + 3);
}

TEST(MessageBytes, FiguresKeepTheirLayout) {
    TaskFiguresAnswer answer;
    answer.space.table = "Orders";
    SpaceFigure table;
    table.sizeBytes = 0x0102030405060708ll;
    table.reclaimableBytes = 100;
    table.deadBytes = 60;
    table.freeBytes = 40;
    table.usedPermille = 875;
    table.method = FigureMethod::Sampled;
    table.measuredUnixMs = 0x0000018000000001ll;
    SpaceFigure index;
    index.indexNumber = 2;
    index.name = "ByDate";
    index.sizeBytes = 8192;
    answer.space.figures = {table, index};
    answer.space.note = "estimated";
    answer.space.lastRebuildUnixMs = 7;
    answer.space.lastPackUnixMs = 0;
    expectBody(answer, Body()
                           .u32(0)
                           .str("")
                           .str("Orders")
                           .u32(2)
                           // the table's own figure
                           .u32(0xFFFFFFFFu)
                           .str("")
                           .u64(0x0102030405060708ull)
                           .u64(100)
                           .u64(60)
                           .u64(40)
                           .u32(875)
                           .u8(1)
                           .u64(0x0000018000000001ull)
                           // index 2, its unknowns as -1, estimated
                           .u32(2)
                           .str("ByDate")
                           .u64(8192)
                           .fill(24, 0xFF)
                           .u32(0xFFFFFFFFu)
                           .u8(3)
                           .u64(0)
                           .str("estimated")
                           .u64(7)
                           .u64(0));
    expectBody(
        TaskFiguresAnswer{8725, "task 3 is a pack, not a check", {}},
        Body().u32(8725).str("task 3 is a pack, not a check").str("").u32(0).str("").u64(0).u64(0));

    // A method the protocol does not know is refused, whatever else the figure holds.
    for (const std::uint8_t method : {2, 4, 0xFF}) {
        Bytes body = TaskFiguresAnswer{0, "", {"T", {SpaceFigure{}}, "", 0, 0}}.encode();
        const std::size_t methodAt = 4 + 4 + 4 + 1 + 4 + 4 + 4 + 8 * 4 + 4;
        ASSERT_EQ(body[methodAt], 3);
        body[methodAt] = method;
        try {
            TaskFiguresAnswer::decode(body);
            ADD_FAILURE() << "method " << int(method) << " decoded";
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find("figure method"), std::string::npos) << e.what();
        }
    }
}

// A list's count is refused at once when the bytes left cannot hold that many of its
// smallest items, and read item by item when they can (here: items of zero bytes each).
TEST(MessageBytes, ListCountsAreCheckedAgainstTheSmallestItem) {
    struct Case {
        const char* what;
        void (*decode)(const Bytes&);
        Bytes body;
        const char* error; // expected in what(); nullptr: decodes
    } cases[] = {
        // a field is two strings: 8 bytes at least; the index count is missing after it
        {"fields, 7 bytes", [](const Bytes& b) { OpenTableAnswer::decode(b); },
         Body().u32(0).str("").u32(0).u32(1).fill(7, 0).bytes, "list count"},
        {"fields, 8 bytes", [](const Bytes& b) { OpenTableAnswer::decode(b); },
         Body().u32(0).str("").u32(0).u32(1).fill(8, 0).bytes, "ends early"},
        // an index is a number, a name and a key list: 12 bytes at least
        {"indexes, 11 bytes", [](const Bytes& b) { OpenTableAnswer::decode(b); },
         Body().u32(0).str("").u32(0).u32(0).u32(1).fill(11, 0).bytes, "list count"},
        {"indexes, 12 bytes", [](const Bytes& b) { OpenTableAnswer::decode(b); },
         Body().u32(0).str("").u32(0).u32(0).u32(1).fill(12, 0).bytes, nullptr},
        // a task line: id, three strings, index, three 8-byte values, the 29-byte record, the
        // reason, the online flag, the lock hold and two figures of 53 bytes each
        {"tasks, 191 bytes", [](const Bytes& b) { ListTasksAnswer::decode(b); },
         Body().u32(0).str("").u32(1).fill(191, 0).bytes, "list count"},
        {"tasks, 192 bytes", [](const Bytes& b) { ListTasksAnswer::decode(b); },
         Body().u32(0).str("").u32(1).fill(192, 0).bytes, nullptr},
        // a figure: index number, name, four 8-byte values, the permille, method and time:
        // 53 bytes at least
        {"figures, 52 bytes", [](const Bytes& b) { TaskFiguresAnswer::decode(b); },
         Body().u32(0).str("").str("T").u32(1).fill(52, 0).bytes, "list count"},
        // a name list: 4 bytes a name
        {"names, 7 bytes", [](const Bytes& b) { ListAliasesAnswer::decode(b); },
         Body().u32(0).str("").u32(2).fill(7, 0).bytes, "list count"},
        {"names, 8 bytes", [](const Bytes& b) { ListAliasesAnswer::decode(b); },
         Body().u32(0).str("").u32(2).fill(8, 0).bytes, nullptr},
    };
    for (const auto& c : cases) {
        try {
            c.decode(c.body);
            EXPECT_EQ(c.error, nullptr) << c.what << ": decoded";
        } catch (const ProtocolError& e) {
            ASSERT_NE(c.error, nullptr) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}
