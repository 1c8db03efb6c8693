// Runs orvexa-cli as a user would, with its own store under a temporary
// XDG_DATA_HOME, and captures what it prints.
#pragma once

#include "ProcessRun.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

using TCliResult = TProcessResult;

class TCli {
public:
    TCli()
    {
        FEnv = QProcessEnvironment::systemEnvironment();
        FEnv.insert(QStringLiteral("XDG_DATA_HOME"), FHome.filePath(QStringLiteral("share")));
        FEnv.remove(QStringLiteral("ORVEXA_PASSWORD"));
    }

    TCliResult Run(const QStringList& args, const QByteArray& input = {}, int timeoutMs = 120000) const
    {
        return RunProcess(QStringLiteral(ORVEXA_CLI_PATH), args, FEnv, input, timeoutMs);
    }

    void SetEnv(const QString& name, const QString& value) { FEnv.insert(name, value); }
    QString Home() const { return FHome.path(); }
    QString StorePath() const { return FHome.filePath(QStringLiteral("share/Velmora/Data.db")); }

private:
    QTemporaryDir FHome;
    QProcessEnvironment FEnv;
};
