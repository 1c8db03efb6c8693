// The about box on the offscreen platform: its texts, the two links opened
// through the platform, the Copy popup on the mail address, and Esc.
#include "DialogTestSupport.h"

#include "untAbout.h"
#include "untVersion.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QUrl>

namespace {

// Receives the addresses that the platform's "open" is given.
class TUrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every address handed to the registered schemes is appended here in order; each case clears
    // the list before it acts.
    QList<QUrl> Opened;
public slots:
    // This must stay a slot with exactly this name, because setUrlHandler refers to it by the
    // string "Open".
    void Open(const QUrl& url) { Opened.append(url); }
};

class AboutBox : public TDialogTest {
protected:
    void SetUp() override
    {
        TDialogTest::SetUp();
        // Opens of http, https and mailto addresses go to the recorder instead of the platform, so
        // a clicked link opens nothing real; TearDown removes these handlers.
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), &FUrls, "Open");
        QPixmap icon(64, 64);
        icon.fill(Qt::red);
        QApplication::setWindowIcon(QIcon(icon));
        // The box is created after the handlers are set and destroyed before they are removed, so
        // any open during its life reaches FUrls.
        About = std::make_unique<TfrmAboutBox>();
        About->show();
        // The ASSERT stops the test here if the window is never exposed, because the clicks and
        // keys below need a shown window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(About.get()));
    }
    void TearDown() override
    {
        About.reset();
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
        TDialogTest::TearDown();
    }

    TUrlRecorder FUrls;
    std::unique_ptr<TfrmAboutBox> About;
};

TEST_F(AboutBox, ShowsTheProductVersionAndDescription)
{
    EXPECT_EQ(About->windowTitle(), "About");
    EXPECT_EQ(About->lbProductName->text(), "Orvexa");
    EXPECT_EQ(About->lbVersion->text(), QLatin1String(OrvexaVersion));
    EXPECT_EQ(About->lbVersionText->text(), QLatin1String(OrvexaVersion));
    EXPECT_EQ(About->lbDescription->text(),
              "Orvexa is a DBA tool for SQL Server, which executes multiple SQL files on multiple SQL Server "
              "databases by simply clicking mouse.");
    EXPECT_EQ(About->lbDescriptionHint->text(), "Description:");
    EXPECT_EQ(About->lbVersionHint->text(), "Version:");
    EXPECT_EQ(About->lbWebSite->text(), "Web site:");
    EXPECT_EQ(About->lbEmailHint->text(), "Support Email:");
    EXPECT_EQ(About->lbURL->text(), QLatin1String(MakerWebSite));
    EXPECT_EQ(About->lbEmail->text(), QLatin1String(MakerSupportMail));
    EXPECT_FALSE(About->Image1->pixmap().isNull());
    EXPECT_EQ(About->palette().color(QPalette::Window), QColor(0, 102, 204));
    EXPECT_EQ(About->ContentPanel->height(), 219);
}

TEST_F(AboutBox, LinksOpenTheSiteAndTheMailOtherLabelsDoNothing)
{
    struct TCase {
        const char* Title;
        QWidget* Label;
        bool ByKey;
        QString Opened;  // empty: nothing
    };
    // Each row clicks a widget or presses Enter on it. An empty Opened means no address may be
    // recorded, and in every case the box must stay open.
    const TCase cases[] = {
        {"web site", About->lbURL, false, QLatin1String(MakerWebSite)},
        {"mail", About->lbEmail, false, "mailto:" + QLatin1String(MakerSupportMail)},
        {"web site by Enter", About->lbURL, true, QLatin1String(MakerWebSite)},
        {"mail by Enter", About->lbEmail, true, "mailto:" + QLatin1String(MakerSupportMail)},
        {"description", About->lbDescription, false, ""},
        {"version", About->lbVersionText, false, ""},
        {"caption", About->lbWebSite, false, ""},
        {"product name", About->lbProductName, false, ""},
        {"icon", About->Image1, false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Title);
        FUrls.Opened.clear();
        if (c.ByKey) {
            // The key is sent to the label itself, so the label is given focus first.
            c.Label->setFocus();
            QTest::keyClick(c.Label, Qt::Key_Return);
        } else {
            QTest::mouseClick(c.Label, Qt::LeftButton);
        }
        if (c.Opened.isEmpty()) {
            EXPECT_TRUE(FUrls.Opened.isEmpty());
        } else {
            // The ASSERT keeps the index below in range: each activation must open exactly one
            // address.
            ASSERT_EQ(FUrls.Opened.size(), 1);
            EXPECT_EQ(FUrls.Opened[0], QUrl(c.Opened));
        }
        EXPECT_TRUE(About->isVisible());
    }
}

TEST_F(AboutBox, CopyPutsExactlyTheAddressOnTheClipboard)
{
    // The clipboard is seeded with other text, so a Copy that did nothing fails the check below.
    QApplication::clipboard()->setText("before");
    const QPoint at = About->lbEmail->rect().center();
    // A context-menu event sent straight to the label stands in for a right click; the popup is
    // then waited for rather than assumed.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, About->lbEmail->mapToGlobal(at));
    QApplication::sendEvent(About->lbEmail, &event);
    ASSERT_TRUE(QTest::qWaitFor([this] { return About->pmCopy->isVisible(); }));
    ASSERT_EQ(About->pmCopy->actions().size(), 1);
    EXPECT_EQ(About->miCopy->text(), "Copy");
    // Making the item active and pressing Return triggers it through the menu, as a user would.
    About->pmCopy->setActiveAction(About->miCopy);
    QTest::keyClick(About->pmCopy, Qt::Key_Return);
    EXPECT_EQ(QApplication::clipboard()->text(), QLatin1String(MakerSupportMail));
    // Copying must not also open the mail link.
    EXPECT_TRUE(FUrls.Opened.isEmpty());
}

TEST_F(AboutBox, EscapeClosesOtherKeysDoNot)
{
    // None of these keys may close the box; Return in particular must not act as a default button.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_A, Qt::Key_F1})
        QTest::keyClick(About.get(), key);
    EXPECT_TRUE(About->isVisible());
    QTest::keyClick(About.get(), Qt::Key_Escape);
    EXPECT_FALSE(About->isVisible());
    // Shown again, it works the same.
    About->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(About.get()));
    // Escape sent to a child label still reaches the box and closes it.
    QTest::keyClick(About->lbURL, Qt::Key_Escape);
    EXPECT_FALSE(About->isVisible());
    EXPECT_TRUE(FUrls.Opened.isEmpty());
}

} // namespace

#include "test_dialog_about.moc"
