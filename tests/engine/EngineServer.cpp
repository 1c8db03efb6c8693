/*
 * Gives the engine tests a server to run against: a local sandbox, or a real SQL Server described
 * by the ORVEXA_TEST_SQLSERVER ODBC string. TTestServer keeps one login and turns a database name
 * into full connection info. Query and Exec each open a fresh connection for every batch through
 * RunBatch. On a real server CreateDatabase gives each database a unique name and records it, and
 * the destructor drops every recorded one. ServerTest builds a TTestServer for each parameterised
 * test and destroys it in TearDown, so the databases a test created are gone before the next test
 * starts.
 */
#include "EngineServer.h"

#include "ClearStandIn.h"
#include "OdbcConnectionString.h"

#include "TSandboxServer.h"
#include "untOdbcConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace {

QString Bracketed(const QString& name)
{
    // Doubles each ']' so any name can be used as a quoted identifier: a]b becomes [a]]b].
    return QLatin1Char('[') + QString(name).replace(QLatin1Char(']'), QLatin1String("]]")) + QLatin1Char(']');
}

} // namespace

TTestServer::TTestServer(const QString& kind, const QStringList& extraLogins)
{
    if (kind == QLatin1String("sandbox")) {
        SetOdbcDriverOverride(QStringLiteral("FreeTDS"));
        TSandboxServer::TOptions options;
        // When extra logins are given, the default user:password pair goes first in the list,
        // followed by them.
        if (!extraLogins.isEmpty())
            options.Logins = QStringList{QString::fromLatin1(TSandboxServer::DefaultUser) + QLatin1Char(':')
                                         + QString::fromLatin1(TSandboxServer::DefaultPassword)}
                           + extraLogins;
        FSandbox = std::make_unique<TSandboxServer>(options);
        FInstance = FSandbox->Instance();
        FLogin = {FInstance, QString::fromLatin1(TSandboxServer::DefaultUser),
                  QString::fromLatin1(TSandboxServer::DefaultPassword), false, ClearStandIn()};
        return;
    }
    // Each value is trimmed, so spaces around '=' or ';' in the variable do not end up in the
    // server name or password.
    QMap<QString, QString> parts = ParseOdbc(qEnvironmentVariable("ORVEXA_TEST_SQLSERVER"));
    for (QString& value : parts)
        value = value.trimmed();
    // The driver named there, or the best one installed.
    SetOdbcDriverOverride(parts.value(QStringLiteral("DRIVER")));
    FInstance = parts.value(QStringLiteral("SERVER"));
    // Lower-casing first makes Yes and TRUE count as well; any other value means a SQL login with
    // UID and PWD.
    const QString trusted = parts.value(QStringLiteral("TRUSTED_CONNECTION")).toLower();
    FLogin = {FInstance, parts.value(QStringLiteral("UID")), parts.value(QStringLiteral("PWD")),
              trusted == QLatin1String("yes") || trusted == QLatin1String("true"), TConnectionSecurity::Unrecorded()};
}

TTestServer::~TTestServer()
{
    // SINGLE_USER WITH ROLLBACK IMMEDIATE ends other sessions on the database so the DROP is not
    // blocked. Errors are swallowed because a destructor must not throw, and one failure must not
    // stop the remaining drops.
    for (const QString& db : FCreated) {
        try {
            Exec(QStringLiteral("master"), QStringLiteral("ALTER DATABASE %1 SET SINGLE_USER WITH ROLLBACK IMMEDIATE; "
                                                          "DROP DATABASE %1")
                                               .arg(Bracketed(db)));
        } catch (const std::exception&) {
        }
    }
}

TInstanceInfo TTestServer::Login() const
{
    return FLogin;
}

TInstanceAndDBInfo TTestServer::Database(const QString& name) const
{
    return {FLogin.InstanceName, FLogin.UserName, FLogin.UserPWD, FLogin.NT, name, FLogin.Security};
}

QString TTestServer::CreateDatabase(const QString& name)
{
    // Sandbox databases are not recorded in FCreated, so the destructor drops none of them.
    if (FSandbox) {
        // A database of the sandbox is a SQLite file; an empty file is an
        // empty database, whatever characters its name holds.
        QFile file(QDir(FSandbox->DataDir()).filePath(name + QStringLiteral(".db")));
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot create " + file.fileName().toStdString());
        return name;
    }
    // Id128 gives 32 hex digits without braces; the first 12 are appended, so Sales becomes Sales_
    // plus 12 hex digits. Callers must use the returned name, not the one they passed.
    const QString unique = name + QStringLiteral("_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    Exec(QStringLiteral("master"), QStringLiteral("CREATE DATABASE %1").arg(Bracketed(unique)));
    FCreated << unique;
    return unique;
}

namespace {

// Runs a batch on a connection of its own and hands every recordset to f, in
// the server's order.
template <typename F> void RunBatch(const TInstanceAndDBInfo& database, const QString& sql, F f)
{
    auto connection = CreateDBConnection();
    connection->Open(TDBConnectionData::From(database));
    auto command = connection->CreateCommand();
    command->SetCommandText(sql);
    // The do-while hands the first recordset to f before asking for the next one, and
    // NextRecordset is called until it returns false. f therefore sees every recordset, including
    // ones that are not open.
    qint64 affected = -1;
    auto rs = command->Execute(affected);
    do {
        f(*rs);
    } while (rs->NextRecordset(affected));
}

} // namespace

QStringList QueryBatch(const TInstanceAndDBInfo& database, const QString& sql)
{
    QStringList out;
    bool read = false;
    RunBatch(database, sql, [&](TDBRecordset& rs) {
        // Only the first open recordset is read, column 0 of each row as text. Closed recordsets
        // are skipped, and later result sets are still walked through by RunBatch but not stored.
        if (read || rs.State() != adStateOpen)
            return;
        read = true;
        for (; !rs.Eof(); rs.MoveNext())
            out << rs.AsString(0).toString();
    });
    return out;
}

void ExecBatch(const TInstanceAndDBInfo& database, const QString& sql)
{
    // Results are discarded, yet every recordset is still stepped through before the connection
    // goes away.
    RunBatch(database, sql, [](TDBRecordset&) {});
}

QStringList TTestServer::Query(const QString& database, const QString& sql) const
{
    return QueryBatch(Database(database), sql);
}

void TTestServer::Exec(const QString& database, const QString& sql) const
{
    ExecBatch(Database(database), sql);
}

void TTestServer::StopSandbox()
{
    if (FSandbox)
        FSandbox->Stop();
}

QString TTestServer::DataDir() const
{
    // Empty for a real server, which has no data folder the tests can reach.
    return FSandbox ? FSandbox->DataDir() : QString();
}

// ---------------------------------------------------------------------------

void ServerTest::SetUp()
{
    const QString kind = QString::fromLatin1(GetParam());
    // The real-server variant is skipped rather than failed when the variable is unset.
    if (kind == QLatin1String("sqlserver") && qEnvironmentVariableIsEmpty("ORVEXA_TEST_SQLSERVER"))
        GTEST_SKIP() << "ORVEXA_TEST_SQLSERVER is not set: the run against a real SQL Server is skipped";
    ASSERT_TRUE(FDir.isValid());
    // FDir is checked before the server starts, so a test that cannot write scripts never creates
    // databases.
    Server = std::make_unique<TTestServer>(kind, ExtraLogins());
}

void ServerTest::TearDown()
{
    // Resetting here runs the destructor, so the databases this test created are dropped before
    // the next test starts.
    Server.reset();
}

QString ServerTest::WriteScript(const QString& name, const QString& text)
{
    const QString path = FDir.filePath(name);
    QFile file(path);
    // Throws rather than asserting, because WriteScript returns a value and gtest's ASSERT macros
    // only work in functions that return void.
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    file.write(text.toUtf8());
    return path;
}
