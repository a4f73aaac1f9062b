// The real program: an exception that leaves the start-up sequence ends it with code 1 and
// its message on stderr.
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

namespace {

TEST(Startup, ExceptionBeforeLoopExitsOneWithMessageOnStderr) {
    QProcess corvane;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
