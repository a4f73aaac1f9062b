// Reading and writing the server configuration file.
#include "ffserver/ServerConfig.h"

#include "EngineFixture.h"

#include <fstream>
#include <gtest/gtest.h>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

fs::path writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    return file;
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
                                                              "\n"
                                                              "alias Zeta = /srv/z\n"
                                                              "alias alpha = data/alpha dir\n"
                                                              "alias ALPHA = /srv/second\n");
    const auto config = loadServerConfig(file);
    EXPECT_EQ(config.serverName, "Test Server");
    EXPECT_EQ(config.listenAddress, "127.0.0.2");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.usersFile, dir.path() / "users.db");
    EXPECT_EQ(config.taskWaitMs, 250);
    EXPECT_EQ(config.taskKeepMs, 1000);
    ASSERT_EQ(config.aliases.size(), 3u);
    EXPECT_EQ(config.aliases[0].name, "Zeta");
    EXPECT_EQ(config.aliases[1].directory, dir.path() / "data/alpha dir");
    // Lookups ignore case and take the first of two names equal but for case.
    ASSERT_NE(config.findAlias("ALPHA"), nullptr);
    EXPECT_EQ(config.findAlias("ALPHA")->name, "alpha");
    EXPECT_EQ(config.findAlias("zeta")->directory, "/srv/z");
    EXPECT_EQ(config.findAlias("beta"), nullptr);
}

TEST(ServerConfig, SavedFileReadsBackTheSame) {
    test::TempDir dir;
    ServerConfig config;
    config.serverName = "S";
    config.port = 4000;
    config.usersFile = "/etc/corvane/users";
    config.aliases = {{"One", "/a b/c"}, {"Two", "/d"}};
    const auto file = dir.path() / "sub" / "ffserver.conf";
    saveServerConfig(config, file);
    const auto back = loadServerConfig(file);
    EXPECT_EQ(back.serverName, "S");
    EXPECT_EQ(back.port, 4000);
    EXPECT_EQ(back.usersFile, config.usersFile);
    ASSERT_EQ(back.aliases.size(), 2u);
    EXPECT_EQ(back.aliases[0].directory, "/a b/c");
    EXPECT_EQ(back.aliases[1].name, "Two");
}

TEST(ServerConfig, MalformedFilesNameTheFileAndLine) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"port = 70000\n", ":1:"},   {"port = 12x\n", ":1:"},
        {"# ok\nnonsense\n", ":2:"}, {"colour = blue\n", ":1:"},
        {"alias = /x\n", ":1:"},     {"alias Two Words = /x\n", ":1:"},
        {"alias Demo =\n", ":1:"},   {"port = 1\nport = 2\n", ":2:"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const auto file = writeFile(dir.path() / "bad.conf", c.text);
        try {
            loadServerConfig(file);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string() + c.line), std::string::npos) << what;
        }
    }
    EXPECT_THROW(loadServerConfig(dir.path() / "missing.conf"), std::runtime_error);
}

TEST(ServerConfig, RefusesToStoreValuesThatWouldBreakTheFile) {
    test::TempDir dir;
    ServerConfig config;
    config.aliases = {{"One", "/a\nalias Evil = /"}};
    EXPECT_THROW(saveServerConfig(config, dir.path() / "c.conf"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.path() / "c.conf"));
}

} // namespace ffserver
