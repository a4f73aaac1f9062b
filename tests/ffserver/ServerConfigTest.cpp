// Reading and writing the server configuration file.
#include "ffserver/engine/ServerConfig.h"

#include "EngineFixture.h"
#include "ffserver/providers/BuiltInProviders.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

fs::path writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    return file;
}

ServerConfig load(const fs::path& file) {
    return loadServerConfig(file, builtInStorageProviders());
}

void save(const ServerConfig& config, const fs::path& file) {
    saveServerConfig(config, file, builtInStorageProviders());
}

} // namespace

TEST(ServerConfig, ReadsEverySettingAndKeepsAliasOrder) {
    test::TempDir dir;
    const auto file = writeFile(dir.path() / "ffserver.conf", "# comment\n"
                                                              "server-name = Test Server\n"
                                                              "  listen-address=127.0.0.2  \n"
                                                              "port = 0\n"
                                                              "users-file = users.db\n"
                                                              "task-wait-ms = 250\n"
                                                              "task-keep-ms = 1000\n"
                                                              "pg-connections = 3\n"
                                                              "pg-idle-timeout-ms = 0\n"
                                                              "\n"
                                                              "alias Zeta = /srv/z\n"
                                                              "alias alpha = data/alpha dir\n"
                                                              "alias ALPHA = data/alpha dir\n");
    const auto config = load(file);
    EXPECT_EQ(config.serverName, "Test Server");
    EXPECT_EQ(config.listenAddress, "127.0.0.2");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.usersFile, dir.path() / "users.db");
    EXPECT_EQ(config.taskWaitMs, 250);
    EXPECT_EQ(config.taskKeepMs, 1000);
    EXPECT_EQ(config.pgConnections, 3);
    EXPECT_EQ(config.pgIdleTimeoutMs, 0);
    ASSERT_EQ(config.aliases.size(), 3u);
    EXPECT_EQ(config.aliases[0].name, "Zeta");
    EXPECT_EQ(config.aliases[1].kind, "directory");
    EXPECT_EQ(config.aliases[1].location, (dir.path() / "data/alpha dir").string());
    // Lookups ignore case; a second name equal but for case is taken only for the same place.
    ASSERT_NE(config.findAlias("ALPHA"), nullptr);
    EXPECT_EQ(config.findAlias("ALPHA")->name, "alpha");
    EXPECT_EQ(config.findAlias("zeta")->location, "/srv/z");
    EXPECT_EQ(config.findAlias("beta"), nullptr);
}

// A configuration reached through a link reads its relative paths from where the file really
// is: a link elsewhere must not switch logon off by missing the users file beside the file.
TEST(ServerConfig, RelativePathsFollowTheFileThroughLinks) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directories(dir.path() / "elsewhere");
    const auto file =
        writeFile(dir.path() / "real" / "ffserver.conf", "users-file = users\nalias Demo = demo\n");
    fs::create_symlink(file, dir.path() / "elsewhere" / "link.conf");
    fs::create_symlink("link.conf", dir.path() / "elsewhere" / "link-to-link.conf");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "dir-link");
    for (const fs::path& named : {file, dir.path() / "elsewhere" / "link.conf",
                                  dir.path() / "elsewhere" / "link-to-link.conf",
                                  dir.path() / "dir-link" / "ffserver.conf"}) {
        const auto config = load(named);
        EXPECT_EQ(config.usersFile, dir.path() / "real" / "users") << named;
        ASSERT_EQ(config.aliases.size(), 1u);
        EXPECT_EQ(config.aliases[0].location, (dir.path() / "real" / "demo").string()) << named;
    }
    // A file not made yet, in a linked directory: the part that exists is followed.
    EXPECT_EQ(configDirectory(dir.path() / "dir-link" / "new.conf"), dir.path() / "real");
    EXPECT_EQ(configDirectory(dir.path() / "nowhere" / "new.conf"), dir.path() / "nowhere");
}

// A link at the state directory is followed only when it and its target are the user's own.
TEST(ServerConfig, StateDirectoryLinkIsFollowedOnlyWhenItAndItsTargetAreTheUsers) {
    test::TempDir dir;
    const fs::path own = dir.path() / "own";
    const fs::path others = dir.path() / "others";
    fs::create_directories(own);
    fs::create_directories(others);
    writeFile(dir.path() / "file", "x");
    fs::create_directory_symlink(own, dir.path() / "link-to-own");
    fs::create_symlink(dir.path() / "gone", dir.path() / "link-to-nothing");
    fs::create_symlink(dir.path() / "file", dir.path() / "link-to-file");
    const bool root = ::geteuid() == 0;
    if (root) {
        // Only root can give a file away; as another user these cases cannot be made.
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        fs::create_directory_symlink(others, dir.path() / "link-to-others");
        fs::create_directory_symlink(own, dir.path() / "others-link");
        ASSERT_EQ(::lchown((dir.path() / "others-link").c_str(), 65534, 65534), 0);
    }
    static const struct {
        const char* name;
        const char* result; // "" for refused
        const char* why;
    } cases[] = {
        {"own", "own", ""},
        {"not-there-yet", "not-there-yet", ""},
        {"link-to-own", "own", ""},
        {"link-to-nothing", "", "leads nowhere"},
        {"link-to-file", "", "not a directory"},
        {"link-to-others", "", "to a directory of another user (uid 65534)"},
        {"others-link", "", "that belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        if (!root && std::string(c.name).find("others") != std::string::npos)
            continue;
        std::string refused;
        const fs::path got = usableStateDirectory(dir.path() / c.name, refused);
        EXPECT_EQ(got, *c.result ? dir.path() / c.result : fs::path()) << c.name;
        if (*c.why) {
            EXPECT_NE(refused.find(c.why), std::string::npos) << c.name << ": " << refused;
            EXPECT_NE(refused.find((dir.path() / c.name).string()), std::string::npos) << refused;
        } else {
            EXPECT_EQ(refused, "") << c.name;
        }
    }
}

TEST(ServerConfig, PostgresAliasesTheirSchemaAndConcurrentRebuilds) {
    test::TempDir dir;
    const auto file = writeFile(dir.path() / "ffserver.conf",
                                "alias Files = data\n"
                                "alias Sales = postgresql://clerk@localhost:5433/sales\n"
                                "alias-schema Sales = Sales Dept\n"
                                "alias-concurrently sales = yes\n"
                                "alias Stock = service=stock\n");
    const auto config = load(file);
    ASSERT_EQ(config.aliases.size(), 3u);
    EXPECT_EQ(config.aliases[0].kind, "directory");
    const AliasEntry& sales = config.aliases[1];
    EXPECT_EQ(sales.kind, "postgresql");
    EXPECT_EQ(sales.location, "postgresql://clerk@localhost:5433/sales");
    EXPECT_EQ(sales.setting("schema", "public"), "Sales Dept");
    EXPECT_EQ(sales.setting("concurrently"), "yes");
    EXPECT_EQ(config.aliases[2].kind, "postgresql");
    EXPECT_EQ(config.aliases[2].location, "service=stock");
    EXPECT_EQ(config.aliases[2].setting("schema", "public"), "public");
    EXPECT_EQ(config.aliases[2].setting("concurrently"), "");

    const auto again = dir.path() / "again.conf";
    save(config, again);
    const auto reread = load(again);
    ASSERT_EQ(reread.aliases.size(), 3u);
    EXPECT_EQ(reread.aliases[1].location, sales.location);
    EXPECT_EQ(reread.aliases[1].settings, sales.settings);
    EXPECT_EQ(reread.aliases[0].location, config.aliases[0].location);
    EXPECT_EQ(reread.aliases[2].settings, config.aliases[2].settings);
}

TEST(ServerConfig, RefusesPasswordsAndMisplacedPostgresSettings) {
    test::TempDir dir;
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"alias S = postgresql://clerk:hunter2@localhost/sales\n",
         ":1: alias S: it holds a password"},
        {"alias S = host=localhost password=hunter2\n", ":1: alias S: it holds a password"},
        {"alias S = postgresql://clerk:hunter2@[oops/sales\n", ":1: alias S: it holds a password"},
        {"alias S = postgresql://clerk@[oops/sales\n", ":1: alias S: libpq cannot read it"},
        // libpq quotes the token it cannot decode; nothing of the address is repeated.
        {"alias S = postgresql://clerk@localhost/hunter2%zz\n", ":1: alias S: libpq cannot read"},
        {"alias S = host=localhost hunter2\n", ":1: alias S: libpq cannot read"},
        {"alias-schema S = x\n", ":1: alias-schema names no alias defined above"},
        {"alias S = data\nalias-schema S = x\n",
         ":2: alias S is a directory; alias-schema applies only to a PostgreSQL alias"},
        {"alias S = service=s\nalias-concurrently S = maybe\n", ":2: alias-concurrently must be"},
        {"alias S = service=s\nalias-schema S = a\nalias-schema S = b\n", ":3: "},
        {"alias S = service=s\nalias-schema S =\n", ":2: alias-schema is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto file = writeFile(dir.path() / "bad.conf", c.text);
        try {
            load(file);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << "the secret in a message";
        }
    }
    ServerConfig config;
    config.aliases.push_back({"S", "postgresql://clerk:hunter2@localhost/sales"});
    EXPECT_THROW(save(config, dir.path() / "never.conf"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.path() / "never.conf"));
}

TEST(ServerConfig, SavedFileReadsBackTheSame) {
    test::TempDir dir;
    ServerConfig config;
    config.serverName = "S";
    config.port = 4000;
    config.usersFile = "/etc/corvane/users";
    config.aliases = {{"One", "/a b/c"}, {"Two", "/d"}};
    config.pgConnections = 20;
    const auto file = dir.path() / "sub" / "ffserver.conf";
    save(config, file);
    const auto back = load(file);
    EXPECT_EQ(back.pgConnections, 20);
    EXPECT_EQ(back.pgIdleTimeoutMs, 30000);
    EXPECT_EQ(back.serverName, "S");
    EXPECT_EQ(back.port, 4000);
    EXPECT_EQ(back.usersFile, config.usersFile);
    ASSERT_EQ(back.aliases.size(), 2u);
    EXPECT_EQ(back.aliases[0].location, "/a b/c");
    EXPECT_EQ(back.aliases[1].name, "Two");
}

// Regression: settings made in code at their default were written out, so two spellings of
// one database alias gave a file that refused to load ("alias-schema DEMO" set twice).
TEST(ServerConfig, SavedSettingsAreWrittenAsReadingKeepsThem) {
    test::TempDir dir;
    ServerConfig config;
    AliasEntry demo{"Demo", "service=demo"};
    demo.settings = {{"schema", "public"}, {"concurrently", "true"}};
    AliasEntry upper{"DEMO", "service=demo"};
    upper.settings = {{"schema", "public"}, {"concurrently", "no"}};
    AliasEntry sales{"Sales", "service=sales"};
    sales.settings = {{"schema", "Sales Dept"}};
    config.aliases = {demo, upper, sales};
    const auto file = dir.path() / "ffserver.conf";
    save(config, file);
    const auto back = load(file);
    ASSERT_EQ(back.aliases.size(), 3u);
    EXPECT_EQ(back.aliases[0].settings,
              (std::map<std::string, std::string>{{"concurrently", "yes"}}));
    EXPECT_TRUE(back.aliases[1].settings.empty());
    EXPECT_EQ(back.aliases[2].setting("schema"), "Sales Dept");

    AliasEntry bad{"Bad", "service=bad"};
    bad.settings = {{"concurrently", "maybe"}};
    config.aliases = {bad};
    EXPECT_THROW(save(config, dir.path() / "never.conf"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.path() / "never.conf"));
}

TEST(ServerConfig, MalformedFilesNameTheFileAndLine) {
    const struct {
        std::string text;
        const char* line;
    } cases[] = {
        {"port = 70000\n", ":1:"},
        {"port = 12x\n", ":1:"},
        {"pg-connections = 0\n", ":1:"},
        {"pg-idle-timeout-ms = -1\n", ":1:"},
        {"# ok\nnonsense\n", ":2:"},
        {"colour = blue\n", ":1:"},
        {"alias = /x\n", ":1:"},
        {"alias Two Words = /x\n", ":1:"},
        {"alias Demo =\n", ":1:"},
        {"port = 1\nport = 2\n", ":2:"},
        // Regression: both were taken, and "sales" reached the directory of "Sales".
        {"alias Sales = /a\nalias sales = /b\n", ":2: alias sales is defined twice"},
        // Regression: this gave alias a with the directory "b = /x".
        {"alias a=b = /x\n", ":1: alias a: "},
        {"alias a=/x = /y\n", ":1: alias a: more than one '='"},
        {std::string("alias A = /x\0y\n", 13), ":1: the line holds a NUL byte"},
        {"alias " + std::string(100000, 'n') + " = /x\n", ":1: the line is longer than 4096"},
        {"port = 1\n" + std::string(1 << 20, '#'), ": cannot read the configuration file: larger"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const auto file = writeFile(dir.path() / "bad.conf", c.text);
        try {
            load(file);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string() + c.line), std::string::npos) << what;
            EXPECT_LT(what.size(), 400u) << "a bounded message";
        }
    }
    EXPECT_THROW(load(dir.path() / "missing.conf"), std::runtime_error);
}

TEST(ServerConfig, RefusesToStoreValuesThatWouldBreakTheFile) {
    test::TempDir dir;
    ServerConfig config;
    config.aliases = {{"One", "/a\nalias Evil = /"}};
    EXPECT_THROW(save(config, dir.path() / "c.conf"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.path() / "c.conf"));
}

} // namespace ffserver
