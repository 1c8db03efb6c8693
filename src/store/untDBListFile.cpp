/*
 * Chooses the exchange file's form, turns file content into a list packet and back, and wraps the
 * file-level steps. SaveDBListFile picks the writer by DBListFileFormFor and writes through
 * QSaveFile with owner-only permissions. LoadDBListFile reads the whole file, lets ReadDBList pick
 * the form by content, and then runs CheckDBListPacket. Both turn any EOrvexaError raised below
 * them into one message that names the file. DBListExportNote applies the same extension rule to
 * warn about what the binary form drops.
 */
#include "untDBListFile.h"

#include "untCommon.h"
#include "untDBListFileInternal.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QtEndian>

TDBListFileForm DBListFileFormFor(const QString& fileName)
{
    const QString ext = QFileInfo(fileName).suffix();
    // Only "xml" is compared without regard to case, so "notes.txt" gives XML but "NOTES.TXT"
    // gives Binary. An empty suffix also falls to Binary.
    if (ext.compare(QLatin1String("xml"), Qt::CaseInsensitive) == 0 || ext == QLatin1String("txt"))
        return TDBListFileForm::Xml;
    return TDBListFileForm::Binary;
}

TDBListPacket ReadDBList(const QByteArray& content)
{
    if (content.isEmpty())
        throw EOrvexaError(QStringLiteral("the file is empty."));
    // The binary header is tried first. Content whose first bytes are not a known binary header
    // goes on to the magic-number check and then to the XML reader.
    if (IsBinaryDBList(content))
        return ReadDBListBinary(content);
    // The magic number with a later version: say so rather than report bad XML.
    if (content.size() >= 8 && qFromLittleEndian<quint32>(content.constData()) == 0xBDE01996u)
        throw EOrvexaError(QStringLiteral("it is a binary database list of version %1.%2, which this program "
                                          "cannot read.")
                               .arg(qFromLittleEndian<quint16>(content.constData() + 4))
                               .arg(qFromLittleEndian<quint16>(content.constData() + 6)));
    // Everything else reaches the XML reader, including text that is not XML at all; that reader
    // reports what it found.
    return ReadDBListXml(content);
}

void CheckDBListPacket(const TDBListPacket& packet)
{
    QHash<qint32, int> instances;  // identifier -> row number
    // Maps each identifier to the "instance/database" label of its first holder, for the message.
    // Database identifiers must be unique across all instances, not only within one.
    QHash<qint32, QString> databases;
    int rowNo = 0;
    for (const TPacketInstance& inst : packet.Instances) {
        // Row numbers count from 1, as the messages show them.
        ++rowNo;
        if (const auto it = instances.constFind(inst.InstanceID); it != instances.cend())
            throw EOrvexaError(QStringLiteral("instance rows %1 and %2 have the same InstanceID %3.")
                                   .arg(*it)
                                   .arg(rowNo)
                                   .arg(inst.InstanceID));
        instances.insert(inst.InstanceID, rowNo);
        for (const TPacketDatabase& db : inst.Databases) {
            if (const auto it = databases.constFind(db.DatabaseID); it != databases.cend())
                throw EOrvexaError(QStringLiteral("the databases %1 and %2 have the same DataBaseID %3.")
                                       .arg(*it, inst.InstanceName + QLatin1Char('/') + db.DatabaseName)
                                       .arg(db.DatabaseID));
            databases.insert(db.DatabaseID, inst.InstanceName + QLatin1Char('/') + db.DatabaseName);
        }
    }
}

void SaveDBListFile(const QString& fileName, const TDBListPacket& packet)
{
    // Builds the exception but does not throw it, so each caller writes "throw fail(...)".
    const auto fail = [&](const QString& why) {
        return EOrvexaError(QStringLiteral("Cannot export the database list to \"%1\": %2").arg(fileName, why));
    };
    QByteArray content;
    try {
        // Serialising happens before any file is opened, so a value the chosen form cannot carry
        // fails without touching an existing file.
        content = DBListFileFormFor(fileName) == TDBListFileForm::Xml ? WriteDBListXml(packet)
                                                                      : WriteDBListBinary(packet);
    } catch (const EOrvexaError& e) {
        throw fail(e.Message());
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw fail(file.errorString());
    // The list holds passwords in plain text: the file is its owner's alone
    // (0600), also when it replaces a file that others could read.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw fail(file.errorString());
    // A short write or a failed commit throws before anything is renamed. Only commit puts the new
    // content under fileName.
    if (file.write(content) != content.size() || !file.commit())
        throw fail(file.errorString());
}

TDBListPacket LoadDBListFile(const QString& fileName)
{
    const auto fail = [&](const QString& why) {
        return EOrvexaError(QStringLiteral("Cannot import the database list from \"%1\": %2").arg(fileName, why));
    };
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw fail(file.errorString());
    const QByteArray content = file.readAll();
    // readAll returns whatever it got even when reading fails, so the error state must be checked
    // separately.
    if (file.error() != QFileDevice::NoError)
        throw fail(file.errorString());
    try {
        TDBListPacket packet = ReadDBList(content);
        // Checking inside the same try means duplicate-identifier messages also carry the file
        // name.
        CheckDBListPacket(packet);
        return packet;
    } catch (const EOrvexaError& e) {
        throw fail(e.Message());
    }
}

QString DBListExportNote(const QString& fileName)
{
    if (DBListFileFormFor(fileName) == TDBListFileForm::Xml)
        return {};
    return QStringLiteral("The binary form does not carry the instances' connection security (Encryption, Trust "
                          "server certificate, Host name in certificate): a list imported from it connects with "
                          "Encryption Mandatory and trusts every certificate. Export to a .xml file to keep them.");
}
