// The task list, cancelling a task and the run log, on a real engine and real table files.
#include "EngineFixture.h"
#include "ffserver/engine/TaskJson.h"
#include "ffserver/sqlite/DemoAlias.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ffserver::test {

namespace fs = std::filesystem;

namespace {

// An engine whose "Orders" table is big enough that a task is still running when the test
// cancels it.
class TaskControl : public BigDemoFixture {
protected:
    // Waits until the task has made some progress (so its work is under way), or a deadline
    // far beyond it passes.
    void waitUntilWorking(TaskId task) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        RebuildStatus status;
        // The loop ends on a finished task, on progress or at the deadline, and the two checks
        // after it tell these apart. A failed ASSERT returns from this helper only, so the calling
        // test still runs its next line.
        do
            engine_->taskStatus(task, 1000, status);
        while (!status.finished && status.percentDone == 0 &&
               std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(status.finished || status.percentDone > 0) << "no progress in time";
        ASSERT_FALSE(status.finished) << "the task ended before it could be cancelled";
    }
};

// Returns a copy, a snapshot that later progress does not change. ASSERT needs a void function, so
// a missing task is recorded with ADD_FAILURE and an empty TaskInfo goes back to the caller.
TaskInfo findTask(Engine& engine, TaskId id) {
    std::vector<TaskInfo> tasks;
    EXPECT_EQ(engine.listTasks(tasks), kOk);
    for (const auto& t : tasks)
        if (t.id == id)
            return t;
    ADD_FAILURE() << "task " << id << " is not listed";
    return {};
}

} // namespace

TEST_F(TaskControl, CancelRollsBackTheRebuildAndThePack) {
    const auto file = tableFile("Orders");
    const auto rows = countRows(file);
    const auto bytes = fs::file_size(file);
    // -1 selects the pack, the others a rebuild of that index. Each round also needs the one
    // before it to have released the table, or its task would make no progress.
    for (const int index : {1, 0, -1}) {
        TaskId task = -1;
        ASSERT_EQ(index < 0 ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                  kOk);
        // Cancelling before any work was done would leave nothing to roll back, and the checks
        // below would pass without proving anything.
        waitUntilWorking(task);
        const TaskInfo running = findTask(*engine_, task);
        EXPECT_EQ(running.status.finished, 0);
        EXPECT_GT(running.status.percentDone, 0);
        ASSERT_EQ(engine_->cancelTask(task), kOk);
        RebuildStatus status;
        EXPECT_EQ(runToEnd(task, nullptr, &status), kTaskCancelled) << "task " << index;
        EXPECT_EQ(status.resultCode, kTaskCancelled);
        EXPECT_EQ(resultText(status.resultCode), "Task cancelled.");
        // Rows and bytes were measured before the first round, so damage or growth left by any
        // cancelled task shows here, not just that of the latest one.
        EXPECT_EQ(countRows(file), rows);
        EXPECT_EQ(integrity(file), "ok");
        EXPECT_EQ(fs::file_size(file), bytes) << "the pack left the old file";
        EXPECT_FALSE(fs::exists(file.string() + ".pack-tmp"));
    }
    // The table still works: a task after the cancels completes.
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
}

TEST_F(TaskControl, CancelOfATaskWaitingForItsTableEndsItCancelled) {
    // A task wait far beyond the test's time limit: the cancel must not wait it out.
    restartEngine(600000);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    // This exclusive cursor is what keeps the rebuild from getting its table, so it has to stay
    // open until runToEnd has returned. Starting the task still succeeds, because the lock is met
    // by the task and not by the call that starts it.
    ASSERT_EQ(engine_->openTable(client_, database_, "Invoices", OpenMode::Exclusive, 1000, cursor,
                                 dictionary),
              kOk);
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Invoices", 0, task), kOk);
    ASSERT_EQ(engine_->cancelTask(task), kOk);
    EXPECT_EQ(runToEnd(task), kTaskCancelled);
    EXPECT_EQ(engine_->closeTable(client_, cursor), kOk);
}

// Regression: a pack that could not get its table reported "sizeBefore": null.
TEST_F(TaskControl, FailedPackReportsTheSizeItFound) {
    // With a wait this short the pack gives up by itself and ends with kTableLocked, while the
    // cursor opened below still holds the table.
    restartEngine(50);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(engine_->openTable(client_, database_, "Invoices", OpenMode::Exclusive, 1000, cursor,
                                 dictionary),
              kOk);
    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Invoices", task), kOk);
    EXPECT_EQ(runToEnd(task), kTableLocked);
    // Nothing was packed, so the size on disk must appear both as the size before and as the size
    // after.
    const auto size = static_cast<std::int64_t>(fs::file_size(tableFile("Invoices")));
    EXPECT_EQ(findTask(*engine_, task).sizeBefore, size);
    EXPECT_EQ(findTask(*engine_, task).sizeAfter, size);
    EXPECT_EQ(engine_->closeTable(client_, cursor), kOk);
}

TEST_F(TaskControl, CancelOfUnknownOrFinishedTasks) {
    EXPECT_EQ(engine_->cancelTask(999), kObjectNotFound);
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Invoices", 0, task), kOk);
    ASSERT_EQ(runToEnd(task), kOk);
    // Cancelling a finished task is accepted with kOk, whereas a number no task has gives
    // kObjectNotFound above.
    EXPECT_EQ(engine_->cancelTask(task), kOk);
    RebuildStatus status;
    EXPECT_EQ(engine_->taskStatus(task, 0, status), kOk) << "a finished task stays as it ended";
}

TEST_F(TaskControl, ListAndRunLogDescribeEachTask) {
    // Shared with the engine's workers, which may outlive this test's body.
    struct Log {
        std::mutex mutex;
        std::condition_variable written;
        std::vector<std::string> lines;
    };
    const auto log = std::make_shared<Log>();
    // Installed before either task starts, so that both lines are caught. The lambda holds its own
    // shared_ptr, which keeps the mutex and the lines alive for a late call.
    engine_->setTaskLog([log](const std::string& line) {
        {
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
        }
        // Notified after the inner block has released the mutex, so the woken test does not run
        // straight into a lock still held here.
        log->written.notify_all();
    });
    Dictionary dictionary;
    CursorHandle cursor = 0;
    // Opened only to read the index names, and closed again before the tasks need the table.
    ASSERT_EQ(engine_->openTable(client_, database_, "Invoices", OpenMode::ReadOnly, 1000, cursor,
                                 dictionary),
              kOk);
    engine_->closeTable(client_, cursor);
    // Fatal on purpose: indexes[1] is read below and would be out of range with fewer than two
    // entries.
    ASSERT_GE(dictionary.indexes.size(), 2u);
    TaskId rebuild = -1, pack = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Invoices", 1, rebuild), kOk);
    // The rebuild is run to its end before the pack starts, which is why its line is expected
    // first in the log.
    ASSERT_EQ(runToEnd(rebuild), kOk);
    ASSERT_EQ(engine_->startPack(client_, database_, "Invoices", pack), kOk);
    ASSERT_EQ(runToEnd(pack), kOk);

    const TaskInfo r = findTask(*engine_, rebuild);
    EXPECT_EQ(r.alias, "Demo");
    EXPECT_EQ(r.table, "Invoices");
    EXPECT_EQ(r.indexNumber, 1);
    EXPECT_EQ(r.indexName, dictionary.indexes[1].name);
    EXPECT_EQ(r.status.taskKind, 1);
    EXPECT_EQ(r.status.finished, 1);
    // The bound lies in September 2020, in milliseconds; an unset start or a time counted in
    // seconds would fall far below it.
    EXPECT_GT(r.startedUnixMs, 1'600'000'000'000);
    const TaskInfo p = findTask(*engine_, pack);
    EXPECT_EQ(p.indexNumber, -1);
    EXPECT_EQ(p.status.taskKind, 2);
    EXPECT_GT(p.sizeBefore, p.sizeAfter) << "the demo tables hold deleted rows";
    EXPECT_EQ(p.sizeAfter, static_cast<std::int64_t>(fs::file_size(tableFile("Invoices"))));

    // The line is written just after the task is seen finished.
    std::unique_lock lock(log->mutex);
    // The predicate covers lines written before the wait began as well as spurious wakeups. After
    // a timeout the size check fails the test before any line is indexed, and it also catches a
    // surplus line. The lock stays held while the lines are read.
    log->written.wait_for(lock, std::chrono::seconds(30), [&] { return log->lines.size() >= 2; });
    ASSERT_EQ(log->lines.size(), 2u);
    EXPECT_EQ(log->lines[0], taskJson(r));
    EXPECT_EQ(log->lines[1], taskJson(p));
}

TEST(TaskJson, EscapesWhatWouldBreakTheLine) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
        {"line\nbreak\ttab\x01", "\"line\\u000abreak\\u0009tab\\u0001\""},
        {"K\xC3\xB6ln \xE2\x82\xAC", "\"K\xC3\xB6ln \xE2\x82\xAC\""},
        {"bad \xC3 and \xFF", "\"bad \\ufffd and \\ufffd\""},
        {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
        {"c1 \xC2\x85 ls \xE2\x80\xA8 ps \xE2\x80\xA9", "\"c1 \\u0085 ls \\u2028 ps \\u2029\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonQuoted(c.text), c.quoted) << c.text;
}

TEST(TaskJson, PackHasSizesAndNoIndex) {
    TaskInfo pack;
    pack.id = 3;
    pack.alias = "Demo";
    pack.table = "Orders";
    pack.sizeBefore = 100;
    // A size of -1 means not known and is written as null, while the 100 above is written as a
    // number.
    pack.sizeAfter = -1;
    pack.status.taskKind = 2;
    pack.status.finished = 1;
    pack.status.resultCode = kTaskCancelled;
    // 1,765,000,000 seconds are 20,428 whole days, which end at 2025-12-06, plus 20,800 seconds,
    // or 05:46:40; the remaining 123 become the milliseconds.
    pack.startedUnixMs = 1'765'000'000'123;
    pack.reason = "alias Demo, table Orders";
    // Comparing the whole text also pins the order of the keys and the numeric value of
    // kTaskCancelled, so a change to either fails here.
    EXPECT_EQ(taskJson(pack),
              "{\"task\":3,\"alias\":\"Demo\",\"table\":\"Orders\",\"index\":null,"
              "\"indexName\":null,\"kind\":\"pack\",\"started\":\"2025-12-06T05:46:40.123Z\","
              "\"rows\":0,\"elapsedMs\":0,\"percent\":0,\"finished\":true,\"sizeBefore\":100,"
              "\"sizeAfter\":null,\"online\":false,\"lockHeldMs\":null,\"spaceBefore\":null,"
              "\"spaceAfter\":null,\"result\":8736,\"resultText\":\"Task cancelled.\","
              "\"reason\":\"alias Demo, table Orders\"}");
}

// A task the server refused before it started has no number and no start: null, not -1 and
// 1970.
TEST(TaskJson, ATaskThatNeverStartedHasNullNumberAndStart) {
    TaskInfo refused;
    refused.id = -1;
    refused.alias = "Demo";
    refused.table = "Orders";
    refused.status.taskKind = 2;
    refused.status.finished = 1;
    refused.status.resultCode = kTaskCancelled;
    const std::string json = taskJson(refused);
    // With position 0, rfind can match only at the very start, so this is a prefix check.
    EXPECT_EQ(json.rfind("{\"task\":null,\"alias\":\"Demo\"", 0), 0u) << json;
    EXPECT_NE(json.find("\"started\":null,"), std::string::npos) << json;
    EXPECT_EQ(json.find("1970"), std::string::npos) << json;
}

} // namespace ffserver::test
