// The transport to an ffserver over TCP: the framed protocol, discovery and logon.
#pragma once

#include "ff/ClientConfig.h"
#include "ff/Transport.h"
#include "wire/FrameDecoder.h"
#include "wire/Logon.h"

#include <asio.hpp>
#include <chrono>
#include <memory>

namespace ff {

class TcpTransport : public Transport {
public:
    // Finds the server (the configured HOST:PORT; else the server this process chose before,
    // while it can be reached; else by discovery and, among several, the selection
    // callback), connects and logs on when the server asks: with the keys kept from this
    // process's last accepted logon to that server, and through the logon callback only
    // when there are none or the server refuses them. A server that asks for no logon is
    // refused when a user is configured or a logon to it is kept, since only a logon makes
    // a server prove that it holds the user's keys. Blocks up to the configured limits.
    // Throws EffDatabaseError: 8727 when no server is found or reached, 8726 when the logon
    // is refused at the last attempt or there is no logon callback, "Logon cancelled."
    // (component `clientName`, no code) when the dialog is cancelled, 8730 when the server
    // refuses the client or cannot prove itself, 8729 on a protocol violation.
    static std::unique_ptr<TcpTransport> Connect(const ClientConfig& config,
                                                 const std::string& clientName);
    ~TcpTransport() override;

    const std::string& serverName() const override { return serverName_; }
    bool broken() const override { return broken_; }
    std::int32_t statusWaitMs() const override { return config_.statusWaitMs; }
    wire::ResultCode listAliases(std::vector<std::string>& names) override;
    wire::ResultCode listTables(const std::string& alias, const std::string& pattern,
                                bool withExtension, std::vector<std::string>& names) override;
    wire::ResultCode openDatabase(const std::string& alias,
                                  wire::DatabaseHandle& database) override;
    wire::ResultCode closeDatabase(wire::DatabaseHandle database) override;
    wire::ResultCode openTable(wire::DatabaseHandle database, const std::string& table,
                               wire::OpenMode mode, std::int32_t timeoutMs,
                               wire::CursorHandle& cursor, wire::Dictionary& dictionary) override;
    wire::ResultCode closeTable(wire::CursorHandle cursor) override;
    wire::ResultCode startRebuild(wire::DatabaseHandle database, const std::string& table,
                                  std::int32_t indexNumber, const std::string& indexName,
                                  wire::TaskId& task) override;
    wire::ResultCode startPack(wire::DatabaseHandle database, const std::string& table, bool online,
                               wire::TaskId& task) override;
    wire::ResultCode startCheck(wire::DatabaseHandle database, const std::string& table,
                                wire::TaskId& task) override;
    wire::ResultCode taskFigures(wire::TaskId task, wire::TableSpace& space) override;
    wire::ResultCode taskStatus(wire::TaskId task, std::int32_t waitMs,
                                wire::RebuildStatus& status) override;
    wire::ResultCode listTasks(std::vector<wire::TaskInfo>& tasks) override;
    wire::ResultCode cancelTask(wire::TaskId task) override;

private:
    using Clock = std::chrono::steady_clock;
    explicit TcpTransport(const ClientConfig& config);
    // Connects to the server at `host`:`port` and exchanges the hello; no logon yet.
    static std::unique_ptr<TcpTransport> Reach(const ClientConfig& config, const std::string& host,
                                               std::uint16_t port);
    void connectTo(const std::string& host, std::uint16_t port);
    void logOn(const std::string& clientName);
    // One logon exchange as `userName`, with the keys that `keysFor(challenge, keys)` puts
    // into `keys` for the server's challenge. True when the server accepts and proves that it holds
    // the user's keys; false when it refuses; throws on anything else.
    template <class KeysFor>
    bool attemptLogon(const std::string& userName, KeysFor keysFor, wire::DerivedKeys& keys);
    // Sends a request and reads the answer it names, waiting at most request-timeout-ms plus
    // `extraWaitMs`. On any failure (a frame of another type included) marks the transport
    // broken and throws `failureCode`.
    template <wire::Request Request>
    typename Request::Answer call(const Request& request, std::int32_t extraWaitMs,
                                  wire::ResultCode failureCode);
    [[noreturn]] void fail(wire::ResultCode code);
    void setReceiveTimeout(std::int32_t ms);

    ClientConfig config_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    wire::FrameDecoder decoder_;
    std::string serverName_;
    std::string endpoint_;      // HOST:PORT connected to
    bool logonRequired_ = true; // as the server's hello said
    bool broken_ = false;
    bool connected_ = false; // past the hello and logon: failures are lost connections
    std::int32_t receiveTimeoutMs_ = -1;
};

} // namespace ff
