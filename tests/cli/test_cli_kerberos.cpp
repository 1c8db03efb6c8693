// Windows authentication outside Windows: Kerberos against a private realm
// and a stand-in that accepts integrated logins with the realm's keytab.
#include "CliProcess.h"
#include "TKerberosRealm.h"
#include "TSandboxServer.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets its own Kerberos realm and a sandbox server that accepts integrated logins with
// that realm's keytab, and orvexa-cli runs with the realm's environment so that client and server
// see the same realm.
class CliKerberos : public ::testing::Test {
protected:
    void SetUp() override
    {
        FRealm = std::make_unique<TKerberosRealm>();
        TSandboxServer::TOptions options;
        // --verbose makes the server log what happens on each connection; the failure test counts
        // the ": opened" lines of that log through Output().
        options.ExtraArgs << "--kerberos-keytab" << FRealm->KeytabPath() << "--verbose";
        options.Environment = FRealm->Environment();
        // The server is started before its service is registered because the service principal
        // includes the port, which Port() gives only once the server exists.
        FServer = std::make_unique<TSandboxServer>(options);
        FRealm->AddUser(QStringLiteral("alice"));
        // The principal must name the address and port the client connects to; a server whose
        // principal is never added here is unknown to the KDC, which the third failure case relies
        // on.
        FRealm->AddService(QStringLiteral("MSSQLSvc/127.0.0.1:%1").arg(FServer->Port()));
        // Each entry has the form NAME=value and is split at its first '=', so a value that itself
        // holds '=' stays whole: "A=b=c" sets A to "b=c".
        for (const QString& entry : FRealm->Environment()) {
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            FCli.SetEnv(entry.left(eq), entry.mid(eq + 1));
        }
    }

    // The stand-in here speaks no TLS: connections to it are made in clear.
    QStringList Instance(const TSandboxServer& server) const
    {
        return {QStringLiteral("--instance"), server.Instance(), QStringLiteral("--encrypt"), QStringLiteral("optional")};
    }

    // Members are destroyed in reverse order of declaration, so FCli goes first, then the server,
    // and the realm whose keytab the server uses goes last.
    std::unique_ptr<TKerberosRealm> FRealm;
    std::unique_ptr<TSandboxServer> FServer;
    TCli FCli;
};

// With a ticket: check names the principal, databases lists them, and a run
// over two databases logs in as the user on each.
TEST_F(CliKerberos, WithATicketCheckDatabasesAndARunUseIt)
{
    // Gives alice a ticket; without one, every Windows login fails in the way the next test
    // checks.
    FRealm->SignIn(QStringLiteral("alice"));
    const TCliResult check = FCli.Run(QStringList{QStringLiteral("check")} + Instance(*FServer));
    EXPECT_EQ(check.ExitCode, 0) << check.Err.toStdString();
    EXPECT_EQ(check.Out, QStringLiteral("Connection to %1 succeeded (Windows authentication as alice@ORVEXA.TEST).\n")
                             .arg(FServer->Instance()));

    // The scripts are written into the CLI's temporary home, which lasts as long as FCli.
    QDir home(FCli.Home());
    const QString create = home.filePath(QStringLiteral("create.sql"));
    const QString who = home.filePath(QStringLiteral("who.sql"));
    // create.sql makes both databases in one file, its batches split by GO; who.sql returns the
    // login and the current database, so each result file shows who ran where.
    for (const auto& [path, text] : {std::pair{create, QByteArray("CREATE DATABASE Sales\nGO\nCREATE DATABASE HR\n")},
                                     std::pair{who, QByteArray("SELECT SUSER_SNAME() AS who, DB_NAME() AS db\n")}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    const QString target = FServer->Instance() + QStringLiteral("/");
    // No --user is given, so the login uses Windows authentication and the ticket;
    // --no-transaction is needed because SQL Server does not allow CREATE DATABASE inside a user
    // transaction.
    const TCliResult made = FCli.Run({QStringLiteral("run"), QStringLiteral("--yes"), QStringLiteral("--encrypt"), QStringLiteral("optional"), QStringLiteral("--no-transaction"),
                                      QStringLiteral("--target"), target + QStringLiteral("master"), create});
    ASSERT_EQ(made.ExitCode, 0) << made.Out.toStdString() << made.Err.toStdString();

    const TCliResult dbs = FCli.Run(QStringList{QStringLiteral("databases")} + Instance(*FServer));
    EXPECT_EQ(dbs.ExitCode, 0) << dbs.Err.toStdString();
    // databases prints one name per line, so contains() matches whole names only and "HR" cannot
    // match inside some longer name.
    const QStringList names = dbs.Out.split(QLatin1Char('\n'));
    EXPECT_TRUE(names.contains(QStringLiteral("Sales")) && names.contains(QStringLiteral("HR"))) << dbs.Out.toStdString();

    const QString out = home.filePath(QStringLiteral("out"));
    const TCliResult run = FCli.Run({QStringLiteral("run"), QStringLiteral("--yes"), QStringLiteral("--encrypt"), QStringLiteral("optional"), QStringLiteral("--target"),
                                     target + QStringLiteral("Sales"), QStringLiteral("--target"),
                                     target + QStringLiteral("HR"), QStringLiteral("--output-dir"), out, who});
    EXPECT_EQ(run.ExitCode, 0) << run.Out.toStdString() << run.Err.toStdString();
    // Output folders are numbered in --target order, so Sales is in 1 and HR in 2, and each holds
    // the first result set as Result1.csv.
    for (const auto& [folder, db] : {std::pair{"1", "Sales"}, std::pair{"2", "HR"}}) {
        QFile csv(out + QStringLiteral("/%1/Result1.csv").arg(QLatin1String(folder)));
        ASSERT_TRUE(csv.open(QIODevice::ReadOnly)) << csv.fileName().toStdString();
        const QString text = QString::fromUtf8(csv.readAll());
        EXPECT_TRUE(text.contains(QStringLiteral("alice@ORVEXA.TEST")) && text.contains(QLatin1String(db)))
            << text.toStdString();
    }
}

// What stops a Windows login before anything reaches the server: each says
// what to do, names the instance, and the command fails with status 1.
TEST_F(CliKerberos, MissingTicketsFailBeforeTheServerIsReached)
{
    // A second server with the same keytab whose service principal is never added to the realm.
    // Its options are built in a lambda that is called at once, because TOptions is filled in
    // several steps.
    TSandboxServer unregistered([this] {
        TSandboxServer::TOptions options;
        options.ExtraArgs << "--kerberos-keytab" << FRealm->KeytabPath() << "--verbose";
        options.Environment = FRealm->Environment();
        return options;
    }());
    struct TCase {
        const char* Name;
        std::function<void()> Prepare;
        const TSandboxServer* Server;
        QString Expected;
    };
    const QString instance = FServer->Instance();
    // The cases run in this order against the same realm. The last case signs in again after the
    // expired ticket, so its failure can only come from the unregistered service.
    const TCase cases[] = {
        {"no ticket", [this] { FRealm->SignOut(); }, FServer.get(),
         QStringLiteral("No Kerberos ticket for %1: sign in with kinit (or your desktop login) and try again.")
             .arg(instance)},
        {"an expired ticket",
         [this] {
             // The second argument gives the ticket a short life; the 2.1 s sleep is there so that
             // the ticket has expired before the commands run.
             FRealm->SignIn(QStringLiteral("alice"), 1);
             QThread::msleep(2100);
         },
         FServer.get(),
         QStringLiteral("The Kerberos ticket for %1 has expired: sign in with kinit (or your desktop login) and try "
                        "again.")
             .arg(instance)},
        {"a service the KDC does not know", [this] { FRealm->SignIn(QStringLiteral("alice")); }, &unregistered,
         QStringLiteral("The KDC does not know MSSQLSvc/127.0.0.1:%1; ask the server's administrator to register it "
                        "(setspn).")
             .arg(unregistered.Port())},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Prepare();
        // The server's log keeps the lines of earlier cases, so the test takes the count before
        // each case and requires it not to grow.
        const qsizetype before = c.Server->Output().count(QStringLiteral(": opened"));
        for (const char* command : {"check", "databases"}) {
            // check and databases report the refusal on stderr with status 1.
            const TCliResult r = FCli.Run(QStringList{QLatin1String(command)} + Instance(*c.Server));
            EXPECT_EQ(r.ExitCode, 1) << command;
            EXPECT_TRUE(r.Err.contains(c.Expected)) << command << ": " << r.Err.toStdString();
        }
        // run reports the failure on stdout, so Out is checked for the message. The script comes
        // from the examples folder; its content never matters here because no connection is made.
        const TCliResult run = FCli.Run({QStringLiteral("run"), QStringLiteral("--yes"), QStringLiteral("--encrypt"), QStringLiteral("optional"), QStringLiteral("--target"),
                                         c.Server->Instance() + QStringLiteral("/master"),
                                         QStringLiteral(ORVEXA_SOURCE_DIR "/examples/scripts/02-report.sql")});
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_TRUE(run.Out.contains(c.Expected)) << run.Out.toStdString();
        // Nothing reached the server: not even a connection was opened.
        EXPECT_EQ(c.Server->Output().count(QStringLiteral(": opened")), before) << c.Server->Output().toStdString();
    }
}

} // namespace
