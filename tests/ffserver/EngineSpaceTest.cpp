// The engine's check tasks, figures answers, figures before and after each task, online packs
// and the run history, through a storage wrapper that answers known figures and records what
// it was asked.
#include "EngineFixture.h"
#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/RunHistory.h"
#include "ffserver/engine/TaskJson.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/storage/StorageWrapping.h"
#include "tests/support/LogRecorder.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace ffserver::test {

namespace fs = std::filesystem;

namespace {

// What the wrapped storage was asked, and how it answers. Shared by the test and every
// storage the engine makes.
struct Probe {
    // Known answers figures at once, Fails and Locked return an error, Slow works until asked to
    // stop and then returns no figures, and Gate waits at the gate before measuring like Known.
    enum class Measure { Known, Fails, Locked, Slow, Gate };

    std::mutex mutex;
    std::condition_variable changed;
    Measure measure = Measure::Known;
    bool gateOpen = false;   // Measure::Gate and gated packs wait for it
    bool gatePacks = false;  // an online pack waits for the gate
    bool insideGate = false; // someone waits at the gate now
    std::vector<SpaceScope> scopes;
    std::vector<bool> packOnline; // each pack's options.online
    std::int64_t nextSize = 1000; // each figure measured takes the next size

    // Nothing closes the gate again, so whoever comes to it later walks straight through.
    void openGate() {
        std::lock_guard lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
    // The predicate also covers a task that arrived before this call. The limit of 30 seconds
    // turns a task that never arrives into a failed assertion instead of a hanging test.
    bool waitUntilInsideGate() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return insideGate; });
    }
    // Announces the arrival first, so that the test can act while the task is held. The wait is
    // cut into slices of 5 ms because a stop request does not signal this condition variable and
    // has to be polled.
    void passGate(const TaskProgress& progress) {
        std::unique_lock lock(mutex);
        insideGate = true;
        changed.notify_all();
        while (!gateOpen && !progress.stopRequested())
            changed.wait_for(lock, std::chrono::milliseconds(5));
    }
};

// Forwards everything to the real storage but the figures, and online packs, which it answers
// itself.
class FigureStorage final : public AliasStorage {
public:
    // The probe is shared with the fixture, so its records and switches stay the same when
    // makeEngine replaces the engine and its storages.
    FigureStorage(std::unique_ptr<AliasStorage> inner, std::shared_ptr<Probe> probe)
        : inner_(std::move(inner)), probe_(std::move(probe)) {}

    Status open(std::string& lockScope) override { return inner_->open(lockScope); }
    std::string tableExtension() const override { return inner_->tableExtension(); }
    Status listTables(std::vector<std::string>& names) override {
        return inner_->listTables(names);
    }
    Status probeTable(const std::string& table, bool& writable) override {
        return inner_->probeTable(table, writable);
    }
    Status checkMayChange(const std::string& table) override {
        return inner_->checkMayChange(table);
    }
    Status readDictionary(const std::string& table, Dictionary& dictionary) override {
        return inner_->readDictionary(table, dictionary);
    }
    Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                        const std::string& indexName, TaskProgress& progress) override {
        return inner_->rebuildIndex(table, indexNumber, indexName, progress);
    }
    Status pack(const std::string& table, const PackOptions& options, TaskProgress& progress,
                PackOutcome& outcome) override {
        bool gate = false;
        {
            // The lock ends with this block because passGate locks the same mutex, which is not
            // recursive; calling it with the lock held would deadlock.
            std::lock_guard lock(probe_->mutex);
            probe_->packOnline.push_back(options.online);
            gate = probe_->gatePacks;
        }
        if (!options.online)
            return inner_->pack(table, options, progress, outcome);
        // The directory storage cannot pack online; this one says it did, as a database would.
        if (gate)
            probe_->passGate(progress);
        outcome.online = true;
        // A fixed value that tests can recognise, to tell the storage's own figure from a time
        // taken by the engine.
        outcome.lockHeldMs = 7;
        return kOk;
    }
    // Records the scope it was asked for, then acts out the chosen behaviour. Known and Gate go on
    // to build one invented figure for each object in the scope, with the index names and numbers
    // taken from the real dictionary.
    Status measureSpace(const std::string& table, const SpaceScope& scope, TaskProgress& progress,
                        TableSpace& space) override {
        Probe::Measure measure;
        {
            // Copies the behaviour once, so it cannot change halfway through this call, and frees
            // the mutex for passGate and for the test while a slow or gated measurement runs.
            std::lock_guard lock(probe_->mutex);
            probe_->scopes.push_back(scope);
            measure = probe_->measure;
        }
        if (measure == Probe::Measure::Fails)
            return Status(kIoError, "figures refused on purpose");
        if (measure == Probe::Measure::Locked)
            return Status(kTableLocked, "held by another session on purpose");
        // Returns success without a single figure, so the engine has to cope with an empty answer
        // as well as with an error.
        if (measure == Probe::Measure::Slow) {
            // Work that only ends when asked to.
            while (!progress.stopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return kOk;
        }
        // A stop request also ends the wait, and the code below still adds figures and returns
        // kOk. CancelledCheckKeepsNoFigures relies on this.
        if (measure == Probe::Measure::Gate)
            probe_->passGate(progress);
        Dictionary dictionary;
        if (const Status rc = inner_->readDictionary(table, dictionary); !rc.ok())
            return rc;
        // Taken for the rest of the function, because each figure made below moves nextSize on.
        std::lock_guard lock(probe_->mutex);
        const auto figure = [&](std::int32_t number, const std::string& name) {
            SpaceFigure f;
            f.indexNumber = number;
            f.name = name;
            // Sizes rise by one with each figure: the first is 1000, the next 1001. Two
            // measurements of the same object can thus be told apart.
            f.sizeBytes = probe_->nextSize++;
            f.reclaimableBytes = 10;
            f.method = FigureMethod::Measured;
            f.measuredUnixMs = 1'765'000'000'000;
            return f;
        };
        if (scope.table)
            space.figures.push_back(figure(-1, ""));
        // Index number 0 is passed over. A scope with indexes set takes all the others; one with
        // only indexName set takes the single index of that name.
        for (const auto& index : dictionary.indexes)
            if (index.number > 0 && (scope.indexes || index.name == scope.indexName))
                space.figures.push_back(figure(index.number, index.name));
        return kOk;
    }
    std::int64_t tableSize(const std::string& table) override { return inner_->tableSize(table); }

private:
    std::unique_ptr<AliasStorage> inner_;
    std::shared_ptr<Probe> probe_;
};

class EngineSpace : public EngineFixture {
protected:
    // The base class has to run first, since makeEngine builds on its directories. The engine it
    // leaves behind is then replaced by one with wrapped storages.
    void SetUp() override {
        EngineFixture::SetUp();
        makeEngine();
    }

    // The engine anew over the wrapped storages; `stateDir` empty: no state directory.
    void makeEngine(const fs::path& stateDir = {}, bool aliasPacksOnline = false,
                    std::int32_t taskWaitMs = 300) {
        // The old engine is gone before the new one starts, so two never work on the same tables
        // and state directory at once. Its client and database handles are replaced at the end of
        // this method.
        engine_.reset();
        ServerConfig config;
        config.aliases = {{"Demo", demoDir_}, {"Empty", dir_->path() / "empty"}};
        if (aliasPacksOnline)
            config.aliases[0].settings["pack"] = "online";
        // Bounds the wait for a locked table and also the measurements around a task, so a short
        // value keeps the tests that run into the limit quick.
        config.taskWaitMs = taskWaitMs;
        config.stateDirectory = stateDir;
        EngineOptions options = builtInEngineOptions();
        options.providers =
            wrapStorages(options.providers,
                         [probe = probe_](std::unique_ptr<AliasStorage> inner,
                                          const AliasEntry&) -> std::unique_ptr<AliasStorage> {
                             return std::make_unique<FigureStorage>(std::move(inner), probe);
                         });
        options.log = log_.sink();
        engine_ = std::make_unique<Engine>(config, options);
        client_ = engine_->connectClient("test");
        // A failed ASSERT leaves only this method, not the test that called it.
        ASSERT_EQ(engine_->openDatabase(client_, "Demo", database_), kOk);
    }

    // Finds the task in the engine's list, which still holds it after it has finished. If it is
    // missing, the test is marked as failed and goes on with a default TaskInfo.
    TaskInfo info(TaskId task) {
        std::vector<TaskInfo> tasks;
        EXPECT_EQ(engine_->listTasks(tasks), kOk);
        for (const auto& t : tasks)
            if (t.id == task)
                return t;
        ADD_FAILURE() << "task " << task << " is not listed";
        return {};
    }

    TaskId pack(const std::string& table, bool online = false) {
        TaskId task = -1;
        PackOptions options;
        options.online = online;
        EXPECT_EQ(engine_->startPack(client_, database_, table, options, task), kOk);
        return task;
    }

    // Made together with the fixture object, so it already exists when SetUp builds the first
    // wrapped engine, and it is kept across later calls of makeEngine.
    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
    testing_support::LogRecorder log_;
};

} // namespace

// Runs the request's wish and the alias setting against each other: either one alone is enough to
// make the storage be asked for an online pack.
TEST_F(EngineSpace, PackPassesTheOnlineWishAndRecordsTheOutcome) {
    const struct {
        bool asked;
        bool aliasSetting;
        bool storageAskedOnline;
    } cases[] = {
        {false, false, false},
        {true, false, true},
        {false, true, true}, // `alias-pack NAME = online` makes every pack of the alias online
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + "/" + std::to_string(c.aliasSetting));
        // The probe outlives the engine of the previous case, so its record has to be emptied for
        // the comparison with a single entry to hold.
        probe_->packOnline.clear();
        makeEngine({}, c.aliasSetting);
        const TaskId task = pack("Orders", c.asked);
        ASSERT_EQ(runToEnd(task), kOk);
        ASSERT_EQ(probe_->packOnline, std::vector<bool>{c.storageAskedOnline});
        const TaskInfo done = info(task);
        EXPECT_EQ(done.online, c.storageAskedOnline);
        // Online, the 7 ms reported by FigureStorage must come through unchanged. Offline, the
        // real storage does the pack and the time depends on the machine, so only its being known
        // is checked.
        if (c.storageAskedOnline)
            EXPECT_EQ(done.lockHeldMs, 7) << "the storage's own account";
        else
            EXPECT_GE(done.lockHeldMs, 0) << "an offline pack holds the table all along";
        const std::string json = taskJson(done);
        EXPECT_NE(json.find(std::string("\"online\":") + (c.storageAskedOnline ? "true" : "false")),
                  std::string::npos)
            << json;
    }
}

TEST_F(EngineSpace, EachTaskMeasuresWhatItWorksOnBeforeAndAfter) {
    Dictionary dictionary;
    CursorHandle cursor = 0;
    // Opened only to learn the name of index 1 from the dictionary, and closed again so that this
    // cursor cannot hold up the tasks below.
    ASSERT_EQ(
        engine_->openTable(client_, database_, "Orders", OpenMode::ReadOnly, 0, cursor, dictionary),
        kOk);
    ASSERT_EQ(engine_->closeTable(client_, cursor), kOk);
    ASSERT_GE(dictionary.indexes.size(), 2u);
    const std::string index1 = dictionary.indexes[1].name;
    // A pack and a rebuild with index number 0 both count as work on the whole table, so the
    // table's figure is expected, with an empty name and number -1. A rebuild of index 1 expects
    // only the figure of that index.
    const struct {
        std::int32_t index; // -1: a pack
        std::string figureName;
    } cases[] = {{-1, ""}, {0, ""}, {1, index1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        probe_->scopes.clear();
        TaskId task = -1;
        if (c.index < 0)
            task = pack("Orders");
        else
            ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", c.index, task), kOk);
        ASSERT_EQ(runToEnd(task), kOk);
        ASSERT_EQ(probe_->scopes.size(), 2u) << "once before, once after";
        for (const auto& scope : probe_->scopes) {
            EXPECT_EQ(scope.table, c.figureName.empty());
            EXPECT_FALSE(scope.indexes);
            EXPECT_EQ(scope.indexName, c.figureName);
        }
        const TaskInfo done = info(task);
        EXPECT_EQ(done.spaceBefore.name, c.figureName);
        EXPECT_EQ(done.spaceBefore.indexNumber, c.figureName.empty() ? -1 : 1);
        EXPECT_GE(done.spaceBefore.sizeBytes, 1000);
        // Each scope here yields exactly one figure, so the second measurement gets the next size:
        // 1000 and 1001 for the pack, 1002 and 1003 for the rebuild with number 0, then 1004 and
        // 1005.
        EXPECT_EQ(done.spaceAfter.sizeBytes, done.spaceBefore.sizeBytes + 1) << "measured again";
        const std::string json = taskJson(done);
        EXPECT_NE(json.find("\"spaceBefore\":{"), std::string::npos) << json;
        EXPECT_NE(json.find("\"spaceAfter\":{"), std::string::npos) << json;
    }
}

// Covers a measurement that returns an error and one that ends only when the engine loses patience
// and asks it to stop. Both leave the sizes at -1, which the JSON shows as null, while the pack
// itself succeeds.
TEST_F(EngineSpace, AFailedOrSlowMeasurementNeverFailsTheTask) {
    for (const auto measure : {Probe::Measure::Fails, Probe::Measure::Slow}) {
        probe_->measure = measure;
        const TaskId task = pack("Customers");
        ASSERT_EQ(runToEnd(task), kOk);
        const TaskInfo done = info(task);
        EXPECT_EQ(done.spaceBefore.sizeBytes, -1);
        EXPECT_EQ(done.spaceAfter.sizeBytes, -1);
        EXPECT_NE(taskJson(done).find("\"spaceBefore\":null"), std::string::npos);
    }
    EXPECT_TRUE(log_.waitFor("figures refused on purpose"));
    EXPECT_TRUE(log_.waitFor("it took longer than the task wait"));
}

// The figures around a task never wait for another session's lock (the task's own wait is
// the one the task wait bounds): a table found locked leaves the figure unknown and the task
// goes on to its own wait. A check waits as any reader would.
TEST_F(EngineSpace, FiguresAroundATaskNeverWaitForALock) {
    // The storage returns kTableLocked at once without holding a lock, so the pack that follows
    // finds the table free and can succeed.
    probe_->measure = Probe::Measure::Locked;
    const TaskId task = pack("Customers");
    EXPECT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(info(task).spaceBefore.sizeBytes, -1);
    std::lock_guard lock(probe_->mutex);
    // Makes sure there was a measurement at all; with an empty list the loop below would pass
    // without checking anything.
    ASSERT_FALSE(probe_->scopes.empty());
    for (const auto& scope : probe_->scopes)
        EXPECT_FALSE(scope.waitForLocks);
}

TEST_F(EngineSpace, CheckTaskMeasuresEveryFigureAndChangesNothing) {
    // Size and write time are taken before the check and compared at the end, to show that the
    // table file was left alone.
    const auto sizeBefore = fs::file_size(tableFile("Orders"));
    const auto writtenBefore = fs::last_write_time(tableFile("Orders"));
    TaskId task = -1;
    ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", task), kOk);
    RebuildStatus last;
    ASSERT_EQ(runToEnd(task, nullptr, &last), kOk);
    EXPECT_EQ(last.taskKind, 3);
    EXPECT_EQ(last.percentDone, 100);
    // A check is itself the measurement, so the storage is asked once, not before and after as
    // with a pack or a rebuild.
    ASSERT_EQ(probe_->scopes.size(), 1u);
    EXPECT_TRUE(probe_->scopes[0].table);
    EXPECT_TRUE(probe_->scopes[0].indexes);
    EXPECT_TRUE(probe_->scopes[0].waitForLocks) << "a check waits as any reader would";

    TableSpace space;
    ASSERT_EQ(engine_->taskFigures(task, space), kOk);
    EXPECT_EQ(space.table, "Orders");
    // The table's figure and those of at least two indexes, with the table first and the indexes
    // following in the order of their numbers.
    ASSERT_GE(space.figures.size(), 3u);
    EXPECT_EQ(space.figures[0].indexNumber, -1);
    EXPECT_EQ(space.figures[1].indexNumber, 1);
    // Zero stands for "never": this engine has neither packed nor rebuilt the table.
    EXPECT_EQ(space.lastPackUnixMs, 0);
    EXPECT_EQ(space.lastRebuildUnixMs, 0);
    EXPECT_EQ(fs::file_size(tableFile("Orders")), sizeBefore);
    EXPECT_EQ(fs::last_write_time(tableFile("Orders")), writtenBefore);
    // The searched text runs straight from the kind to the start time, so it also shows that the
    // JSON of a check puts nothing between them.
    EXPECT_NE(taskJson(info(task)).find("\"kind\":\"check\",\"started\""), std::string::npos);
}

TEST_F(EngineSpace, CheckNeedsOnlyReadAccessAndAnExistingTable) {
    // Takes away write permission on the file, so a check that tried to open the table for writing
    // would be refused.
    ASSERT_EQ(::chmod(tableFile("Products").c_str(), 0444), 0);
    TaskId task = -1;
    ASSERT_EQ(engine_->startCheck(client_, database_, "Products", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(engine_->startCheck(client_, database_, "Missing", task), kNoSuchTable);
    // A refused start overwrites the id left from the successful check with -1, so a caller cannot
    // go on polling the earlier task by mistake.
    EXPECT_EQ(task, -1);
    EXPECT_EQ(engine_->startCheck(client_, database_, "../x", task), kInvalidName);
}

// Goes through four reasons for having no figures: an unknown task, a task of another kind, a
// check still running and a check that failed. Each has to be told apart by its code or its reason
// text.
TEST_F(EngineSpace, FiguresAnswerSaysWhyWhenThereAreNone) {
    TableSpace space;
    const Status unknown = engine_->taskFigures(987654, space);
    EXPECT_EQ(unknown.code(), kObjectNotFound);

    const TaskId packed = pack("Customers");
    ASSERT_EQ(runToEnd(packed), kOk);
    const Status notCheck = engine_->taskFigures(packed, space);
    EXPECT_EQ(notCheck.code(), kInvalidRequest);
    EXPECT_NE(notCheck.reason().find("not a check"), std::string::npos) << notCheck.reason();

    probe_->measure = Probe::Measure::Gate;
    TaskId running = -1;
    ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", running), kOk);
    // From here the check is known to be inside the storage and cannot finish before openGate, so
    // the next question surely meets a running task.
    ASSERT_TRUE(probe_->waitUntilInsideGate());
    const Status notFinished = engine_->taskFigures(running, space);
    EXPECT_EQ(notFinished.code(), kInvalidRequest);
    EXPECT_NE(notFinished.reason().find("has not finished"), std::string::npos);
    probe_->openGate();
    EXPECT_EQ(runToEnd(running), kOk);

    probe_->measure = Probe::Measure::Fails;
    TaskId failed = -1;
    ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", failed), kOk);
    EXPECT_EQ(runToEnd(failed), kIoError);
    const Status failure = engine_->taskFigures(failed, space);
    // A failed check answers with its own error code, and the reason carries both the alias and
    // table concerned and the text given by the storage.
    EXPECT_EQ(failure.code(), kIoError);
    EXPECT_NE(failure.reason().find("alias Demo, table Orders"), std::string::npos);
    EXPECT_NE(failure.reason().find("figures refused on purpose"), std::string::npos);
    EXPECT_TRUE(space.figures.empty());
}

TEST_F(EngineSpace, CancelledCheckKeepsNoFigures) {
    probe_->measure = Probe::Measure::Gate;
    TaskId task = -1;
    ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", task), kOk);
    ASSERT_TRUE(probe_->waitUntilInsideGate());
    // The gate is never opened in this test. The stop request alone lets passGate return, at the
    // latest with its next slice of 5 ms.
    ASSERT_EQ(engine_->cancelTask(task), kOk);
    // The storage hands back what it measured so far; the check ends cancelled all the same.
    EXPECT_EQ(runToEnd(task), kTaskCancelled);
    TableSpace space;
    EXPECT_EQ(engine_->taskFigures(task, space).code(), kTaskCancelled);
    EXPECT_TRUE(space.figures.empty());
}

TEST_F(EngineSpace, CheckReadsBesideReadersButWaitsForExclusiveHolders) {
    Dictionary dictionary;
    CursorHandle shared = 0;
    ASSERT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::SharedReadWrite, 0, shared,
                                 dictionary),
              kOk);
    TaskId task = -1;
    ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk) << "a reader does not keep a check out";
    ASSERT_EQ(engine_->closeTable(client_, shared), kOk);

    CursorHandle exclusive = 0;
    ASSERT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::Exclusive, 0, exclusive,
                                 dictionary),
              kOk);
    // The start is accepted although the table is held. The lock is met only when the task runs,
    // so the refusal arrives as the final status of the task.
    ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", task), kOk);
    EXPECT_EQ(runToEnd(task), kTableLocked) << "after the task wait";
    ASSERT_EQ(engine_->closeTable(client_, exclusive), kOk);
}

// Holds an online pack at the gate and tries the other uses of the table meanwhile: a shared open
// gets in, while an exclusive open and further packs are kept out.
TEST_F(EngineSpace, OnlinePackLeavesTheTableToReadersButNotToOtherTasks) {
    probe_->gatePacks = true;
    const TaskId online = pack("Orders", true);
    ASSERT_TRUE(probe_->waitUntilInsideGate());

    Dictionary dictionary;
    CursorHandle cursor = 0;
    EXPECT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::SharedReadWrite, 0, cursor,
                                 dictionary),
              kOk)
        << "the table stays open to others while it is packed online";
    EXPECT_EQ(engine_->closeTable(client_, cursor), kOk);
    EXPECT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::Exclusive, 0, cursor,
                                 dictionary),
              kTableLocked);

    // A second online pack and an offline one both wait, and give up after the task wait.
    const TaskId second = pack("Orders", true);
    EXPECT_EQ(runToEnd(second), kTableLocked);
    const TaskId offline = pack("Orders", false);
    EXPECT_EQ(runToEnd(offline), kTableLocked);

    probe_->openGate();
    EXPECT_EQ(runToEnd(online), kOk);
    // Three packs were started but only the first reached the storage; the other two gave up while
    // waiting for the table and left no entry.
    EXPECT_EQ(probe_->packOnline, std::vector<bool>{true});
}

TEST_F(EngineSpace, LastRebuildAndPackSurviveARestartWithAStateDirectory) {
    const fs::path state = dir_->path() / "state";
    makeEngine(state);
    // The history is read through a check, since the times of the last pack and the last rebuild
    // come with the figures of a check.
    const auto checkFigures = [&](const std::string& table) {
        TaskId task = -1;
        EXPECT_EQ(engine_->startCheck(client_, database_, table, task), kOk);
        EXPECT_EQ(runToEnd(task), kOk);
        TableSpace space;
        EXPECT_EQ(engine_->taskFigures(task, space), kOk);
        return space;
    };
    // Read before either task starts, in the same unit as the recorded times, so it is a lower
    // bound for both.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_EQ(runToEnd(pack("Orders")), kOk);
    TaskId rebuild = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Customers", 1, rebuild), kOk);
    ASSERT_EQ(runToEnd(rebuild), kOk);

    const TableSpace orders = checkFigures("Orders");
    EXPECT_GE(orders.lastPackUnixMs, before);
    EXPECT_EQ(orders.lastRebuildUnixMs, 0);
    const TableSpace customers = checkFigures("Customers");
    EXPECT_GE(customers.lastRebuildUnixMs, before);
    EXPECT_EQ(customers.lastPackUnixMs, 0);

    // A new engine over the same state directory has run no pack or rebuild of its own, so equal
    // times can only come from what the previous engine stored.
    makeEngine(state);
    EXPECT_EQ(checkFigures("Orders").lastPackUnixMs, orders.lastPackUnixMs);
    EXPECT_EQ(checkFigures("Customers").lastRebuildUnixMs, customers.lastRebuildUnixMs);
    EXPECT_NE(tableSpaceJson(checkFigures("Orders")).find("\"lastRebuild\":null,\"lastPack\":\""),
              std::string::npos);

    // Without a state directory the history lives only as long as the engine.
    makeEngine();
    EXPECT_EQ(checkFigures("Orders").lastPackUnixMs, 0);
}

} // namespace ffserver::test

namespace ffserver::test {

// Checks the exact text, including the derived values: 1024 of 8192 bytes gives 12.5 percent, and
// 875 permille is written as 87.5.
TEST(SpaceJson, FiguresWithUnknownsAsNull) {
    SpaceFigure table;
    table.sizeBytes = 8192;
    table.reclaimableBytes = 1024;
    table.deadBytes = 512;
    table.freeBytes = 512;
    table.usedPermille = 875;
    table.method = FigureMethod::Sampled;
    table.measuredUnixMs = 1'765'000'000'123;
    // Most fields keep their defaults and must appear as null, while the size of 0 is a known
    // value and stays 0. The quotes in the name have to be escaped.
    SpaceFigure index;
    index.indexNumber = 2;
    index.name = "By \"Date\"";
    index.sizeBytes = 0;
    index.method = FigureMethod::Estimated;
    EXPECT_EQ(spaceFigureJson(table),
              "{\"index\":null,\"name\":null,\"sizeBytes\":8192,\"reclaimableBytes\":1024,"
              "\"reclaimablePercent\":12.5,\"deadBytes\":512,\"freeBytes\":512,"
              "\"usedPercent\":87.5,\"method\":\"sampled\","
              "\"measured\":\"2025-12-06T05:46:40.123Z\"}");
    EXPECT_EQ(spaceFigureJson(index),
              "{\"index\":2,\"name\":\"By \\\"Date\\\"\",\"sizeBytes\":0,\"reclaimableBytes\":null,"
              "\"reclaimablePercent\":null,\"deadBytes\":null,\"freeBytes\":null,"
              "\"usedPercent\":null,\"method\":\"estimated\",\"measured\":null}");

    TableSpace space;
    space.table = "Orders";
    // The figure without an index number becomes "figure" and the other goes into the "indexes"
    // array. With no figures at all, as at the end of this test, they turn into null and an empty
    // array.
    space.figures = {table, index};
    space.note = "estimated: CREATE EXTENSION pgstattuple to measure";
    space.lastPackUnixMs = 1'765'000'000'123;
    EXPECT_EQ(tableSpaceJson(space), "{\"table\":\"Orders\",\"figure\":" + spaceFigureJson(table) +
                                         ",\"indexes\":[" + spaceFigureJson(index) +
                                         "],\"note\":\"estimated: CREATE EXTENSION pgstattuple to "
                                         "measure\",\"lastRebuild\":null,"
                                         "\"lastPack\":\"2025-12-06T05:46:40.123Z\"}");
    space.figures.clear();
    EXPECT_NE(tableSpaceJson(space).find("\"figure\":null,\"indexes\":[]"), std::string::npos);
}

TEST(RunHistoryFile, KeepsTheLatestOfEachTableAndStaysBounded) {
    TempDir dir;
    const fs::path file = dir.path() / "state" / "history.jsonl";
    // A name with a quote, a backslash, the line separator U+2028 and a letter outside ASCII. It
    // has to survive being written as one line of JSON and read back.
    const std::string odd = "Q\"u\\o\xE2\x80\xA8te \xC3\xB6";
    {
        RunHistory history(file);
        // Records the times 1001 to 3000 for a single table, so only the last one matters and a
        // file that merely grew would hold some 2000 lines.
        for (std::int64_t t = 1; t <= 2000; ++t)
            history.record("Demo", "Orders", RunHistory::Kind::Pack, 1'000 + t);
        history.record("Demo", "Orders", RunHistory::Kind::Pack, 500); // older: ignored
        history.record("Demo", odd, RunHistory::Kind::Rebuild, 42);
    }
    // A torn last line, as a crash in the middle of an append leaves, and a stranger's line.
    {
        // The torn line ends without a line break. The record appended by the second history
        // further down must still be readable after it.
        std::ofstream out(file, std::ios::app);
        out << "not json\n{\"alias\":\"Demo\",\"table\":\"Orders\",\"kind\":\"pack\",\"fin";
    }
    std::size_t lines = 0;
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            ++lines;
    }
    EXPECT_LT(lines, 300u) << "rewritten as it grew";

    // Starts with nothing in memory, so the answers come from the file: 3000 is the last of the
    // 2000 records, and neither the older 500 nor the two damaged lines may disturb it.
    RunHistory again(file);
    EXPECT_EQ(again.last("Demo", "Orders").packUnixMs, 3'000);
    EXPECT_EQ(again.last("Demo", "Orders").rebuildUnixMs, 0);
    EXPECT_EQ(again.last("Demo", odd).rebuildUnixMs, 42);
    EXPECT_EQ(again.last("Other", "Orders").packUnixMs, 0);

    // What another process appends is seen at the next question.
    RunHistory other(file);
    other.record("Demo", "Invoices", RunHistory::Kind::Pack, 77);
    EXPECT_EQ(again.last("Demo", "Invoices").packUnixMs, 77);
}

// An ordinary file stands where the directory would have to be, so the path cannot be created
// whatever rights the test runs with. Both records must still be answered from memory.
TEST(RunHistoryFile, AFileThatCannotBeWrittenLeavesTheHistoryInMemory) {
    TempDir dir;
    const fs::path blocker = dir.path() / "blocker";
    std::ofstream(blocker) << "a file where the state directory should be";
    testing_support::LogRecorder log;
    RunHistory history(blocker / "history.jsonl", log.sink());
    history.record("Demo", "Orders", RunHistory::Kind::Rebuild, 5);
    history.record("Demo", "Orders", RunHistory::Kind::Pack, 6);
    EXPECT_EQ(history.last("Demo", "Orders").rebuildUnixMs, 5);
    EXPECT_EQ(history.last("Demo", "Orders").packUnixMs, 6);
    // Two records could not be written but the log has one message, so the trouble is reported
    // once and not for each record.
    EXPECT_EQ(log.count("in memory only"), 1u);
}

} // namespace ffserver::test
