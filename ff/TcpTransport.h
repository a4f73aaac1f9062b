// The transport to an ffserver over TCP: the framed protocol, discovery and logon.
#pragma once

#include "ff/ClientConfig.h"
#include "ff/Transport.h"
#include "ffserver/net/FrameDecoder.h"

#include <asio.hpp>
#include <chrono>
#include <memory>

namespace ff {

class TcpTransport : public Transport {
public:
    // Finds the server (the configured HOST:PORT, or by discovery and, among several, the
    // selection callback), connects and logs on through the logon callback when the server
    // asks. Blocks up to the configured limits. Throws EffDatabaseError: 8727 when no server
    // is found or reached, 8726 when the logon is refused at the last attempt or cancelled,
    // 8730 when the server refuses the client, 8729 on a protocol violation.
    static std::unique_ptr<TcpTransport> Connect(const ClientConfig& config);
    ~TcpTransport() override;

    const std::string& serverName() const override { return serverName_; }
    bool broken() const override { return broken_; }
    std::int32_t statusWaitMs() const override { return config_.statusWaitMs; }
    std::int32_t listAliases(std::vector<std::string>& names) override;
    std::int32_t listTables(const std::string& alias, const std::string& pattern,
                            bool withExtension, std::vector<std::string>& names) override;
    std::int32_t openDatabase(const std::string& alias, std::uint32_t& database) override;
    std::int32_t closeDatabase(std::uint32_t database) override;
    std::int32_t openTable(std::uint32_t database, const std::string& table,
                           ffserver::OpenMode mode, std::int32_t timeoutMs, std::uint32_t& cursor,
                           ffserver::Dictionary& dictionary) override;
    std::int32_t closeTable(std::uint32_t cursor) override;
    std::int32_t startRebuild(std::uint32_t database, const std::string& table,
                              std::int32_t indexNumber, std::int32_t& task) override;
    std::int32_t startPack(std::uint32_t database, const std::string& table,
                           std::int32_t& task) override;
    std::int32_t taskStatus(std::int32_t task, std::int32_t waitMs,
                            ffserver::RebuildStatus& status) override;

private:
    using Clock = std::chrono::steady_clock;
    explicit TcpTransport(const ClientConfig& config);
    void connectTo(const std::string& host, std::uint16_t port);
    void logOn(bool required);
    // Sends a request and reads its answer, waiting at most request-timeout-ms plus
    // `extraWaitMs`. On any failure marks the transport broken and throws `failureCode`.
    template <class Answer, class Request>
    Answer call(const Request& request, std::int32_t extraWaitMs, std::int32_t failureCode);
    [[noreturn]] void fail(std::int32_t code);
    void setReceiveTimeout(std::int32_t ms);

    ClientConfig config_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    ffserver::net::FrameDecoder decoder_;
    std::string serverName_;
    bool broken_ = false;
    bool connected_ = false; // past the hello and logon: failures are lost connections
    std::int32_t receiveTimeoutMs_ = -1;
};

} // namespace ff
