// The TCP transport's own behaviour against real ffserver processes: finding servers,
// logging on, and losing the connection.
#include "ClientTestSupport.h"
#include "ff/ServerDiscovery.h"
#include "ff/ff.h"
#include "ffserver/net/UserStore.h"
#include "wire/Logon.h"
#include "wire/ResultCodes.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace ff::test {
namespace {

// Returns the text of the EffDatabaseError that f raises, for comparison as a whole. A normal
// return gives a marker that matches no expected message, so a missing error shows up readably in
// the failure. Other exceptions pass through and fail the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EffDatabaseError& e) {
        return e.what();
    }
    return "(nothing raised)";
}

class TcpClient : public ::testing::Test {
protected:
    void SetUp() override { data_ = std::make_unique<TestData>(); }
    // The callbacks capture locals of the test body by reference, and those are gone by the time
    // this runs, so both are cleared. The client is shared by the whole process and is closed here
    // so that no connection carries over into the next test.
    void TearDown() override {
        AutomaticClient().Close();
        SetServerSelectionCallback({});
        SetLogonCallback({});
    }
    std::filesystem::path path(const std::string& name) const { return data_->dir.path() / name; }
    std::unique_ptr<TestData> data_;
};

TEST_F(TcpClient, NoServerAtTheAddressCannotConnect) {
    ConfigureClient(tcpConfig(unusedTcpPort()));
    std::vector<std::string> list = {"stale"};
    // The message ends with the same code twice, in hexadecimal and in decimal: $2217 is 8727.
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: Cannot locate or connect to network server. [$2217/8727]");
    EXPECT_TRUE(list.empty()) << "the listing empties the list before it connects";
}

// Sets no server, so the client has to look for one: it asks on the loopback broadcast address,
// which lets servers that share one UDP port on this machine answer the same question.
ClientConfig discoveryConfig(std::uint16_t udpPort) {
    ClientConfig c;
    c.transport = TransportKind::Tcp;
    c.discoveryAddress = "127.255.255.255";
    c.discoveryPort = udpPort;
    c.discoveryWaitMs = 1000; // generous: a loaded machine may answer late
    return c;
}

// An empty discovery result is not an error in itself; it becomes one when a session needs a
// connection, with the same message as an address where nothing listens.
TEST_F(TcpClient, DiscoveryWithNoServer) {
    ConfigureClient(discoveryConfig(unusedUdpPort()));
    EXPECT_TRUE(DiscoverServers(CurrentClientConfig()).empty());
    std::vector<std::string> list;
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: Cannot locate or connect to network server. [$2217/8727]");
}

TEST_F(TcpClient, DiscoveryWithOneServerTakesIt) {
    ServerProcess server(data_->config, path("log"), withDiscovery());
    ConfigureClient(discoveryConfig(server.discoveryPort()));
    int asked = 0;
    // Counts its calls and would choose nothing; with a single server found it must not be called
    // at all.
    SetServerSelectionCallback([&](const std::vector<std::string>&) {
        ++asked;
        return std::nullopt;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    // The configuration has four alias lines but three names are expected, since "Demo" and "DEMO"
    // differ only in case.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(asked, 0);
}

// Zeta starts first and Alpha joins its discovery port, so one question reaches both. The names
// are still offered as Alpha, Zeta: the order is sorted, not the order of starting.
TEST_F(TcpClient, DiscoveryWithTwoServersAsksTheSelectionCallback) {
    const auto configA = writeServerConfig(path("a.conf"), "Alpha", data_->demoDir);
    std::filesystem::create_directories(path("zeta"));
    const auto configZ = writeServerConfig(path("z.conf"), "Zeta", path("zeta"));
    ServerProcess zeta(configZ, path("z.log"), withDiscovery());
    ServerProcess alpha(configA, path("a.log"), withDiscovery(zeta.discoveryPort()));
    ConfigureClient(discoveryConfig(zeta.discoveryPort()));

    std::vector<std::string> offered;
    SetServerSelectionCallback([&](const std::vector<std::string>& names) {
        offered = names;
        // Picks the second name, so that following the choice can be told apart from falling back
        // to the first.
        return std::optional<std::string>("Zeta");
    });
    AutomaticClient().Open();
    EXPECT_EQ(offered, (std::vector<std::string>{"Alpha", "Zeta"}));
    EXPECT_EQ(AutomaticClient().ServerName(), "Zeta");
    AutomaticClient().Close();

    // Closed without a choice: the first of the sorted names (after a new configuration,
    // which forgets the choice made).
    ConfigureClient(discoveryConfig(zeta.discoveryPort()));
    SetServerSelectionCallback([&](const std::vector<std::string>&) { return std::nullopt; });
    AutomaticClient().Open();
    EXPECT_EQ(AutomaticClient().ServerName(), "Alpha");
    AutomaticClient().Close();

    // A configured server name picks that server without asking.
    ClientConfig named = discoveryConfig(zeta.discoveryPort());
    // A name instead of an address, so the server is still found through discovery. The lower case
    // shows that the match with "Zeta" ignores case.
    named.server = "zeta";
    ConfigureClient(named);
    offered.clear();
    AutomaticClient().Open();
    EXPECT_EQ(AutomaticClient().ServerName(), "Zeta");
    EXPECT_TRUE(offered.empty());
}

// The choice made through the callback outlives the connection: closing and opening the client
// again reuses it without asking. It is given up when the chosen server can no longer be reached,
// and the callback is then offered the servers that still answer.
TEST_F(TcpClient, ServerIsChosenOncePerProcessWhileItCanBeReached) {
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::uint16_t discoveryPort = 0;
    for (const char* name : {"Zeta", "Alpha", "Beta"}) {
        std::filesystem::create_directories(path(name));
        const auto config = writeServerConfig(path(std::string(name) + ".conf"), name, path(name));
        servers.push_back(std::make_unique<ServerProcess>(config, path(std::string(name) + ".log"),
                                                          withDiscovery(discoveryPort)));
        // The first server starts with 0 and the others with the port it reports, so all three
        // answer on the same one.
        discoveryPort = servers.front()->discoveryPort();
    }
    ConfigureClient(discoveryConfig(discoveryPort));
    std::vector<std::vector<std::string>> asked;
    SetServerSelectionCallback([&](const std::vector<std::string>& names) {
        asked.push_back(names);
        // Takes the last name offered: Zeta out of Alpha, Beta, Zeta, and later Beta out of Alpha,
        // Beta. Neither is the first name, which is what a callback without a choice would give.
        return std::optional<std::string>(names.back());
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0); // opens and closes the client
    TffDatabase database;
    database.SetDatabaseName("ThingsToCome");
    database.SetAliasName("Demo");
    database.Open();
    EXPECT_EQ(AutomaticClient().ServerName(), "Zeta");
    database.Close();
    AutomaticClient().Close();
    database.Open();
    EXPECT_EQ(AutomaticClient().ServerName(), "Zeta");
    EXPECT_EQ(asked.size(), 1u) << "chosen once, kept for the next connections";

    // The chosen server goes away: the user chooses again among those left.
    database.Close();
    // Closed before the kill, so the next Open has to make a new connection instead of running
    // into a lost one.
    AutomaticClient().Close();
    servers.front()->kill();
    database.Open();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(AutomaticClient().ServerName(), "Beta");
}

// A configured user name is also a demand on the server: it must ask for a logon and so prove that
// it holds the user's key. One that lets the client in without asking is refused, and the client
// stays closed.
TEST_F(TcpClient, ServerThatAsksNoLogonOfAConfiguredUserIsRefused) {
    ServerProcess server(data_->config, path("log")); // no users: loopback needs no logon
    ClientConfig config = tcpConfig(server.port());
    config.userName = "alice";
    ConfigureClient(config);
    std::vector<std::string> list;
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: [automatic]: Server 'CorvaneTest' at 127.0.0.1:" +
                  std::to_string(server.port()) +
                  " asks no logon of user 'alice', so it cannot prove that it holds the user's "
                  "key: connection refused [$221A/8730]");
    EXPECT_FALSE(AutomaticClient().Active());
    // The same server again, now without a user name in the configuration: there is nothing to
    // prove, so the missing logon is accepted.
    ConfigureClient(tcpConfig(server.port()));
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0) << "no user configured: served";
}

// Starts from an empty store, so what is saved is alice alone with the given password. A second
// call with another password therefore acts as a password change, and the test that does so
// restarts the server afterwards.
void writeUser(const std::filesystem::path& usersFile, const std::string& password) {
    ffserver::net::UserStore users;
    users.add("alice", password, wire::minimumOpsLimit(), wire::minimumMemLimit());
    users.save(usersFile);
}

// Adds a server with users to the base fixture. The base SetUp comes first because it creates
// data_, and the users file is written before the server that names it starts. On the way down the
// base closes the client while the server is still running.
class TcpLogon : public TcpClient {
protected:
    void SetUp() override {
        TcpClient::SetUp();
        writeUser(data_->usersFile, "correct horse");
        server_ = std::make_unique<ServerProcess>(data_->configWithUsers, path("log"));
        ClientConfig config = tcpConfig(server_->port());
        config.userName = "alice";
        ConfigureClient(config);
    }
    void TearDown() override {
        TcpClient::TearDown();
        server_.reset();
    }
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(TcpLogon, RightPasswordLogsOn) {
    std::vector<std::string> users;
    // The user name comes in already filled with the configured one and may be changed; the
    // password is filled in here. Returning true submits both, returning false cancels the logon.
    SetLogonCallback([&](const std::string& server, int, std::string& user, std::string& pw) {
        EXPECT_EQ(server, TestData::kServerName);
        users.push_back(user);
        pw = "correct horse";
        return true;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    EXPECT_EQ(list.size(), 3u);
    // A single entry: a right answer is asked for once, with the configured name offered.
    EXPECT_EQ(users, (std::vector<std::string>{"alice"}));
    // Nothing that could log on is written to the server's log.
    EXPECT_EQ(server_->log().find("correct horse"), std::string::npos);
}

TEST_F(TcpLogon, WrongPasswordIsAskedAgainThenRefused) {
    int asked = 0;
    SetLogonCallback([&](const std::string&, int attempt, std::string&, std::string& pw) {
        // Attempts count from 1, so the first call compares 1 with the freshly incremented
        // counter.
        EXPECT_EQ(attempt, ++asked);
        pw = "wrong";
        return true;
    });
    std::vector<std::string> list;
    // One call runs through all the attempts: the callback is asked again after each refusal, and
    // the error is raised only when kMaxLogonAttempts is reached.
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: Unknown user name or password. [$2216/8726]");
    EXPECT_EQ(asked, kMaxLogonAttempts);
    EXPECT_FALSE(AutomaticClient().Active());

    // A later right answer still logs on: the refusals only slowed it down.
    SetLogonCallback([&](const std::string&, int, std::string&, std::string& pw) {
        pw = "correct horse";
        return true;
    });
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
}

TEST_F(TcpLogon, WrongThenRightOnTheSecondAsk) {
    SetLogonCallback([&](const std::string&, int attempt, std::string& user, std::string& pw) {
        user = "alice";
        // Attempt 1 gets the wrong password and attempt 2 the right one, both within the single
        // GetAliasNames call below.
        pw = attempt == 1 ? "wrong" : "correct horse";
        return true;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
}

// Two different outcomes: a callback that returns false ends the logon at once with its own
// message, without a second ask, while having no callback at all reads like a wrong password.
TEST_F(TcpLogon, CancelledOrMissingDialogIsRefused) {
    int asked = 0;
    SetLogonCallback([&](const std::string&, int, std::string&, std::string&) {
        ++asked;
        return false;
    });
    std::vector<std::string> list;
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: [automatic]: Logon cancelled. [no error code]");
    EXPECT_EQ(asked, 1);
    SetLogonCallback({});
    EXPECT_EQ(messageOf([&] { AutomaticClient().Open(); }),
              "FlashFiler: Unknown user name or password. [$2216/8726]");
}

// Restarts the logon fixture's server on the same address and port, as after a server restart.
std::unique_ptr<ServerProcess> restartOnSamePort(std::unique_ptr<ServerProcess>& server,
                                                 const std::filesystem::path& config,
                                                 const std::filesystem::path& log) {
    // The port is read first because the object is gone after reset. The old process has to end
    // before the new one starts, since both use the same port. The caller's pointer is left null
    // until it stores the returned server.
    const std::uint16_t port = server->port();
    server->kill();
    server.reset();
    testing_support::ServeOptions samePort;
    samePort.port = port;
    return std::make_unique<ServerProcess>(config, log, samePort);
}

TEST_F(TcpLogon, AskedOncePerProcessThenOnlyWhenTheServerRefusesTheKeptKey) {
    std::vector<std::pair<int, std::string>> asked; // attempt, user name offered
    std::string password = "correct horse";
    // Captures password by reference, so the test can change the answer later without setting a
    // new callback.
    SetLogonCallback([&](const std::string&, int attempt, std::string& user, std::string& pw) {
        asked.emplace_back(attempt, user);
        pw = password;
        return true;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0); // the creation step
    TffDatabase database;
    database.SetDatabaseName("ThingsToCome");
    database.SetAliasName("Demo");
    database.Open(); // the first alias choice: a new connection
    database.Close();
    AutomaticClient().Close();
    // The server restarts: a reconnect logs on with the kept key.
    server_ = restartOnSamePort(server_, data_->configWithUsers, path("log2"));
    database.Open();
    // Three connections, one question: the listing, the first Open and the Open after the restart
    // all use the answer given once.
    EXPECT_EQ(asked.size(), 1u);

    // The password changes on the server: the kept key is refused, so the user is asked.
    database.Close();
    AutomaticClient().Close();
    // The file changes before the restart so that the new process starts with it, and the
    // callback's answer changes with it, so one ask is enough.
    writeUser(data_->usersFile, "battery staple");
    password = "battery staple";
    server_ = restartOnSamePort(server_, data_->configWithUsers, path("log3"));
    database.Open();
    ASSERT_EQ(asked.size(), 2u);
    // Attempt 1 again: the refusal of the kept key does not count as one of the user's attempts,
    // and the name is still offered.
    EXPECT_EQ(asked[1], std::make_pair(1, std::string("alice")));
    database.Close();
    AutomaticClient().Close();
    database.Open();
    EXPECT_EQ(asked.size(), 2u) << "the new key is kept in turn";
}

// A user named only in the dialog is held to the same rule as a configured one: once alice has
// logged on, a server at that address that asks for no logon is refused.
TEST_F(TcpLogon, ServerThatStopsAskingForTheKeptLogonIsRefused) {
    ConfigureClient(tcpConfig(server_->port())); // no user configured: the dialog names one
    SetLogonCallback([&](const std::string&, int, std::string& user, std::string& pw) {
        user = "alice";
        pw = "correct horse";
        return true;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    // In the same place now: a server without users, which asks no logon.
    server_ = restartOnSamePort(server_, data_->config, path("log2"));
    const std::string message = messageOf([&] { AutomaticSession().GetAliasNames(list); });
    EXPECT_NE(message.find("asks no logon of user 'alice'"), std::string::npos) << message;
}

// After the loss, requests keep raising the same error and do not reconnect on their own; only
// opening the database again makes a new connection. One poll succeeds before the kill, so the
// connection is known to have worked.
TEST_F(TcpClient, ConnectionLostMidPollRaisesNowAndOnTheNextRequest) {
    auto server = std::make_unique<ServerProcess>(data_->config, path("log"));
    ConfigureClient(tcpConfig(server->port()));
    TffDatabase database;
    database.SetDatabaseName("ThingsToCome");
    database.SetAliasName("Demo");
    database.Open();
    std::int32_t task = -1;
    Check(database.PackTable(kOrders, task));
    bool finished = false;
    TffRebuildStatus status{};
    Check(DefaultSession().GetTaskStatus(task, finished, status));

    server->kill();
    const std::string lost = "FlashFiler: Connection to the server was lost. [$2218/8728]";
    EXPECT_EQ(messageOf([&] { DefaultSession().GetTaskStatus(task, finished, status); }), lost);
    // Asked a second time to show that the error stays, and that the first failure did not lead to
    // a hidden reconnect.
    EXPECT_EQ(messageOf([&] { DefaultSession().GetTaskStatus(task, finished, status); }), lost);
    EXPECT_EQ(messageOf([&] { database.ReIndexTable(kOrders, 1, task); }), lost);
    // task held the pack task's number until now, so the failed call must have set it back to -1
    // instead of leaving the old number to be polled.
    EXPECT_EQ(task, -1);
    // Closing what used the lost connection works and raises nothing.
    EXPECT_NO_THROW(database.Close());

    // Opening the database again makes a new connection (here to a new server).
    ServerProcess again(data_->config, path("log2"));
    // The new server has a port of its own, so the client is pointed at it before the database
    // opens.
    ConfigureClient(tcpConfig(again.port()));
    database.Open();
    EXPECT_EQ(database.ReIndexTable(kOrders, 1, task), 0);
    EXPECT_GT(task, 0);
}

// Stops the server while a client is connected and a reindex task has just been started, so
// neither may keep it from ending normally.
TEST_F(TcpClient, ServeStopsCleanlyOnSigterm) {
    ServerProcess server(data_->config, path("log"));
    ConfigureClient(tcpConfig(server.port()));
    TffDatabase database;
    database.SetDatabaseName("ThingsToCome");
    database.SetAliasName("Demo");
    database.Open();
    std::int32_t task = -1;
    Check(database.ReIndexTable(kOrders, 1, task));
    const int status = server.stop();
    // stop returns a wait status, not a plain exit code. WIFEXITED is false for a process that a
    // signal ended, so this holds only if the server handled SIGTERM itself and then exited with
    // 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Read after the stop, so that the lines written during shutdown are included.
    const std::string log = server.log();
    EXPECT_NE(log.find("received SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("configuration " + data_->config.string()), std::string::npos) << log;
    EXPECT_NE(log.find("connected"), std::string::npos) << log;
}

} // namespace
} // namespace ff::test
