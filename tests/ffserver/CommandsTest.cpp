// The ffserver demo and alias commands, run as the real program.
#include "EngineFixture.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ffserver::test {

namespace fs = std::filesystem;

namespace {

// Built with a stream: GCC 12 warns falsely (-Wrestrict) on some "literal" + string chains.
template <typename... Parts> std::string cat(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

struct Run {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// `environment` goes before the program, e.g. "env HOME=/x ".
Run ffserver(const std::string& arguments, const std::string& environment = "") {
    Run run;
    const std::string command = cat(environment, FFSERVER_PROGRAM, ' ', arguments, " 2>&1");
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string quoted(const fs::path& path) {
    return cat('\'', path.string(), '\'');
}

} // namespace

TEST(DemoCommand, WritesSoundTablesOfDifferentSizes) {
    TempDir dir;
    const auto demo = dir.path() / "demo";
    const auto run = ffserver(cat("demo ", quoted(demo), " --rows 2000"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::int64_t> sizes;
    for (const auto* table :
         {"Orders", "Invoices", "Customers", "AuditLog", "Products", "Suppliers"}) {
        const auto file = demo / cat(table, ".ffdb");
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(integrity(file), "ok") << table;
        sizes.push_back(countRows(file));
    }
    // A quarter of the largest table's rows are deleted again.
    EXPECT_EQ(sizes[0], 1500);
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GT(sizes[1], sizes[4]);

    // Existing tables are never overwritten.
    const auto again = ffserver(cat("demo ", quoted(demo), " --tables 1 --rows 10"));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.output.find("already exists"), std::string::npos) << again.output;
    EXPECT_EQ(countRows(demo / "Orders.ffdb"), 1500);
}

TEST(DemoCommand, UsageErrorsAndHelp) {
    const struct {
        const char* arguments;
        int exitCode;
    } cases[] = {
        {"demo --help", 0},
        {"demo", 2},
        {"demo /tmp/x --rows", 2},
        {"demo /tmp/x --rows 5", 2},
        {"demo /tmp/x --tables 0", 2},
        {"demo /tmp/x --bogus", 2},
        {"demo /tmp/x --postgresql service=x", 2},
        {"demo --postgresql", 2},
        {"alias --help", 0},
        {"alias", 2},
        {"alias frobnicate", 2},
    };
    for (const auto& c : cases) {
        const auto run = ffserver(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find("usage"), std::string::npos) << c.arguments;
    }
}

TEST(AliasCommand, AddListRemoveInOrder) {
    TempDir dir;
    const auto config = dir.path() / "conf" / "ffserver.conf";
    fs::create_directories(dir.path() / "b");
    fs::create_directories(dir.path() / "a");
    const std::string with = cat(" --config ", quoted(config));

    ASSERT_EQ(ffserver(cat("alias add Beta ", quoted(dir.path() / "b"), with)).exitCode, 0);
    ASSERT_EQ(ffserver(cat("alias add Alpha ", quoted(dir.path() / "a"), with)).exitCode, 0);
    const auto duplicate = ffserver(cat("alias add BETA ", quoted(dir.path() / "a"), with));
    EXPECT_EQ(duplicate.exitCode, 1);
    EXPECT_NE(duplicate.output.find("exists already"), std::string::npos);
    // A directory that does not exist yet is made, and the output says so.
    const auto gamma = ffserver(cat("alias add Gamma ", quoted(dir.path() / "new" / "g"), with));
    EXPECT_EQ(gamma.exitCode, 0) << gamma.output;
    EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "g"));
    EXPECT_EQ(gamma.output, cat("created directory ", (dir.path() / "new" / "g").string(),
                                "\nalias Gamma = ", (dir.path() / "new" / "g").string(),
                                " added to ", config.string(), "\n"));
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_EQ(ffserver(cat("alias add Delta ", quoted(dir.path() / "file"), with)).exitCode, 1)
        << "a file is not a directory";

    const auto list = ffserver(cat("alias list", with));
    ASSERT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.output,
              cat("ffserver alias: aliases of ", config.string(), "\nBeta\t",
                  (dir.path() / "b").string(), "\nAlpha\t", (dir.path() / "a").string(),
                  "\nGamma\t", (dir.path() / "new" / "g").string(), "\n"));
    const auto loaded = loadServerConfig(config, builtInStorageProviders());
    ASSERT_EQ(loaded.aliases.size(), 3u);
    EXPECT_EQ(loaded.aliases[0].name, "Beta");

    EXPECT_EQ(ffserver(cat("alias remove beta", with)).exitCode, 0);
    EXPECT_EQ(ffserver(cat("alias remove beta", with)).exitCode, 1);
    EXPECT_EQ(ffserver(cat("alias remove gamma", with)).exitCode, 0);
    EXPECT_EQ(ffserver(cat("alias list", with)).output,
              cat("ffserver alias: aliases of ", config.string(), "\nAlpha\t",
                  (dir.path() / "a").string(), "\n"));
}

TEST(AliasCommand, WithoutConfigUsesTheDefaultThatCorvaneReadsTooAndSaysWhich) {
    TempDir dir;
    const auto configHome = dir.path() / "config", dataHome = dir.path() / "data";
    const auto preferred = configHome / "corvane" / "ffserver.conf";
    const auto earlier = dataHome / "corvane" / "ffserver.conf";
    const std::string env = cat("env -u FFSERVER_CONFIG XDG_CONFIG_HOME=", quoted(configHome),
                                " XDG_DATA_HOME=", quoted(dataHome), " ");
    auto run = [&](const std::string& arguments) { return ffserver(arguments, env); };
    EXPECT_EQ(run("alias list").output,
              cat("ffserver alias: no aliases: ", preferred.string(), " does not exist\n"));

    // Only the earlier place holds a configuration: it is used, with a note.
    fs::create_directories(dataHome / "corvane");
    std::ofstream(earlier) << "alias Old = " << dir.path().string() << "\n";
    const auto old = run("alias list");
    EXPECT_NE(old.output.find(cat("note: using ", earlier.string(),
                                  ", an earlier default; move "
                                  "it to ",
                                  preferred.string())),
              std::string::npos)
        << old.output;
    EXPECT_NE(old.output.find(cat("aliases of ", earlier.string(), "\nOld\t")), std::string::npos)
        << old.output;

    // Once the default exists it is the one used, and the note says the other is not read.
    const auto added =
        run(cat("alias add New ", quoted(dir.path() / "n"), " --config ", quoted(preferred)));
    ASSERT_EQ(added.exitCode, 0) << added.output;
    const auto both = run("alias list");
    EXPECT_NE(both.output.find(cat("note: ", earlier.string(),
                                   " (an earlier default) is not "
                                   "read; ",
                                   preferred.string(), " is")),
              std::string::npos)
        << both.output;
    EXPECT_NE(both.output.find(cat("aliases of ", preferred.string(), "\nNew\t")),
              std::string::npos)
        << both.output;
}

TEST(AliasCommand, AcceptsADatabaseAddressButNeverAPassword) {
    TempDir dir;
    const auto config = dir.path() / "ffserver.conf";
    const std::string with = cat(" --config ", quoted(config));
    ASSERT_EQ(ffserver(cat("alias add Sales postgresql://clerk@localhost/sales", with)).exitCode,
              0);
    ASSERT_EQ(ffserver(cat("alias add Stock 'service=stock'", with)).exitCode, 0);
    // Every spelling libpq (or a nested address) could take a password from is checked, and
    // none is ever taken for a directory.
    const auto before = [&] {
        std::ifstream in(config);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    for (const char* address : {
             "postgresql://clerk:hunter2@localhost/sales",
             "'host=localhost password=hunter2'",
             "'dbname=postgresql://dba:hunter2@localhost/sales'",
             "POSTGRESQL://dba:hunter2@localhost/sales",
             "Postgres://dba:hunter2@localhost/sales",
             "'Host=localhost password=hunter2'",
             "'host=localhost PASSWORD = hunter2'",
             "'postgresql://dba@localhost/sales?pass%77ord=hunter2'",
             "'postgresql://dba:hunter2%zz@localhost/sales'",
         }) {
        SCOPED_TRACE(address);
        const auto refused = ffserver(cat("alias add Other ", address, with));
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.output.find("password"), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("hunter2"), std::string::npos) << "the secret echoed";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no directory made";
    std::ifstream in(config);
    std::stringstream after;
    after << in.rdbuf();
    EXPECT_EQ(after.str(), before);
    EXPECT_EQ(ffserver(cat("alias list", with)).output,
              cat("ffserver alias: aliases of ", config.string(),
                  "\nSales\tpostgresql://clerk@localhost/sales\nStock\tservice=stock\n"));
    const auto loaded = loadServerConfig(config, builtInStorageProviders());
    ASSERT_EQ(loaded.aliases.size(), 2u);
    EXPECT_EQ(loaded.aliases[0].kind, "postgresql");
    EXPECT_EQ(loaded.aliases[1].setting("schema", "public"), "public");
}

// Regression: the configuration writer dropped every comment; an invalid name made its
// directory before it was refused; "sales" reached the directory of "Sales".
TEST(AliasCommand, ChecksAllBeforeMakingAnythingAndKeepsTheOtherLines) {
    TempDir dir;
    const auto config = dir.path() / "ffserver.conf";
    const std::string head = "# The service's configuration.\n\n"
                             "# Loopback only.\nlisten-address = 127.0.0.1\n\n"
                             "# The aliases:\n";
    std::ofstream(config) << "\xEF\xBB\xBF" << head;
    const std::string with = cat(" --config ", quoted(config));
    const auto text = [&] {
        std::ifstream in(config);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    ASSERT_EQ(ffserver(cat("alias add Sales ", quoted(dir.path() / "sales"), with)).exitCode, 0);
    ASSERT_EQ(ffserver(cat("alias add Stock service=stock", with)).exitCode, 0);
    const std::string added =
        cat("\xEF\xBB\xBF", head, "alias Sales = ", (dir.path() / "sales").string(),
            "\nalias Stock = service=stock\n");
    EXPECT_EQ(text(), added);

    const struct {
        const char* name;
        const char* value;
        const char* says;
    } refused[] = {
        {"sales", "other", "exists already"},
        {"'a=b'", "other", "invalid alias name"},
        {"'tab\tname'", "other", "invalid alias name"},
        {"Eq", "'b = c'", "ffserver alias"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto run = ffserver(cat("alias add ", c.name, ' ', c.value, with));
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(dir.path() / "other"));
        EXPECT_EQ(text(), added);
    }

    ASSERT_EQ(ffserver(cat("alias remove SALES", with)).exitCode, 0);
    EXPECT_EQ(text(), cat("\xEF\xBB\xBF", head, "alias Stock = service=stock\n"));
}

// Root adding an alias under the service's directory leaves the new directory the service's.
TEST(AliasCommand, DirectoryMadeByRootBelongsToTheOwnerOfTheOneAboveIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a directory for another user";
    TempDir dir;
    const auto service = dir.path() / "var-lib-corvane";
    fs::create_directory(service);
    ASSERT_EQ(::chown(service.c_str(), 65534, 65534), 0);
    const auto run = ffserver(cat("alias add Sales ", quoted(service / "sales" / "2026"),
                                  " --config ", quoted(dir.path() / "ffserver.conf")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const auto& made : {service / "sales", service / "sales" / "2026"}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u) << made;
        EXPECT_EQ(info.st_gid, 65534u) << made;
    }
}

// Regression: `ffserver user add NAME --config /dev/null` as root replaced the device with a
// regular file and made /dev/users. Tried here on a FIFO and a device node of our own.
TEST(AliasCommand, ConfigurationThatIsNotARegularFileIsRefusedAndLeftAlone) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<fs::path> targets{fifo};
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((dir.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        targets.push_back(dir.path() / "null");
    }
    for (const auto& target : targets) {
        SCOPED_TRACE(target.string());
        struct stat was {};
        ASSERT_EQ(::lstat(target.c_str(), &was), 0);
        for (const std::string& command :
             {cat("alias add Sales ", quoted(dir.path() / "sales")), std::string("user add bob"),
              std::string("alias remove Sales")}) {
            const auto run =
                ffserver(cat(command, " --config ", quoted(target)), "echo 'tea for two' | ");
            EXPECT_NE(run.exitCode, 0) << command;
            EXPECT_NE(run.output.find("not a regular file"), std::string::npos) << run.output;
        }
        struct stat now {};
        ASSERT_EQ(::lstat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_mode, was.st_mode);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(targets.size()))
        << "nothing made beside them (no users file, no alias directory)";
}

} // namespace ffserver::test
