// The TCP transport's own behaviour against real ffserver processes: finding servers,
// logging on, and losing the connection.
#include "ClientTestSupport.h"
#include "ff/ServerDiscovery.h"
#include "ff/ff.h"
#include "ffserver/ResultCodes.h"
#include "ffserver/net/Logon.h"
#include "ffserver/net/UserStore.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace ff::test {
namespace {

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
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: Cannot locate or connect to network server. [$2217/8727]");
    EXPECT_TRUE(list.empty()) << "the listing empties the list before it connects";
}

ClientConfig discoveryConfig(std::uint16_t udpPort) {
    ClientConfig c;
    c.transport = TransportKind::Tcp;
    c.discoveryAddress = "127.255.255.255";
    c.discoveryPort = udpPort;
    c.discoveryWaitMs = 1000; // generous: a loaded machine may answer late
    return c;
}

TEST_F(TcpClient, DiscoveryWithNoServer) {
    ConfigureClient(discoveryConfig(unusedUdpPort()));
    EXPECT_TRUE(DiscoverServers(CurrentClientConfig()).empty());
    std::vector<std::string> list;
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: Cannot locate or connect to network server. [$2217/8727]");
}

TEST_F(TcpClient, DiscoveryWithOneServerTakesIt) {
    ServerProcess server(data_->config, path("log"));
    ConfigureClient(discoveryConfig(server.discoveryPort()));
    int asked = 0;
    SetServerSelectionCallback([&](const std::vector<std::string>&) {
        ++asked;
        return std::nullopt;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(asked, 0);
}

TEST_F(TcpClient, DiscoveryWithTwoServersAsksTheSelectionCallback) {
    const auto configA = writeServerConfig(path("a.conf"), "Alpha", data_->demoDir);
    std::filesystem::create_directories(path("zeta"));
    const auto configZ = writeServerConfig(path("z.conf"), "Zeta", path("zeta"));
    ServerProcess zeta(configZ, path("z.log"));
    ServerProcess alpha(configA, path("a.log"), zeta.discoveryPort());
    ConfigureClient(discoveryConfig(zeta.discoveryPort()));

    std::vector<std::string> offered;
    SetServerSelectionCallback([&](const std::vector<std::string>& names) {
        offered = names;
        return std::optional<std::string>("Zeta");
    });
    AutomaticClient().Open();
    EXPECT_EQ(offered, (std::vector<std::string>{"Alpha", "Zeta"}));
    EXPECT_EQ(AutomaticClient().ServerName(), "Zeta");
    AutomaticClient().Close();

    // Closed without a choice: the first of the sorted names.
    SetServerSelectionCallback([&](const std::vector<std::string>&) { return std::nullopt; });
    AutomaticClient().Open();
    EXPECT_EQ(AutomaticClient().ServerName(), "Alpha");
    AutomaticClient().Close();

    // A configured server name picks that server without asking.
    ClientConfig named = discoveryConfig(zeta.discoveryPort());
    named.server = "zeta";
    ConfigureClient(named);
    offered.clear();
    AutomaticClient().Open();
    EXPECT_EQ(AutomaticClient().ServerName(), "Zeta");
    EXPECT_TRUE(offered.empty());
}

class TcpLogon : public TcpClient {
protected:
    void SetUp() override {
        TcpClient::SetUp();
        ffserver::net::UserStore users;
        users.add("alice", "correct horse", ffserver::net::minimumOpsLimit(),
                  ffserver::net::minimumMemLimit());
        users.save(data_->usersFile);
        server_ = std::make_unique<ServerProcess>(data_->config, path("log"));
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
    SetLogonCallback([&](const std::string& server, int, std::string& user, std::string& pw) {
        EXPECT_EQ(server, TestData::kServerName);
        users.push_back(user);
        pw = "correct horse";
        return true;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(users, (std::vector<std::string>{"alice"}));
    // Nothing that could log on is written to the server's log.
    EXPECT_EQ(server_->log().find("correct horse"), std::string::npos);
}

TEST_F(TcpLogon, WrongPasswordIsAskedAgainThenRefused) {
    int asked = 0;
    SetLogonCallback([&](const std::string&, int attempt, std::string&, std::string& pw) {
        EXPECT_EQ(attempt, ++asked);
        pw = "wrong";
        return true;
    });
    std::vector<std::string> list;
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
        pw = attempt == 1 ? "wrong" : "correct horse";
        return true;
    });
    std::vector<std::string> list;
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
}

TEST_F(TcpLogon, CancelledOrMissingDialogIsRefused) {
    int asked = 0;
    SetLogonCallback([&](const std::string&, int, std::string&, std::string&) {
        ++asked;
        return false;
    });
    std::vector<std::string> list;
    EXPECT_EQ(messageOf([&] { AutomaticSession().GetAliasNames(list); }),
              "FlashFiler: Unknown user name or password. [$2216/8726]");
    EXPECT_EQ(asked, 1);
    SetLogonCallback({});
    EXPECT_EQ(messageOf([&] { AutomaticClient().Open(); }),
              "FlashFiler: Unknown user name or password. [$2216/8726]");
}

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
    EXPECT_EQ(messageOf([&] { DefaultSession().GetTaskStatus(task, finished, status); }), lost);
    EXPECT_EQ(messageOf([&] { database.ReIndexTable(kOrders, 1, task); }), lost);
    EXPECT_EQ(task, -1);
    // Closing what used the lost connection works and raises nothing.
    EXPECT_NO_THROW(database.Close());

    // Opening the database again makes a new connection (here to a new server).
    ServerProcess again(data_->config, path("log2"));
    ConfigureClient(tcpConfig(again.port()));
    database.Open();
    EXPECT_EQ(database.ReIndexTable(kOrders, 1, task), 0);
    EXPECT_GT(task, 0);
}

TEST_F(TcpClient, ServeStopsCleanlyOnSigterm) {
    ServerProcess server(data_->config, path("log"));
    ConfigureClient(tcpConfig(server.port()));
    TffDatabase database;
    database.SetDatabaseName("ThingsToCome");
    database.SetAliasName("Demo");
    database.Open();
    std::int32_t task = -1;
    Check(database.ReIndexTable(kOrders, 1, task));
    const int status = server.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = server.log();
    EXPECT_NE(log.find("received SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("connected"), std::string::npos) << log;
}

} // namespace
} // namespace ff::test
