// The base of the runner's end-to-end tests: a tds-sandbox of the test's own,
// orvexa-cli with its own store, script files in a temporary folder.
#pragma once

#include "CliProcess.h"
#include "TSandboxServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

// The XML form of an exchange file up to its rows.
inline const QByteArray ListXmlHead =
    "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
    "<FIELD attrname=\"InstanceID\" fieldtype=\"i4\"/>"
    "<FIELD attrname=\"InstanceName\" fieldtype=\"string.uni\" WIDTH=\"510\"/>"
    "<FIELD attrname=\"UserName\" fieldtype=\"string.uni\" WIDTH=\"510\"/>"
    "<FIELD attrname=\"UserPWD\" fieldtype=\"string.uni\" WIDTH=\"510\"/>"
    "<FIELD attrname=\"NT\" fieldtype=\"boolean\"/>"
    "<FIELD attrname=\"Encryption\" fieldtype=\"string.uni\" WIDTH=\"510\"/>"
    "<FIELD attrname=\"fdtDatabases\" fieldtype=\"nested\"><FIELDS>"
    "<FIELD attrname=\"DataBaseID\" fieldtype=\"i4\"/><FIELD attrname=\"InstanceID\" fieldtype=\"i4\"/>"
    "<FIELD attrname=\"DataBaseName\" fieldtype=\"string.uni\" WIDTH=\"510\"/>"
    "</FIELDS><PARAMS/></FIELD></FIELDS><PARAMS/></METADATA><ROWDATA>";

// An exchange file in the XML form with one SQL-login instance, connected to
// in clear (the stand-in here speaks no TLS).
inline QByteArray ListXml(const QString& instance, const QStringList& databases)
{
    QByteArray rows;
    int id = 1;
    for (const QString& db : databases)
        rows += "<ROWfdtDatabases DataBaseID=\"" + QByteArray::number(id++) + "\" InstanceID=\"1\" DataBaseName=\""
              + db.toUtf8() + "\"/>";
    return ListXmlHead + "<ROW InstanceID=\"1\" InstanceName=\"" + instance.toUtf8() + "\" UserName=\"sa\" UserPWD=\""
           + QByteArray(TSandboxServer::DefaultPassword) + "\" NT=\"FALSE\" Encryption=\"optional\"><fdtDatabases>" + rows
           + "</fdtDatabases></ROW></ROWDATA></DATAPACKET>";
}

class TCliRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FCli.SetEnv(QStringLiteral("ORVEXA_PASSWORD"), QString::fromLatin1(TSandboxServer::DefaultPassword));
    }

    // A file of the test's folder; returns its full path.
    QString Script(const QString& name, const QByteArray& text)
    {
        const QString path = FDir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return path;
    }

    QString Target(const QString& database) const { return FServer.Instance() + QLatin1Char('/') + database; }

    // Runs the scripts on the databases with SQL Server authentication.
    TCliResult Run(const QStringList& databases, const QStringList& scripts, const QStringList& options = {})
    {
        QStringList args{QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("sa"),
                         QStringLiteral("--encrypt"), QStringLiteral("optional")};
        for (const QString& db : databases)
            args << QStringLiteral("--target") << Target(db);
        return FCli.Run(args + options + scripts);
    }

    // Makes databases and runs a set-up script on each.
    void Prepare(const QStringList& databases, const QByteArray& setup = {})
    {
        QByteArray create;
        for (const QString& db : databases)
            create += "CREATE DATABASE " + db.toUtf8() + "\r\nGO\r\n";
        ASSERT_EQ(Run({QStringLiteral("master")}, {Script(QStringLiteral("create.sql"), create)},
                      {QStringLiteral("--no-transaction")})
                      .ExitCode,
                  0);
        if (!setup.isEmpty()) {
            const TCliResult r = Run(databases, {Script(QStringLiteral("setup.sql"), setup)});
            ASSERT_EQ(r.ExitCode, 0) << r.Out.toStdString();
        }
    }

    TSandboxServer FServer;
    QTemporaryDir FDir;
    TCli FCli;
};
