/*
 * Shows the options row of the data module's options source in a dialog and writes each change the
 * user makes straight back into that row. Every check box and number box is paired with its field
 * in a binding list, and their signals go to CheckBoxClick and NumberChange; the CA file edit and
 * its browse button go to ExtraCAFileChange. ShowRow copies the row into the controls, and
 * FShowingRow stops the number and file handlers from writing back while it does. Each opening
 * reloads the row in showEvent. OK posts a pending edit and refreshes the options in force; Cancel
 * and Esc cancel it.
 */
#include "untOptions.h"

#include "untDialogSupport.h"
#include "untPrompt.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>

// Custom hints with only the title hint give a title bar without the system buttons, so the dialog
// closes only through OK, Cancel or Esc.
TfrmOptions::TfrmOptions(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Options"));
    setObjectName(QStringLiteral("frmOptions"));

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* button : {btnOK, btnCancel})
        button->setMinimumSize(75, 25);
    // As the default button, OK is pressed by Enter anywhere in the dialog.
    btnOK->setDefault(true);

    GroupBox = new QGroupBox(QStringLiteral("Regular"), this);
    GroupBox1 = new QGroupBox(QStringLiteral("Execution"), this);
    // The frames take the design's 281 pixels, or what their captions need
    // in the platform's font: the dialog's size below decides.
    ckbReceiveResults = new QCheckBox(QStringLiteral("Retrieve the result set"), GroupBox1);
    ckbContinueOnError = new QCheckBox(QStringLiteral("Skip to next database when  error occurs"), GroupBox1);
    ckbTransExecution = new QCheckBox(QStringLiteral("Auto begin transaction for each fille"), GroupBox1);
    ckbSaveList = new QCheckBox(QStringLiteral("Auto save database list"), GroupBox);
    ckbCopyTitle = new QCheckBox(QStringLiteral("Include titles when copy results"), GroupBox);
    ckbSqlcmdMode = new QCheckBox(QStringLiteral("SQLCMD mode"), GroupBox1);
    ckbSqlcmdMode->setToolTip(QStringLiteral("Read scripts as SQL Server's tools do in SQLCMD mode: :setvar and "
                                             "$(variables), :r includes, :on error, GO N, and GO only outside "
                                             "comments and literals."));
    ckbMergeResults = new QCheckBox(QStringLiteral("Merge the result sets of all databases"), GroupBox);
    lblParallelism = new QLabel(QStringLiteral("Databases at a time:"), GroupBox1);
    spnParallelism = new QSpinBox(GroupBox1);
    // Each number box takes its range from its column's description (Min, Max), so the box cannot
    // offer a value outside the column's limits.
    const TOptionColumn& parallelism = OptionColumn(TOptionField::Parallelism);
    spnParallelism->setRange(parallelism.Min, parallelism.Max);
    spnParallelism->setAccessibleName(QStringLiteral("Databases at a time"));
    lblParallelism->setBuddy(spnParallelism);
    lblQueryTimeout = new QLabel(QStringLiteral("Query time-out (s):"), GroupBox1);
    spnQueryTimeout = new QSpinBox(GroupBox1);
    const TOptionColumn& queryTimeout = OptionColumn(TOptionField::QueryTimeout);
    spnQueryTimeout->setRange(queryTimeout.Min, queryTimeout.Max);
    // QSpinBox shows the special text in place of its minimum value, so the minimum reads "None"
    // instead of a number.
    spnQueryTimeout->setSpecialValueText(QStringLiteral("None"));  // 0: batches run as long as they take
    spnQueryTimeout->setAccessibleName(QStringLiteral("Query time-out (s)"));
    spnQueryTimeout->setToolTip(QStringLiteral("A batch that runs longer is cancelled and fails its file; "
                                               "0 (None): no limit."));
    lblQueryTimeout->setBuddy(spnQueryTimeout);

    grpConnections = new QGroupBox(QStringLiteral("Connections"), this);
    lblExtraCAFile = new QLabel(QStringLiteral("Extra trusted CA file:"), grpConnections);
    edtExtraCAFile = new QLineEdit(grpConnections);
    edtExtraCAFile->setPlaceholderText(QStringLiteral("none: the system's CAs only"));
    edtExtraCAFile->setToolTip(QStringLiteral("A PEM file of certificate authorities trusted besides the system's, "
                                              "for every connection that checks the server's certificate."));
    edtExtraCAFile->setAccessibleName(QStringLiteral("Extra trusted CA file"));
    lblExtraCAFile->setBuddy(edtExtraCAFile);
    btnExtraCAFile = new QPushButton(QStringLiteral("..."), grpConnections);
    btnExtraCAFile->setAccessibleName(QStringLiteral("Choose the extra trusted CA file"));
    btnExtraCAFile->setFixedWidth(32);
    auto* connections = new QVBoxLayout(grpConnections);
    connections->setContentsMargins(16, 12, 12, 12);
    connections->setSpacing(6);
    connections->addWidget(lblExtraCAFile);
    auto* caRow = new QHBoxLayout;
    // The path field takes all the row's spare width (stretch 1); the browse button keeps its
    // fixed 32 pixels.
    caRow->addWidget(edtExtraCAFile, 1);
    caRow->addWidget(btnExtraCAFile);
    connections->addLayout(caRow);

    auto* regular = new QVBoxLayout(GroupBox);
    regular->setContentsMargins(16, 12, 12, 12);
    regular->setSpacing(10);
    regular->addWidget(ckbSaveList);
    regular->addWidget(ckbCopyTitle);
    regular->addWidget(ckbMergeResults);
    // The stretch keeps the check boxes packed at the top when the frame is taller than they need.
    regular->addStretch(1);
    auto* execution = new QVBoxLayout(GroupBox1);
    execution->setContentsMargins(16, 12, 12, 12);
    execution->setSpacing(10);
    execution->addWidget(ckbReceiveResults);
    execution->addWidget(ckbContinueOnError);
    execution->addWidget(ckbTransExecution);
    execution->addWidget(ckbSqlcmdMode);
    auto* numbers = new QGridLayout;
    numbers->addWidget(lblParallelism, 0, 0);
    numbers->addWidget(spnParallelism, 0, 1);
    numbers->addWidget(lblQueryTimeout, 1, 0);
    numbers->addWidget(spnQueryTimeout, 1, 1);
    // The empty third column takes the spare width, so the labels and boxes keep their natural
    // widths at the left.
    numbers->setColumnStretch(2, 1);
    execution->addLayout(numbers);
    execution->addStretch(1);

    // The two frames stacked at the left, OK above Cancel at the top right.
    auto* frames = new QVBoxLayout;
    frames->setSpacing(16);
    frames->addWidget(GroupBox);
    frames->addWidget(GroupBox1);
    frames->addWidget(grpConnections);
    frames->addStretch(1);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(11);
    buttons->addSpacing(8);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    // The frames column takes all extra width; the buttons column keeps its natural width.
    layout->addLayout(frames, 1);
    layout->addLayout(buttons);

    // Tab order follows the visual order: the Regular frame, Execution, Connections, then OK and
    // Cancel.
    setTabOrder(ckbSaveList, ckbCopyTitle);
    setTabOrder(ckbCopyTitle, ckbMergeResults);
    setTabOrder(ckbMergeResults, ckbReceiveResults);
    setTabOrder(ckbReceiveResults, ckbContinueOnError);
    setTabOrder(ckbContinueOnError, ckbTransExecution);
    setTabOrder(ckbTransExecution, ckbSqlcmdMode);
    setTabOrder(ckbSqlcmdMode, spnParallelism);
    setTabOrder(spnParallelism, spnQueryTimeout);
    setTabOrder(spnQueryTimeout, edtExtraCAFile);
    setTabOrder(edtExtraCAFile, btnExtraCAFile);
    setTabOrder(btnExtraCAFile, btnOK);
    setTabOrder(btnOK, btnCancel);

    // Each check box is paired with its field; the lambda captures the pair by value, so the
    // handler knows the field without looking up the sender.
    FBindings = {{ckbSaveList, TOptionField::SaveList},
                 {ckbCopyTitle, TOptionField::CopyTitle},
                 {ckbMergeResults, TOptionField::MergeResults},
                 {ckbReceiveResults, TOptionField::ReceiveResults},
                 {ckbContinueOnError, TOptionField::ContinueOnError},
                 {ckbTransExecution, TOptionField::TransExecution},
                 {ckbSqlcmdMode, TOptionField::SqlcmdMode}};
    // QCheckBox::clicked comes only from the user (or click()), never from setChecked, so
    // ShowRow's setChecked calls do not re-enter CheckBoxClick.
    for (const TBinding& binding : FBindings)
        connect(binding.Box, &QCheckBox::clicked, this,
                [this, binding](bool checked) { CheckBoxClick(binding, checked); });
    FNumberBindings = {{spnParallelism, TOptionField::Parallelism}, {spnQueryTimeout, TOptionField::QueryTimeout}};
    for (const TNumberBinding& binding : FNumberBindings)
        connect(binding.Box, &QSpinBox::valueChanged, this, [this, binding](int value) { NumberChange(binding, value); });
    // textEdited fires only for user typing, not for setText, so BrowseExtraCAFile calls the
    // handler itself.
    connect(edtExtraCAFile, &QLineEdit::textEdited, this, &TfrmOptions::ExtraCAFileChange);
    connect(btnExtraCAFile, &QPushButton::clicked, this, &TfrmOptions::BrowseExtraCAFile);
    connect(btnOK, &QPushButton::clicked, this, &TfrmOptions::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmOptions::btnCancelClick);

    // FormCreate: the record source behind the check boxes.
    DataSet = dmMain ? &dmMain->dsOptions : nullptr;

    // The design's size, or what the platform's font needs.
    setFixedSize(layout->minimumSize().expandedTo(QSize(404, 352)));
}

TfrmOptions::~TfrmOptions() = default;

bool TfrmOptions::Execute()
{
    // exec() runs the modal loop, and its non-spontaneous show event reloads the row. The result
    // is true only for Accepted, which btnOKClick sets even when the save fails.
    return exec() == QDialog::Accepted;
}

void TfrmOptions::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Non-spontaneous show events come from show() or exec() within the application. Show events
    // the window system sends, such as a restore from minimised, leave the size, position, row and
    // focus as they are.
    if (!event->spontaneous()) {
        // Measured again once the platform's font and style are applied:
        // the captions must never be cut.
        setFixedSize(layout()->minimumSize().expandedTo(QSize(404, 352)));
        CenterOnScreen(this);
        // The row is read fresh at each opening, so an edit dropped by Cancel no longer shows.
        ShowRow();
        ckbSaveList->setFocus();
    }
}

void TfrmOptions::ShowRow()
{
    // Without a data source or with an inactive one, every control is cleared (unchecked, number
    // at its minimum, empty path) and disabled, so nothing can be edited.
    const bool active = DataSet && DataSet->IsActive();
    // While set, the valueChanged signals caused by setValue below are ignored by NumberChange
    // instead of being written back into the row.
    FShowingRow = true;
    for (const TBinding& binding : FBindings) {
        binding.Box->setChecked(active && DataSet->Value(binding.Field));
        binding.Box->setEnabled(active);
    }
    for (const TNumberBinding& binding : FNumberBindings) {
        // When inactive, the box shows its minimum; for the time-out box that reads "None".
        binding.Box->setValue(active ? DataSet->IntValue(binding.Field) : binding.Box->minimum());
        binding.Box->setEnabled(active);
    }
    const QString caFile = active ? DataSet->ExtraCAFile() : QString();
    // The text is replaced only when its trimmed form differs from the stored path. A reload then
    // keeps text that matches up to surrounding spaces, and its cursor position, as the user typed
    // it.
    if (edtExtraCAFile->text().trimmed() != caFile)
        edtExtraCAFile->setText(caFile);
    edtExtraCAFile->setEnabled(active);
    btnExtraCAFile->setEnabled(active);
    FShowingRow = false;
}

void TfrmOptions::ExtraCAFileChange(const QString& file)
{
    // Guards against writes caused by ShowRow itself.
    if (FShowingRow)
        return;
    try {
        if (!DataSet)
            throw EOrvexaError(QStringLiteral("The options cannot be edited: there is no data module."));
        // The untrimmed text goes to the row. On failure, the report is shown and ShowRow puts the
        // stored path back into the field.
        DataSet->SetExtraCAFile(file);
    } catch (const EOrvexaError& e) {
        ShowErrorReport(e.Message());
        ShowRow();
    }
}

void TfrmOptions::BrowseExtraCAFile()
{
    // The dialog opens in the folder of the path currently typed.
    const QString file = Prompt().GetOpenFileName(this, QStringLiteral("Extra trusted CA file"),
                                                  QFileInfo(edtExtraCAFile->text()).path(),
                                                  QStringLiteral("Certificates (*.pem *.crt);;All Files (*)"));
    // An empty name means the dialog was cancelled: the field and the row stay as they were.
    if (file.isEmpty())
        return;
    edtExtraCAFile->setText(file);
    // setText does not emit textEdited, so the new path is written to the row here.
    ExtraCAFileChange(file);
}

void TfrmOptions::NumberChange(const TNumberBinding& binding, int value)
{
    if (FShowingRow)
        return;
    try {
        if (!DataSet)
            throw EOrvexaError(QStringLiteral("The options cannot be edited: there is no data module."));
        // A value equal to the stored one is not written, so stepping back to it leaves the row
        // untouched.
        if (DataSet->IntValue(binding.Field) != value)
            DataSet->SetIntValue(binding.Field, value);
    } catch (const EOrvexaError& e) {
        ShowErrorReport(e.Message());
        // After a failed write, the boxes go back to what the row holds.
        ShowRow();
    }
}

void TfrmOptions::CheckBoxClick(const TBinding& binding, bool checked)
{
    try {
        if (!DataSet)
            throw EOrvexaError(QStringLiteral("The options cannot be edited: there is no data module."));
        // The handler has no FShowingRow guard because clicked is never caused by ShowRow.
        DataSet->SetValue(binding.Field, checked);
    } catch (const EOrvexaError& e) {
        ShowErrorReport(e.Message());
    }
    // Always runs, whether the write succeeded or not, so the box shows what the row really holds;
    // a rejected change unchecks or rechecks it.
    ShowRow();
}

void TfrmOptions::btnOKClick()
{
    // The result is OK whatever the save does: a failed save is reported,
    // leaves the options in force as they were and the row in editing.
    setResult(QDialog::Accepted);
    try {
        // A row with no pending edit is not posted; RefreshOptions still runs, so the options in
        // force are reloaded either way.
        if (DataSet && DataSet->IsEditing())
            DataSet->Post();
        if (dmMain)
            dmMain->RefreshOptions();
        // The warning is only a hint: an unreadable CA file is kept in the row and the dialog
        // still closes.
        if (DataSet && DataSet->IsActive() && !DataSet->ExtraCAFile().isEmpty()
            && !QFileInfo(DataSet->ExtraCAFile()).isReadable())
            ShowMessage(QStringLiteral("The extra trusted CA file \"%1\" cannot be read; connections that check the "
                                       "server's certificate fail until it can.")
                            .arg(DataSet->ExtraCAFile()),
                        QStringLiteral("Hint"), TMsgIcon::Warning);
    } catch (const EOrvexaError& e) {
        ShowErrorReport(e.Message());
    }
    // Closes through QDialog::accept, keeping the Accepted result set above.
    QDialog::accept();
}

void TfrmOptions::btnCancelClick()
{
    // Only a pending edit is cancelled; an inactive source or a row not in editing is left alone.
    if (DataSet && DataSet->IsEditing())
        DataSet->Cancel();
    // The base class's reject is named explicitly, because the override below calls this method
    // and would loop.
    QDialog::reject();
}

void TfrmOptions::reject()
{
    // Esc and every other path to reject() go through Cancel, so a pending edit is never left open
    // when the dialog closes.
    btnCancelClick();
}
