// The verinfo tool as a user runs it: its output, exit codes and messages.
#include "tests/resources/Fixtures.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace fixtures;

namespace {

// What one run of the tool left behind; exitCode is -1 when the run did not end by a normal exit.
struct Outcome {
    int exitCode;
    std::string out, err;
};

// Runs the tool through the shell and waits for it. Both streams go to files named stdout and
// stderr in `dir`, so a fixture must not use those names, and a second run in the same directory
// overwrites them.
Outcome verinfo(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command = std::string("'") + CORVANE_VERINFO + "'";
    // Single quotes keep spaces and shell characters literal. An argument must not contain a
    // single quote itself, which would end the quoting early.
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
    // system() returns a wait status, not the exit code. A tool killed by a signal shows up as -1,
    // or as 128 plus the signal number if the shell reports it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(Verinfo, PrintsOneLinePerEntry) {
    TempDir dir;
    const std::string file =
        Write(dir, "app.dll",
              Executable(Format::Pe64,
                         {{16, 1, 0, Version({{u"A", u"1"}, {u"B", u""}, {u"C", u"ø "}})}}));
    const Outcome run = verinfo(dir, {file});
    EXPECT_EQ(run.exitCode, 0);
    // An empty value still gets its line, the trailing space of the last value survives, and the
    // UTF-16 text comes out as UTF-8.
    EXPECT_EQ(run.out, "A=1\nB=\nC=ø \n");
    EXPECT_EQ(run.err, "");
}

TEST(Verinfo, UnrecognisedBlockGoesToStderrWithExitCode2) {
    TempDir dir;
    // The string table holds a good entry, but VarFileInfo stands before it. The test expects no
    // partial output: A=1 must not reach stdout.
    const Bytes varFirst =
        Serialize(Root({VarFileInfo(), StringFileInfo({StringTable({StringEntry(u"A", u"1")})})}));
    const Outcome run =
        verinfo(dir, {Write(dir, "app.exe", Executable(Format::Pe32, {{16, 1, 0, varFirst}}))});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Unrecognised version block\n");
}

TEST(Verinfo, NoVersionResourceSaysSoOnStderr) {
    TempDir dir;
    // A valid executable whose one resource has type 3. Lacking a version is reported but is no
    // failure, hence exit code 0.
    const std::string file = Write(dir, "icons.exe", Executable(Format::Pe32, {{3, 1, 0, {1, 2}}}));
    const Outcome run = verinfo(dir, {file});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "verinfo: " + file + ": no version resource\n");
}

TEST(Verinfo, FileThatIsNeitherPeNorElfExitsWith3) {
    // A 16-bit executable or font: "MZ", and "NE" where a PE file has "PE\0\0".
    Bytes ne(128, 0);
    ne[0] = 'M';
    ne[1] = 'Z';
    // Offset 60 of an "MZ" file holds the little-endian position of the next header, here 64,
    // where "NE" follows.
    ne[60] = 64;
    ne[64] = 'N';
    ne[65] = 'E';
    Bytes pointsPastEnd(64, 0);
    pointsPastEnd[0] = 'M';
    pointsPastEnd[1] = 'Z';
    // The second byte of that position, so it reads 0x1000, or 4096, in a file of 64 bytes.
    pointsPastEnd[61] = 0x10;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"notes.txt", {'x', '\n'}},
        {"empty", {}},
        {"font.fon", ne},
        {"cut.exe", {'M', 'Z'}},
        {"header-only.exe", pointsPastEnd},
        {"almost.elf", {0x7f, 'E', 'L'}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string file = Write(dir, c.name, c.bytes);
        const Outcome run = verinfo(dir, {file});
        EXPECT_EQ(run.exitCode, 3) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, "verinfo: " + file + ": not a PE or ELF file\n") << c.name;
    }
}

TEST(Verinfo, WrongUsageExitsWith1) {
    TempDir dir;
    const Outcome run = verinfo(dir, {});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("usage: verinfo FILE"), std::string::npos);
}

TEST(Verinfo, UsageHelpAndFilesItCannotRead) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.exe").string();
    // The first argument labels a failure, so each row needs at least one. In the last row "--"
    // ends the options, which makes "--help" a file name, looked up in the working directory.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* out; // found in stdout ("" : stdout empty)
        std::string err; // found in stderr
    } cases[] = {
        {{"--help"}, 0, "usage: verinfo FILE", ""},
        {{"-h"}, 0, "usage: verinfo FILE", ""},
        {{"--bogus"}, 1, "", "unknown option '--bogus'"},
        {{"a.exe", "b.exe"}, 1, "", "one FILE only"},
        {{missing}, 1, "", "verinfo: " + missing + ": No such file or directory"},
        {{dir.path().string()}, 1, "", "verinfo: " + dir.path().string() + ": is a directory"},
        {{"--", "--help"}, 1, "", "verinfo: --help: No such file or directory"},
    };
    for (const auto& c : cases) {
        const Outcome run = verinfo(dir, c.args);
        const std::string what = c.args[0];
        EXPECT_EQ(run.exitCode, c.exitCode) << what;
        // Every string contains the empty one, so a search for "" would pass whatever was printed;
        // an empty expectation therefore gets an exact comparison.
        if (*c.out)
            EXPECT_NE(run.out.find(c.out), std::string::npos) << what << ": " << run.out;
        else
            EXPECT_EQ(run.out, "") << what;
        // No such distinction here: for the two help rows, whose `err` is empty, this passes
        // whatever stderr holds.
        EXPECT_NE(run.err.find(c.err), std::string::npos) << what << ": " << run.err;
    }
}

TEST(Verinfo, FileWithoutReadPermissionFails) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file, so a file it cannot read cannot be made";
    TempDir dir;
    // Were these two bytes read, the tool would exit with 3, as for cut.exe above. Exit code 1
    // thus shows that opening failed first.
    const std::string file = Write(dir, "locked.exe", {'M', 'Z'});
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const Outcome run = verinfo(dir, {file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "verinfo: " + file + ": Permission denied\n");
}

} // namespace
