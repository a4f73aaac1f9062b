// Whoever may create files in an alias directory must not reach files outside it through the
// server: tables that are links are refused, links planted at the names of a pack's
// temporaries are never followed, and what killed packs left goes at the next open.
#include "EngineFixture.h"
#include "ffserver/sqlite/SqliteStorage.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ffserver::test {

namespace fs = std::filesystem;

namespace {

// The bytes, mode and modification time of a file, to show that it was not touched.
struct FileState {
    std::string bytes;
    mode_t mode = 0;
    timespec modified{};

    static FileState of(const fs::path& file) {
        FileState s;
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        s.bytes = text.str();
        struct stat info {};
        ::stat(file.c_str(), &info);
        s.mode = info.st_mode;
        s.modified = info.st_mtim;
        return s;
    }
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && mode == o.mode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

bool isLink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

class LinkSafety : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        outside_ = dir_->path() / "outside";
        fs::create_directories(outside_);
        // A real table outside the alias, and a plain file: what an attacker would aim at.
        fs::copy_file(tableFile("Suppliers"), outside_ / "Secret.ffdb");
        std::ofstream(outside_ / "victim") << "not yours\n";
        ::chmod((outside_ / "victim").c_str(), 0600);
    }
    ResultCode packNow(const std::string& table) {
        TaskId task = -1;
        if (const auto rc = engine_->startPack(client_, database_, table, task); rc != kOk)
            return rc;
        return runToEnd(task);
    }
    fs::path outside_;
};

} // namespace

TEST_F(LinkSafety, TableThatIsALinkIsRefusedEverywhere) {
    fs::create_symlink("../outside/Secret.ffdb", demoDir_ / "Link.ffdb");
    const auto before = FileState::of(outside_ / "Secret.ffdb");
    CursorHandle cursor = 0;
    Dictionary dictionary;
    for (const auto mode : {OpenMode::ReadOnly, OpenMode::SharedReadWrite, OpenMode::Exclusive})
        EXPECT_EQ(engine_->openTable(client_, database_, "Link", mode, 0, cursor, dictionary),
                  kTableIsLink);
    TaskId task = -1;
    EXPECT_EQ(engine_->startPack(client_, database_, "Link", task), kTableIsLink);
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Link", 0, task), kTableIsLink);
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Link", 1, task), kTableIsLink);
    EXPECT_EQ(resultText(kTableIsLink),
              "The table file is a symbolic link; the server does not follow links in an alias.");
    EXPECT_TRUE(FileState::of(outside_ / "Secret.ffdb") == before);
    EXPECT_TRUE(isLink(demoDir_ / "Link.ffdb"));
}

TEST_F(LinkSafety, LinksPlantedAtTheTemporaryNamesAreNeverFollowed) {
    const auto rows = countRows(tableFile("Orders"));
    const auto file = tableFile("Orders").string();
    for (const char* suffix : {".pack-tmp", ".pack-tmp-journal", ".calibrate-tmp", "-journal"})
        fs::create_symlink(outside_ / "victim", file + suffix);
    const auto before = FileState::of(outside_ / "victim");
    ::chmod(file.c_str(), 0640);

    EXPECT_EQ(packNow("Orders"), kOk);
    EXPECT_TRUE(FileState::of(outside_ / "victim") == before);
    EXPECT_FALSE(isLink(file));
    EXPECT_EQ(countRows(file), rows);
    EXPECT_EQ(integrity(file), "ok");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the packed table keeps the table's mode";
    for (const char* suffix : {".pack-tmp", ".pack-tmp-journal", ".calibrate-tmp", "-journal"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(file + suffix))) << suffix;
}

// An attacker swaps the pack's temporary for a link while the copy is being written. Whenever
// the swap lands, nothing outside the alias changes and the table stays whole; a pack that
// noticed fails with a code rather than putting a foreign file in place.
TEST_F(LinkSafety, TemporarySwappedForALinkDuringThePack) {
    const auto file = tableFile("Orders").string();
    const auto rows = countRows(file);
    const auto before = FileState::of(outside_ / "victim");
    const std::string temporary = file + ".pack-tmp";
    std::atomic<bool> done{false};
    std::atomic<bool> swapped{false};
    std::thread attacker([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(temporary, ec)) && !isLink(temporary)) {
                fs::rename(temporary, file + ".stolen", ec);
                fs::create_symlink(outside_ / "victim", temporary, ec);
                swapped = !ec;
                return;
            }
        }
    });
    const auto result = packNow("Orders");
    done = true;
    attacker.join();
    EXPECT_TRUE(result == kOk || result == kTaskFailed || result == kTableIsLink ||
                result == kNoSuchTable)
        << result << " " << resultText(result);
    EXPECT_TRUE(FileState::of(outside_ / "victim") == before);
    EXPECT_FALSE(isLink(file));
    EXPECT_EQ(countRows(file), rows);
    EXPECT_EQ(integrity(file), "ok");
    if (swapped) {
        EXPECT_NE(result, kOk) << "a pack whose temporary was swapped must not succeed";
    }
}

TEST_F(LinkSafety, LeftoversOfAKilledPackGoAtTheNextOpenButNotThoseInUse) {
    const auto orders = tableFile("Orders").string();
    const auto invoices = tableFile("Invoices").string();
    std::ofstream(orders + ".pack-tmp") << std::string(1 << 20, 'x');
    std::ofstream(orders + ".pack-tmp-journal") << "journal";
    std::ofstream(orders + ".calibrate-tmp") << "sample";
    // A temporary that a running pack (here: of another server process) holds stays.
    std::ofstream(invoices + ".pack-tmp") << "busy";
    const int busy = ::open((invoices + ".pack-tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    for (const auto& table : {"Orders", "Invoices"}) {
        CursorHandle cursor = 0;
        Dictionary dictionary;
        ASSERT_EQ(engine_->openTable(client_, database_, table, OpenMode::ReadOnly, 0, cursor,
                                     dictionary),
                  kOk);
        engine_->closeTable(client_, cursor);
    }
    for (const char* suffix : {".pack-tmp", ".pack-tmp-journal", ".calibrate-tmp"})
        EXPECT_FALSE(fs::exists(orders + suffix)) << suffix;
    EXPECT_TRUE(fs::exists(invoices + ".pack-tmp"));
    ::close(busy);

    // At server start, every table of the alias is cleaned the same way.
    std::ofstream(invoices + ".pack-tmp-journal") << "journal";
    SqliteStorage::removeLeftovers(demoDir_);
    EXPECT_FALSE(fs::exists(invoices + ".pack-tmp"));
    EXPECT_FALSE(fs::exists(invoices + ".pack-tmp-journal"));
    EXPECT_EQ(integrity(invoices), "ok");
}

} // namespace ffserver::test
