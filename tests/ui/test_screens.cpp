// The window as a user sees it after a run: painted for real (offscreen),
// with the result area, a grid and the progress panel. With
// ORVEXA_SCREENSHOT_DIR set, the pictures are saved there to be looked at.
#include "EngineServer.h"
#include "PromptRecorder.h"
#include "UiTestSupport.h"
#include "untAbout.h"
#include "untAppWindows.h"
#include "untOptions.h"
#include "untSelInstance.h"
#include "untDmMain.h"
#include "untMain.h"
#include "untResultArea.h"
#include "untResultPageControl.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStatusBar>
#include <QTreeWidget>

namespace {

// Fixture parameterised by a server name; the only value instantiated below is "sandbox".
class Screens : public ServerTest {
protected:
    void Save(QWidget* widget, const QString& name)
    {
        // Grabbing renders the widget into a pixmap, so a widget that never painted or has no size
        // fails here rather than yielding a blank PNG.
        const QImage image = widget->grab().toImage();
        ASSERT_FALSE(image.isNull());
        // Something was painted: more than one colour.
        bool varied = false;
        // Samples every seventh pixel in both directions and stops at the first one that differs
        // from the top-left. On a 1280 x 760 window that is at most 183 x 109 probes.
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && !varied; y += 7)
            for (int x = 0; x < image.width() && !varied; x += 7)
                varied = image.pixel(x, y) != first;
        // The screenshot name is streamed into the failure message so the failing picture can be
        // told apart.
        EXPECT_TRUE(varied) << name.toStdString();
        const QString dir = qEnvironmentVariable("ORVEXA_SCREENSHOT_DIR");
        // When the variable is unset, the paint check still runs but nothing is written.
        if (!dir.isEmpty())
            image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
};

TEST_P(Screens, TheWindowAfterARun)
{
    TestApp();
    // Points the per-user data location at the test's own directory, so the data module's stored
    // files do not touch the real home.
    qputenv("XDG_DATA_HOME", FDir.path().toUtf8());
    TPromptRecorder prompt;
    TdmMain dm(&prompt);
    dm.DataModuleCreate();
    // The window code reaches the data module through this global. It is cleared at the end before
    // dm goes out of scope.
    dmMain = &dm;
    // Each database runs in its own transaction, a failing batch does not stop the run, and result
    // sets are kept for the result pages.
    CurrentConfig.TransExecution = CurrentConfig.ContinueOnError = CurrentConfig.ReceiveResults = true;
    CurrentConfig.CopyTitle = true;

    // Three databases, but only the first two get the Customers table. Archive makes its scripts
    // fail, which ContinueOnError lets the run survive.
    const QStringList names = {Server->CreateDatabase(QStringLiteral("Sales")),
                               Server->CreateDatabase(QStringLiteral("HR")),
                               Server->CreateDatabase(QStringLiteral("Archive"))};
    for (int i = 0; i < 2; ++i)
        Server->Exec(names[i], QStringLiteral("CREATE TABLE Customers (Id int, Name nvarchar(40), Since datetime, "
                                              "Balance decimal(12,2), Note nvarchar(200) NULL)"));
    // Forty rows per database. For r = 12 the month digit is 12 % 9 + 1 = 4 and the day is "1"
    // followed by 12 % 10 = 2. The balance is 12.25, and the note is NULL because 12 % 3 is 0; r =
    // 13 gets 'regular'.
    for (int i = 0; i < 2; ++i)
        for (int r = 1; r <= 40; ++r)
            Server->Exec(names[i], QStringLiteral("INSERT INTO Customers VALUES (%1, 'Customer %1', '2026-0%2-1%3 "
                                                  "09:30:00', %1.25, %4)")
                                       .arg(r)
                                       .arg(r % 9 + 1)
                                       .arg(r % 10)
                                       .arg(r % 3 ? QStringLiteral("'regular'") : QStringLiteral("NULL")));
    const TInstanceInfo login = Server->Login();
    TDBListPacket packet;
    // One instance with id 1, using the sandbox login's credentials. Its databases get ids 1 to 3
    // in creation order.
    TPacketInstance inst{1, login.InstanceName, login.UserName, login.UserPWD, login.NT, {}, login.Security};
    for (int i = 0; i < names.size(); ++i)
        inst.Databases.append({i + 1, 1, names[i]});
    packet.Instances.append(inst);
    ASSERT_TRUE(dm.UpdateDBListData(packet));

    {
        // Scoped so the window and its dialogs are destroyed before dmMain is cleared.
        TfrmMain w;
        w.SetDialogs(MakeMainWindowDialogs(&w));
        w.resize(1280, 760);
        w.show();
        QCoreApplication::processEvents();
        // The recorder answers the next file prompt with both scripts. The second holds two
        // batches split by GO, so it returns two result sets.
        prompt.Files.enqueue({WriteScript(QStringLiteral("01-add-loyalty.sql"),
                                          QStringLiteral("UPDATE Customers SET Balance = Balance + 1\r\nGO\r\n")),
                              WriteScript(QStringLiteral("02-report.sql"),
                                          QStringLiteral("SELECT * FROM Customers ORDER BY Id\r\nGO\r\n"
                                                         "SELECT COUNT(*) AS Customers FROM Customers\r\n"))});
        w.actAddSQLFile->trigger();
        // Selecting the first script gives the "before" picture a highlighted row.
        w.lvSQLFiles->topLevelItem(0)->setSelected(true);
        Save(&w, QStringLiteral("main-before-run"));

        w.actRun->trigger();
        // ExecThread is cleared when the run ends; this allows up to 60 s.
        ASSERT_TRUE(PumpUntil([&] { return !w.ExecThread; }, 60000));
        // One result page control per database, Archive included.
        ASSERT_EQ(w.Results->PageControls.size(), 3u);
        // The second database's first result set.
        w.lvResults->setCurrentItem(w.lvResults->topLevelItem(1));
        // At least two pages are needed for index 1 to exist.
        ASSERT_GE(w.Results->PageControls[1]->count(), 2);
        w.Results->PageControls[1]->setCurrentIndex(1);
        QCoreApplication::processEvents();
        Save(&w, QStringLiteral("main-after-run"));
        // The progress panel as it paints while a run executes.
        w.SetStatus(stExec);
        w.ExecPercent = 60;
        QCoreApplication::processEvents();
        Save(w.statusBar(), QStringLiteral("status-executing"));
        // Leaves the executing state before the dialogs are shown.
        w.SetStatus(stFail);

        // The dialogs as they open over the window (shown without their
        // modal loop; each rebuilds itself when shown).
        for (QDialog* dialog : std::initializer_list<QDialog*>{w.findChild<TfrmDBSelect*>(), w.findChild<TfrmOptions*>(),
                                                              w.findChild<TfrmAboutBox*>()}) {
            // Each dialog must already exist as a child of the window.
            ASSERT_NE(dialog, nullptr);
            dialog->show();
            QCoreApplication::processEvents();
            // The predicate never holds, so this just pumps events for 300 ms while the dialog
            // finishes laying out and painting.
            PumpUntil([] { return false; }, 300);
            // Files are named after the dialog's class, for example TfrmOptions.png.
            Save(dialog, QString::fromLatin1(dialog->metaObject()->className()));
            dialog->hide();
        }
    }
    dmMain = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Servers, Screens, ::testing::Values("sandbox"));

} // namespace
