// The options dialog on the offscreen platform with a real store: the row is
// edited in place, saved on OK, dropped on Cancel and Esc, and what OK saves
// is what the next grid copy uses.
#include "DialogTestSupport.h"

#include "untOptions.h"
#include "untResultStringGrid.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

namespace {

// Fixture for the options dialog: each test gets a fresh TfrmOptions, built after the base set-up
// and destroyed before the base teardown, so the dialog never outlives what TDialogTest set up.
class OptionsDialog : public TDialogTest {
protected:
    void SetUp() override
    {
        TDialogTest::SetUp();
        // Built only after TDialogTest::SetUp has run, so Dm() and the store already exist when
        // the dialog reads its row.
        Options = std::make_unique<TfrmOptions>();
    }
    void TearDown() override
    {
        // The dialog goes first; swapping these two lines would tear the base state down under a
        // live dialog.
        Options.reset();
        TDialogTest::TearDown();
    }

    // show() is not modal, so the test keeps control; waiting for exposure gives real geometry and
    // focus for the clicks and layout checks that follow. An ASSERT here returns only from this
    // helper, not from the calling test.
    void Show()
    {
        Options->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Options.get()));
    }

    // The stored row, read past the data module.
    QString StoredRow() const
    {
        // A connection of its own, so the row is read as it is committed in the store and not
        // through dsOptions' pending edit; this is how the tests can see the old row while the
        // dialog is still editing.
        auto conn = OpenDirect();
        TStoreQuery q(*conn, QStringLiteral("select ReceiveResults, MergeResults, ContinueOnError, SaveList, "
                                            "TransExecution, CopyTitle, Parallelism, SqlcmdMode, QueryTimeout from Options"));
        QStringList values;
        // With no row the result is an empty string; otherwise the nine columns are joined with
        // commas in the order of the select.
        if (q.Step())
            for (int i = 0; i < q.ColumnCount(); ++i)
                values << q.Text(i);
        return values.join(QLatin1Char(','));
    }

    // What Ctrl+C in a result grid puts on the clipboard for a one-cell result.
    static QString GridCopy()
    {
        // One column and one row, so a copy with titles is exactly "name\r\nvalue\r\n" and one
        // without is "value\r\n".
        TResultTable table;
        table.DefineColumns({{QStringLiteral("name"), ftWideString, 100, 0, false}});
        table.AppendText(u"value");
        table.Post();
        TResultStringGrid grid;
        grid.FillData(table.Snapshot());
        grid.show();
        grid.SelectAll();
        // Cleared first, so a copy that puts nothing on the clipboard reads as empty and not as
        // the text of an earlier case.
        QApplication::clipboard()->clear();
        // The copied text depends on the options in force when the key is pressed, which is why
        // the test calls this both before showing the dialog and after closing it.
        QTest::keySequence(&grid, QKeySequence::Copy);
        return QApplication::clipboard()->text();
    }

    std::unique_ptr<TfrmOptions> Options;
};

TEST_F(OptionsDialog, OKSavesCancelAndEscapeDropAndTheNextCopyFollows)
{
    // Close names the way the dialog is closed; Saved says whether that way must accept and store
    // the edits.
    struct TCase {
        const char* Title;
        const char* Close;  // "OK", "Cancel", "Esc", "Enter"
        bool Saved;
    };
    const TCase cases[] = {
        {"Cancel", "Cancel", false},
        {"Esc", "Esc", false},
        {"OK", "OK", true},
        {"Enter", "Enter", true},
    };
    // Each case first writes the same known row and refreshes CurrentConfig from it, so the edits
    // saved by the OK and Enter cases do not leak into the cases after them.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Title);
        // A new store's row has titles on and one database at a time.
        Dm().dsOptions.SetValue(TOptionField::CopyTitle, true);
        Dm().dsOptions.SetParallelism(1);
        Dm().dsOptions.SetValue(TOptionField::SqlcmdMode, false);
        Dm().dsOptions.SetQueryTimeout(0);
        Dm().dsOptions.SetValue(TOptionField::MergeResults, false);
        Dm().dsOptions.Post();
        Dm().RefreshOptions();
        // The committed row before any edit, compared again once the dialog has closed.
        const QString before = StoredRow();
        EXPECT_EQ(GridCopy(), "name\r\nvalue\r\n");

        Show();
        EXPECT_TRUE(Options->ckbCopyTitle->isChecked());
        // A real click, so the change takes the same signal path as a user's and edits dsOptions.
        QTest::mouseClick(Options->ckbCopyTitle, Qt::LeftButton);
        EXPECT_FALSE(Options->ckbCopyTitle->isChecked());
        Options->spnParallelism->setValue(8);
        EXPECT_FALSE(Options->ckbSqlcmdMode->isChecked());
        // On its box: the short caption leaves the middle of the row empty.
        QTest::mouseClick(Options->ckbSqlcmdMode, Qt::LeftButton, {}, QPoint(8, Options->ckbSqlcmdMode->height() / 2));
        EXPECT_TRUE(Options->ckbSqlcmdMode->isChecked());
        EXPECT_EQ(Options->spnQueryTimeout->text(), QStringLiteral("None"));
        Options->spnQueryTimeout->setValue(30);
        EXPECT_FALSE(Options->ckbMergeResults->isChecked());
        QTest::mouseClick(Options->ckbMergeResults, Qt::LeftButton);
        // Every control edits the dsOptions row at once, yet nothing reaches the store until the
        // dialog closes.
        EXPECT_TRUE(Dm().dsOptions.IsEditing());
        EXPECT_EQ(StoredRow(), before);  // edited in place, not saved yet

        const QString close = QLatin1String(c.Close);
        // Esc and Enter go to ckbSaveList, an ordinary focusable child, so it is the dialog's own
        // key handling that closes it: Esc rejects, and Enter presses the default OK button.
        if (close == "OK")
            QTest::mouseClick(Options->btnOK, Qt::LeftButton);
        else if (close == "Cancel")
            QTest::mouseClick(Options->btnCancel, Qt::LeftButton);
        else
            QTest::keyClick(Options->ckbSaveList, close == "Esc" ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_FALSE(Options->isVisible());
        EXPECT_EQ(Options->result(), c.Saved ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_FALSE(Dm().dsOptions.IsEditing());
        // Each of the five fields was moved away from its start value, so each ends at the new
        // value only when the way of closing saved it, e.g. Parallelism 8 after OK or Enter and 1
        // after Cancel or Esc.
        EXPECT_EQ(CurrentConfig.CopyTitle, !c.Saved);
        EXPECT_EQ(CurrentConfig.Parallelism, c.Saved ? 8 : 1);
        EXPECT_EQ(CurrentConfig.SqlcmdMode, c.Saved);
        EXPECT_EQ(CurrentConfig.QueryTimeout, c.Saved ? 30 : 0);
        EXPECT_EQ(CurrentConfig.MergeResults, c.Saved);
        // The title line drops out only after a saved CopyTitle=false, so the very next copy
        // follows what OK stored.
        EXPECT_EQ(GridCopy(), c.Saved ? "value\r\n" : "name\r\nvalue\r\n");
        if (!c.Saved)
            EXPECT_EQ(StoredRow(), before);
        else
            EXPECT_NE(StoredRow(), before);
        // None of the four ways of closing shows a message.
        EXPECT_TRUE(FPrompt.Shown.isEmpty());
    }
}

TEST_F(OptionsDialog, ShowsTheRowAndOKWithoutChangesLeavesItAlone)
{
    // The row is posted without RefreshOptions and CurrentConfig is then emptied, so whatever
    // CurrentConfig holds after OK comes from OK's own reload.
    Dm().dsOptions.SetValue(TOptionField::SaveList, true);
    Dm().dsOptions.SetValue(TOptionField::ReceiveResults, false);
    Dm().dsOptions.SetValue(TOptionField::ContinueOnError, true);
    Dm().dsOptions.SetValue(TOptionField::TransExecution, false);
    Dm().dsOptions.SetValue(TOptionField::CopyTitle, true);
    Dm().dsOptions.SetParallelism(64);
    Dm().dsOptions.SetQueryTimeout(120);
    Dm().dsOptions.SetValue(TOptionField::MergeResults, true);
    Dm().dsOptions.Post();
    CurrentConfig = {};
    const QString before = StoredRow();

    Show();
    EXPECT_TRUE(Options->ckbSaveList->isChecked());
    EXPECT_FALSE(Options->ckbReceiveResults->isChecked());
    EXPECT_TRUE(Options->ckbContinueOnError->isChecked());
    EXPECT_FALSE(Options->ckbTransExecution->isChecked());
    EXPECT_TRUE(Options->ckbCopyTitle->isChecked());
    EXPECT_EQ(Options->spnParallelism->value(), 64);
    EXPECT_TRUE(Options->ckbMergeResults->isChecked());
    // The allowed ranges: 1 to 64 databases at a time, and a time-out from 0 to 65534, where 0 is
    // shown as "None".
    EXPECT_EQ(Options->spnParallelism->minimum(), 1);
    EXPECT_EQ(Options->spnParallelism->maximum(), 64);
    EXPECT_EQ(Options->spnQueryTimeout->value(), 120);
    EXPECT_EQ(Options->spnQueryTimeout->minimum(), 0);
    EXPECT_EQ(Options->spnQueryTimeout->maximum(), 65534);
    QTest::mouseClick(Options->btnOK, Qt::LeftButton);
    // OK with nothing changed writes no different row.
    EXPECT_EQ(StoredRow(), before);
    // OK reloads the options in force all the same.
    EXPECT_TRUE(CurrentConfig.SaveList);
    EXPECT_TRUE(CurrentConfig.ContinueOnError);
    EXPECT_EQ(CurrentConfig.Parallelism, 64);
    EXPECT_EQ(CurrentConfig.QueryTimeout, 120);
    EXPECT_TRUE(CurrentConfig.MergeResults);
}

TEST_F(OptionsDialog, AFailedSaveIsReportedAndTriedAgainNextTime)
{
    Dm().dsOptions.SetValue(TOptionField::CopyTitle, true);
    Dm().dsOptions.Post();
    Dm().RefreshOptions();
    // The trigger aborts every update of Options with a message of its own, so the save that OK
    // starts fails inside the store.
    OpenDirect()->ExecScript("create trigger refuse before update on Options "
                             "begin select raise(abort, 'options refused'); end;");
    Show();
    QTest::mouseClick(Options->ckbCopyTitle, Qt::LeftButton);
    QTest::mouseClick(Options->btnOK, Qt::LeftButton);
    // The dialog closed with OK; the error was shown; the options in force stay.
    EXPECT_FALSE(Options->isVisible());
    EXPECT_EQ(Options->result(), QDialog::Accepted);
    // Exactly one prompt, with the Error icon and the store's message in its text.
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_TRUE(FPrompt.Shown[0].Text.contains("options refused")) << FPrompt.Shown[0].Text.toStdString();
    EXPECT_EQ(FPrompt.Shown[0].Icon, TMsgIcon::Error);
    // The failed save leaves CopyTitle in force as it was, true.
    EXPECT_TRUE(CurrentConfig.CopyTitle);
    // The edit stays pending in dsOptions rather than being dropped, so it can be saved later.
    EXPECT_TRUE(Dm().dsOptions.IsEditing());

    // The next showing presents the pending edit, and its OK saves it.
    OpenDirect()->ExecScript("drop trigger refuse;");
    Show();
    // The dialog shows the pending unchecked value, not the stored true.
    EXPECT_FALSE(Options->ckbCopyTitle->isChecked());
    QTest::mouseClick(Options->btnOK, Qt::LeftButton);
    EXPECT_FALSE(CurrentConfig.CopyTitle);
    EXPECT_FALSE(Dm().dsOptions.IsEditing());
    // Still only the first prompt: the second save succeeds without a message.
    EXPECT_EQ(FPrompt.Shown.size(), 1);
}

TEST_F(OptionsDialog, LayoutKeyboardAndNoCloseBox)
{
    Show();
    EXPECT_EQ(Options->windowTitle(), "Options");
    // With no close box and no system menu, the dialog closes only through OK, Cancel, Esc or
    // Enter.
    EXPECT_FALSE(Options->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(Options->windowFlags() & Qt::WindowSystemMenuHint);
    // OK is the default button, which is what makes Enter accept.
    EXPECT_TRUE(Options->btnOK->isDefault());
    EXPECT_EQ(Options->GroupBox->title(), "Regular");
    EXPECT_EQ(Options->GroupBox1->title(), "Execution");
    EXPECT_EQ(Options->ckbContinueOnError->text(), "Skip to next database when  error occurs");
    EXPECT_EQ(Options->ckbTransExecution->text(), "Auto begin transaction for each fille");
    EXPECT_EQ(Options->ckbReceiveResults->text(), "Retrieve the result set");
    EXPECT_EQ(Options->ckbSaveList->text(), "Auto save database list");
    EXPECT_EQ(Options->ckbCopyTitle->text(), "Include titles when copy results");
    EXPECT_EQ(Options->ckbSqlcmdMode->text(), "SQLCMD mode");
    EXPECT_EQ(Options->ckbSqlcmdMode->parentWidget(), Options->GroupBox1);
    EXPECT_EQ(Options->lblQueryTimeout->text(), "Query time-out (s):");
    // In the "Execution" frame, under "Databases at a time".
    EXPECT_TRUE(Options->GroupBox1->isAncestorOf(Options->spnQueryTimeout));
    EXPECT_LT(Options->spnParallelism->geometry().bottom(), Options->spnQueryTimeout->geometry().top());
    EXPECT_EQ(Options->ckbMergeResults->text(), "Merge the result sets of all databases");
    EXPECT_EQ(Options->ckbMergeResults->parentWidget(), Options->GroupBox);
    // "Regular" above "Execution" at the left, OK above Cancel at the right.
    EXPECT_LT(Options->GroupBox->geometry().bottom(), Options->GroupBox1->geometry().top());
    EXPECT_LT(Options->GroupBox->geometry().right(), Options->btnOK->geometry().left());
    EXPECT_LT(Options->btnOK->geometry().bottom(), Options->btnCancel->geometry().top());
    // The expected Tab order, from the "Regular" check boxes down to Cancel.
    const QList<QWidget*> order{Options->ckbSaveList, Options->ckbCopyTitle, Options->ckbMergeResults,
                                Options->ckbReceiveResults, Options->ckbContinueOnError, Options->ckbTransExecution,
                                Options->ckbSqlcmdMode, Options->spnParallelism, Options->spnQueryTimeout,
                                Options->edtExtraCAFile, Options->btnExtraCAFile, Options->btnOK, Options->btnCancel};
    // Follows nextInFocusChain from each widget, skipping widgets that take no focus and the
    // widget's own children, such as a spin box's inner editor, and expects the next widget in the
    // list.
    for (int i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        while (next && (next->focusPolicy() == Qt::NoFocus || order[i]->isAncestorOf(next)))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i;
    }
    // Space on a focused check box edits the row like a click.
    Options->ckbSaveList->setFocus();
    const bool saveList = Options->ckbSaveList->isChecked();
    QTest::keyClick(Options->ckbSaveList, Qt::Key_Space);
    // Space toggles the box, and that edits the dsOptions row at once.
    EXPECT_EQ(Dm().dsOptions.Value(TOptionField::SaveList), !saveList);
    // Esc rejects the dialog, and the pending edit is reverted, bringing the field back.
    QTest::keyClick(Options->ckbSaveList, Qt::Key_Escape);
    EXPECT_EQ(Dm().dsOptions.Value(TOptionField::SaveList), saveList);
}

} // namespace

// "Extra trusted CA file": typed or chosen, saved by OK and in force for the
// connections; a file that cannot be read is said at once; Cancel drops it.
TEST_F(OptionsDialog, ExtraTrustedCaFileIsSavedAndInForce)
{
    Show();
    EXPECT_EQ(Options->grpConnections->title(), "Connections");
    EXPECT_EQ(Options->lblExtraCAFile->text(), "Extra trusted CA file:");
    // The "Connections" group sits below the "Execution" group.
    EXPECT_LT(Options->GroupBox1->geometry().bottom(), Options->grpConnections->geometry().top());
    EXPECT_EQ(Options->edtExtraCAFile->text(), QString());

    // The folder and the file in it are removed when dir goes out of scope at the end of the test.
    QTemporaryDir dir;
    const QString ca = dir.filePath(QStringLiteral("ca.pem"));
    QFile file(ca);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file holds only a header line; what the test relies on is that it exists and can be
    // read.
    file.write("-----BEGIN CERTIFICATE-----\n");
    file.close();
    // The path is typed in and then dropped with Esc, so neither dsOptions nor CurrentConfig ever
    // holds it.
    QTest::keyClicks(Options->edtExtraCAFile, ca);
    QTest::keyClick(Options->edtExtraCAFile, Qt::Key_Escape);  // Cancel
    EXPECT_EQ(Dm().dsOptions.ExtraCAFile(), QString());
    EXPECT_EQ(CurrentConfig.ExtraCAFile, QString());

    Show();
    EXPECT_EQ(Options->edtExtraCAFile->text(), QString());
    // The queued entry is the answer to the file chooser that the button opens.
    FPrompt.Files.enqueue({ca});  // chosen with the button this time
    QTest::mouseClick(Options->btnExtraCAFile, Qt::LeftButton);
    EXPECT_EQ(Options->edtExtraCAFile->text(), ca);
    QTest::mouseClick(Options->btnOK, Qt::LeftButton);
    EXPECT_EQ(CurrentConfig.ExtraCAFile, ca);
    // A readable file is saved without any message.
    EXPECT_TRUE(FPrompt.Shown.isEmpty());

    // With the file gone, the saved path can no longer be read, so the next OK reports it in
    // exactly one prompt.
    file.remove();
    Show();
    EXPECT_EQ(Options->edtExtraCAFile->text(), ca);
    QTest::mouseClick(Options->btnOK, Qt::LeftButton);
    ASSERT_EQ(FPrompt.Shown.size(), 1);
    EXPECT_TRUE(FPrompt.Shown[0].Text.contains(QStringLiteral("cannot be read"))) << FPrompt.Shown[0].Text.toStdString();
}
