// Encryption and certificate checks of real connections through the FreeTDS
// ODBC driver: a fake server that declines encryption, and stand-ins with
// certificates made by a test CA, a self-signed one and one for another
// host name. Every refusal must come before the login is sent.
#include "DecliningServer.h"
#include "TSandboxServer.h"
#include "TestCertificates.h"
#include "untDBAccess.h"
#include "untOdbcConnection.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

const char* const NoEncryptionText =
    " does not offer encryption; the login was not sent. Set Encryption to Optional for this instance to connect "
    "without it.";
const char* const WayOutText =
    ". Add its CA (Options, or --ca-file), or choose 'Trust server certificate' for this instance.";

TDBConnectionData Sa(const QString& instance, const TConnectionSecurity& security, const QString& caFile = {})
{
    TDBConnectionData d;
    d.InstanceName = instance;
    d.UserName = QString::fromLatin1(TSandboxServer::DefaultUser);
    d.UserPWD = QString::fromLatin1(TSandboxServer::DefaultPassword);
    d.Security = security;
    d.ExtraCAFile = caFile;
    return d;
}

// The error text of a connection attempt; empty when it connected (and a
// query then ran on it).
QString Connect(const TDBConnectionData& data, int timeout = 10)
{
    auto conn = CreateDBConnection();
    conn->SetConnectionTimeout(timeout);
    try {
        conn->Open(data);
        auto cmd = conn->CreateCommand();
        cmd->SetCommandText(QStringLiteral("select 1"));
        qint64 affected = -1;
        cmd->Execute(affected);
        conn->Close();
        return {};
    } catch (const EDBError& e) {
        return e.Message();
    }
}

TSandboxServer::TOptions WithCertificate(const QString& stem)
{
    TSandboxServer::TOptions o;
    o.ExtraArgs = TTestCertificates::SandboxArgs(stem) + QStringList{QStringLiteral("--verbose")};
    return o;
}

class ConnectionSecurity : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SetOdbcDriverOverride(QStringLiteral("FreeTDS"));
        Pki = std::make_unique<TTestCertificates>();
        ForIp = Pki->Signed(QStringLiteral("for-ip"), QStringLiteral("IP:127.0.0.1"));
        ForLocalhost = Pki->Signed(QStringLiteral("for-localhost"), QStringLiteral("DNS:localhost"));
        SelfSigned = Pki->SelfSigned(QStringLiteral("self"), QStringLiteral("IP:127.0.0.1"));
    }
    static void TearDownTestSuite() { Pki.reset(); }

    static std::unique_ptr<TTestCertificates> Pki;
    static QString ForIp, ForLocalhost, SelfSigned;
};

std::unique_ptr<TTestCertificates> ConnectionSecurity::Pki;
QString ConnectionSecurity::ForIp;
QString ConnectionSecurity::ForLocalhost;
QString ConnectionSecurity::SelfSigned;

} // namespace

// An attacker's server that says it cannot encrypt gets no login from a
// Mandatory or Strict instance, whether or not it trusts certificates; an
// Optional one logs in in clear, as it was told to.
TEST_F(ConnectionSecurity, AServerWithoutEncryptionGetsNoLogin)
{
    struct Case {
        const char* name;
        TConnectionSecurity security;
    };
    const Case cases[] = {
        {"mandatory", {TEncryption::Mandatory, false, {}}},
        {"mandatory, trusted", {TEncryption::Mandatory, true, {}}},
        {"stored before the setting", TConnectionSecurity::Unrecorded()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDecliningServer server;
        const QString error = Connect(Sa(server.Instance(), c.security));
        EXPECT_EQ(error, server.Instance() + QLatin1String(NoEncryptionText));
        EXPECT_TRUE(server.SawPacketType(18));   // PRELOGIN
        EXPECT_FALSE(server.SawPacketType(16));  // LOGIN7
    }
    TDecliningServer server;
    EXPECT_FALSE(Connect(Sa(server.Instance(), {TEncryption::Optional, false, {}}), 2).isEmpty());
    EXPECT_TRUE(server.SawPacketType(16)) << "the fake server would have seen a login in clear";
}

// What each certificate meets: checked against the system's CAs and the
// extra CA file, and its name against the server's (or the one given).
TEST_F(ConnectionSecurity, CertificatesAreCheckedBeforeTheLogin)
{
    struct Case {
        const char* name;
        QString* certificate;
        TConnectionSecurity security;
        bool extraCa;
        const char* reason;  // nullptr: connects
    };
    const Case cases[] = {
        {"test CA as the extra CA file", &ForIp, {}, true, nullptr},
        {"test CA not trusted", &ForIp, {}, false, "The certificate issuer is unknown"},
        {"self-signed", &SelfSigned, {}, true, "The certificate issuer is unknown"},
        {"self-signed, trusted", &SelfSigned, {TEncryption::Mandatory, true, {}}, false, nullptr},
        {"another host name", &ForLocalhost, {}, true, "The name in the certificate does not match"},
        {"another host name, given", &ForLocalhost, {TEncryption::Mandatory, false, QStringLiteral("localhost")},
         true, nullptr},
        {"another host name, trusted", &ForLocalhost, {TEncryption::Mandatory, true, {}}, false, nullptr},
        {"optional: encrypted login, no check", &SelfSigned, {TEncryption::Optional, false, {}}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSandboxServer server(WithCertificate(*c.certificate));
        const QString error = Connect(Sa(server.Instance(), c.security, c.extraCa ? Pki->CaFile() : QString()));
        if (!c.reason) {
            EXPECT_EQ(error, QString()) << server.Output().toStdString();
            EXPECT_TRUE(server.Output().contains(QStringLiteral("logged in as sa"))) << server.Output().toStdString();
            continue;
        }
        EXPECT_TRUE(error.startsWith(QStringLiteral("The certificate of ") + server.Instance() +
                                     QStringLiteral(" is not trusted: ")))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        EXPECT_TRUE(error.endsWith(QLatin1String(WayOutText))) << error.toStdString();
        EXPECT_FALSE(server.Output().contains(QStringLiteral("LOGIN7"))) << server.Output().toStdString();
    }
}

// The stand-in with a certificate takes no login in clear; its log says
// whether the session or only the login was encrypted.
TEST_F(ConnectionSecurity, TheStandInEncryptsTheSessionOrTheLogin)
{
    TSandboxServer server(WithCertificate(ForIp));
    EXPECT_EQ(Connect(Sa(server.Instance(), {TEncryption::Mandatory, false, {}}, Pki->CaFile())), QString());
    EXPECT_TRUE(server.Output().contains(QStringLiteral("whole session"))) << server.Output().toStdString();
    EXPECT_EQ(Connect(Sa(server.Instance(), {TEncryption::Optional, false, {}})), QString());
    EXPECT_TRUE(server.Output().contains(QStringLiteral("login only"))) << server.Output().toStdString();
}

// Strict is TDS 8; a FreeTDS that cannot speak it is not asked to.
TEST_F(ConnectionSecurity, StrictNeedsADriverThatSpeaksIt)
{
    if (FreeTdsSpeaksStrict(QStringLiteral("FreeTDS")))
        GTEST_SKIP() << "the installed FreeTDS speaks TDS 8; the stand-in does not";
    TDecliningServer server;
    const QString error = Connect(Sa(server.Instance(), {TEncryption::Strict, false, {}}));
    EXPECT_TRUE(error.contains(QStringLiteral("Encryption Strict (TDS 8)"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("ODBC Driver 18 for SQL Server"))) << error.toStdString();
    EXPECT_EQ(server.Connections(), 0);
}

// An extra CA file that is not there is named, not mistaken for a refusal.
TEST_F(ConnectionSecurity, AMissingExtraCaFileIsNamed)
{
    TSandboxServer server(WithCertificate(ForIp));
    const QString missing = Pki->Path(QStringLiteral("no-such-ca.pem"));
    const QString error = Connect(Sa(server.Instance(), {}, missing));
    EXPECT_TRUE(error.startsWith(QStringLiteral("The extra trusted CA file \"") + missing)) << error.toStdString();
}
