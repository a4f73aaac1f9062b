// The seams the client and window tests put around embedded connections: what they log and
// the faults they cause, on a real engine over the client test data.
#include "tests/support/TransportSeams.h"

#include "ClientTestSupport.h"
#include "ff/EmbeddedEngine.h"
#include "ff/EmbeddedTransport.h"
#include "ff/TffClient.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "wire/ResultCodes.h"

#include <chrono>
#include <gtest/gtest.h>

namespace ff::test {
namespace {

using testing_support::FaultSwitches;
using testing_support::TransportSeams;
using namespace ffserver; // result codes

class TransportSeamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig config = loadServerConfig(data_.config, builtInStorageProviders());
        // Long enough that a task waiting for a table held open runs until the test lets it.
        config.taskWaitMs = 60000;
        engine_ = std::make_shared<Engine>(config, builtInEngineOptions());
        connection_ = seams_.wrap(std::make_unique<EmbeddedTransport>(engine_, 50));
        ASSERT_EQ(connection_->openDatabase("Demo", database_), kOk);
    }

    // Polls a task through the seams until it has finished (a deadline far beyond the demo
    // tables' tasks); the last code.
    std::int32_t runToEnd(std::int32_t task, RebuildStatus* last = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        RebuildStatus status;
        std::int32_t rc = kOk;
        do {
            rc = connection_->taskStatus(task, 1000, status);
        } while (rc == kOk && !status.finished && std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(rc != kOk || status.finished) << "task " << task << " did not finish";
        if (last)
            *last = status;
        return rc;
    }

    TestData data_;
    TransportSeams seams_;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Transport> connection_;
    std::uint32_t database_ = 0;
};

TEST_F(TransportSeamsTest, RequestLogRecordsRequestsInOrder) {
    seams_.clearRequests();
    std::vector<std::string> names;
    connection_->listAliases(names);
    std::uint32_t database = 0;
    connection_->openDatabase("Demo", database);
    std::int32_t task = 0;
    connection_->startRebuild(database, kOrders, 2, "", task);
    connection_->startPack(database, kOrders, false, task);
    RebuildStatus status;
    connection_->taskStatus(task, 0, status);
    const auto log = seams_.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "listAliases");
    EXPECT_EQ(log[1], "openDatabase Demo");
    EXPECT_EQ(log[2], "rebuildIndex Orders 2");
    EXPECT_EQ(log[3], "pack Orders");
    EXPECT_EQ(log[4], "taskStatus " + std::to_string(task));
}

TEST_F(TransportSeamsTest, FaultSwitchesChangeTheAnswers) {
    FaultSwitches faults;
    faults.failStartRequestNumber = 2;
    faults.failStartRequestCode = kTableLocked;
    seams_.setFaults(faults);
    std::int32_t task = -1;
    ASSERT_EQ(connection_->startRebuild(database_, "Customers", 1, "", task), kOk);
    ASSERT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(connection_->startRebuild(database_, "Customers", 1, "", task), kTableLocked);
    EXPECT_EQ(task, -1);

    faults = {};
    faults.failStatusQueryNumber = 2;
    faults.failStatusQueryCode = kConnectionLost;
    faults.finishTasksAtOnce = true;
    seams_.setFaults(faults);
    ASSERT_EQ(connection_->startPack(database_, "Customers", false, task), kOk);
    RebuildStatus status;
    ASSERT_EQ(connection_->taskStatus(task, 0, status), kOk);
    EXPECT_EQ(status.finished, 1); // finished before its first status query
    EXPECT_EQ(connection_->taskStatus(task, 0, status), kConnectionLost);
    EXPECT_EQ(connection_->taskStatus(task, 0, status), kOk);

    faults = {};
    faults.failListAliasesCode = kAccessDenied;
    faults.failListTablesCode = kAccessDenied;
    seams_.setFaults(faults);
    std::vector<std::string> names{"left over"};
    EXPECT_EQ(connection_->listAliases(names), kAccessDenied);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(connection_->listTables("Demo", "", false, names), kAccessDenied);
    EXPECT_TRUE(names.empty());
    // As a storage's own failure: an alias that does not exist is still answered as such.
    EXPECT_EQ(connection_->listTables("Nowhere", "", false, names), kNoSuchAlias);

    // Another client holds the table, so that the pack waits, running, for it to go.
    faults = {};
    faults.reportPercentAbove100 = 150;
    seams_.setFaults(faults);
    const ClientId other = engine_->connectClient("other");
    DatabaseHandle database = 0;
    ASSERT_EQ(engine_->openDatabase(other, "Demo", database), kOk);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(
        engine_->openTable(other, database, "Customers", OpenMode::ReadOnly, 0, cursor, dictionary),
        kOk);
    ASSERT_EQ(connection_->startPack(database_, "Customers", false, task), kOk);
    ASSERT_EQ(connection_->taskStatus(task, 0, status), kOk);
    EXPECT_EQ(status.percentDone, 150);

    // Held running: the finished pack still reads as running at 50 %, until released.
    faults = {};
    faults.holdTasksRunning = true;
    seams_.setFaults(faults);
    engine_->closeTable(other, cursor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    RebuildStatus direct;
    while (engine_->taskStatus(task, 1000, direct) == kOk && !direct.finished &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(direct.finished, 1);
    ASSERT_EQ(connection_->taskStatus(task, 0, status), kOk);
    EXPECT_EQ(status.finished, 0);
    EXPECT_EQ(status.percentDone, 50);
    seams_.setFaults({});
    ASSERT_EQ(runToEnd(task, &status), kOk);
    EXPECT_EQ(status.percentDone, 100);
    engine_->releaseClient(other);
}

TEST_F(TransportSeamsTest, WrapsTheClientsEmbeddedConnections) {
    // The client library's own connections: embedded ones go through the seams.
    ConfigureClient(embeddedConfig(data_));
    TffClient client("Seams");
    client.Open();
    seams_.clearRequests();
    std::vector<std::string> names;
    client.Connection().listAliases(names);
    EXPECT_EQ(seams_.requests(), std::vector<std::string>{"listAliases"});
    client.Close();
    ResetEmbeddedEngine();
}

} // namespace
} // namespace ff::test
