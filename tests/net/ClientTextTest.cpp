// A client's text on its way to the server's log and back in answers: escaped, bounded, and a
// name over the protocol's bounds refused with a code on a connection that stays usable.
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "wire/Status.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace ffserver::net {

using namespace wire;
namespace {

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::ServerProcess;

// The lines of `text` that hold `part`.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

class ClientText : public ::testing::Test {
protected:
    void SetUp() override {
        DemoOptions demo;
        demo.tables = 1;
        demo.rows = 100;
        writeDemoAlias(dir_.path() / "demo", demo);
        const auto config = dir_.path() / "ffserver.conf";
        std::ofstream(config) << "alias Demo = demo\n";
        server_ = std::make_unique<ServerProcess>(config, dir_.path() / "log");
        client_ = std::make_unique<RawClient>(server_->port());
        ASSERT_EQ(client_->call<HelloAnswer>(Hello{"client text test"}).result, kOk);
        const auto db = client_->call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
        ASSERT_EQ(db.result, kOk);
        database_ = db.database;
    }
    // Whether the connection still answers.
    bool usable() { return client_->call<ListAliasesAnswer>(ListAliases{}).result == kOk; }

    testing_support::TempDir dir_{"ffnet-text"};
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<RawClient> client_;
    DatabaseHandle database_ = 0;
};

// The index name of a rebuild that finds no such index reaches the log as one line, its
// line breaks and quotes escaped: no forged line follows it.
TEST_F(ClientText, ForgedLinesInAnIndexNameStayOneEscapedLogLine) {
    const std::string forged = "gone\"\nffserver: task 1 cancelled by user 'alice' (127.0.0.1)\r\n"
                               "ffserver: \x1b[2Jcleared";
    const auto answer =
        client_->call<StartRebuildAnswer>(StartRebuild{database_, "Orders", 1, forged});
    EXPECT_EQ(answer.result, kNoSuchIndex);
    ASSERT_TRUE(server_->waitForLog("no longer exists")) << server_->log();
    const std::string log = server_->log();
    const auto lines = linesWith(log, "cancelled by user");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines[0].find("index \"gone\\\"\\x0Affserver: task 1 cancelled by user \\'alice\\' "
                            "(127.0.0.1)\\x0D\\x0Affserver: \\x1B[2Jcleared\" of table \"Orders\""),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(linesWith(log, "cleared").size(), 1u) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_TRUE(usable());
}

// Each name over 255 bytes is refused with a code and a reason that says which name, without
// repeating it; the answer fits its frame and the connection goes on.
TEST_F(ClientText, OverLongNamesAreRefusedWithACodeOnAConnectionThatStaysUsable) {
    const std::string longest(255, 'n');
    for (const std::size_t size : {std::size_t{256}, std::size_t{60000}, std::size_t{65536}}) {
        const std::string name(size, '\n');
        const struct {
            const char* what;
            Status got;
            ResultCode expected;
        } cases[] = {
            {"index name",
             [&] {
                 const auto a =
                     client_->call<StartRebuildAnswer>(StartRebuild{database_, "Orders", 1, name});
                 return Status(a.result, a.reason);
             }(),
             kInvalidRequest},
            {"table name",
             [&] {
                 const auto a = client_->call<StartPackAnswer>(StartPack{database_, name, false});
                 return Status(a.result, a.reason);
             }(),
             kInvalidName},
            {"table name",
             [&] {
                 const auto a = client_->call<OpenTableAnswer>(
                     OpenTable{database_, name, OpenMode::SharedReadWrite, 0});
                 return Status(a.result, a.reason);
             }(),
             kInvalidName},
            {"alias name",
             [&] {
                 const auto a = client_->call<OpenDatabaseAnswer>(OpenDatabase{name});
                 return Status(a.result, a.reason);
             }(),
             kInvalidRequest},
            {"table pattern",
             [&] {
                 const auto a = client_->call<ListTablesAnswer>(ListTables{"Demo", name, false});
                 return Status(a.result, a.reason);
             }(),
             kInvalidRequest},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.got.code(), c.expected) << c.what << " of " << size;
            EXPECT_EQ(c.got.reason(), std::string("the ") + c.what + " is " + std::to_string(size) +
                                          " bytes long; a name has at most 255");
        }
        EXPECT_TRUE(usable()) << size;
    }
    // At the bound the name is taken: the index is looked for, and not found.
    EXPECT_EQ(
        client_->call<StartRebuildAnswer>(StartRebuild{database_, "Orders", 1, longest}).result,
        kNoSuchIndex);
    EXPECT_EQ(server_->log().find("connection closed"), std::string::npos) << server_->log();
}

// A flood of rebuilds naming indexes that do not exist grows the log by one bounded line
// each, and by nothing for names over the bound. The growth is printed for the record.
TEST_F(ClientText, FloodOfLongNamesKeepsTheLogSmall) {
    constexpr int kRequests = 500;
    const auto logSize = [&] { return server_->log().size(); };
    const std::size_t start = logSize();
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(client_
                      ->call<StartRebuildAnswer>(
                          StartRebuild{database_, "Orders", 1, std::string(60000, 'x')})
                      .result,
                  kInvalidRequest);
    const std::size_t afterRefused = logSize();
    EXPECT_EQ(afterRefused, start) << "a refused name writes nothing";
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(client_
                      ->call<StartRebuildAnswer>(
                          StartRebuild{database_, "Orders", 1, std::string(255, '\n')})
                      .result,
                  kNoSuchIndex);
    ASSERT_TRUE(server_->waitForLog([&](const std::string& log) {
        return linesWith(log, "no longer exists").size() == kRequests;
    })) << server_->log().substr(0, 2000);
    const std::size_t grown = logSize() - afterRefused;
    EXPECT_LE(grown, std::size_t{kRequests} * 1024);
    std::printf("log growth: %d names of 60000 bytes: %zu bytes; %d names of 255 line breaks: "
                "%zu bytes (%zu a line)\n",
                kRequests, afterRefused - start, kRequests, grown, grown / kRequests);
}

} // namespace
} // namespace ffserver::net
