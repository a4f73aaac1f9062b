// corvane's start-up sequence in a real process: an exception that leaves it ends the program
// with code 1 and its message on stderr.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(Startup, ExceptionBeforeLoopExitsOneWithMessageOnStderr) {
    QProcess corvane;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A desktop of its own: no other corvane of a parallel test may take the hand-over.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    corvane.setProcessEnvironment(env);
    corvane.start(QStringLiteral(FAILING_STARTUP_BINARY),
                  {QStringLiteral("Start-up failed on purpose")});
    ASSERT_TRUE(corvane.waitForFinished(30000));
    EXPECT_EQ(corvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(corvane.exitCode(), 1);
    EXPECT_TRUE(corvane.readAllStandardError().contains("corvane: Start-up failed on purpose"));
}

// --help and --version print and end before anything of a desktop is touched: with no display
// to open, a start that made its application object would fail instead.
TEST(Startup, HelpAndVersionPrintAndExitWithoutAWindow) {
    const struct {
        const char* argument;
        const char* printed;
    } cases[] = {
        {"--help", "usage: corvane [ARGUMENT ...]\n"},
        {"-h", "usage: corvane [ARGUMENT ...]\n"},
        {"--version", "corvane " CORVANE_VERSION "\n"},
    };
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    for (const auto& c : cases) {
        QProcess corvane;
        corvane.setProcessEnvironment(env);
        corvane.start(QStringLiteral(CORVANE_BINARY), {QString::fromLatin1(c.argument)});
        ASSERT_TRUE(corvane.waitForFinished(30000)) << c.argument;
        EXPECT_EQ(corvane.exitStatus(), QProcess::NormalExit) << c.argument;
        EXPECT_EQ(corvane.exitCode(), 0) << c.argument;
        EXPECT_TRUE(corvane.readAllStandardOutput().startsWith(c.printed)) << c.argument;
        EXPECT_EQ(corvane.readAllStandardError(), QByteArray()) << c.argument;
        // Nothing published on the desktop bus either.
        EXPECT_TRUE(QDir(runtime.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot))
            << c.argument;
    }
}

} // namespace
