// The real program: an exception that leaves the start-up sequence ends it with code 1 and
// its message on stderr.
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
    env.insert(QStringLiteral("CORVANE_TEST_STARTUP_FAILURE"),
               QStringLiteral("Start-up failed on purpose"));
    corvane.setProcessEnvironment(env);
    corvane.start(QStringLiteral(CORVANE_BINARY), {});
    ASSERT_TRUE(corvane.waitForFinished(30000));
    EXPECT_EQ(corvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(corvane.exitCode(), 1);
    EXPECT_TRUE(corvane.readAllStandardError().contains("Start-up failed on purpose"));
}

} // namespace
