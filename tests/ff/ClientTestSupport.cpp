// Test support: data and configurations.
#include "ClientTestSupport.h"

#include "ffserver/sqlite/DemoAlias.h"

#include <asio.hpp>
#include <fstream>
#include <sys/stat.h>

namespace ff::test {

namespace fs = std::filesystem;

// writeDemoAlias runs first because the table copied into "ro" is one of the files it creates. The
// users file only gets a path here, so a test that starts a server on configWithUsers writes it
// beforehand.
TestData::TestData() {
    demoDir = dir.path() / "demo";
    ffserver::DemoOptions options;
    options.tables = 3;
    options.rows = 3000;
    ffserver::writeDemoAlias(demoDir, options);
    fs::create_directories(dir.path() / "empty");
    fs::create_directories(dir.path() / "ro");
    // A separate copy, so taking away its write permission below leaves the demo alias's own
    // Orders table writable.
    fs::copy_file(demoDir / "Orders.ffdb", dir.path() / "ro" / "Frozen.ffdb");
    ::chmod((dir.path() / "ro" / "Frozen.ffdb").c_str(), 0444);
    usersFile = dir.path() / "users";
    config = dir.path() / "ffserver.conf";
    configWithUsers = dir.path() / "ffserver-users.conf";
    for (const auto& file : {config, configWithUsers}) {
        std::ofstream out(file);
        out << "server-name = " << kServerName << "\n"
            << "task-wait-ms = 300\n"
            << "alias Demo = demo\n"
            << "alias Empty = empty\n"
            << "alias DEMO = demo\n"
            << "alias Ro = ro\n";
        // Both files are the same up to here; only the second gets this line, with the same
        // relative name as usersFile.
        if (file == configWithUsers)
            out << "users-file = users\n";
    }
}

fs::path writeServerConfig(const fs::path& file, const std::string& serverName,
                           const fs::path& aliasDir, const fs::path& usersFile) {
    std::ofstream out(file);
    out << "server-name = " << serverName << "\n"
        << "task-wait-ms = 300\n"
        << "alias Demo = " << aliasDir.string() << "\n";
    // An empty path leaves the line out, which gives a server without users.
    if (!usersFile.empty())
        out << "users-file = " << usersFile.string() << "\n";
    return file;
}

ClientConfig embeddedConfig(const TestData& data) {
    ClientConfig c;
    c.transport = TransportKind::Embedded;
    c.serverConfig = data.config;
    return c;
}

ClientConfig tcpConfig(std::uint16_t port) {
    ClientConfig c;
    c.transport = TransportKind::Tcp;
    c.server = "127.0.0.1:" + std::to_string(port);
    c.connectTimeoutMs = 5000;
    c.requestTimeoutMs = 20000;
    return c;
}

// Port 0 lets the system pick a free port; its number is read while the socket is still bound, and
// returning closes it.
std::uint16_t unusedUdpPort() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

// The acceptor listens as soon as it is constructed and stops when it is destroyed on return, so
// the number must be read before that.
std::uint16_t unusedTcpPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

} // namespace ff::test
