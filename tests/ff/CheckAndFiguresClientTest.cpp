// Checks, their figures and online packs through the client library, on both transports: the
// new requests reach the engine and their answers, reasons included, come back.
#include "ClientTestSupport.h"
#include "ff/EmbeddedEngine.h"
#include "ff/ff.h"
#include "wire/ResultCodes.h"

#include <gtest/gtest.h>
#include <memory>

namespace ff::test {

namespace {

// Runs each test twice, once against an engine inside the process and once against a server
// process over TCP. The fixture points the client configuration at one or the other before any
// request, so the test bodies are the same for both. A test starts a check or a pack, polls the
// task id to its end with runToEnd, and then asks for its figures or its entry in the task list.
enum class Via { Embedded, Tcp };

class CheckAndFiguresClient : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        data_ = std::make_unique<TestData>();
        if (GetParam() == Via::Tcp) {
            server_ = std::make_unique<ServerProcess>(data_->config, data_->dir.path() / "log");
            ConfigureClient(tcpConfig(server_->port()));
        } else {
            ConfigureClient(embeddedConfig(*data_));
        }
        database_.SetDatabaseName("Checks");
        database_.SetAliasName("Demo");
    }
    void TearDown() override {
        // Closes the database, then the client, and only then what answered them, so that closing
        // still has a peer. In embedded runs server_ is null and its reset does nothing.
        database_.Close();
        AutomaticClient().Close();
        ResetEmbeddedEngine();
        server_.reset();
    }

    // Polls a task as the window does, to its end; its final code and status.
    std::int32_t runToEnd(std::int32_t task, TffRebuildStatus& status) {
        bool finished = false;
        std::int32_t code = 0;
        // Asks at least once. An error code ends the loop even with finished still false, so a
        // failed task cannot keep it spinning.
        do
            code = DefaultSession().GetTaskStatus(task, finished, status);
        while (code == 0 && !finished);
        return code;
    }

    wire::TaskInfo listed(std::int32_t task) {
        std::vector<wire::TaskInfo> tasks;
        EXPECT_EQ(DefaultSession().GetTasks(tasks), 0);
        for (const auto& t : tasks)
            if (t.id == task)
                return t;
        // An ASSERT would need a void function, so this records the failure and hands the caller a
        // default entry.
        ADD_FAILURE() << "task " << task << " is not listed";
        return {};
    }

    std::unique_ptr<TestData> data_;
    std::unique_ptr<ServerProcess> server_;
    TffDatabase database_;
};

} // namespace

TEST_P(CheckAndFiguresClient, CheckRunsAsATaskAndAnswersItsFigures) {
    std::int32_t task = -1;
    ASSERT_EQ(database_.CheckTable(kOrders, task), 0);
    ASSERT_GE(task, 0);
    TffRebuildStatus status{};
    // No outcome is demanded here: ended may be 0 or the check's failure, and the figures request
    // has to return the same code.
    const std::int32_t ended = runToEnd(task, status);
    EXPECT_EQ(status.taskKind, 3);
    EXPECT_EQ(status.finished, 1);

    // The figures answer says what the check said: its figures, or its own failure.
    wire::TableSpace space;
    space.note = "stale";
    const std::int32_t figures = DefaultSession().GetTaskFigures(task, space);
    EXPECT_EQ(figures, ended) << ReasonFor(figures);
    if (figures == 0) {
        EXPECT_EQ(space.table, kOrders);
        ASSERT_FALSE(space.figures.empty());
        EXPECT_EQ(space.figures[0].indexNumber, -1);
    } else {
        EXPECT_NE(ReasonFor(figures).find(kOrders), std::string::npos) << ReasonFor(figures);
        EXPECT_TRUE(space.figures.empty());
        EXPECT_EQ(space.note, "");
    }
    EXPECT_EQ(database_.CheckTable("NoSuchTable", task), wire::kNoSuchTable);
    // task still held the finished check's id, so -1 shows that a refused start resets it.
    EXPECT_EQ(task, -1);
}

TEST_P(CheckAndFiguresClient, FiguresOfAnythingButAFinishedCheckSayWhy) {
    wire::TableSpace space;
    EXPECT_EQ(DefaultSession().GetTaskFigures(987654, space), wire::kObjectNotFound);
    std::int32_t pack = -1;
    ASSERT_EQ(database_.PackTable(kOrders, pack), 0);
    TffRebuildStatus status{};
    ASSERT_EQ(runToEnd(pack, status), 0);
    EXPECT_EQ(DefaultSession().GetTaskFigures(pack, space), wire::kInvalidRequest);
    EXPECT_NE(ReasonFor(wire::kInvalidRequest).find("not a check"), std::string::npos)
        << ReasonFor(wire::kInvalidRequest);

    // The pack's line in the task list carries how it went.
    const wire::TaskInfo done = listed(pack);
    EXPECT_FALSE(done.online);
    EXPECT_GE(done.lockHeldMs, 0);
}

TEST_P(CheckAndFiguresClient, OnlinePackOfADirectoryAliasIsRefusedSayingWhy) {
    std::int32_t task = -1;
    // The start itself succeeds; the refusal comes only as the task's final code.
    ASSERT_EQ(database_.PackTable(kOrders, true, task), 0);
    TffRebuildStatus status{};
    const std::int32_t ended = runToEnd(task, status);
    EXPECT_EQ(ended, wire::kInvalidRequest);
    // Read before listed(), since a later successful request drops the kept reason.
    EXPECT_NE(ReasonFor(ended).find("online"), std::string::npos) << ReasonFor(ended);
    const wire::TaskInfo refused = listed(task);
    EXPECT_FALSE(refused.online);
    // -1 sets a refused pack apart from one that ran, which reports 0 or more.
    EXPECT_EQ(refused.lockHeldMs, -1);
    EXPECT_NE(refused.reason.find("cannot be packed online"), std::string::npos) << refused.reason;
}

INSTANTIATE_TEST_SUITE_P(, CheckAndFiguresClient, ::testing::Values(Via::Embedded, Via::Tcp),
                         [](const auto& info) {
                             return info.param == Via::Tcp ? "OverTcp" : "Embedded";
                         });

} // namespace ff::test
