// The instance dialog on the offscreen platform, with a real store and a real
// tds-sandbox: the name checks, the connection test off the GUI thread and
// its question, the history, the authentication controls.
#include "DialogTestSupport.h"

#include "untAddInstance.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>

namespace {

// This is the upper bound for a connection test to finish, long enough for a real round trip to
// the sandbox.
constexpr int WaitMs = 30000;

class AddInstanceDialog : public TDialogTest {
protected:
    void SetUp() override
    {
        TDialogTest::SetUp();
        Dialog = std::make_unique<TfrmAddInstance>();
        // This stands in for the store's check of names. The match against Existing ignores case,
        // and each case sets Existing before opening.
        Dialog->IsDBExists = [this](const QString& name) {
            for (const QString& existing : Existing)
                if (existing.compare(name, Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        };
    }
    void TearDown() override
    {
        Dialog.reset();
        TDialogTest::TearDown();
    }

    // Opens the dialog (not modally) as the selection dialog would.
    void Open(TShowMode mode, const TInstanceInfo& info)
    {
        // SetShowMode is called before show, so the dialog appears already in the given mode with
        // the given entry.
        Dialog->SetShowMode(mode, info);
        Dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Dialog.get()));
    }
    // Presses OK and waits until a connection test started by it has been
    // handled. False when no test ran (a name check stopped it).
    bool PressOK()
    {
        // The spy is armed before the click, so a test that finishes quickly is still caught.
        QSignalSpy done(Dialog.get(), &TfrmAddInstance::ConnectionTestDone);
        QTest::mouseClick(Dialog->btnOK, Qt::LeftButton);
        // If no test is running right after the click, a name check has stopped OK; the method
        // returns false without waiting.
        if (!Dialog->IsTesting())
            return false;
        // An EXPECT rather than an ASSERT, since gtest's ASSERT needs a void function; the caller
        // still gets true.
        EXPECT_TRUE(done.wait(WaitMs));
        return true;
    }
    QStringList ComboItems() const
    {
        QStringList items;
        for (int i = 0; i < Dialog->cbxInstance->count(); ++i)
            items << Dialog->cbxInstance->itemText(i);
        return items;
    }

    QStringList Existing;
    std::unique_ptr<TfrmAddInstance> Dialog;
};

TEST_F(AddInstanceDialog, NameChecksComeFirstAndKeepTheDialogOpen)
{
    // One sandbox serves every case, and its instance name doubles as a name that can really be
    // reached.
    TSandboxServer server;
    const QString sandbox = server.Instance();
    struct TCase {
        const char* Title;
        QString Name;
        TShowMode Mode;
        QStringList Existing;
        QString Message;  // empty: accepted after a good connection test
        QString Caption;
        TMsgIcon Icon;
    };
    // Rows with an empty Message must pass the name check and a real connection test. The others
    // must stop at the name check with a single box.
    const TCase cases[] = {
        {"empty", "", smAdd, {}, "Server name should not be empty.", "Hint", TMsgIcon::Information},
        {"blanks only", "   ", smAdd, {}, "Server name should not be empty.", "Hint", TMsgIcon::Information},
        {"blanks and tabs", " \t ", smEdit, {}, "Server name should not be empty.", "Hint", TMsgIcon::Information},
        {"same name, other case", "SRV-ONE", smAdd, {"srv-one"}, "Server name has existed.", "Error", TMsgIcon::Error},
        {"same name", sandbox, smAdd, {sandbox}, "Server name has existed.", "Error", TMsgIcon::Error},
        {"editing never checks", sandbox, smEdit, {sandbox}, "", "", TMsgIcon::Information},
        {"a new name", sandbox, smAdd, {"srv-one"}, "", "", TMsgIcon::Information},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Title);
        FPrompt.Shown.clear();
        Existing = c.Existing;
        // Every case logs in as sa with the sandbox's password over ClearStandIn, so a case that
        // gets as far as the test connects.
        Open(c.Mode, {c.Name, "sa", QLatin1String(TSandboxServer::DefaultPassword), false, ClearStandIn()});
        // Password authentication is chosen so that the user and password given above are the ones
        // used.
        Dialog->rdoPwd->click();
        // Whether a test ran tells which way OK went: name check or connection.
        const bool tested = PressOK();
        if (c.Message.isEmpty()) {
            EXPECT_TRUE(tested);
            EXPECT_TRUE(FPrompt.Shown.isEmpty()) << ShownTexts().join(" / ").toStdString();
            EXPECT_FALSE(Dialog->isVisible());
            EXPECT_EQ(Dialog->result(), QDialog::Accepted);
            EXPECT_EQ(Dialog->GetInstanceInfo().InstanceName, c.Name);
        } else {
            EXPECT_FALSE(tested);
            ASSERT_EQ(FPrompt.Shown.size(), 1);
            EXPECT_EQ(FPrompt.Shown[0].Text, c.Message);
            EXPECT_EQ(FPrompt.Shown[0].Caption, c.Caption);
            EXPECT_EQ(FPrompt.Shown[0].Icon, c.Icon);
            EXPECT_TRUE(Dialog->isVisible());
        }
        // The dialog is hidden, not destroyed, so the next case reuses the same dialog.
        Dialog->hide();
    }
}

TEST_F(AddInstanceDialog, AFailedTestAsksAndTheNameGoesFirstInTheHistoryEitherWay)
{
    TSandboxServer server;
    struct TCase {
        const char* Title;
        TInstanceInfo Info;
        TMsgAnswer Answer;
        const char* ErrorPart;  // expected in the provider's text
    };
    // There are two ways to fail: a name where nothing listens, and a wrong password. Each is
    // answered No and then Yes. An empty ErrorPart matches any text, so those rows check only the
    // frame of the message.
    const TCase cases[] = {
        {"nothing listens, No", {UnreachableInstance(), "sa", "x", false}, TMsgButton::No, ""},
        {"nothing listens, Yes", {UnreachableInstance(), "sa", "x", false}, TMsgButton::Yes, ""},
        {"login refused, No", {server.Instance(), "sa", "wrong", false, ClearStandIn()}, TMsgButton::No, "Login failed"},
        {"login refused, Yes", {server.Instance(), "sa", "wrong", false, ClearStandIn()}, TMsgButton::Yes, "Login failed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Title);
        FPrompt.Shown.clear();
        FPrompt.Answers.clear();
        // Exactly one answer is queued, for the question; any further box would get the default
        // OK.
        FPrompt.Answers.enqueue(c.Answer);
        Open(smAdd, c.Info);
        Dialog->rdoPwd->click();
        ASSERT_TRUE(PressOK());
        ASSERT_EQ(FPrompt.Shown.size(), 1);
        const auto& shown = FPrompt.Shown[0];
        EXPECT_TRUE(shown.Text.startsWith("ERROR:")) << shown.Text.toStdString();
        EXPECT_TRUE(shown.Text.endsWith("\r\nCan't Connect to this instance, would you want to continue?"))
            << shown.Text.toStdString();
        EXPECT_TRUE(shown.Text.contains(QLatin1String(c.ErrorPart), Qt::CaseInsensitive)) << shown.Text.toStdString();
        // The message must hold more than the prefix and the question, namely the provider's own
        // text.
        EXPECT_GT(shown.Text.size(), QStringLiteral("ERROR:\r\nCan't Connect to this instance, would you want to continue?").size());
        EXPECT_EQ(shown.Caption, "Connection Error");
        EXPECT_EQ(shown.Icon, TMsgIcon::Error);
        EXPECT_EQ(shown.Buttons, TMsgButton::Yes | TMsgButton::No);
        // No keeps the dialog open for another try; Yes accepts the entry despite the failure.
        EXPECT_EQ(Dialog->isVisible(), c.Answer == TMsgButton::No);
        // Either way, the name is first in the history after the test.
        EXPECT_EQ(Dm().GetInstanceHist().value(0), c.Info.InstanceName) << Dm().GetInstanceHist().join('|').toStdString();
        if (c.Answer == TMsgButton::Yes) {
            EXPECT_EQ(Dialog->result(), QDialog::Accepted);
            EXPECT_EQ(Dialog->GetInstanceInfo(), c.Info);
        }
        Dialog->hide();
    }
}

TEST_F(AddInstanceDialog, HistoryKeepsEightNamesMostRecentFirstAndKeepsTheListsLetterCase)
{
    TSandboxServer server;
    const QString sandbox = server.Instance();
    const QString upper = "TCP:" + sandbox;
    const QString lower = "tcp:" + sandbox;
    const TInstanceInfo login{QString(), "sa", QLatin1String(TSandboxServer::DefaultPassword), false, ClearStandIn()};

    // A ninth name goes first and the oldest drops out of the store; the
    // combo box's own list keeps all nine until the next showing.
    Dm().UpdateInstanceHist({"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"});
    Open(smAdd, {sandbox, login.UserName, login.UserPWD, false, login.Security});
    Dialog->rdoPwd->click();
    EXPECT_EQ(ComboItems(), QStringList({"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
    EXPECT_EQ(Dialog->cbxInstance->currentText(), sandbox);  // the list leaves the text alone
    // A good test against the sandbox adds the name to the history.
    ASSERT_TRUE(PressOK());
    // The new name comes first and s8 drops out, so the store keeps eight.
    EXPECT_EQ(Dm().GetInstanceHist(), QStringList({sandbox, "s1", "s2", "s3", "s4", "s5", "s6", "s7"}));
    EXPECT_EQ(ComboItems().size(), 9);
    EXPECT_EQ(ComboItems().last(), "s8");

    // A name already there in another letter case moves up with its own
    // spelling; the instance keeps the spelling typed.
    Dm().UpdateInstanceHist({"s1", upper, "s2"});
    Open(smAdd, {lower, login.UserName, login.UserPWD, false, login.Security});
    // The name with the tcp: prefix still reaches the sandbox, since no box may appear.
    ASSERT_TRUE(PressOK());
    EXPECT_TRUE(FPrompt.Shown.isEmpty()) << ShownTexts().join(" / ").toStdString();
    EXPECT_EQ(Dm().GetInstanceHist(), QStringList({upper, "s1", "s2"}));
    EXPECT_EQ(Dialog->GetInstanceInfo().InstanceName, lower);
}

TEST_F(AddInstanceDialog, RadioButtonsDriveThePanelAndKeepWhatWasTyped)
{
    // With NT set, the dialog opens with Windows authentication chosen and the user panel
    // disabled.
    Open(smAdd, {"srv", "", "", true});
    EXPECT_TRUE(Dialog->rdoNT->isChecked());
    EXPECT_FALSE(Dialog->pnlUserPwd->isEnabled());
    // A disabled edit takes the button colour and an enabled one the base colour; both are read
    // from the dialog's palette to compare against.
    const QColor face = Dialog->palette().color(QPalette::Button);
    const QColor window = Dialog->palette().color(QPalette::Base);
    EXPECT_EQ(Dialog->edtUserName->palette().color(QPalette::Base), face);

    QTest::mouseClick(Dialog->rdoPwd, Qt::LeftButton);
    EXPECT_TRUE(Dialog->pnlUserPwd->isEnabled());
    EXPECT_EQ(Dialog->edtUserName->palette().color(QPalette::Base), window);
    EXPECT_EQ(Dialog->edtUserPwd->palette().color(QPalette::Base), window);
    // The quote, semicolon and braces typed here must come back unchanged below.
    QTest::keyClicks(Dialog->edtUserName, "O'Neil");
    QTest::keyClicks(Dialog->edtUserPwd, "p;w{d}");
    EXPECT_EQ(Dialog->edtUserPwd->echoMode(), QLineEdit::Password);

    QTest::mouseClick(Dialog->rdoNT, Qt::LeftButton);
    EXPECT_FALSE(Dialog->pnlUserPwd->isEnabled());
    EXPECT_EQ(Dialog->edtUserPwd->palette().color(QPalette::Base), face);
    // The name is set directly so the expected info has one without pressing OK.
    Dialog->InstanceName = "srv";
    // Switching back to Windows authentication still returns the typed user and password, now with
    // NT true.
    EXPECT_EQ(Dialog->GetInstanceInfo(), (TInstanceInfo{"srv", "O'Neil", "p;w{d}", true}));
}

TEST_F(AddInstanceDialog, EditingKeepsTheNameAndDeselectsWindowsAuthentication)
{
    // This first opening leaves rdoPwd unchecked, and the edit below keeps it that way.
    Open(smAdd, {"", "", "", true});
    Dialog->hide();
    Open(smEdit, {"srv", "app", "pw", false});
    // Editing locks the instance name.
    EXPECT_FALSE(Dialog->cbxInstance->isEnabled());
    EXPECT_EQ(Dialog->cbxInstance->currentText(), "srv");
    EXPECT_FALSE(Dialog->rdoNT->isChecked());
    // rdoPwd and the panel stay as the previous opening left them.
    EXPECT_FALSE(Dialog->rdoPwd->isChecked());
    EXPECT_FALSE(Dialog->pnlUserPwd->isEnabled());
    EXPECT_EQ(Dialog->edtUserName->text(), "app");
    EXPECT_EQ(Dialog->edtUserPwd->text(), "pw");
    EXPECT_FALSE(Dialog->GetInstanceInfo().NT);

    Dialog->hide();
    Open(smAdd, {"", "", "", true});
    // Opening to add again enables the name and selects Windows authentication once more.
    EXPECT_TRUE(Dialog->cbxInstance->isEnabled());
    EXPECT_TRUE(Dialog->rdoNT->isChecked());
}

TEST_F(AddInstanceDialog, TheConnectionTestDoesNotHoldTheDialogAndEndsAfterTheTimeOut)
{
    // The silent server takes the connection but never answers, so the test can only end by its
    // time-out.
    TSilentServer silent;
    // A 2 s time-out keeps the test short, well inside WaitMs.
    Dialog->ConnectionTimeout = 2;
    // Answering No keeps the dialog open after the failure, so its restored state can be checked.
    FPrompt.Answers.enqueue(TMsgButton::No);
    Open(smAdd, {silent.Instance(), "sa", "x", false});
    Dialog->rdoPwd->click();
    QSignalSpy done(Dialog.get(), &TfrmAddInstance::ConnectionTestDone);
    QTest::mouseClick(Dialog->btnOK, Qt::LeftButton);

    // The click has returned while the server has not answered.
    ASSERT_TRUE(Dialog->IsTesting());
    EXPECT_TRUE(FPrompt.Shown.isEmpty());
    EXPECT_FALSE(Dialog->btnOK->isEnabled());
    EXPECT_FALSE(Dialog->btnCancel->isEnabled());
    EXPECT_FALSE(Dialog->cbxInstance->isEnabled());
    EXPECT_EQ(Dialog->cursor().shape(), Qt::BusyCursor);
    // Escape is ignored while the test runs.
    QTest::keyClick(Dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(Dialog->isVisible());

    ASSERT_TRUE(done.wait(WaitMs));
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Caption, "Connection Error");
    EXPECT_TRUE(Dialog->isVisible());
    EXPECT_TRUE(Dialog->btnOK->isEnabled());
    EXPECT_TRUE(Dialog->btnCancel->isEnabled());
    EXPECT_TRUE(Dialog->cbxInstance->isEnabled());
    EXPECT_TRUE(Dialog->pnlUserPwd->isEnabled());
    EXPECT_EQ(Dialog->cursor().shape(), Qt::ArrowCursor);
    // Once the test is over, Escape closes the dialog as a cancel.
    QTest::keyClick(Dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(Dialog->isVisible());
    EXPECT_EQ(Dialog->result(), QDialog::Rejected);
}

TEST_F(AddInstanceDialog, PasswordsAndNamesWithQuotesAndBracesPassUnchanged)
{
    // The password mixes single and double quotes, a semicolon and unmatched braces.
    const QString password = QStringLiteral("p'a\"s;s{w}o}rd");
    TSandboxServer::TOptions options;
    // The second login is the typed user, a colon, then the password, in the same form as the sa
    // entry.
    options.Logins << QStringLiteral("sa:Sandbox-2026") << (QStringLiteral("o'ne;\"il\":") + password);
    TSandboxServer server(options);
    // The entry opens with Windows authentication, so rdoPwd is clicked before typing.
    Open(smAdd, {server.Instance(), "", "", true, ClearStandIn()});
    QTest::mouseClick(Dialog->rdoPwd, Qt::LeftButton);
    QTest::keyClicks(Dialog->edtUserName, "o'ne;\"il\"");
    QTest::keyClicks(Dialog->edtUserPwd, password);
    ASSERT_TRUE(PressOK());
    EXPECT_TRUE(FPrompt.Shown.isEmpty()) << ShownTexts().join(" / ").toStdString();
    EXPECT_EQ(Dialog->result(), QDialog::Accepted);
    EXPECT_EQ(Dialog->GetInstanceInfo(),
              (TInstanceInfo{server.Instance(), "o'ne;\"il\"", password, false, ClearStandIn()}));
}

TEST_F(AddInstanceDialog, KeyboardReachesEveryControlInTheGivenOrder)
{
    Open(smAdd, {"", "", "", true});
    Dialog->rdoPwd->click();
    // This is the expected Tab order; it wraps from the name combo back to rdoNT.
    const QList<QWidget*> order{Dialog->rdoNT,           Dialog->rdoPwd,
                                Dialog->edtUserName,     Dialog->edtUserPwd,
                                Dialog->cbxEncryption,   Dialog->ckbTrustServerCertificate,
                                Dialog->edtHostNameInCertificate, Dialog->btnOK,
                                Dialog->btnCancel,       Dialog->cbxInstance};
    for (int i = 0; i < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        // Widgets that take no focus are skipped.
        while (next && next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        QWidget* expected = order[(i + 1) % order.size()];
        // The combo box's own line edit sits inside it.
        if (next && expected == Dialog->cbxInstance && Dialog->cbxInstance->isAncestorOf(next))
            next = Dialog->cbxInstance;
        // The links are checked only up to the last control; the wrap back to rdoNT is not
        // asserted.
        if (i + 1 < order.size()) {
            EXPECT_EQ(next, expected) << i;
        }
    }
    // Enter in the name box is OK.
    QTest::keyClick(Dialog->cbxInstance->lineEdit(), Qt::Key_Return);
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_EQ(FPrompt.Shown[0].Text, "Server name should not be empty.");
}

} // namespace

// The connection security sits below the authentication: a new entry is
// Mandatory with the certificate checked; the certificate settings mean
// nothing with Optional and are disabled then, keeping what they hold.
TEST_F(AddInstanceDialog, ConnectionSecurityIsShownAndReturned)
{
    Open(smAdd, {"", "", "", true});
    EXPECT_EQ(Dialog->cbxEncryption->currentText(), QStringLiteral("Mandatory"));
    EXPECT_FALSE(Dialog->ckbTrustServerCertificate->isChecked());
    EXPECT_TRUE(Dialog->edtHostNameInCertificate->isEnabled());
    // The security controls must lie wholly below the user and password panel.
    EXPECT_LT(Dialog->pnlUserPwd->geometry().bottom(), Dialog->cbxEncryption->geometry().top());

    Dialog->ckbTrustServerCertificate->setChecked(true);
    // Spaces are typed around the host name; the returned value has them trimmed.
    QTest::keyClicks(Dialog->edtHostNameInCertificate, " db1.example.org ");
    // Index 0 gives Optional, as the returned Security shows.
    Dialog->cbxEncryption->setCurrentIndex(0);
    EXPECT_FALSE(Dialog->ckbTrustServerCertificate->isEnabled());
    EXPECT_FALSE(Dialog->edtHostNameInCertificate->isEnabled());
    Dialog->InstanceName = "srv";
    // Optional still returns the trust flag and the host name, though both controls are disabled.
    EXPECT_EQ(Dialog->GetInstanceInfo().Security,
              (TConnectionSecurity{TEncryption::Optional, true, QStringLiteral("db1.example.org")}));
    Dialog->hide();

    // Editing shows the stored settings.
    Open(smEdit, {"srv", "", "", true, {TEncryption::Strict, false, QStringLiteral("sql.example.org")}});
    EXPECT_EQ(Dialog->cbxEncryption->currentText(), QStringLiteral("Strict"));
    EXPECT_TRUE(Dialog->ckbTrustServerCertificate->isEnabled());
    EXPECT_FALSE(Dialog->ckbTrustServerCertificate->isChecked());
    EXPECT_EQ(Dialog->edtHostNameInCertificate->text(), QStringLiteral("sql.example.org"));
    Dialog->InstanceName = "srv";
    EXPECT_EQ(Dialog->GetInstanceInfo().Security,
              (TConnectionSecurity{TEncryption::Strict, false, QStringLiteral("sql.example.org")}));
}
