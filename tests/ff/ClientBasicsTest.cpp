// The client's messages, result check, automatic components and configuration file.
#include "ClientTestSupport.h"
#include "ff/EmbeddedEngine.h"
#include "ff/ff.h"
#include "wire/ResultCodes.h"

#include <fstream>
#include <gtest/gtest.h>

namespace ff::test {
namespace {

// Pins down how the client builds error texts, which client and session count as the default, how
// the configuration file is found and parsed, and which alias configuration the embedded engine
// picks up. The client configuration and the embedded engine are shared by the whole process and
// kept once made. Tests that change where these come from therefore call ResetClientConfig or
// ResetEmbeddedEngine before the next request. The parsing tests write a small file, load it and
// compare either the settings or the error text.
TEST(ClientMessages, ThreeFormsWordForWord) {
    struct Case {
        EffDatabaseError error;
        const char* message;
        std::int32_t code;
    } cases[] = {
        {EffDatabaseError::FromCode(8712), "FlashFiler: Could not find object. [$2208/8712]", 8712},
        {EffDatabaseError::FromCode(wire::kCannotConnect),
         "FlashFiler: Cannot locate or connect to network server. [$2217/8727]", 8727},
        {EffDatabaseError::FromCode(-1), "FlashFiler: Unknown error. [$FFFFFFFF/-1]", -1},
        {EffDatabaseError::ForComponent("ThingsToCome", "Unknown alias.", 8716),
         "FlashFiler: ThingsToCome: Unknown alias. [$220C/8716]", 8716},
        {EffDatabaseError::ForComponent("ThingsToCome", "Database [ThingsToCome] has no owning "
                                                        "session"),
         "FlashFiler: ThingsToCome: Database [ThingsToCome] has no owning session "
         "[no error code]",
         0},
    };
    // The bracket holds the code in hexadecimal and decimal: 8712 is 2208 in hex, and -1 shows as
    // FFFFFFFF, its 32-bit pattern. Without a code the text ends in [no error code] and
    // ErrorCode() is 0.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.ErrorCode(), c.code);
    }
}

TEST(ClientMessages, ResultCheck) {
    EXPECT_NO_THROW(Check(0));
    try {
        Check(8712);
        FAIL();
    } catch (const EffDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), 8712);
        EXPECT_STREQ(e.what(), "FlashFiler: Could not find object. [$2208/8712]");
        EXPECT_EQ(e.ErrorText(), "Could not find object.");
    }
}

TEST(AutomaticComponents, ExistBeforeUseAndAreTheDefault) {
    // Found by name without calling the makers first: they were made before main ran.
    TffClient* client = FindClient("[automatic]");
    // The capitals check that lookup by name ignores case.
    TffSession* session = FindSession("[AUTOMATIC]");
    ASSERT_NE(client, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(client->IsDefault());
    EXPECT_TRUE(session->IsDefault());
    EXPECT_EQ(&DefaultSession(), session);
    EXPECT_EQ(session->ClientName(), "[automatic]");

    // The default-session lookup follows the marks.
    TffClient other("other");
    TffSession mine("mine", "other");
    mine.SetIsDefault(true);
    // Two marks count, the session's own and its client's. mine is marked but other is not, so the
    // automatic session stays the default until the next line.
    EXPECT_EQ(&DefaultSession(), session) << "session of a client that is not the default";
    other.SetIsDefault(true);
    EXPECT_EQ(&DefaultSession(), &mine);
    // Marking one client takes the mark from the former one.
    EXPECT_FALSE(client->IsDefault());
    // Gives the mark back, since the automatic client is shared with the tests that follow.
    client->SetIsDefault(true);
    EXPECT_EQ(&DefaultSession(), session);
}

TEST(RebuildStatusRecord, LayoutAsSent) {
    // 29 bytes with finished at offset 28 means a one-byte last field and no padding after it;
    // rounding the size up to a multiple of four would make it 32.
    EXPECT_EQ(sizeof(TffRebuildStatus), 29u);
    EXPECT_EQ(offsetof(TffRebuildStatus, percentDone), 20u);
    EXPECT_EQ(offsetof(TffRebuildStatus, finished), 28u);
}

TEST(ClientConfigFile, ReadsEverySettingAndRefusesPasswords) {
    TempDir dir;
    const auto file = dir.path() / "ff.conf";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the file is loaded.
    std::ofstream(file) << "# comment\n"
                           "transport = TCP\n"
                           "server = Corvane\n"
                           "discovery-address = 192.168.1.255\n"
                           "discovery-port = 4000\n"
                           "discovery-wait-ms = 250\n"
                           "user = alice\n"
                           "connect-timeout-ms = 1000\n"
                           "request-timeout-ms = 2000\n"
                           "status-wait-ms = 0\n"
                           "server-config = srv.conf\n";
    const ClientConfig c = LoadClientConfig(file);
    // The file says TCP and other tests write tcp: the value is matched without regard to case.
    EXPECT_EQ(c.transport, TransportKind::Tcp);
    EXPECT_EQ(c.server, "Corvane");
    EXPECT_EQ(c.discoveryAddress, "192.168.1.255");
    EXPECT_EQ(c.discoveryPort, 4000);
    EXPECT_EQ(c.discoveryWaitMs, 250);
    EXPECT_EQ(c.userName, "alice");
    EXPECT_EQ(c.connectTimeoutMs, 1000);
    EXPECT_EQ(c.requestTimeoutMs, 2000);
    EXPECT_EQ(c.statusWaitMs, 0);
    // A relative path counts from the configuration file's directory, not from the working
    // directory.
    EXPECT_EQ(c.serverConfig, dir.path() / "srv.conf");

    const struct {
        const char* line;
        const char* says;
    } bad[] = {{"password = secret\n", "passwords are never stored"},
               {"transport = carrier-pigeon\n", "transport"},
               {"discovery-port = 70000\n", "discovery-port"},
               {"discovery-address = example.org\n", "IPv4"},
               {"colour = blue\n", "unknown setting"},
               {"just words\n", "key = value"}};
    for (const auto& b : bad) {
        std::ofstream(file) << b.line;
        try {
            LoadClientConfig(file);
            ADD_FAILURE() << b.line;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("ff.conf:1"), std::string::npos) << e.what();
        }
    }
}

TEST(ClientConfigFile, TrailingCommentsAsInTheReadmeSample) {
    TempDir dir;
    const auto file = dir.path() / "ff.conf";
    std::ofstream(file) << "transport = tcp\n"
                           "server    = 127.0.0.1:24120   # or a server name; leave it out to "
                           "discover servers\n"
                           "user      = alice            # offered in the logon dialog\n"
                           "\t# an indented comment\n"
                           "discovery-address = 127.255.255.255#no blank before: not a comment\n";
    try {
        LoadClientConfig(file);
        ADD_FAILURE() << "a '#' inside a value is part of it";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ff.conf:5: discovery-address"), std::string::npos)
            << e.what();
    }
    std::ofstream(file) << "transport = tcp\n"
                           "server    = 127.0.0.1:24120   # or a server name\n"
                           "user      = alice            # offered in the logon dialog\n";
    const ClientConfig c = LoadClientConfig(file);
    EXPECT_EQ(c.server, "127.0.0.1:24120");
    EXPECT_EQ(c.userName, "alice");
}

TEST(ClientConfigFile, TheReadmeSampleReadsAsWritten) {
    std::ifstream readme(std::string(CORVANE_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme) << "README.md beside the sources";
    std::string line, sample;
    bool inside = false;
    // Collects the lines between the first ini fence and the next closing fence, with leading
    // spaces removed so that an indented block also matches. If the fence is missing, sample stays
    // empty and the assertion below reports it.
    while (std::getline(readme, line)) {
        const auto start = line.find_first_not_of(' ');
        const std::string text = start == std::string::npos ? "" : line.substr(start);
        if (!inside && text == "```ini")
            inside = true;
        else if (inside && text == "```")
            break;
        else if (inside)
            sample += text + "\n";
    }
    ASSERT_FALSE(sample.empty()) << "the README's client configuration sample";
    TempDir dir;
    std::ofstream(dir.path() / "ff.conf") << sample;
    const ClientConfig c = LoadClientConfig(dir.path() / "ff.conf");
    EXPECT_EQ(c.transport, TransportKind::Tcp);
    EXPECT_EQ(c.server, "127.0.0.1:24120");
    EXPECT_EQ(c.userName, "alice");
}

TEST(ClientConfigFile, EveryErrorNamesFileLineAndWhatIsWrong) {
    TempDir dir;
    const auto file = dir.path() / "ff.conf";
    // 99999 and 0 lie outside the port numbers 1 to 65535. The host:0 case also shows that a
    // trailing comment is cut before the value is quoted.
    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"user = alice\nuser = bob\n", "ff.conf:2: user is set twice (first on line 1)"},
        {"server = 127.0.0.1:99999\n", "ff.conf:1: server 127.0.0.1:99999: the port must be"},
        {"server = host:0 # none\n", "ff.conf:1: server host:0: the port must be"},
        {"user = alice smith\n", "ff.conf:1: user must be one word"},
    };
    for (const auto& b : bad) {
        std::ofstream(file) << b.text;
        try {
            LoadClientConfig(file);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
    const struct {
        std::filesystem::path file;
        const char* says;
    } unreadable[] = {{dir.path() / "missing.conf", "No such file or directory"},
                      {dir.path(), "it is a directory"}};
    for (const auto& u : unreadable) {
        try {
            LoadClientConfig(u.file);
            ADD_FAILURE() << u.file;
        } catch (const std::runtime_error& e) {
            // Compared whole, as there is no line number to give for a file that could not be
            // read.
            EXPECT_EQ(std::string(e.what()),
                      u.file.string() + ": cannot read the client configuration: " + u.says);
        }
    }
}

TEST(ClientConfigFile, FoundThroughEnvironmentOrXdgElseEmbedded) {
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::unsetenv("CORVANE_FF_CONFIG");
    EXPECT_FALSE(FindClientConfigFile().has_value());
    std::filesystem::create_directories(dir.path() / "corvane");
    std::ofstream(dir.path() / "corvane" / "ff.conf") << "transport = tcp\n";
    EXPECT_EQ(FindClientConfigFile(), dir.path() / "corvane" / "ff.conf");
    ::setenv("CORVANE_FF_CONFIG", (dir.path() / "other.conf").c_str(), 1);
    // other.conf was never created, yet it is returned: the variable wins over the XDG place
    // whether or not its file exists, so a wrong path shows up on loading instead of being passed
    // over.
    EXPECT_EQ(FindClientConfigFile(), dir.path() / "other.conf");
    ::unsetenv("CORVANE_FF_CONFIG");
    EXPECT_EQ(ClientConfig{}.transport, TransportKind::Embedded);
    EXPECT_EQ(ClientConfig{}.discoveryAddress, "127.255.255.255");
}

TEST(ClientConfigFile, MalformedFileNamedByEnvironmentFailsTheConnect) {
    TempDir dir;
    const auto file = dir.path() / "ff.conf";
    std::ofstream(file) << "transport = tcp\nserver = 127.0.0.1:1\npassword = hunter2\n";
    ::setenv("CORVANE_FF_CONFIG", file.c_str(), 1);
    // Drops the configuration already in use; the next request then reads the file the variable
    // names.
    ResetClientConfig();
    std::vector<std::string> list;
    try {
        // The faulty file surfaces here, when the session needs a connection, as an
        // EffDatabaseError with the component's name ahead of the file and line.
        AutomaticSession().GetAliasNames(list);
        FAIL();
    } catch (const EffDatabaseError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("FlashFiler: [automatic]: " + file.string() + ":3: ", 0), 0u)
            << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << "no secret in a message";
    }
    std::ofstream(file) << "transport = embedded\n";
    ResetClientConfig();
    EXPECT_EQ(CurrentClientConfig().transport, TransportKind::Embedded);
    ::unsetenv("CORVANE_FF_CONFIG");
    // Without this the next test would go on with the configuration read from this test's file.
    ResetClientConfig();
}

TEST(EmbeddedDefault, AliasesFromTheServersDefaultConfigurationOrTheEarlierPlace) {
    TestData data;
    TempDir home;
    const auto dataHome = home.path() / "data", configHome = home.path() / "config";
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    ::unsetenv("FFSERVER_CONFIG");
    ConfigureClient(ClientConfig{});
    // The engine keeps the aliases it was made with, so each change of files below needs a reset
    // before a listing shows it.
    ResetEmbeddedEngine();
    std::vector<std::string> list = {"stale"};
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    EXPECT_TRUE(list.empty()) << "no configuration anywhere: an engine without aliases";

    // The earlier place, ~/.local/share/corvane/ffserver.conf, is still read.
    ResetEmbeddedEngine();
    std::filesystem::create_directories(dataHome / "corvane");
    std::filesystem::copy_file(data.config, dataHome / "corvane" / "ffserver.conf");
    std::filesystem::create_directory_symlink(data.demoDir, dataHome / "corvane" / "demo");
    std::filesystem::create_directories(dataHome / "corvane" / "empty");
    std::filesystem::create_directories(dataHome / "corvane" / "ro");
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    // Three names from four configured aliases: DEMO and Demo differ only in case and are listed
    // once.
    EXPECT_EQ(list.size(), 3u);
    ASSERT_NE(EmbeddedEngine(), nullptr);
    // The default, the one `ffserver` uses without --config, comes first.
    ResetEmbeddedEngine();
    std::filesystem::create_directories(configHome / "corvane");
    writeServerConfig(configHome / "corvane" / "ffserver.conf", "Mine", data.demoDir);
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    // The earlier file is still there with its three names, so a single Demo shows that the first
    // place found is used alone, not merged.
    EXPECT_EQ(list, (std::vector<std::string>{"Demo"}));
    ResetEmbeddedEngine();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace ff::test
