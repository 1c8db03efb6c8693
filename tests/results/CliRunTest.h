// A fixture for end-to-end tests of orvexa-cli run: a tds-sandbox of the
// test's own, the real binary (CliProcess.h), script files in a temporary
// folder.
#pragma once

#include "CliProcess.h"
#include "TSandboxServer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class TCliRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FCli.SetEnv(QStringLiteral("ORVEXA_PASSWORD"), QString::fromLatin1(TSandboxServer::DefaultPassword));
    }

    QString Script(const QString& name, const QByteArray& text)
    {
        const QString path = FDir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return path;
    }

    // orvexa-cli run on the databases of the server, as sa.
    TCliResult Run(const QStringList& databases, const QStringList& scripts, const QStringList& options)
    {
        QStringList args{QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("sa")};
        for (const QString& db : databases)
            args << QStringLiteral("--target") << FServer.Instance() + QLatin1Char('/') + db;
        return FCli.Run(args + options + scripts);
    }

    TSandboxServer FServer;
    QTemporaryDir FDir;
    TCli FCli;
};
