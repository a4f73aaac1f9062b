// The verinfo tool as a user runs it: its output, exit codes and messages.
#include "tests/resources/Fixtures.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

using namespace fixtures;

namespace {

struct Outcome {
    int exitCode;
    std::string out, err;
};

Outcome verinfo(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command = std::string("'") + CORVANE_VERINFO + "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    const std::string out = (dir.path() / "stdout").string(),
                      err = (dir.path() / "stderr").string();
    command += " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(Verinfo, PrintsOneLinePerEntry) {
    TempDir dir;
    const std::string file = dir.write(
        "app.dll", Executable(Format::Pe64,
                              {{16, 1, 0, Version({{u"A", u"1"}, {u"B", u""}, {u"C", u"ø "}})}}));
    const Outcome run = verinfo(dir, {file});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "A=1\nB=\nC=ø \n");
    EXPECT_EQ(run.err, "");
}

TEST(Verinfo, UnrecognisedBlockGoesToStderrWithExitCode2) {
    TempDir dir;
    const Bytes varFirst =
        Serialize(Root({VarFileInfo(), StringFileInfo({StringTable({StringEntry(u"A", u"1")})})}));
    const Outcome run =
        verinfo(dir, {dir.write("app.exe", Executable(Format::Pe32, {{16, 1, 0, varFirst}}))});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Unrecognised version block\n");
}

TEST(Verinfo, NoVersionResourcePrintsNothing) {
    TempDir dir;
    const Outcome run = verinfo(dir, {dir.write("plain.txt", {'x'})});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
}

TEST(Verinfo, WrongUsageExitsWith1) {
    TempDir dir;
    const Outcome run = verinfo(dir, {});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("usage: verinfo FILE"), std::string::npos);
}

} // namespace
