// Windows authentication in the desktop, outside Windows: the instance
// dialog names the Kerberos principal a Windows login uses, tests the
// connection with it, and a run from the main window over a stored instance
// with Windows authentication logs in as that principal.
#include "DialogTestSupport.h"
#include "UiTestSupport.h"

#include "ClearStandIn.h"
#include "TKerberosRealm.h"
#include "untAddInstance.h"
#include "untMain.h"

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// Each test gets a fresh Kerberos realm and a sandbox server reading that realm's keytab.
class WindowsLogin : public TDialogTest {
protected:
    void SetUp() override
    {
        TDialogTest::SetUp();
        // The realm must exist first: the server's arguments and environment are taken from it.
        FRealm = std::make_unique<TKerberosRealm>();
        FRealm->Use();
        TSandboxServer::TOptions options;
        options.ExtraArgs << "--kerberos-keytab" << FRealm->KeytabPath();
        options.Environment = FRealm->Environment();
        FServer = std::make_unique<TSandboxServer>(options);
        FRealm->AddUser(QStringLiteral("alice"));
        // The service principal carries the server's port, which is known only once the server is
        // constructed. It is therefore added after it.
        FRealm->AddService(QStringLiteral("MSSQLSvc/127.0.0.1:%1").arg(FServer->Port()));
    }
    void TearDown() override
    {
        // Torn down in reverse: the server stops before the realm it depends on goes away.
        FServer.reset();
        FRealm.reset();
        TDialogTest::TearDown();
    }

    std::unique_ptr<TKerberosRealm> FRealm;
    std::unique_ptr<TSandboxServer> FServer;
};

TEST_F(WindowsLogin, TheInstanceDialogNamesThePrincipalAndTestsWithIt)
{
    TfrmAddInstance dialog;
    // Windows authentication with no user name or password. The label's tooltip reflects whether a
    // ticket exists when the dialog is shown.
    dialog.SetShowMode(smAdd, {FServer->Instance(), "", "", true, ClearStandIn()});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.lblKerberos->toolTip(), QStringLiteral("no Kerberos ticket"));
    dialog.hide();

    FRealm->SignIn(QStringLiteral("alice"));
    // Re-applied after signing in because the dialog reads the ticket only when set up and shown.
    dialog.SetShowMode(smAdd, {FServer->Instance(), "", "", true, ClearStandIn()});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.lblKerberos->toolTip(), QStringLiteral("as alice@ORVEXA.TEST"));
    EXPECT_TRUE(dialog.lblKerberos->text().contains(QStringLiteral("alice")));

    // The connection test logs in with the ticket: no question, accepted.
    QSignalSpy done(&dialog, &TfrmAddInstance::ConnectionTestDone);
    // OK starts an asynchronous connection test rather than closing at once, as IsTesting shows.
    // The dialog accepts only when ConnectionTestDone arrives.
    QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
    ASSERT_TRUE(dialog.IsTesting());
    ASSERT_TRUE(done.wait(30000));
    // No message or question was shown to the user during the test.
    EXPECT_TRUE(ShownTexts().isEmpty()) << ShownTexts().join(" / ").toStdString();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.GetInstanceInfo().NT);
}

TEST_F(WindowsLogin, ARunFromTheWindowOverAStoredWindowsLogin)
{
    FRealm->SignIn(QStringLiteral("alice"));
    {
        // Scoped so this setup connection closes before the window runs. It logs in as alice
        // through the ticket and creates both databases.
        auto conn = CreateDBConnection();
        conn->Open(TDBConnectionData::From(TInstanceInfo{FServer->Instance(), {}, {}, true, ClearStandIn()}));
        auto cmd = conn->CreateCommand();
        cmd->SetCommandText(QStringLiteral("CREATE DATABASE Sales; CREATE DATABASE HR"));
        qint64 affected = -1;
        cmd->Execute(affected);
    }
    const qint32 id = FDm->GetNextInstanceID();
    // Stored with empty user and password and NT set, so the run can only log in with the Kerberos
    // ticket.
    TPacketInstance instance{id, FServer->Instance(), QString(), QString(), true, {}, ClearStandIn()};
    for (const char* name : {"Sales", "HR"})
        instance.Databases.append({FDm->GetNextDatabaseID(), id, QLatin1String(name)});
    ASSERT_TRUE(FDm->UpdateDBListData(TDBListPacket{{instance}}));

    const QString script = TempFile(QStringLiteral("who.sql"));
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // SUSER_SNAME returns the login the server saw, here the Kerberos principal.
        f.write("SELECT SUSER_SNAME() AS who\n");
    }
    CurrentConfig.TransExecution = true;
    CurrentConfig.ContinueOnError = true;
    CurrentConfig.ReceiveResults = true;
    TfrmMain window;
    window.show();
    FPrompt.Files.enqueue({script});
    window.actAddSQLFile->trigger();
    // Run is only enabled once a script and databases are present.
    ASSERT_TRUE(window.actRun->isEnabled());
    window.actRun->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !window.ExecThread; }, 60000));
    const QString log = window.mmLog->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("Execution completed successfully"))) << log.toStdString();
    // The script runs once per database, so the success line appears exactly twice.
    EXPECT_EQ(log.count(QStringLiteral("who.sql was executed successfully.")), 2) << log.toStdString();
}

} // namespace
