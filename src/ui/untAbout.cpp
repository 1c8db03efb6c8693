/*
 * Builds and runs the About dialog: a blue top band with the application icon, product name and
 * version over a white panel that lists description, version, web site and support mail as bold
 * hints beside their values. TLinkLabel is a QLabel drawn as a link that emits Clicked on a
 * left-button release inside it or on Return, Enter or Space; the dialog connects the two links to
 * OpenWebSite and OpenSupportMail, and the mail link's context menu copies the address. The
 * constructor builds and wires the widgets, fills the texts through FormCreate and then fixes the
 * size. Each programmatic show sets the icon and centres the dialog, and Execute runs it modally.
 */
#include "untAbout.h"

#include "untIcons.h"

#include "untCommon.h"
#include "untDialogSupport.h"
#include "untShell.h"
#include "untVersion.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QShowEvent>
#include <QVBoxLayout>

// Shown through QLatin1String, so the version text is read as Latin-1.
const char* const TfrmAboutBox::Version = OrvexaVersion;

// ------------------------------------------------------------ TLinkLabel

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    // Underline, blue text and the pointing hand give the label a link's look; StrongFocus lets
    // Tab reach it so keyPressEvent can activate it.
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::blue);
    setPalette(p);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // Clicked fires only when the release falls inside the label, so pressing and then dragging
    // off cancels the click; the base handler still runs either way.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit Clicked();
    QLabel::mouseReleaseEvent(event);
}

void TLinkLabel::keyPressEvent(QKeyEvent* event)
{
    // These three keys are consumed and not passed on, so they activate the link and never reach
    // the dialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        emit Clicked();
        return;
    }
    QLabel::keyPressEvent(event);
}

// ---------------------------------------------------------- TfrmAboutBox

namespace {

// Hints are bold and aligned right and top, so they sit against the value column and level with
// the first line of a wrapped description.
QLabel* NewHint(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return label;
}

} // namespace

// The window hints leave only the title and the close button: no minimize or maximize.
TfrmAboutBox::TfrmAboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("About"));
    setObjectName(QStringLiteral("frmAboutBox"));

    // The top band in the form's own colour, the white content panel under it.
    setAutoFillBackground(true);
    // Set on the dialog itself, so the auto-filled background behind TopPanel is blue and the
    // labels there inherit white text; ContentPanel overrides both colours below.
    QPalette band = palette();
    band.setColor(QPalette::Window, QColor(0, 102, 204));
    band.setColor(QPalette::WindowText, Qt::white);
    setPalette(band);

    TopPanel = new QWidget(this);
    Image1 = new QLabel(TopPanel);
    Image1->setFixedSize(64, 64);
    Image1->setScaledContents(true);
    lbProductName = new QLabel(QStringLiteral("ProductName"), TopPanel);
    lbVersion = new QLabel(QStringLiteral("Version"), TopPanel);
    QFont nameFont = lbProductName->font();
    nameFont.setPixelSize(27);
    lbProductName->setFont(nameFont);
    QFont versionFont = lbVersion->font();
    versionFont.setPixelSize(16);
    lbVersion->setFont(versionFont);
    // The stretches above and below centre the name and version vertically beside the icon.
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addStretch(1);
    titles->addWidget(lbProductName);
    titles->addWidget(lbVersion);
    titles->addStretch(1);
    auto* top = new QHBoxLayout(TopPanel);
    top->setContentsMargins(20, 16, 20, 16);
    top->setSpacing(18);
    top->addWidget(Image1);
    top->addLayout(titles, 1);

    ContentPanel = new QWidget(this);
    ContentPanel->setAutoFillBackground(true);
    QPalette white = ContentPanel->palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Qt::black);
    ContentPanel->setPalette(white);
    // With the content panel at a fixed 219 pixels, TopPanel's stretch of 1 gives it the rest of
    // the height, about 104 of the 323.
    ContentPanel->setFixedHeight(219);

    lbDescriptionHint = NewHint(QStringLiteral("Description:"), ContentPanel);
    lbDescription = new QLabel(ContentPanel);
    lbDescription->setWordWrap(true);
    lbDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbVersionHint = NewHint(QStringLiteral("Version:"), ContentPanel);
    lbVersionText = new QLabel(QStringLiteral("Version"), ContentPanel);
    lbWebSite = NewHint(QStringLiteral("Web site:"), ContentPanel);
    lbURL = new TLinkLabel(QString::fromLatin1(MakerWebSite), ContentPanel);
    lbEmailHint = NewHint(QStringLiteral("Support Email:"), ContentPanel);
    lbEmail = new TLinkLabel(QString::fromLatin1(MakerSupportMail), ContentPanel);
    lbURL->setAccessibleName(QStringLiteral("Web site"));
    lbEmail->setAccessibleName(QStringLiteral("Support Email"));

    // The menu is shown only for the mail link, which asks for it through its custom context-menu
    // policy.
    pmCopy = new QMenu(this);
    miCopy = pmCopy->addAction(QStringLiteral("Copy"));
    lbEmail->setContextMenuPolicy(Qt::CustomContextMenu);

    auto* content = new QGridLayout(ContentPanel);
    content->setContentsMargins(24, 20, 30, 20);
    content->setHorizontalSpacing(12);
    content->setVerticalSpacing(12);
    content->setColumnStretch(1, 1);
    const std::pair<QLabel*, QLabel*> pairs[] = {{lbDescriptionHint, lbDescription},
                                                 {lbVersionHint, lbVersionText},
                                                 {lbWebSite, lbURL},
                                                 {lbEmailHint, lbEmail}};
    int row = 0;
    for (const auto& [hint, value] : pairs) {
        content->addWidget(hint, row, 0);
        // The description fills the column and wraps; the links are only as
        // wide as their text, so only the text is clickable.
        if (value == lbDescription)
            content->addWidget(value, row, 1);
        else
            content->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignTop);
        ++row;
    }
    // After the loop row is 4, so this empty stretching row keeps the four pairs at the top.
    content->setRowStretch(row, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(TopPanel, 1);
    layout->addWidget(ContentPanel);

    connect(lbURL, &TLinkLabel::Clicked, this, &TfrmAboutBox::lbURLClick);
    connect(lbEmail, &TLinkLabel::Clicked, this, &TfrmAboutBox::lbEmailClick);
    connect(lbEmail, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { pmCopy->popup(lbEmail->mapToGlobal(pos)); });
    connect(miCopy, &QAction::triggered, this, &TfrmAboutBox::miCopyClick);

    FormCreate();
    // FormCreate runs first so the final texts count in minimumSizeHint; the size is 511 by 323
    // unless the fonts need more in either direction.
    setFixedSize(QSize(511, 323).expandedTo(minimumSizeHint()));
}

TfrmAboutBox::~TfrmAboutBox() = default;

void TfrmAboutBox::FormCreate()
{
    lbProductName->setText(QStringLiteral("Orvexa"));
    lbVersion->setText(QLatin1String(Version));
    lbVersionText->setText(QLatin1String(Version));
    lbDescription->setText(QStringLiteral("Orvexa is a DBA tool for SQL Server, which executes multiple SQL files on "
                                          "multiple SQL Server databases by simply clicking mouse."));
}

void TfrmAboutBox::Execute()
{
    exec();
}

void TfrmAboutBox::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only shows the program asks for, not ones the window system sends on its own, so the icon is
    // set and the dialog centred each time it is shown from code.
    if (!event->spontaneous()) {
        // The application's icon, set at start-up.
        Image1->setPixmap(ApplicationIcon().pixmap(64, 64));
        CenterOnScreen(this);
    }
}

// QDialog's own Return and Escape handling is replaced: Escape closes, and accepting every other
// key stops it from reaching the parent.
void TfrmAboutBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Every other key does nothing here; the links take their own keys.
    event->accept();
}

void TfrmAboutBox::lbURLClick()
{
    OpenWebSite();
}

void TfrmAboutBox::lbEmailClick()
{
    OpenSupportMail();
}

void TfrmAboutBox::miCopyClick()
{
    // Copies the constant itself, the same text the mail link was built from.
    QApplication::clipboard()->setText(QString::fromLatin1(MakerSupportMail));
}
