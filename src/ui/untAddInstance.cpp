/*
 * Asks for a SQL Server instance entry (server name with a history list, Windows or SQL Server
 * login, and encryption settings) and checks it by connecting before accepting. SetShowMode loads
 * an entry and locks the name outside add mode; each programmatic show rebuilds the name list from
 * dmMain's history and shows whose Kerberos ticket a Windows login would use. OK checks the name,
 * then hands a copy of the entry to CheckConnInfo through RunInBackground; while that runs
 * SetTesting locks the controls, and Cancel, Escape and the close button do nothing.
 * ConnectionTested asks whether to keep an entry that failed, moves the name to the top of the
 * saved history and accepts. GetInstanceInfo reports the name ConnectionTested stored, with the
 * rest read from the controls.
 */
#include "untAddInstance.h"

#include "untKerberos.h"

#include "untDmMain.h"
#include "untPrompt.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

// The history keeps this many names.
constexpr int MaxHistory = 8;

// Carries the check's outcome from the worker lambda to the callback: Ok from CheckConnInfo and
// the error text it fills.
struct TCheckResult {
    bool Ok = false;
    QString ErrMsg;
};

} // namespace

TfrmAddInstance::TfrmAddInstance(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Add Instance"));
    setObjectName(QStringLiteral("frmAddInstance"));

    Label1 = new QLabel(QStringLiteral("Server name:"), this);
    cbxInstance = new QComboBox(this);
    cbxInstance->setEditable(true);
    // Return does not add the typed text to the list; the list changes only in RememberName.
    cbxInstance->setInsertPolicy(QComboBox::NoInsert);
    // What the user typed stays as typed: leaving the box must not swap it for
    // a history entry that differs only in letter case.
    cbxInstance->completer()->setCaseSensitivity(Qt::CaseSensitive);
    cbxInstance->setMinimumWidth(284);
    cbxInstance->setAccessibleName(QStringLiteral("Server name"));
    Label1->setBuddy(cbxInstance);

    Label2 = new QLabel(QStringLiteral("Authentication:"), this);
    rdoNT = new QRadioButton(QStringLiteral("Windows Authentication"), this);
    rdoPwd = new QRadioButton(QStringLiteral("SQL Server Authentication"), this);
    rdoNT->setMinimumSize(156, 17);
    rdoPwd->setMinimumSize(164, 17);
    // Outside Windows a Windows login is the user's Kerberos ticket: say whose.
    lblKerberos = new QLabel(this);
    // Drawn in the placeholder colour and indented by an 'M' plus 6 pixels, so it stands in from
    // the radio buttons above and below it.
    lblKerberos->setForegroundRole(QPalette::PlaceholderText);
    lblKerberos->setIndent(QFontMetrics(font()).horizontalAdvance(QLatin1Char('M')) + 6);

    pnlUserPwd = new QFrame(this);
    pnlUserPwd->setFrameShape(QFrame::StyledPanel);
    pnlUserPwd->setFrameShadow(QFrame::Raised);
    pnlUserPwd->setMinimumSize(284, 91);
    Label3 = new QLabel(QStringLiteral("User name:"), pnlUserPwd);
    edtUserName = new QLineEdit(pnlUserPwd);
    Label4 = new QLabel(QStringLiteral("Password:"), pnlUserPwd);
    edtUserPwd = new QLineEdit(pnlUserPwd);
    edtUserPwd->setEchoMode(QLineEdit::Password);
    // Code 42 makes the mask character an asterisk.
    edtUserPwd->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));  // '*'
    for (QLineEdit* edit : {edtUserName, edtUserPwd}) {
        edit->setMinimumWidth(167);
        // Input methods are off for the login fields, so keys go in as typed without composition.
        edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    }
    edtUserName->setAccessibleName(QStringLiteral("User name"));
    edtUserPwd->setAccessibleName(QStringLiteral("Password"));
    Label3->setBuddy(edtUserName);
    Label4->setBuddy(edtUserPwd);
    auto* panelLayout = new QGridLayout(pnlUserPwd);
    panelLayout->setContentsMargins(16, 14, 37, 14);
    panelLayout->setHorizontalSpacing(10);
    panelLayout->setVerticalSpacing(12);
    panelLayout->addWidget(Label3, 0, 0);
    panelLayout->addWidget(edtUserName, 0, 1);
    panelLayout->addWidget(Label4, 1, 0);
    panelLayout->addWidget(edtUserPwd, 1, 1);
    // Starts disabled; rdoClick enables it only while rdoPwd is checked.
    pnlUserPwd->setEnabled(false);

    lblEncryption = new QLabel(QStringLiteral("Encryption:"), this);
    cbxEncryption = new QComboBox(this);
    // Item i is TEncryption(i).
    cbxEncryption->addItems({QStringLiteral("Optional"), QStringLiteral("Mandatory"), QStringLiteral("Strict")});
    // Tooltip texts for items 0 to 2, in the order of TEncryption.
    cbxEncryption->setItemData(0, QStringLiteral("Encrypted when the server offers it; the login may travel in clear."),
                               Qt::ToolTipRole);
    cbxEncryption->setItemData(1, QStringLiteral("Never send the login to a server that does not encrypt."),
                               Qt::ToolTipRole);
    cbxEncryption->setItemData(2, QStringLiteral("TLS before anything else (TDS 8)."), Qt::ToolTipRole);
    cbxEncryption->setAccessibleName(QStringLiteral("Encryption"));
    lblEncryption->setBuddy(cbxEncryption);
    ckbTrustServerCertificate = new QCheckBox(QStringLiteral("Trust server certificate"), this);
    ckbTrustServerCertificate->setToolTip(QStringLiteral("Accept the server's certificate without checking who "
                                                         "issued it and for which name."));
    lblHostNameInCertificate = new QLabel(QStringLiteral("Host name in certificate:"), this);
    edtHostNameInCertificate = new QLineEdit(this);
    edtHostNameInCertificate->setPlaceholderText(QStringLiteral("the server name"));
    edtHostNameInCertificate->setAccessibleName(QStringLiteral("Host name in certificate"));
    lblHostNameInCertificate->setBuddy(edtHostNameInCertificate);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* button : {btnOK, btnCancel})
        button->setMinimumSize(75, 25);
    btnOK->setDefault(true);

    // Arrangement of the design: labels at the left margin, the controls
    // indented under them, the buttons centred in the bottom row.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 20, 20, 17);
    layout->setSpacing(4);
    layout->addWidget(Label1);
    auto* nameRow = new QHBoxLayout;
    nameRow->addSpacing(21);
    nameRow->addWidget(cbxInstance, 1);
    layout->addLayout(nameRow);
    layout->addSpacing(28);
    layout->addWidget(Label2);
    layout->addSpacing(14);
    auto* authRow = new QHBoxLayout;
    authRow->addSpacing(21);
    auto* authColumn = new QVBoxLayout;
    authColumn->setSpacing(6);
    authColumn->addWidget(rdoNT);
    authColumn->addWidget(lblKerberos);
    authColumn->addWidget(rdoPwd);
    authColumn->addWidget(pnlUserPwd);
    authRow->addLayout(authColumn, 1);
    layout->addLayout(authRow);
    layout->addSpacing(12);
    auto* securityRow = new QHBoxLayout;
    securityRow->addSpacing(21);
    auto* security = new QGridLayout;
    security->setHorizontalSpacing(10);
    security->setVerticalSpacing(6);
    security->addWidget(lblEncryption, 0, 0);
    security->addWidget(cbxEncryption, 0, 1);
    security->addWidget(ckbTrustServerCertificate, 1, 0, 1, 2);
    security->addWidget(lblHostNameInCertificate, 2, 0);
    security->addWidget(edtHostNameInCertificate, 2, 1);
    security->setColumnStretch(1, 1);
    securityRow->addLayout(security, 1);
    layout->addLayout(securityRow);
    layout->addStretch(1);
    layout->addSpacing(15);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addSpacing(51);
    buttonRow->addWidget(btnOK);
    buttonRow->addSpacing(65);
    buttonRow->addWidget(btnCancel);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);

    // The tab chain runs through the login, the security fields and the buttons and comes back
    // round from Cancel to the name box.
    setTabOrder(rdoNT, rdoPwd);
    setTabOrder(rdoPwd, edtUserName);
    setTabOrder(edtUserName, edtUserPwd);
    setTabOrder(edtUserPwd, cbxEncryption);
    setTabOrder(cbxEncryption, ckbTrustServerCertificate);
    setTabOrder(ckbTrustServerCertificate, edtHostNameInCertificate);
    setTabOrder(edtHostNameInCertificate, btnOK);
    setTabOrder(btnOK, btnCancel);
    setTabOrder(btnCancel, cbxInstance);

    // toggled fires on both the button turning off and the one turning on; reacting only to
    // checked runs rdoClick once per switch.
    connect(rdoNT, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            rdoClick();
    });
    connect(rdoPwd, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            rdoClick();
    });
    connect(cbxEncryption, &QComboBox::currentIndexChanged, this, &TfrmAddInstance::EncryptionChanged);
    connect(btnOK, &QPushButton::clicked, this, &TfrmAddInstance::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmAddInstance::reject);

    // The design's size, or what the platform's font needs.
    setFixedSize(layout->minimumSize().expandedTo(QSize(341, 322)));
}

TfrmAddInstance::~TfrmAddInstance() = default;

void TfrmAddInstance::SetShowMode(TShowMode aShowMode, const TInstanceInfo& aInstanceInfo)
{
    cbxInstance->setEditText(aInstanceInfo.InstanceName);
    edtUserName->setText(aInstanceInfo.UserName);
    edtUserPwd->setText(aInstanceInfo.UserPWD);
    if (aInstanceInfo.NT) {
        if (!rdoNT->isChecked())
            rdoNT->setChecked(true);  // unchecks rdoPwd and runs rdoClick
    } else if (rdoNT->isChecked()) {
        // An exclusive radio button cannot be unchecked on its own: lift the
        // rule for the moment. rdoPwd and the panel stay as they are.
        rdoNT->setAutoExclusive(false);
        rdoNT->setChecked(false);
        rdoNT->setAutoExclusive(true);
    }
    // Relies on item i being TEncryption(i).
    cbxEncryption->setCurrentIndex(int(aInstanceInfo.Security.Encryption));
    ckbTrustServerCertificate->setChecked(aInstanceInfo.Security.TrustServerCertificate);
    edtHostNameInCertificate->setText(aInstanceInfo.Security.HostNameInCertificate);
    // setCurrentIndex signals only when the index changes, so the dependent controls are updated
    // here in every case.
    EncryptionChanged();
    // The name can be changed only when adding; ShowMode is kept for btnOKClick and SetTesting.
    cbxInstance->setEnabled(aShowMode == smAdd);
    ShowMode = aShowMode;
}

TConnectionSecurity TfrmAddInstance::Security() const
{
    // Index 0 is Optional and 2 is Strict; 1, and -1 when nothing is selected, give Mandatory. The
    // host name is trimmed, so spaces alone give an empty name.
    const int index = cbxEncryption->currentIndex();
    return {index == 0 ? TEncryption::Optional : index == 2 ? TEncryption::Strict : TEncryption::Mandatory,
            ckbTrustServerCertificate->isChecked(), edtHostNameInCertificate->text().trimmed()};
}

TInstanceInfo TfrmAddInstance::GetInstanceInfo() const
{
    // The name is InstanceName, which only ConnectionTested sets, not the box's current text.
    return {InstanceName, edtUserName->text(), edtUserPwd->text(), rdoNT->isChecked(), Security()};
}

void TfrmAddInstance::EncryptionChanged()
{
    // The certificate controls are on only for Mandatory or Strict and only while no test runs.
    const bool checks = !FTesting && cbxEncryption->currentIndex() != 0;
    ckbTrustServerCertificate->setEnabled(checks);
    lblHostNameInCertificate->setEnabled(checks);
    edtHostNameInCertificate->setEnabled(checks);
}

void TfrmAddInstance::rdoClick()
{
    const bool withLogin = rdoPwd->isChecked();
    pnlUserPwd->setEnabled(withLogin);
    // The fields get the normal Base colour with a login and the button colour without, set in all
    // three colour groups so the disabled state cannot override it.
    const QColor color = palette().color(withLogin ? QPalette::Base : QPalette::Button);
    for (QLineEdit* edit : {edtUserName, edtUserPwd}) {
        QPalette p = edit->palette();
        p.setColor(QPalette::Active, QPalette::Base, color);
        p.setColor(QPalette::Inactive, QPalette::Base, color);
        p.setColor(QPalette::Disabled, QPalette::Base, color);
        edit->setPalette(p);
    }
}

void TfrmAddInstance::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        // Programmatic shows only, so the list and the Kerberos line are refreshed each time the
        // dialog is shown from code.
        CenterOnScreen(this);
        FormShow();
    }
}

void TfrmAddInstance::FormShow()
{
    // The list is rebuilt from the history; the text stays.
    const QString text = cbxInstance->currentText();
    // Clearing and refilling can change the edit text; it is put back below with no item selected.
    // A history read error is shown, and the dialog opens with an empty list.
    cbxInstance->clear();
    try {
        if (dmMain)
            cbxInstance->addItems(dmMain->GetInstanceHist());
    } catch (const EOrvexaError& e) {
        ShowErrorReport(e.Message());
    }
    cbxInstance->setCurrentIndex(-1);
    cbxInstance->setEditText(text);
    ShowKerberosIdentity();
    // The name box takes focus in add mode; otherwise rdoNT does, unless rdoPwd alone is checked.
    if (cbxInstance->isEnabled()) {
        cbxInstance->setFocus();
        cbxInstance->lineEdit()->selectAll();
    } else if (rdoNT->isChecked() || !rdoPwd->isChecked()) {
        rdoNT->setFocus();
    } else {
        rdoPwd->setFocus();
    }
}

void TfrmAddInstance::ShowKerberosIdentity()
{
    const TKerberosIdentity identity = CurrentKerberosIdentity();
    // For example, a valid ticket of user@REALM reads "as user@REALM"; an expired one adds
    // "(ticket expired)".
    const QString text = identity.Principal.isEmpty() ? QStringLiteral("no Kerberos ticket")
                         : identity.Expired          ? QStringLiteral("as %1 (ticket expired)").arg(identity.Principal)
                                                     : QStringLiteral("as %1").arg(identity.Principal);
    lblKerberos->setToolTip(text);
    lblKerberos->setAccessibleName(QStringLiteral("Kerberos principal"));
    // The text is elided in the middle to the label's width less its indent and 4 pixels, but at
    // least 40; for a width of 300 and an indent of 16 that is 280. The full text stays in the
    // tooltip.
    const int room = qMax(lblKerberos->width() - lblKerberos->indent() - 4, 40);
    lblKerberos->setText(lblKerberos->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
}

void TfrmAddInstance::btnOKClick()
{
    // Return on the default button must not start a second check while one runs.
    if (FTesting)
        return;
    const QString name = cbxInstance->currentText();
    // A name of spaces alone is refused, but a name that passes is used untrimmed.
    if (name.trimmed().isEmpty()) {
        ShowMessage(QStringLiteral("Server name should not be empty."), QStringLiteral("Hint"), TMsgIcon::Information);
        return;
    }
    // The duplicate check runs only when adding and only if the IsDBExists callback is set.
    if (ShowMode == smAdd && IsDBExists && IsDBExists(name)) {
        ShowMessage(QStringLiteral("Server name has existed."), QStringLiteral("Error"), TMsgIcon::Error);
        return;
    }
    // The entry and the timeout are copied into the worker, so the check reads no widget.
    const TInstanceInfo info{name, edtUserName->text(), edtUserPwd->text(), rdoNT->isChecked(), Security()};
    const int timeout = ConnectionTimeout;
    SetTesting(true);
    // FTasks keeps the task; the second lambda receives its result and passes on the same copy
    // that was tested.
    FTasks.Add(RunInBackground<TCheckResult>(
        this,
        [info, timeout] {
            TCheckResult r;
            r.Ok = CheckConnInfo(info, r.ErrMsg, timeout);
            return r;
        },
        [this, info](TCheckResult r) { ConnectionTested(info, r.Ok, r.ErrMsg); }));
}

void TfrmAddInstance::ConnectionTested(const TInstanceInfo& info, bool ok, const QString& errMsg)
{
    SetTesting(false);
    // The controls are unlocked first; a dialog hidden meanwhile neither accepts nor emits
    // ConnectionTestDone.
    if (!isVisible())
        return;  // closed from outside meanwhile: nothing to decide
    // A failed check can still be accepted by answering Yes.
    bool accepted = ok;
    if (!ok) {
        const QString text = QStringLiteral("ERROR:") + errMsg + QStringLiteral("\r\n") +
                             QStringLiteral("Can't Connect to this instance, would you want to continue?");
        accepted = ShowMessage(text, QStringLiteral("Connection Error"), TMsgIcon::Error,
                               TMsgButton::Yes | TMsgButton::No) == TMsgButton::Yes;
    }
    // The confirmed name goes to the top of the history, also after No.
    InstanceName = info.InstanceName;
    try {
        // A failure to save the history is reported, yet the dialog still closes when accepted.
        RememberName();
    } catch (const EOrvexaError& e) {
        ShowErrorReport(e.Message());
    }
    if (accepted)
        accept();
    // Emitted after accept with the check's own result, not the user's answer.
    emit ConnectionTestDone(ok);
}

// The name is looked up case-insensitively and moved to the top with its stored spelling; for
// example, with [A, srv1, B] and InstanceName "SRV1", found is 1 and the list becomes [srv1, A,
// B].
void TfrmAddInstance::RememberName()
{
    const QString text = cbxInstance->currentText();
    int found = -1;
    for (int i = 0; i < cbxInstance->count(); ++i) {
        if (cbxInstance->itemText(i).compare(InstanceName, Qt::CaseInsensitive) == 0) {
            found = i;
            break;
        }
    }
    // An entry that differs only in letter case keeps its own spelling.
    const QString entry = found >= 0 ? cbxInstance->itemText(found) : InstanceName;
    if (found >= 0)
        cbxInstance->removeItem(found);
    cbxInstance->insertItem(0, entry);
    // Removing and inserting can change the edit text, so the typed text is restored with no item
    // selected.
    cbxInstance->setCurrentIndex(-1);
    cbxInstance->setEditText(text);

    QStringList hist;
    // Only the first MaxHistory names are saved; the box keeps any extra ones until the next show
    // rebuilds it.
    for (int i = 0; i < qMin(cbxInstance->count(), MaxHistory); ++i)
        hist << cbxInstance->itemText(i);
    // The box is already updated before this throws.
    if (!dmMain)
        throw EOrvexaError(QStringLiteral("The server-name history cannot be saved: there is no data module."));
    dmMain->UpdateInstanceHist(hist);
}

void TfrmAddInstance::SetTesting(bool testing)
{
    // The entry stays as it was tested: its controls are locked meanwhile.
    if (testing)
        FPanelEnabled = pnlUserPwd->isEnabled();
    FTesting = testing;
    btnOK->setEnabled(!testing);
    btnCancel->setEnabled(!testing);
    rdoNT->setEnabled(!testing);
    rdoPwd->setEnabled(!testing);
    // The name box comes back only in add mode.
    cbxInstance->setEnabled(!testing && ShowMode == smAdd);
    pnlUserPwd->setEnabled(!testing && FPanelEnabled);
    cbxEncryption->setEnabled(!testing);
    // EncryptionChanged reads FTesting, so it must run after FTesting is set.
    EncryptionChanged();
    if (testing)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void TfrmAddInstance::reject()
{
    // The test's answer decides how the dialog closes; wait for it.
    if (FTesting)
        return;
    // Cancel and Escape come here, so during a test both are ignored.
    QDialog::reject();
}

void TfrmAddInstance::closeEvent(QCloseEvent* event)
{
    // The window's close button is refused during a test as well.
    if (FTesting) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
