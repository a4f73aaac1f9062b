// The TCP server in process, with raw sockets as clients: bad frames end only their own
// connection, many clients are served at once, tasks outlive their client.
#include "ffserver/net/Server.h"

#include "ffserver/engine/Engine.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "wire/FrameDecoder.h"
#include "wire/Messages.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace ffserver::net {
namespace {

namespace fs = std::filesystem;

class RawClient {
public:
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::address_v4::loopback(), port});
    }
    void sendBytes(const std::vector<std::uint8_t>& bytes) {
        asio::write(socket_, asio::buffer(bytes));
    }
    template <class Answer, class Request> Answer call(const Request& request) {
        sendBytes(frameOf(request));
        Frame frame;
        while (decoder_.next(frame) != FrameDecoder::Result::Good) {
            std::uint8_t buffer[4096];
            const std::size_t n = socket_.read_some(asio::buffer(buffer));
            decoder_.feed(buffer, n);
        }
        EXPECT_EQ(frame.type, Answer::kType);
        return Answer::decode(frame.body);
    }
    // Whether the server closed the connection (reads until end of file).
    bool closedByServer() {
        std::uint8_t buffer[256];
        asio::error_code ec;
        while (!ec)
            socket_.read_some(asio::buffer(buffer), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    FrameDecoder decoder_;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ffnet-server-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        DemoOptions demo;
        demo.tables = 1;
        demo.rows = 20000;
        writeDemoAlias(dir_ / "demo", demo);
        ServerConfig config;
        config.aliases = {{"Demo", dir_ / "demo"}};
        engine_ = std::make_unique<Engine>(config, builtInEngineOptions());
        ServerOptions options;
        options.port = 0;
        options.discovery = false;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_ += line + "\n";
        };
        server_ = std::make_unique<Server>(*engine_, UserStore{}, options);
        server_->start();
    }
    void TearDown() override {
        server_.reset();
        engine_.reset();
        fs::remove_all(dir_);
    }
    std::string log() {
        std::lock_guard lock(logMutex_);
        return log_;
    }
    void waitForLog(const std::string& text) {
        for (int i = 0; i < 500 && log().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    fs::path dir_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Server> server_;
    std::mutex logMutex_;
    std::string log_;
};

TEST_F(ServerTest, MalformedOrUnexpectedFramesEndOnlyThatConnection) {
    RawClient good(server_->port());
    EXPECT_EQ(good.call<HelloAnswer>(Hello{"test"}).result, 0);

    const struct {
        std::vector<std::uint8_t> bytes;
        const char* logged;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0x7F, 1, 4}, "malformed frame: frame too long"},
        {{6, 0, 0, 0, 9, 1, 0, 0, 0, 0}, "malformed frame: unsupported protocol version 9"},
        {frameOf(ListAliases{}), "unexpected ListAliases"},
        {encodeFrame(MessageType::Hello, {1, 2}), "malformed Hello"},
        {frameOf(HelloAnswer{}), "unexpected HelloAnswer"},
    };
    for (const auto& c : cases) {
        RawClient bad(server_->port());
        bad.sendBytes(c.bytes);
        EXPECT_TRUE(bad.closedByServer()) << c.logged;
        waitForLog(c.logged);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    // The well-behaved connection is still served.
    const auto aliases = good.call<ListAliasesAnswer>(ListAliases{});
    EXPECT_EQ(aliases.names, (std::vector<std::string>{"Demo"}));
}

TEST_F(ServerTest, ServesManyClientsAtOnce) {
    constexpr int kClients = 24;
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&] {
            RawClient c(server_->port());
            c.call<HelloAnswer>(Hello{"many"});
            for (int k = 0; k < 20; ++k)
                if (c.call<ListAliasesAnswer>(ListAliases{}).names.size() == 1)
                    served++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served, kClients * 20);
}

TEST_F(ServerTest, TaskKeepsRunningWhenItsClientGoes) {
    TaskId task = -1;
    {
        RawClient c(server_->port());
        c.call<HelloAnswer>(Hello{"leaver"});
        const auto db = c.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
        ASSERT_EQ(db.result, 0);
        const auto started = c.call<StartPackAnswer>(StartPack{db.database, "Orders"});
        ASSERT_EQ(started.result, 0);
        task = started.task;
    }
    RawClient other(server_->port());
    other.call<HelloAnswer>(Hello{"watcher"});
    RebuildStatus status;
    ResultCode result = 0;
    do {
        const auto a = other.call<TaskStatusAnswer>(TaskStatus{task, 50});
        result = a.result;
        status = RebuildStatus::decode(a.status.data());
    } while (!status.finished);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status.percentDone, 100);
}

} // namespace
} // namespace ffserver::net
