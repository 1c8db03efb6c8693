/*
 * Shows the real message boxes and file dialogs through QMessageBox and QFileDialog, and holds the
 * switch that decides which TPrompt is in force. Prompt() returns the installed prompt, or the
 * built-in gRealPrompt when none is installed, and ShowMessage and ShowErrorReport go through it.
 * QtFileFilter converts the pipe-separated filter form into Qt's.
 */
#include "untPrompt.h"

#include "untCommon.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace {

TPrompt gRealPrompt;
// Null means no prompt is installed and gRealPrompt is used; SetPrompt does not take ownership.
TPrompt* gPrompt = nullptr;

} // namespace

TMsgAnswer TPrompt::Show(const QString& text, const QString& caption, TMsgIcon icon, TMsgButtons buttons)
{
    // The active window may be null, and the box then has no owner window.
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(caption);
    box.setText(text);
    // Any icon other than Error, Warning or Question shows as Information.
    box.setIcon(icon == TMsgIcon::Error      ? QMessageBox::Critical
                : icon == TMsgIcon::Warning  ? QMessageBox::Warning
                : icon == TMsgIcon::Question ? QMessageBox::Question
                                             : QMessageBox::Information);
    QMessageBox::StandardButtons standard;
    if (buttons & TMsgButton::OK)
        standard |= QMessageBox::Ok;
    if (buttons & TMsgButton::Cancel)
        standard |= QMessageBox::Cancel;
    if (buttons & TMsgButton::Yes)
        standard |= QMessageBox::Yes;
    if (buttons & TMsgButton::No)
        standard |= QMessageBox::No;
    // An empty button set still gets OK, so the box always has a button to close it.
    box.setStandardButtons(standard ? standard : QMessageBox::Ok);
    switch (box.exec()) {
    case QMessageBox::Ok: return TMsgButton::OK;
    case QMessageBox::Cancel: return TMsgButton::Cancel;
    case QMessageBox::Yes: return TMsgButton::Yes;
    case QMessageBox::No: return TMsgButton::No;
    // Any result other than the four buttons asked for maps to None.
    default: return TMsgButton::None;
    }
}

QStringList TPrompt::GetOpenFileNames(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter)
{
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString TPrompt::GetOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString TPrompt::GetSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, const QString& defaultSuffix)
{
    // A dialog object, not the static helper, so that the save mode and the default suffix can be
    // set.
    QFileDialog dialog(parent, caption, dir, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    // Cancelled, or accepted with no selection: empty.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

QString TPrompt::GetExistingDirectory(QWidget* parent, const QString& caption, const QString& dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

TPrompt& Prompt()
{
    return gPrompt ? *gPrompt : gRealPrompt;
}

void SetPrompt(TPrompt* prompt)
{
    gPrompt = prompt;
}

TMsgAnswer ShowMessage(const QString& text, const QString& caption, TMsgIcon icon, TMsgButtons buttons)
{
    return Prompt().Show(text, caption, icon, buttons);
}

void ShowErrorReport(const QString& message)
{
    ShowMessage(message, QStringLiteral("Orvexa"), TMsgIcon::Error);
}

void ShowErrorReport(const std::exception& error)
{
    ShowErrorReport(ErrorText(error));
}

QString QtFileFilter(const QString& pipeFilter)
{
    const QStringList parts = pipeFilter.split(QLatin1Char('|'));
    QStringList filters;
    // Parts are taken in pairs (description, patterns); an unpaired trailing description is
    // dropped. Example: "SQL(*.sql)|*.sql|All Files(*.*)|*.*" gives "SQL (*.sql);;All Files (*)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        // The description without the patterns it names, then the patterns
        // Qt filters by. "*.*" means every file on Windows; elsewhere it
        // would ask for a dot in the name, so it becomes "*".
        QString label = parts.at(i);
        // The parenthesised tail is cut only when it does not start the label and the label ends
        // with ")"; a label starting with "(" is kept whole.
        if (const qsizetype open = label.lastIndexOf(QLatin1Char('(')); open > 0 && label.endsWith(QLatin1Char(')')))
            label.truncate(open);
        // Empty parts, as in "*.a;;*.b" or a trailing ";", are skipped.
        QStringList patterns = parts.at(i + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QStringLiteral("*.*"))
                pattern = QStringLiteral("*");
        }
        filters.append(label.trimmed() + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    }
    return filters.join(QStringLiteral(";;"));
}
