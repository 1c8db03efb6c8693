// The store as orvexa-cli meets it on a first start that is cut short.
#include "CliProcess.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// A first start killed at any moment (the machine loses power, a scheduler
// kills the job) must leave a store that the next start opens: the tables
// are created in one transaction, and a file without tables is created
// afresh. The kills are spread over the whole time a first start takes.
TEST(CliStore, AFirstStartKilledAtAnyMomentLeavesAStoreTheNextStartOpens)
{
    QElapsedTimer clock;
    {
        TCli cli;
        clock.start();
        const TCliResult r = cli.Run({QStringLiteral("list"), QStringLiteral("show")});
        ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
    }
    const qint64 firstStartUs = qMax<qint64>(clock.nsecsElapsed() / 1000, 1000);

    constexpr int Rounds = 40;
    int killedWithAStoreFile = 0;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        TCli cli;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), cli.Home() + QStringLiteral("/share"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ORVEXA_CLI_PATH), {QStringLiteral("list"), QStringLiteral("show")});
        ASSERT_TRUE(p.waitForStarted());
        QThread::usleep(static_cast<unsigned long>(firstStartUs * round / Rounds));
        p.kill();
        p.waitForFinished();
        if (QFile::exists(cli.StorePath()))
            ++killedWithAStoreFile;

        const TCliResult next = cli.Run({QStringLiteral("list"), QStringLiteral("show")});
        EXPECT_EQ(next.ExitCode, 0) << next.Err.toStdString();
        const TCliResult clear = cli.Run({QStringLiteral("list"), QStringLiteral("clear")});
        EXPECT_EQ(clear.ExitCode, 0) << clear.Err.toStdString();
    }
    // The kills reached the time when the file exists.
    EXPECT_GT(killedWithAStoreFile, 0);
}

} // namespace
