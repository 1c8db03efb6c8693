// The XML form of the exchange file.
//
// Written: the declaration, two blanks, and one DATAPACKET element on one
// line: METADATA with the FIELDS of the instance table (the nested field
// fdtDatabases holding its own FIELDS and an empty PARAMS) and an empty PARAMS,
// then ROWDATA with one ROW per instance and, inside it, an fdtDatabases element
// with one ROWfdtDatabases per database. Every field is written, empty texts as
// empty attributes. Characters outside printable ASCII are written as decimal
// character references, so the file is plain ASCII whatever the names hold.
//
// Read: whatever the format allows. Attributes in any order and any letter
// case, missing attributes (0, empty text, false), unknown attributes, FIELD
// flags and elements, character references and any encoding that the
// declaration names. The nested field is the first FIELD whose fieldtype is
// "nested", whatever its name; its rows are the elements named "ROW" followed
// by that name.
//
// RowState, when present, is the change-log state of a row, a set of bits:
// 1 original values of a row changed later, 2 deleted, 4 inserted, 8 modified,
// 64 details changed. A deleted row is left out; a modified row that follows
// the row of its original values takes the original's value for every
// attribute it does not carry itself, and replaces it. Rows without RowState
// are unchanged rows, as this system writes them.
#include "untDBListFileInternal.h"

#include "untCommon.h"

#include <QHash>
#include <QXmlStreamReader>

namespace {

using namespace ListPacketFields;

// ------------------------------------------------------------------ writing

void AppendEscaped(QByteArray& out, const QString& text, const char* fieldName)
{
    // Walks UTF-16 code units. The five XML specials become entity names, and tab, CR, LF and
    // backslash become zero-padded decimal references. Printable ASCII is copied as it is.
    // Anything else becomes a decimal reference of its code point, so the output is pure ASCII.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        switch (c) {
        case u'<': out += "&lt;"; continue;
        case u'>': out += "&gt;"; continue;
        case u'&': out += "&amp;"; continue;
        case u'"': out += "&quot;"; continue;
        case u'\'': out += "&apos;"; continue;
        // CR, LF and tab are written as references because a parser normalises them to spaces when
        // they appear literally in an attribute value.
        case u'\r': out += "&#013;"; continue;
        case u'\n': out += "&#010;"; continue;
        case u'\t': out += "&#009;"; continue;
        case u'\\': out += "&#092;"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            continue;
        }
        char32_t code = c;
        // A high surrogate followed by a low one is one character above U+FFFF. Both units are
        // consumed and written as a single reference.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            code = QChar::surrogateToUcs4(c, text[i + 1].unicode());
            ++i;
        } else if (c < 0x20 || QChar::isSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            throw EOrvexaError(QStringLiteral("the %1 holds the character U+%2, which the XML form "
                                              "cannot carry; export to the binary form instead.")
                                   .arg(QLatin1String(fieldName),
                                        QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0'))));
        }
        // Example: U+00E9 is written as "&#233;" (0xE9 = 233).
        out += "&#" + QByteArray::number(uint(code)) + ';';
    }
}

// The leading space lets each attribute follow "<ROW" or the previous attribute directly. The
// field name goes to the escaper only for its error message.
void AppendAttr(QByteArray& out, const char* name, const QString& value)
{
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value, name);
    out += '"';
}

void AppendAttr(QByteArray& out, const char* name, qint32 value)
{
    out += ' ';
    out += name;
    out += "=\"" + QByteArray::number(value) + '"';
}

void AppendAttr(QByteArray& out, const char* name, bool value)
{
    out += ' ';
    out += name;
    // Booleans are written in upper case; DBListParseBool accepts either case.
    out += value ? "=\"TRUE\"" : "=\"FALSE\"";
}

// Declared ahead because WriteDBListXml, defined outside this namespace, calls it; the definition
// follows WriteDBListXml.
void AppendInstanceRow(QByteArray& out, const TPacketInstance& inst);

// Writes one self-closed FIELD of the metadata. Only the text fields get the WIDTH attribute.
void AppendField(QByteArray& out, const char* name, const char* type, bool text)
{
    out += "<FIELD attrname=\"";
    out += name;
    out += "\" fieldtype=\"";
    out += type;
    out += '"';
    if (text)
        out += " WIDTH=\"510\"";
    out += "/>";
}

// ------------------------------------------------------------------ reading

struct TXmlField {
    // Value of the attrname attribute, matched in any letter case.
    QString Name;
    QString Type;
    // Fields of a FIELDS element inside this FIELD; only a nested field has any.
    QList<TXmlField> Children;
};

struct TXmlRow {
    QHash<QString, QString> Values;  // attribute name in lower case -> value
    // Stays 0 when the row carries no RowState, which ResolveRowStates treats as an unchanged row.
    int RowState = 0;
    // Rows of the nested table. ReadRow fills this only for top-level rows.
    QList<TXmlRow> Nested;
};

// Only the RowState bits that ResolveRowStates tests are named here; any other bits are ignored.
constexpr int rsOriginal = 1;
constexpr int rsDeleted = 2;
constexpr int rsModified = 8;

// Reads in one pass. Read walks the root, while ReadMetadata and ReadRowData fill the fields, the
// nested name and the raw rows. Read then checks and converts these into a packet. The stream is
// consumed, so each reader serves a single Read.
class TXmlListReader {
public:
    explicit TXmlListReader(const QByteArray& content) : FXml(content) {}

    TDBListPacket Read();

private:
    QList<TXmlField> ReadFields();
    void ReadMetadata();
    void ReadRowData();
    TXmlRow ReadRow(bool nestedAllowed);
    // Both throw EOrvexaError. [[noreturn]] lets callers go on without a return after them.
    [[noreturn]] void Fail(const QString& what) const;
    [[noreturn]] void FailXml() const;

    QXmlStreamReader FXml;
    bool FHaveMetadata = false;
    bool FHaveRowData = false;
    QList<TXmlField> FFields;
    // Name of the first field of type nested, or empty when there is none. ReadRow needs it to
    // recognise the database rows.
    QString FNestedName;
    // Raw rows before change-log resolution. A second ROWDATA element appends to them instead of
    // replacing them.
    QList<TXmlRow> FRows;
};

void TXmlListReader::Fail(const QString& what) const
{
    throw EOrvexaError(what);
}

// Qt's parser texts end with a full stop; the messages here go on after them.
QString ParserText(const QXmlStreamReader& xml)
{
    QString text = xml.errorString();
    // Loops so that several trailing full stops, such as "...", are all removed.
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

void TXmlListReader::FailXml() const
{
    // A truncated input gets its own wording; every other parser error counts as malformed.
    const QString kind = FXml.error() == QXmlStreamReader::PrematureEndOfDocumentError
                           ? QStringLiteral("the file ends early (truncated)")
                           : QStringLiteral("the XML is malformed");
    Fail(QStringLiteral("%1: %2 at line %3, column %4.")
             .arg(kind, ParserText(FXml))
             .arg(FXml.lineNumber())
             .arg(FXml.columnNumber()));
}

QList<TXmlField> TXmlListReader::ReadFields()
{
    QList<TXmlField> fields;
    // readNextStartElement returns false at the end tag of the enclosing FIELDS, so this loop
    // reads exactly that element's children. A parser error also ends the loop, and Read reports
    // it later.
    while (FXml.readNextStartElement()) {
        if (FXml.name() != QLatin1String("FIELD")) {
            FXml.skipCurrentElement();
            continue;
        }
        TXmlField field;
        const QXmlStreamAttributes attrs = FXml.attributes();
        // Attribute names are matched in any case. If two differ only in case, the later one wins.
        for (const QXmlStreamAttribute& a : attrs) {
            if (a.name().compare(QLatin1String("attrname"), Qt::CaseInsensitive) == 0)
                field.Name = a.value().toString();
            else if (a.name().compare(QLatin1String("fieldtype"), Qt::CaseInsensitive) == 0)
                field.Type = a.value().toString();
        }
        // Reads the FIELD's own children: a FIELDS inside it gives the nested table's fields, and
        // PARAMS and anything else are skipped. Without this loop the reader would not leave the
        // FIELD element.
        while (FXml.readNextStartElement()) {
            if (FXml.name() == QLatin1String("FIELDS"))
                field.Children = ReadFields();
            else
                FXml.skipCurrentElement();
        }
        fields.append(field);
    }
    return fields;
}

void TXmlListReader::ReadMetadata()
{
    // When METADATA holds several FIELDS elements, only the last one counts.
    while (FXml.readNextStartElement()) {
        if (FXml.name() == QLatin1String("FIELDS"))
            FFields = ReadFields();
        else
            FXml.skipCurrentElement();
    }
    FHaveMetadata = true;
    // Takes the first field whose type is nested, in any case and whatever its name. If none is
    // found, FNestedName stays empty and Read reports it.
    for (const TXmlField& f : std::as_const(FFields)) {
        if (f.Type.compare(QLatin1String("nested"), Qt::CaseInsensitive) == 0) {
            FNestedName = f.Name;
            break;
        }
    }
}

TXmlRow TXmlListReader::ReadRow(bool nestedAllowed)
{
    TXmlRow row;
    const QXmlStreamAttributes attrs = FXml.attributes();
    for (const QXmlStreamAttribute& a : attrs) {
        // Attribute names are stored in lower case so that RowValue finds them whatever case the
        // file used.
        const QString name = a.name().toString().toLower();
        if (name == QLatin1String("rowstate")) {
            bool ok = false;
            // Surrounding blanks are allowed: " 4 " gives 4, while "x" fails.
            row.RowState = a.value().toString().trimmed().toInt(&ok);
            if (!ok)
                Fail(QStringLiteral("a row has the RowState \"%1\", which is not a number.").arg(a.value()));
        } else {
            row.Values.insert(name, a.value().toString());
        }
    }
    // For the nested field fdtDatabases the rows are named ROWfdtDatabases, matched in any case.
    const QString nestedRowName = QStringLiteral("ROW") + FNestedName;
    while (FXml.readNextStartElement()) {
        // Nested rows are read only one level deep: ReadRow(false) skips any nested table inside a
        // database row.
        if (nestedAllowed && !FNestedName.isEmpty()
            && FXml.name().compare(FNestedName, Qt::CaseInsensitive) == 0) {
            while (FXml.readNextStartElement()) {
                if (FXml.name().compare(nestedRowName, Qt::CaseInsensitive) == 0)
                    row.Nested.append(ReadRow(false));
                else
                    FXml.skipCurrentElement();
            }
        } else {
            FXml.skipCurrentElement();
        }
    }
    return row;
}

void TXmlListReader::ReadRowData()
{
    // The nested field's name must be known before rows are read, or their database rows could not
    // be told apart from other children.
    if (!FHaveMetadata)
        Fail(QStringLiteral("ROWDATA comes before METADATA, so its fields are unknown."));
    while (FXml.readNextStartElement()) {
        if (FXml.name() == QLatin1String("ROW"))
            FRows.append(ReadRow(true));
        else
            FXml.skipCurrentElement();
    }
    FHaveRowData = true;
}

// Applies the change-log states described at the top of this file.
QList<TXmlRow> ResolveRowStates(const QList<TXmlRow>& rows)
{
    QList<TXmlRow> out;
    out.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        TXmlRow row = rows[i];
        // Example: a row with RowState 1 followed by one with RowState 8 become one row. The
        // second row's attributes win, and the first fills any attribute the second lacks. An
        // original row that is also deleted is not merged, and an original row without a modified
        // row after it stays as it is.
        if ((row.RowState & rsOriginal) && !(row.RowState & rsDeleted) && i + 1 < rows.size()
            && (rows[i + 1].RowState & rsModified)) {
            // The pre-increment consumes the modified row, so it is not emitted a second time on
            // its own.
            TXmlRow changed = rows[++i];
            for (auto it = row.Values.cbegin(); it != row.Values.cend(); ++it)
                if (!changed.Values.contains(it.key()))
                    changed.Values.insert(it.key(), it.value());
            // The nested rows come from the original only when the modified row carries none of
            // its own.
            if (changed.Nested.isEmpty())
                changed.Nested = row.Nested;
            row = changed;
        }
        // Tested after merging, so a merged pair whose modified row has bit 2 set is dropped.
        if (row.RowState & rsDeleted)
            continue;
        // Database rows carry their own states and are resolved the same way.
        row.Nested = ResolveRowStates(row.Nested);
        out.append(row);
    }
    return out;
}

const TXmlField* FindField(const QList<TXmlField>& fields, const char* name)
{
    for (const TXmlField& f : fields)
        if (f.Name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return &f;
    return nullptr;
}

QString RowValue(const TXmlRow& row, const char* name)
{
    // A missing attribute gives an empty string, which the parsers read as 0 or false.
    return row.Values.value(QString::fromLatin1(name).toLower());
}

TDBListPacket TXmlListReader::Read()
{
    // If no first element is found, either the parser hit an error, meaning the content is not
    // XML, or the document holds no element at all.
    if (!FXml.readNextStartElement()) {
        if (FXml.hasError())
            Fail(QStringLiteral("it is neither a binary database list nor XML (%1 at line %2, column %3).")
                     .arg(ParserText(FXml))
                     .arg(FXml.lineNumber())
                     .arg(FXml.columnNumber()));
        Fail(QStringLiteral("it holds no XML element."));
    }
    // Element names are matched with case, unlike attribute names.
    if (FXml.name() != QLatin1String("DATAPACKET"))
        Fail(QStringLiteral("it is not a database list: its root element is <%1>, not <DATAPACKET>.")
                 .arg(FXml.name()));
    while (FXml.readNextStartElement()) {
        if (FXml.name() == QLatin1String("METADATA"))
            ReadMetadata();
        else if (FXml.name() == QLatin1String("ROWDATA"))
            ReadRowData();
        else
            FXml.skipCurrentElement();
    }
    // Anything after the root element must still be well-formed.
    while (!FXml.atEnd() && !FXml.hasError())
        FXml.readNext();
    // Reports errors met anywhere, including those that ended the loops in ReadFields, ReadRow and
    // ReadRowData early.
    if (FXml.hasError())
        FailXml();
    if (!FHaveMetadata)
        Fail(QStringLiteral("it is not a database list: DATAPACKET has no METADATA."));
    if (!FHaveRowData)
        Fail(QStringLiteral("it is not a database list: DATAPACKET has no ROWDATA."));

    // These instance fields are required. The security fields are optional and are handled below.
    for (const char* name : {InstanceID, InstanceName, UserName, UserPWD, NT})
        if (!FindField(FFields, name))
            Fail(QStringLiteral("the instance table has no field %1.").arg(QLatin1String(name)));
    if (FNestedName.isEmpty())
        Fail(QStringLiteral("the instance table has no nested table field (%1), so it holds no databases.")
                 .arg(QLatin1String(Databases)));
    // This cannot stay null: FNestedName was copied from one of the fields in FFields.
    const TXmlField* nested = nullptr;
    for (const TXmlField& f : std::as_const(FFields))
        if (f.Name == FNestedName)
            nested = &f;
    // The nested table's own InstanceID field is not required, because each database takes its
    // instance's identifier instead.
    for (const char* name : {DatabaseID, DatabaseName})
        if (!FindField(nested->Children, name))
            Fail(QStringLiteral("the nested table %1 has no field %2.").arg(FNestedName, QLatin1String(name)));

    TDBListPacket packet;
    // Row numbers in messages count only the rows left after deleted rows are dropped and pairs
    // are merged.
    const QList<TXmlRow> rows = ResolveRowStates(FRows);
    int rowNo = 0;
    for (const TXmlRow& row : rows) {
        ++rowNo;
        const QString where = QStringLiteral("instance row %1").arg(rowNo);
        TPacketInstance inst;
        inst.InstanceID = DBListParseInt(RowValue(row, InstanceID), where, QLatin1String(InstanceID));
        inst.InstanceName = RowValue(row, InstanceName);
        inst.UserName = RowValue(row, UserName);
        inst.UserPWD = RowValue(row, UserPWD);
        inst.NT = DBListParseBool(RowValue(row, NT), where, QLatin1String(NT));
        // Files written before these fields existed carry none of them.
        if (FindField(FFields, Encryption)) {
            const QString word = RowValue(row, Encryption);
            // A blank Encryption value leaves inst.Security.Encryption as it was constructed.
            if (!word.trimmed().isEmpty() && !ParseEncryptionWord(word, inst.Security.Encryption))
                Fail(QStringLiteral("%1: the %2 \"%3\" is not optional, mandatory or strict.")
                         .arg(where, QLatin1String(Encryption), word));
            inst.Security.TrustServerCertificate =
                DBListParseBool(RowValue(row, TrustServerCertificate), where, QLatin1String(TrustServerCertificate));
            inst.Security.HostNameInCertificate = RowValue(row, HostNameInCertificate);
        } else {
            inst.Security = TConnectionSecurity::Unrecorded();
        }
        int dbNo = 0;
        for (const TXmlRow& dbRow : row.Nested) {
            ++dbNo;
            const QString dbWhere = QStringLiteral("database row %1 of instance row %2").arg(dbNo).arg(rowNo);
            TPacketDatabase db;
            db.DatabaseID = DBListParseInt(RowValue(dbRow, DatabaseID), dbWhere, QLatin1String(DatabaseID));
            // Any InstanceID attribute on the nested row is ignored; a database always belongs to
            // the instance row that encloses it.
            db.InstanceID = inst.InstanceID;
            db.DatabaseName = RowValue(dbRow, DatabaseName);
            inst.Databases.append(db);
        }
        packet.Instances.append(inst);
    }
    return packet;
}

} // namespace

qint32 DBListParseInt(const QString& text, const QString& where, const QString& field)
{
    // Blank text stands for a missing attribute and gives 0. Otherwise only base 10 is accepted,
    // and a value outside qint32 fails. For example, " 42 " gives 42, while "0x2A" and
    // "3000000000" fail.
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    bool ok = false;
    const qint32 value = t.toInt(&ok, 10);
    if (!ok)
        throw EOrvexaError(QStringLiteral("%1: the %2 \"%3\" is not a 32-bit whole number.").arg(where, field, text));
    return value;
}

bool DBListParseBool(const QString& text, const QString& where, const QString& field)
{
    // Blank gives false, and TRUE or FALSE may be in any case. Words such as "1" or "yes" fail.
    const QString t = text.trimmed();
    if (t.isEmpty() || t.compare(QLatin1String("FALSE"), Qt::CaseInsensitive) == 0)
        return false;
    if (t.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0)
        return true;
    throw EOrvexaError(QStringLiteral("%1: the %2 \"%3\" is neither TRUE nor FALSE.").arg(where, field, text));
}

QByteArray WriteDBListXml(const TDBListPacket& packet)
{
    QByteArray out;
    out.reserve(512 + packet.Instances.size() * 256);
    out += "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    AppendField(out, InstanceID, "i4", false);
    AppendField(out, InstanceName, "string.uni", true);
    AppendField(out, UserName, "string.uni", true);
    AppendField(out, UserPWD, "string.uni", true);
    AppendField(out, NT, "boolean", false);
    // The security fields are written into every file; the reader takes their absence as a file
    // without them.
    AppendField(out, Encryption, "string.uni", true);
    AppendField(out, TrustServerCertificate, "boolean", false);
    AppendField(out, HostNameInCertificate, "string.uni", true);
    out += "<FIELD attrname=\"";
    out += Databases;
    out += "\" fieldtype=\"nested\"><FIELDS>";
    AppendField(out, DatabaseID, "i4", false);
    // The nested table also lists InstanceID, which AppendInstanceRow fills from the instance on
    // each database row.
    AppendField(out, InstanceID, "i4", false);
    AppendField(out, DatabaseName, "string.uni", true);
    out += "</FIELDS><PARAMS/></FIELD></FIELDS><PARAMS/></METADATA><ROWDATA>";
    int rowNo = 0;
    for (const TPacketInstance& inst : packet.Instances) {
        ++rowNo;
        // Adds the row number (from 1) and the instance name to the escaper's message. The partly
        // built output is dropped along with the exception.
        try {
            AppendInstanceRow(out, inst);
        } catch (const EOrvexaError& e) {
            throw EOrvexaError(QStringLiteral("Instance row %1 (%2): %3").arg(rowNo).arg(inst.InstanceName, e.Message()));
        }
    }
    out += "</ROWDATA></DATAPACKET>";
    return out;
}

namespace {

void AppendInstanceRow(QByteArray& out, const TPacketInstance& inst)
{
    {
        out += "<ROW";
        AppendAttr(out, InstanceID, inst.InstanceID);
        AppendAttr(out, InstanceName, inst.InstanceName);
        AppendAttr(out, UserName, inst.UserName);
        AppendAttr(out, UserPWD, inst.UserPWD);
        AppendAttr(out, NT, inst.NT);
        AppendAttr(out, Encryption, EncryptionWord(inst.Security.Encryption));
        AppendAttr(out, TrustServerCertificate, inst.Security.TrustServerCertificate);
        AppendAttr(out, HostNameInCertificate, inst.Security.HostNameInCertificate);
        // An instance without databases is written as a self-closed ROW with no nested element,
        // and the reader gives it an empty database list.
        if (inst.Databases.isEmpty()) {
            out += "/>";
            return;
        }
        out += "><";
        out += Databases;
        out += '>';
        for (const TPacketDatabase& db : inst.Databases) {
            out += "<ROW";
            // Nested rows are named "ROW" plus the nested field name, which is the name ReadRow
            // looks for.
            out += Databases;
            AppendAttr(out, DatabaseID, db.DatabaseID);
            AppendAttr(out, InstanceID, inst.InstanceID);
            AppendAttr(out, DatabaseName, db.DatabaseName);
            out += "/>";
        }
        out += "</";
        out += Databases;
        out += "></ROW>";
    }
}

} // namespace

// A fresh reader is made for each call because TXmlListReader consumes its stream.
TDBListPacket ReadDBListXml(const QByteArray& content)
{
    TXmlListReader reader(content);
    return reader.Read();
}
