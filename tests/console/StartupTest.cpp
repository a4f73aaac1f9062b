// corvane's start-up sequence in a real process: an exception that leaves it ends the program
// with code 1 and its message on stderr.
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

} // namespace
