#include "untSqlcmd.h"

#include "untCommon.h"

const char* const SqlcmdServerVariable = "SQLCMDSERVER";
const char* const SqlcmdDatabaseVariable = "SQLCMDDBNAME";

namespace {

bool IsNameCharacter(char16_t c)
{
    return c > 32 && c != u'\'' && c != u'"' && c != u'(' && c != u')' && c != u'$' && c != 0x7F;
}

// Appends a value, replacing the built-ins it names.
void AppendValue(QString& out, const QString& value, const QString& server, const QString& database)
{
    qsizetype from = 0;
    for (qsizetype i = value.indexOf(QLatin1String("$(")); i >= 0; i = value.indexOf(QLatin1String("$("), i)) {
        const qsizetype length = SqlcmdReferenceAt(value, i);
        if (length < 0) {
            ++i;
            continue;
        }
        const QString key = SqlcmdKey(QStringView(value).mid(i + 2, length));
        if (!IsSqlcmdBuiltIn(key)) {
            i += length + 3;
            continue;
        }
        out += QStringView(value).mid(from, i - from);
        out += key == QLatin1String(SqlcmdServerVariable) ? server : database;
        i += length + 3;
        from = i;
    }
    out += QStringView(value).mid(from);
}

} // namespace

QString SqlcmdKey(QStringView name)
{
    return name.toString().toUpper();
}

bool IsSqlcmdBuiltIn(const QString& key)
{
    return key == QLatin1String(SqlcmdServerVariable) || key == QLatin1String(SqlcmdDatabaseVariable);
}

QString SqlcmdNameProblem(QStringView name)
{
    if (name.isEmpty())
        return QStringLiteral("the variable name is empty");
    for (const QChar c : name)
        if (!IsNameCharacter(c.unicode()))
            return QStringLiteral("the variable name '%1' holds '%2', which no variable name may hold")
                .arg(name.toString(), c.unicode() <= 32 ? QStringLiteral("a blank") : QString(c));
    return {};
}

qsizetype SqlcmdReferenceAt(QStringView text, qsizetype i)
{
    if (i < 0 || i + 1 >= text.size() || text[i] != u'$' || text[i + 1] != u'(')
        return -1;
    qsizetype j = i + 2;
    while (j < text.size() && IsNameCharacter(text[j].unicode()))
        ++j;
    if (j == i + 2 || j >= text.size() || text[j] != u')')
        return -1;
    return j - (i + 2);
}

QString SqlcmdUndefinedText(QStringView name)
{
    return QStringLiteral("'%1' scripting variable not defined.").arg(name.toString());
}

QString SubstituteSqlcmdVariables(const QString& text, const TSqlcmdVariables& variables, const QString& server,
                                  const QString& database)
{
    qsizetype i = text.indexOf(QLatin1String("$("));
    if (i < 0)
        return text;
    QString out;
    out.reserve(text.size() + 64);
    qsizetype from = 0;
    for (; i >= 0; i = text.indexOf(QLatin1String("$("), i)) {
        const qsizetype length = SqlcmdReferenceAt(text, i);
        if (length < 0) {
            ++i;
            continue;
        }
        const QStringView name = QStringView(text).mid(i + 2, length);
        const QString key = SqlcmdKey(name);
        out += QStringView(text).mid(from, i - from);
        if (key == QLatin1String(SqlcmdServerVariable)) {
            out += server;
        } else if (key == QLatin1String(SqlcmdDatabaseVariable)) {
            out += database;
        } else {
            const auto found = variables.constFind(key);
            if (found == variables.constEnd())
                throw EOrvexaError(SqlcmdUndefinedText(name));
            AppendValue(out, found.value(), server, database);
        }
        i += length + 3;
        from = i;
    }
    out += QStringView(text).mid(from);
    return out;
}
