// What each user may do, over TCP against ffserver as a process: an operator sees, reads
// and cancels its own tasks alone and is told which right it lacks; an admin may do all;
// the users of a file written before there were roles are admins.
#include "ffserver/net/UserStore.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "wire/Logon.h"
#include "wire/RebuildStatus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace ffserver::net {

using namespace wire;
namespace {

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::ServerProcess;

// A client logged on as `name`, with the Demo alias open.
struct LoggedOn {
    LoggedOn(std::uint16_t port, const std::string& name, const std::string& password)
        : client(port) {
        EXPECT_TRUE(client.call<HelloAnswer>(Hello{"rights test"}).logonRequired);
        Nonce clientNonce{};
        randomBytes(clientNonce.data(), clientNonce.size());
        const auto challenge = client.call<LogonChallenge>(LogonStart{name, clientNonce});
        const auto keys =
            deriveKeys(password, challenge.salt, challenge.opsLimit, challenge.memLimit);
        const std::string message = authMessage(name, clientNonce, challenge.serverNonce);
        const auto answer = client.call<LogonAnswer>(LogonProof{clientProof(keys, message)});
        EXPECT_EQ(answer.result, kOk) << name;
        database = client.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"}).database;
    }
    // Starts a check of Orders and waits for its end; the task.
    TaskId checkToTheEnd() {
        const auto started = client.call<StartCheckAnswer>(StartCheck{database, "Orders"});
        EXPECT_EQ(started.result, kOk) << started.reason;
        for (int i = 0; i < 100; ++i) {
            const auto status = client.call<TaskStatusAnswer>(TaskStatus{started.task, 1000});
            if (RebuildStatus::decode(status.status.data()).finished)
                break;
        }
        return started.task;
    }
    std::set<TaskId> listed() {
        std::set<TaskId> ids;
        for (const auto& t : client.call<ListTasksAnswer>(ListTasks{}).tasks)
            ids.insert(t.id);
        return ids;
    }
    RawClient client;
    DatabaseHandle database = 0;
};

class Rights : public ::testing::Test {
protected:
    void SetUp() override {
        DemoOptions demo;
        demo.tables = 1;
        demo.rows = 500;
        writeDemoAlias(dir_.path() / "demo", demo);
        config_ = dir_.path() / "ffserver.conf";
        std::ofstream(config_) << "users-file = " << (dir_.path() / "users").string() << "\n"
                               << "alias Demo = " << (dir_.path() / "demo").string() << "\n";
    }
    void start() { server_ = std::make_unique<ServerProcess>(config_, dir_.path() / "log"); }
    void TearDown() override {
        if (HasFailure() && server_)
            std::fprintf(stderr, "server log:\n%s", server_->log().c_str());
    }

    testing_support::TempDir dir_{"ffnet-rights"};
    fs::path config_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Rights, AnOperatorTouchesItsOwnTasksAloneAndAnAdminEveryTask) {
    UserStore users;
    users.add("alice", "alice's", minimumOpsLimit(), minimumMemLimit(), UserRole::Operator);
    users.add("bob", "bob's", minimumOpsLimit(), minimumMemLimit(), UserRole::Operator);
    users.add("root", "root's", minimumOpsLimit(), minimumMemLimit(), UserRole::Admin);
    users.save(dir_.path() / "users");
    start();

    LoggedOn alice(server_->port(), "alice", "alice's");
    LoggedOn bob(server_->port(), "BOB", "bob's"); // any case of the name is the same user
    LoggedOn root(server_->port(), "root", "root's");
    const TaskId ofAlice = alice.checkToTheEnd();
    const TaskId ofBob = bob.checkToTheEnd();

    // Each operator lists its own task alone; the admin lists both.
    EXPECT_EQ(alice.listed(), std::set<TaskId>{ofAlice});
    EXPECT_EQ(bob.listed(), std::set<TaskId>{ofBob});
    EXPECT_EQ(root.listed(), (std::set<TaskId>{ofAlice, ofBob}));

    // Bob may not cancel, follow or read the figures of Alice's task; each refusal names the
    // right he lacks. A task that does not exist is not found, for him as for anyone.
    const std::string who = "user 'bob' (operator) may not ";
    const std::string whose = " task " + std::to_string(ofAlice) + " of user 'alice': ";
    const auto cancel = bob.client.call<CancelTaskAnswer>(CancelTask{ofAlice});
    EXPECT_EQ(cancel.result, kNotPermitted);
    EXPECT_EQ(cancel.reason,
              who + "cancel" + whose + "cancelling another user's task needs the admin role");
    const auto status = bob.client.call<TaskStatusAnswer>(TaskStatus{ofAlice, 0});
    EXPECT_EQ(status.result, kNotPermitted);
    EXPECT_EQ(status.reason,
              who + "see" + whose + "seeing another user's task needs the admin role");
    EXPECT_FALSE(RebuildStatus::decode(status.status.data()).finished) << "nothing of it shown";
    const auto figures = bob.client.call<TaskFiguresAnswer>(TaskFigures{ofAlice});
    EXPECT_EQ(figures.result, kNotPermitted);
    EXPECT_EQ(figures.reason, who + "read the figures of" + whose +
                                  "reading another user's figures needs the admin role");
    EXPECT_EQ(bob.client.call<CancelTaskAnswer>(CancelTask{ofBob + 100}).result, kObjectNotFound);
    EXPECT_TRUE(server_->waitForLog("refused: " + who + "cancel" + whose)) << server_->log();

    // `ffserver cancel` says the same, and ends with 1: nothing was cancelled.
    const fs::path key = dir_.path() / "bob.key";
    FILE* keyCommand = ::popen((std::string(FFSERVER_PROGRAM) + " user key bob --output '" +
                                key.string() + "' --config '" + config_.string() + "' 2>/dev/null")
                                   .c_str(),
                               "w");
    ASSERT_NE(keyCommand, nullptr);
    std::fputs("bob's\n", keyCommand);
    ASSERT_EQ(::pclose(keyCommand), 0);
    const fs::path err = dir_.path() / "cancel.err";
    const int ran = std::system(
        ("setsid -w env CORVANE_FF_CONFIG=/dev/null " + std::string(FFSERVER_PROGRAM) + " cancel " +
         std::to_string(ofAlice) + " --server 127.0.0.1:" + std::to_string(server_->port()) +
         " --logon-key '" + key.string() + "' </dev/null >/dev/null 2>'" + err.string() + "'")
            .c_str());
    EXPECT_EQ(WIFEXITED(ran) ? WEXITSTATUS(ran) : -1, 1);
    const std::string said = testing_support::readTextFile(err);
    EXPECT_NE(said.find("The user may not do this."), std::string::npos) << said;
    EXPECT_NE(said.find("cancelling another user's task needs the admin role"), std::string::npos)
        << said;

    // His own task he may do all with.
    EXPECT_EQ(bob.client.call<TaskStatusAnswer>(TaskStatus{ofBob, 0}).result, kOk);
    EXPECT_EQ(bob.client.call<TaskFiguresAnswer>(TaskFigures{ofBob}).result, kOk);
    EXPECT_EQ(bob.client.call<CancelTaskAnswer>(CancelTask{ofBob}).result, kOk);

    // The admin may do all with anyone's.
    EXPECT_EQ(root.client.call<TaskStatusAnswer>(TaskStatus{ofAlice, 0}).result, kOk);
    EXPECT_EQ(root.client.call<TaskFiguresAnswer>(TaskFigures{ofAlice}).result, kOk);
    EXPECT_EQ(root.client.call<CancelTaskAnswer>(CancelTask{ofAlice}).result, kOk);
    EXPECT_TRUE(
        server_->waitForLog("task " + std::to_string(ofAlice) + " cancelled by user 'root'"))
        << server_->log();
}

// A users file written before there were roles: its users keep every right they had.
TEST_F(Rights, UsersOfAFileWithoutRolesAreAdmins) {
    UserStore users;
    users.add("alice", "alice's", minimumOpsLimit(), minimumMemLimit());
    users.add("bob", "bob's", minimumOpsLimit(), minimumMemLimit());
    users.save(dir_.path() / "users");
    // Drop the role field of each line, as the file was written before.
    std::stringstream old;
    {
        std::ifstream in(dir_.path() / "users");
        for (std::string line; std::getline(in, line);) {
            if (line[0] != '#')
                line = line.substr(0, line.rfind(':'));
            old << line << "\n";
        }
    }
    std::ofstream(dir_.path() / "users", std::ios::trunc) << old.str();
    const UserStore read = UserStore::load(dir_.path() / "users");
    ASSERT_NE(read.find("bob"), nullptr);
    EXPECT_EQ(read.find("bob")->role, UserRole::Admin);
    start();

    LoggedOn alice(server_->port(), "alice", "alice's");
    LoggedOn bob(server_->port(), "bob", "bob's");
    const TaskId ofAlice = alice.checkToTheEnd();
    EXPECT_EQ(bob.listed(), std::set<TaskId>{ofAlice});
    EXPECT_EQ(bob.client.call<TaskFiguresAnswer>(TaskFigures{ofAlice}).result, kOk);
    EXPECT_EQ(bob.client.call<CancelTaskAnswer>(CancelTask{ofAlice}).result, kOk);
}

} // namespace
} // namespace ffserver::net
