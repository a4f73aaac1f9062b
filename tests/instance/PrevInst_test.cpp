// Tests of the start-up check and the hand-over with real processes: the window helper plays
// running instances, the probe is the second start.
#include "instance/PrevInst.h"
#include "tests/desktop/ChildProcess.h"
#include "tests/desktop/TestDesktop.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testutil::ChildProcess;

namespace {

// A window helper playing a running instance, with the window id it reported. The id stays 0 when
// the helper never became ready.
struct Helper {
    std::unique_ptr<ChildProcess> process;
    desktop::WindowId id = 0;

    // Everything the helper reported within `settle`.
    std::string log(std::chrono::milliseconds settle = 300ms) {
        // The wait lets lines still on their way arrive, which the checks that a word is absent
        // depend on. The transcript also keeps the lines read before this call.
        process->drain(settle);
        return process->transcript();
    }
};

// Returns only after the helper's "ready" line or 10 seconds, so that its window is published
// before a probe looks for it.
Helper startHelper(const std::string& className, long long answer) {
    Helper h;
    h.process = std::make_unique<ChildProcess>(
        DESKTOP_WINDOW_HELPER,
        std::vector<std::string>{"--class", className, "--answer", std::to_string(answer)});
    const auto ready = h.process->waitForLine("ready ", 10s);
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function returning
    // Helper cannot do.
    EXPECT_TRUE(ready.has_value());
    if (ready)
        h.id = std::stoull(ready->substr(6));
    return h;
}

struct ProbeResult {
    int exitCode = -1;
    std::string output; // stdout and stderr
};

// Runs the probe to its end. Exit code 0 means it found an instance and handed over, 3 that it
// found none and would go on as the instance, 1 that the hand-over failed; -1 stands for a probe
// that did not end in time. The options are a copy, so PROBE_CLASS does not leak into the
// caller's.
ProbeResult runProbe(const std::vector<std::string>& args, const std::string& className = "",
                     ChildProcess::Options options = {},
                     const std::string& program = PREVINST_PROBE) {
    if (!className.empty())
        options.env["PROBE_CLASS"] = className;
    ChildProcess probe(program, args, options, true);
    probe.drain(30s);
    ProbeResult r;
    r.exitCode = probe.wait(30s).value_or(-1);
    r.output = probe.transcript();
    return r;
}

// Gives the form in which the helper prints the text it received, two lower-case digits per byte:
// "a b" becomes "612062". The bytes are taken as unsigned because a negative char would index
// outside the digits.
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

} // namespace

// These values hold only while nothing in this process has registered the messages; registered
// numbers are 0xC000 or higher.
TEST(PrevInst, MessageNumbersStartAtTheirDefaults) {
    EXPECT_EQ(PrevInst::wm_KTAppGetID, 0x8065u);
    EXPECT_EQ(PrevInst::wm_KTAppRestore, 0x8066u);
    EXPECT_EQ(PrevInst::wm_KTAppPrevInstParm, 0x8067u);
    // A window that does not know the query answers 0, so an AppID of 0 would match it.
    EXPECT_NE(PrevInst::AppID, 0);
    EXPECT_EQ(PrevInst::CmdLineSeparator, " ");
}

// The arguments are joined with one separator first and only the ends of the result are trimmed.
// So {"a ", " b"} keeps three spaces, its own two and the separator, while {"", "b", ""} becomes "
// b " and then "b".
TEST(PrevInst, HandOverTextJoinsAndTrims) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"first", "second"}, "first second"},
        {{"  \tfirst", "second \n"}, "first second"},
        {{"a ", " b"}, "a   b"},               // spaces between arguments stay
        {{"with space", "x"}, "with space x"}, // a quoted argument keeps its space
        {{"\x01\x1f"
          "a\x7f"},
         "a\x7f"}, // codes up to 32 go, 127 stays
        {{"", "b", ""}, "b"},
        {{" "}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrevInst::HandOverText(c.args), c.text) << c.text;
}

TEST(PrevInst, NoRunningInstanceQueriesEveryWindowAndGoesOn) {
    testutil::TestDesktop td;
    EXPECT_EQ(runProbe({}).exitCode, 3);
    // Each helper meets just one of the two conditions: this one has the right answer under
    // another class, the next the right class without the answer.
    Helper other = startHelper("SomethingElse", PrevInst::AppID);
    Helper silent = startHelper("TFrmPXMain", 0);
    const ProbeResult r = runProbe({"arg"});
    EXPECT_EQ(r.exitCode, 3) << r.output;
    // The query reaches the window with the wrong class as well, so the class name does not decide
    // who is asked; a restore goes only to a full match.
    EXPECT_NE(other.log().find("getid"), std::string::npos);
    EXPECT_NE(silent.log().find("getid"), std::string::npos);
    EXPECT_EQ(other.log().find("restore"), std::string::npos);
    EXPECT_EQ(silent.log().find("restore"), std::string::npos);
}

TEST(PrevInst, RecognisedByClassNameAndAnswerTogether) {
    // The class name is read into 30 bytes including the terminating zero. A window named with 30
    // letters is therefore seen as 29, which equals long29 but not long30.
    const std::string long29(29, 'C');
    const std::string long30(30, 'C');
    struct Case {
        std::string windowClass;
        long long answer;
        std::string sought;
        bool match;
    } cases[] = {
        {"TFrmPXMain", PrevInst::AppID, "TFrmPXMain", true},
        {"tfrmpxMAIN", PrevInst::AppID, "TFrmPXMain", true}, // other letter case
        {"TFrmPXMain", 0, "TFrmPXMain", false},              // does not know the query
        {"TFrmPXMain", PrevInst::AppID + 1, "TFrmPXMain", false},
        {"TFrmOther", PrevInst::AppID, "TFrmPXMain", false},
        {"TFrmPXMain2", PrevInst::AppID, "TFrmPXMain", false},
        {long29, PrevInst::AppID, long29, true},
        {long30, PrevInst::AppID, long30, false}, // only 29 bytes of a class name are read
        {long30, PrevInst::AppID, long29, true},
    };
    for (const auto& c : cases) {
        // A desktop of its own for each case keeps the helper of one case from answering the probe
        // of the next.
        testutil::TestDesktop td;
        Helper h = startHelper(c.windowClass, c.answer);
        const ProbeResult r = runProbe({}, c.sought);
        EXPECT_EQ(r.exitCode, c.match ? 0 : 3) << c.windowClass << " / " << c.sought;
        const bool restored = h.log().find("restore") != std::string::npos;
        EXPECT_EQ(restored, c.match) << c.windowClass << " / " << c.sought;
    }
}

TEST(PrevInst, SecondStartWithoutArgumentsOnlyRestores) {
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    ChildProcess::Options options;
    // The startup id has to travel with the restore message; the helper prints it back with "x11:"
    // in front.
    options.env["DESKTOP_STARTUP_ID"] = "term-7_TIME99";
    const ProbeResult r = runProbe({}, "", options);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string log = h.log();
    EXPECT_NE(log.find("restore token=x11:term-7_TIME99"), std::string::npos) << log;
    EXPECT_EQ(log.find("param"), std::string::npos) << log;
}

TEST(PrevInst, SecondStartHandsOverTheJoinedTrimmedArgumentsAndDeletesTheAtom) {
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    const ProbeResult r = runProbe({" \tfirst", "second  "});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const auto line = h.process->waitForLine("param ", 5s);
    ASSERT_TRUE(line.has_value()) << h.log();
    // The line reads "param", the atom number, then the text in hex. The number starts at index 6,
    // so in "param 49152 66" the second space is at 11 and the atom is the five characters before
    // it.
    const auto space = line->find(' ', 6);
    EXPECT_EQ(line->substr(space + 1), hex("first second"));
    const auto atom = static_cast<desktop::Atom>(std::stoul(line->substr(6, space - 6)));
    char buf[260];
    // A length of 0 means the atom no longer exists. There is no pause before this look, so the
    // deletion must be complete by now.
    EXPECT_EQ(desktop::globalGetAtomName(atom, buf, sizeof buf), 0u)
        << "the atom outlived the hand-over";
    EXPECT_NE(h.log().find("restore"), std::string::npos);
}

TEST(PrevInst, TextOf255BytesGoesAcrossAnd256EndsWithExit1AfterTheRestore) {
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    const std::string text255(255, 'x');
    ProbeResult r = runProbe({text255});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const auto line = h.process->waitForLine("param ", 5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find(" " + hex(text255)), std::string::npos);

    // The limit applies to the joined text, not to each argument: 128 + 1 for the separator + 127
    // = 256, one byte too many.
    r = runProbe({std::string(128, 'y'), std::string(127, 'z')}); // 256 bytes once joined
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("System Error. Code: 22. Invalid argument"), std::string::npos)
        << r.output;
    const std::string log = h.log();
    // The expected order in the log is restore and param from the first start, then a lone restore
    // from the second. The last restore must therefore come after the first param.
    const auto lastRestore = log.rfind("restore");
    ASSERT_NE(lastRestore, std::string::npos);
    EXPECT_GT(lastRestore, log.find("param ")) << "the restore of the failed start is missing";
    // The search resumes one character past the first "param", so it finds only a second one.
    EXPECT_EQ(log.find("param", log.find("param ") + 1), std::string::npos)
        << "the refused text was handed over";
}

TEST(PrevInst, FirstOfTwoInstancesInEnumerationOrderGetsTheHandOver) {
    testutil::TestDesktop td;
    Helper first = startHelper("TFrmPXMain", PrevInst::AppID);
    Helper second = startHelper("TFrmPXMain", PrevInst::AppID);
    std::vector<desktop::WindowId> order;
    desktop::enumWindows([&](desktop::WindowId id) {
        order.push_back(id);
        return true;
    });
    // Checks the premise of the test: windows are enumerated in the order they were published, and
    // startHelper waited for the first before starting the second.
    ASSERT_EQ(order, (std::vector<desktop::WindowId>{first.id, second.id}));
    EXPECT_EQ(runProbe({"text"}).exitCode, 0);
    EXPECT_NE(first.log().find("param"), std::string::npos);
    const std::string secondLog = second.log();
    // Not even the query may arrive here, since the enumeration stops at the first match.
    EXPECT_EQ(secondLog.find("getid"), std::string::npos) << "the search went on past a match";
    EXPECT_EQ(secondLog.find("restore"), std::string::npos);
}

TEST(PrevInst, KilledInstanceLetsTheNextStartRun) {
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    // SIGKILL leaves the helper no chance to withdraw its window, so the next start must cope with
    // an instance that vanished. Waiting for its end keeps the probe from racing the kill.
    h.process->signal(SIGKILL);
    ASSERT_TRUE(h.process->wait(5s).has_value());
    EXPECT_EQ(runProbe({"x"}).exitCode, 3);
}

TEST(PrevInst, StoppedInstanceIsWaitedForABoundedTime) {
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    // The stopped helper stays alive with its window published but cannot answer, unlike the
    // killed one above.
    h.process->signal(SIGSTOP);
    // No answer within the bound counts as no match, so the probe becomes the instance.
    EXPECT_EQ(runProbe({"x"}).exitCode, 3);
    // Until it is continued, a stopped process acts on no signal but SIGKILL, so it is set running
    // again before the helper is destroyed.
    h.process->signal(SIGCONT);
}

TEST(PrevInst, EachDisplayHasItsOwnInstance) {
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    ChildProcess::Options otherDisplay;
    // Appending a digit names another display, as ":7" becomes ":79", whereas ".0" below only
    // names a screen of the same one, ":7.0", and must still find the instance.
    otherDisplay.env["DISPLAY"] = td.display() + "9";
    EXPECT_EQ(runProbe({}, "", otherDisplay).exitCode, 3);
    ChildProcess::Options sameDisplay;
    sameDisplay.env["DISPLAY"] = td.display() + ".0";
    EXPECT_EQ(runProbe({}, "", sameDisplay).exitCode, 0);
}

// A copy of the probe that other users can run: the build tree may sit in a directory that
// only its owner can enter (a checkout in a private temporary directory). Removed with the object.
class ProbeCopy {
public:
    ProbeCopy() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/corvane-probe-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            reason_ = "cannot make a directory in /tmp";
            return;
        }
        // Set before the copying, so that the destructor removes the directory even when a later
        // step fails.
        dir_ = pattern;
        path_ = dir_ / "previnst_probe";
        std::error_code error;
        std::filesystem::copy_file(PREVINST_PROBE, path_, error);
        // mkdtemp creates the directory for its owner alone (0700); without 0755 on it another
        // user could not reach the probe inside.
        if (error || ::chmod(dir_.c_str(), 0755) != 0 || ::chmod(path_.c_str(), 0755) != 0)
            reason_ = "cannot copy the probe to " + dir_.string();
    }
    ~ProbeCopy() {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    // Two objects sharing one directory would let the first destructor delete the probe under the
    // other.
    ProbeCopy(const ProbeCopy&) = delete;
    ProbeCopy& operator=(const ProbeCopy&) = delete;

    // Empty when the copy can be run; else why not.
    const std::string& unusableReason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::string reason_;
};

TEST(PrevInst, AnotherUserDoesNotFindTheInstance) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as nobody";
    constexpr uid_t kNobody = 65534;
    const ProbeCopy probe;
    if (!probe.unusableReason().empty())
        GTEST_SKIP() << probe.unusableReason();
    testutil::TestDesktop td;
    Helper h = startHelper("TFrmPXMain", PrevInst::AppID);
    ChildProcess::Options nobody;
    nobody.uid = kNobody;
    nobody.gid = kNobody;
    const ProbeResult r = runProbe({"x"}, "", nobody, probe.path().string());
    // By the shell convention 127 means that the program could not be run, which says nothing
    // about finding instances.
    if (r.exitCode == 127)
        GTEST_SKIP() << "nobody cannot execute " << probe.path() << " (is /tmp mounted noexec?)";
    EXPECT_EQ(r.exitCode, 3) << r.output;
    // The other user's probe does not merely fail to match: its query never reaches the window.
    EXPECT_EQ(h.log().find("getid"), std::string::npos);
}
