// Test support for the main window.
#include "tests/console/ConsoleFixture.h"

#include "ff/Defaults.h"
#include "ff/EmbeddedEngine.h"
#include "ff/TffClient.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/LongRunAlias.h"

#include <QTest>
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace console_test {

// Builds a fresh set of table files and a server configuration for each window test, points the
// client at them, and acts on the window as a user would. SetUp creates the data, installs the
// error recorder and applies the embedded configuration; the test may then call Configure again
// before MakeWindow. Choices set a list's selection and raise its event, while the transport seams
// supply faults and the request log. TearDown takes everything down from the window inwards.
FixtureAliases::FixtureAliases() {
    if (!dir_.isValid())
        throw std::runtime_error("cannot make a temporary directory");
    ffserver::DemoOptions demo;
    demo.tables = 4;
    demo.rows = 400;
    ffserver::writeDemoAlias(DemoDir(), demo);

    fs::create_directories(Root() / "empty");
    ffserver::DemoOptions one;
    one.tables = 1;
    one.rows = 50;
    ffserver::writeDemoAlias(Root() / "upper", one);
    ffserver::writeDemoAlias(Root() / "ro", one);
    ::chmod((Root() / "ro" / "Orders.ffdb").c_str(), 0444);
    // A plain file stands where the alias expects a directory, so the alias can be configured and
    // listed but fails when it is opened.
    std::ofstream(Root() / "broken") << "not a directory\n";

    ffserver::ServerConfig config;
    config.serverName = "CorvaneWindowTest";
    // Port 0 leaves the choice to the system, so servers started by tests do not compete for a
    // fixed port.
    config.port = 0;
    config.aliases = {{"Demo", DemoDir()},
                      {"Empty", Root() / "empty"},
                      {"DEMO", DemoDir()},
                      {"Ro", Root() / "ro"},
                      {"Broken", Root() / "broken"}};
    ffserver::saveServerConfig(config, ServerConfigFile(), ffserver::builtInStorageProviders());
}

fs::path FixtureAliases::Root() const {
    return fs::path(dir_.path().toStdString());
}

fs::path FixtureAliases::TableFile(const std::string& alias, const std::string& table) const {
    // Names are compared with their case, so "Demo" leads to "demo" while "DEMO", like every name
    // other than "Demo" and "Ro", leads to "upper".
    const std::string dir = alias == "Demo" ? "demo" : alias == "Ro" ? "ro" : "upper";
    return Root() / dir / (table + ".ffdb");
}

ff::ClientConfig EmbeddedConfig(const fs::path& serverConfig) {
    ff::ClientConfig config;
    config.transport = ff::TransportKind::Embedded;
    config.serverConfig = serverConfig;
    return config;
}

ff::ClientConfig TcpConfig(std::uint16_t port) {
    ff::ClientConfig config;
    config.transport = ff::TransportKind::Tcp;
    config.server = "127.0.0.1:" + std::to_string(port);
    config.connectTimeoutMs = 3000;
    config.requestTimeoutMs = 30000;
    return config;
}

void WindowTest::SetUp() {
    data_ = std::make_unique<FixtureAliases>();
    // The recorder writes into shown_ through a pointer, so the earlier presenter is kept here and
    // put back in TearDown, before shown_ is destroyed.
    previousPresenter_ = framework::Application().SetErrorPresenter(
        std::make_unique<testing_support::RecordingPresenter>(&shown_));
    Configure(EmbeddedConfig(data_->ServerConfigFile()));
}

void WindowTest::TearDown() {
    // The window goes first, while the client and engine it uses still exist. The presenter is
    // restored last, so an error raised during the closing is still recorded.
    window_.reset();
    ff::AutomaticClient().Close();
    ff::ResetEmbeddedEngine();
    framework::Application().SetErrorPresenter(std::move(previousPresenter_));
}

void WindowTest::Configure(const ff::ClientConfig& config) {
    // The client is closed before the engine it may be using is reset, and only then does the new
    // configuration apply.
    ff::AutomaticClient().Close();
    ff::ResetEmbeddedEngine();
    ff::ConfigureClient(config);
}

TFrmPXMain& WindowTest::MakeWindow() {
    window_ = std::make_unique<TFrmPXMain>();
    return *window_;
}

void WindowTest::UseLongRunAlias() {
    const fs::path big = data_->Root() / "big";
    testing_support::copyLongRunAlias(big);
    ffserver::ServerConfig config;
    config.aliases = {{"Big", big}};
    ffserver::saveServerConfig(config, data_->Root() / "big.conf",
                               ffserver::builtInStorageProviders());
    Configure(EmbeddedConfig(data_->Root() / "big.conf"));
}

void WindowTest::SetFaults(const testing_support::FaultSwitches& faults) {
    seams_.setFaults(faults);
}

std::vector<std::string> WindowTest::Requests(bool withStatusQueries) {
    std::vector<std::string> requests = seams_.requests();
    // Status queries are dropped by default because their number depends on how long a run takes,
    // which would make exact comparisons of the log unstable.
    if (!withStatusQueries)
        requests.erase(
            std::remove_if(requests.begin(), requests.end(),
                           [](const std::string& r) { return r.rfind("taskStatus", 0) == 0; }),
            requests.end());
    return requests;
}

void WindowTest::ClearLog() {
    seams_.clearRequests();
}

void WindowTest::Choose(framework::TComboBox* list, int index) {
    // A failed ASSERT returns only from this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(list->isEnabled()) << list->objectName().toStdString();
    ASSERT_LT(index, list->Count());
    // A user's choice: the selection changes, then the list's click event is raised.
    list->setCurrentIndex(index);
    // Setting the index from code does not raise activated, so it is emitted here. Choosing the
    // current entry again therefore still runs the step.
    emit list->activated(index);
}

void WindowTest::Choose(framework::TComboBox* list, const QString& text) {
    const int index = list->findText(text);
    ASSERT_GE(index, 0) << text.toStdString() << " not in " << list->objectName().toStdString();
    Choose(list, index);
}

void WindowTest::ChooseTable(const QString& alias, const QString& table, int index) {
    Choose(window_->ComboBoxAlias, alias);
    Choose(window_->ComboBoxTable, table);
    if (index >= 0)
        Choose(window_->ComboBoxIndex, index);
}

} // namespace console_test
