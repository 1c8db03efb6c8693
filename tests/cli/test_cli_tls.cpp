// orvexa-cli against the stand-in with TLS: a certificate from a test CA
// given with --ca-file carries a whole run with its results; without it the
// run stops before the login; the per-instance flags of --target.
#include "CliProcess.h"
#include "TSandboxServer.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

// Each test gets a fresh TLS sandbox server, a temporary directory and a TCli. The certificates
// are built once per suite, because Options() reads ForIp while FServer is constructed. gtest
// calls SetUpTestSuite before it builds the first fixture.
class CliTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Pki = std::make_unique<TTestCertificates>();
        ForIp = Pki->Signed(QStringLiteral("for-ip"), QStringLiteral("IP:127.0.0.1"));
    }
    static void TearDownTestSuite() { Pki.reset(); }

    // FServer is built in the initializer list from the static Options(); it is declared first, so
    // it starts before FDir and FCli exist.
    CliTls() : FServer(Options())
    {
        FCli.SetEnv(QStringLiteral("ORVEXA_PASSWORD"), QString::fromLatin1(TSandboxServer::DefaultPassword));
        // A short login timeout keeps a run that stalls at the handshake from holding up the
        // suite.
        FCli.SetEnv(QStringLiteral("ORVEXA_TEST_LOGIN_TIMEOUT"), QStringLiteral("10"));
    }
    static TSandboxServer::TOptions Options()
    {
        TSandboxServer::TOptions o;
        // --verbose makes the server print what it saw, which the tests search for "whole session"
        // and "LOGIN7".
        o.ExtraArgs = TTestCertificates::SandboxArgs(ForIp) + QStringList{QStringLiteral("--verbose")};
        return o;
    }
    QString Script(const QByteArray& text)
    {
        // Every call writes the same s.sql, so each Run overwrites the script of the one before.
        // The QFile closes when it goes out of scope, before the CLI reads the file.
        const QString path = FDir.filePath(QStringLiteral("s.sql"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    TCliResult Run(const QStringList& flags)
    {
        // The extra flags go between the fixed options and the script path, because the path is
        // the last argument. The database is always master on this fixture's server.
        return FCli.Run(QStringList{QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("sa"),
                                    QStringLiteral("--target"), FServer.Instance() + QStringLiteral("/master")}
                        + flags + QStringList{Script("SELECT 'over TLS' AS greeting, 42 AS answer\r\n")});
    }

    static std::unique_ptr<TTestCertificates> Pki;
    static QString ForIp;
    TSandboxServer FServer;
    QTemporaryDir FDir;
    TCli FCli;
};

std::unique_ptr<TTestCertificates> CliTls::Pki;
QString CliTls::ForIp;

} // namespace

TEST_F(CliTls, ARunWithTheTestCaGivenBringsItsResults)
{
    const QString out = FDir.filePath(QStringLiteral("out"));
    // --output-dir makes the run write result files; the first result set of the run lands in
    // 1/Result1.csv under that folder.
    const TCliResult r = Run({QStringLiteral("--ca-file"), Pki->CaFile(), QStringLiteral("--output-dir"), out});
    // The server's output is added so a failed handshake shows both sides.
    ASSERT_EQ(r.ExitCode, 0) << r.Out.toStdString() << r.Err.toStdString() << FServer.Output().toStdString();
    QFile csv(QDir(out).filePath(QStringLiteral("1/Result1.csv")));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(csv.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("over TLS"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("42"))) << text.toStdString();
    // "whole session" in the server log shows the connection stayed encrypted for the whole run,
    // not only for the login.
    EXPECT_TRUE(FServer.Output().contains(QStringLiteral("whole session"))) << FServer.Output().toStdString();
}

TEST_F(CliTls, WithoutTheCaTheRunStopsBeforeTheLogin)
{
    const TCliResult r = Run({});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Out.contains(QStringLiteral("The certificate of ") + FServer.Instance()
                               + QStringLiteral(" is not trusted: ")))
        << r.Out.toStdString();
    EXPECT_TRUE(r.Out.contains(QStringLiteral("Add its CA (Options, or --ca-file)"))) << r.Out.toStdString();
    // No LOGIN7 in the server output shows the client broke off before it sent its login.
    EXPECT_FALSE(FServer.Output().contains(QStringLiteral("LOGIN7"))) << FServer.Output().toStdString();

    // The way out for a self-managed server: trust its certificate.
    EXPECT_EQ(Run({QStringLiteral("--trust-server-certificate")}).ExitCode, 0);
    // Or a name the certificate bears, which this one does not.
    const TCliResult named = Run({QStringLiteral("--ca-file"), Pki->CaFile(),
                                  QStringLiteral("--host-name-in-certificate"), QStringLiteral("localhost")});
    EXPECT_EQ(named.ExitCode, 1);
    EXPECT_TRUE(named.Out.contains(QStringLiteral("does not match"))) << named.Out.toStdString();
}

TEST_F(CliTls, SecurityFlagsAreChecked)
{
    struct Case {
        QStringList args;
        const char* message;
    };
    // Both cases fail while the arguments are read, with exit 2: an --encrypt value outside its
    // three words, and a --ca-file path that does not exist in the temporary folder.
    const Case cases[] = {
        {{QStringLiteral("--encrypt"), QStringLiteral("sometimes")}, "--encrypt takes optional, mandatory or strict"},
        {{QStringLiteral("--ca-file"), FDir.filePath(QStringLiteral("none.pem"))}, "is not a readable file"},
    };
    for (const Case& c : cases) {
        const TCliResult r = Run(c.args);
        EXPECT_EQ(r.ExitCode, 2) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(QLatin1String(c.message))) << r.Err.toStdString();
    }
    // With no --target, --trust-server-certificate is refused with exit 2, since the flag only
    // applies to the instance given with --target.
    const TCliResult stored = FCli.Run({QStringLiteral("run"), QStringLiteral("--trust-server-certificate"),
                                        Script("SELECT 1\r\n")});
    EXPECT_EQ(stored.ExitCode, 2);
    EXPECT_TRUE(stored.Err.contains(QStringLiteral("go with --target"))) << stored.Err.toStdString();
    // The check command accepts --ca-file too, and succeeds against the same server once the test
    // CA is trusted.
    const TCliResult check = FCli.Run({QStringLiteral("check"), QStringLiteral("--instance"), FServer.Instance(),
                                       QStringLiteral("--user"), QStringLiteral("sa"), QStringLiteral("--ca-file"),
                                       Pki->CaFile()});
    EXPECT_EQ(check.ExitCode, 0) << check.Err.toStdString();
}
