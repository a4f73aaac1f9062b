// Test support for the main window: fixture aliases on real tables, the client pointed at
// them (embedded engine or a real ffserver over TCP on loopback), and a recording error box.
#pragma once

#include "console/PXMain.h"
#include "ff/ClientConfig.h"
#include "tests/framework/RecordingPresenter.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TransportSeams.h"

#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace console_test {

// Aliases in this order: "Demo" (Orders with 4 indexes of its own, Invoices 2, Customers 3,
// AuditLog none), "Empty" (no tables), "DEMO" (one table; differs from "Demo" only in
// case), "Ro" (one table the server may only read), "Broken" (its directory is a file, so
// opening it fails). Written into a fresh temporary directory with its server configuration.
class FixtureAliases {
public:
    FixtureAliases();
    std::filesystem::path Root() const;
    std::filesystem::path ServerConfigFile() const { return Root() / "ffserver.conf"; }
    std::filesystem::path DemoDir() const { return Root() / "demo"; }
    std::filesystem::path TableFile(const std::string& alias, const std::string& table) const;

private:
    QTemporaryDir dir_;
};

// A running `ffserver serve` over a configuration, on 127.0.0.1 with an ephemeral port and no
// discovery.
using testing_support::ServerProcess;

ff::ClientConfig EmbeddedConfig(const std::filesystem::path& serverConfig);
ff::ClientConfig TcpConfig(std::uint16_t port);

// The base of the window tests: fresh fixture aliases, the client configured before the
// window is made, the error box recorded. Make the window with MakeWindow().
class WindowTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Points the client at `config` (call before MakeWindow to change the default embedded one).
    void Configure(const ff::ClientConfig& config);
    // Makes the main window (FormCreate runs inside).
    TFrmPXMain& MakeWindow();
    // Points the client at one alias "Big" over the long-run alias's tables (tests/support),
    // whose runs last long enough to act on the window while they go on.
    void UseLongRunAlias();
    // Sets the embedded connections' fault switches (all off again with {}).
    void SetFaults(const testing_support::FaultSwitches& faults);
    // The requests the embedded connections sent since the last ClearLog, status queries
    // left out unless asked for.
    std::vector<std::string> Requests(bool withStatusQueries = false);
    void ClearLog();

    // Chooses entry `index` of `list` as the user does (the click event included).
    void Choose(framework::TComboBox* list, int index);
    // Chooses by text; fails the test when the text is not listed.
    void Choose(framework::TComboBox* list, const QString& text);
    // Chooses alias, table and (when given) index.
    void ChooseTable(const QString& alias, const QString& table, int index = -1);

    testing_support::TransportSeams seams_; // around every embedded connection of the test
    std::unique_ptr<FixtureAliases> data_;
    std::vector<testing_support::ShownError> shown_;
    std::unique_ptr<TFrmPXMain> window_;

private:
    std::unique_ptr<framework::ErrorPresenter> previousPresenter_;
};

} // namespace console_test
