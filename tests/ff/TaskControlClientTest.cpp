// The task list and cancel through the client library, on both transports: a cancelled task
// ends the window's polling with the "Task cancelled." error, as any failed task does.
#include "ClientTestSupport.h"
#include "ff/EmbeddedEngine.h"
#include "ff/ff.h"
#include "wire/ResultCodes.h"

#include <gtest/gtest.h>
#include <memory>

namespace ff::test {

namespace {

enum class Via { Embedded, Tcp };

class TaskControlClient : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        data_ = std::make_unique<TestData>();
        if (GetParam() == Via::Tcp) {
            server_ = std::make_unique<ServerProcess>(data_->config, data_->dir.path() / "log");
            ConfigureClient(tcpConfig(server_->port()));
        } else {
            ConfigureClient(embeddedConfig(*data_));
        }
        database_.SetDatabaseName("Ops");
        database_.SetAliasName("Demo");
        table_.SetDatabaseName("Ops");
        table_.SetTableName(kOrders);
        table_.SetTimeout(10000);
    }
    void TearDown() override {
        table_.Close();
        database_.Close();
        AutomaticClient().Close();
        ResetEmbeddedEngine();
        server_.reset();
    }

    std::unique_ptr<TestData> data_;
    std::unique_ptr<ServerProcess> server_;
    TffDatabase database_;
    TffTable table_;
};

} // namespace

TEST_P(TaskControlClient, CancelledTaskEndsThePollWithItsError) {
    // The table held exclusively: the task waits for it, so it is surely running when
    // cancelled (and the cancel must not wait out the server's task wait).
    table_.SetExclusive(true);
    table_.Open();
    std::int32_t task = -1;
    ASSERT_EQ(database_.ReIndexTable(kOrders, 1, task), 0);

    std::vector<wire::TaskInfo> tasks;
    ASSERT_EQ(DefaultSession().GetTasks(tasks), 0);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].id, task);
    EXPECT_EQ(tasks[0].alias, "Demo");
    EXPECT_EQ(tasks[0].table, kOrders);
    EXPECT_EQ(tasks[0].indexNumber, 1);
    EXPECT_EQ(tasks[0].status.finished, 0);

    EXPECT_EQ(DefaultSession().CancelTask(task), 0);
    EXPECT_EQ(DefaultSession().CancelTask(task + 1000), wire::kObjectNotFound);
    // Polled as the window polls: the cancel reaches it as an error.
    try {
        bool finished = false;
        TffRebuildStatus status{};
        do
            Check(DefaultSession().GetTaskStatus(task, finished, status));
        while (!finished);
        FAIL() << "the cancelled task ended well";
    } catch (const EffDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), wire::kTaskCancelled);
        EXPECT_EQ(e.ErrorText(), "Task cancelled.");
    }
    table_.Close();

    // The table takes the next task as usual.
    ASSERT_EQ(database_.ReIndexTable(kOrders, 1, task), 0);
    bool finished = false;
    TffRebuildStatus status{};
    do
        Check(DefaultSession().GetTaskStatus(task, finished, status));
    while (!finished);
    ASSERT_EQ(DefaultSession().GetTasks(tasks), 0);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].status.resultCode, wire::kTaskCancelled);
    EXPECT_EQ(tasks[1].status.resultCode, 0);
}

INSTANTIATE_TEST_SUITE_P(, TaskControlClient, ::testing::Values(Via::Embedded, Via::Tcp),
                         [](const auto& info) {
                             return info.param == Via::Tcp ? "OverTcp" : "Embedded";
                         });

} // namespace ff::test
