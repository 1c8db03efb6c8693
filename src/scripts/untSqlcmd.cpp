/*
 * Helpers for SQLCMD scripting variables: a key is the name upper-cased, a name is checked
 * character by character, a $(NAME) reference is found at a given position, and text has its
 * references replaced. Substitution passes each reference to a callback of
 * ReplaceSqlcmdReferences. The two built-ins take the server and database given; any other key is
 * looked up, and only the built-ins inside its value are replaced, so a value naming another user
 * variable keeps that reference as written.
 */
#include "untSqlcmd.h"

#include "untCommon.h"

const char* const SqlcmdServerVariable = "SQLCMDSERVER";
const char* const SqlcmdDatabaseVariable = "SQLCMDDBNAME";

namespace {

bool IsNameCharacter(char16_t c)
{
    return c > 32 && c != u'\'' && c != u'"' && c != u'(' && c != u')' && c != u'$' && c != 0x7F;
}

// A value with the built-ins it names replaced.
QString BuiltInsReplaced(const QString& value, const QString& server, const QString& database)
{
    return ReplaceSqlcmdReferences(value, [&](QString& out, QStringView, const QString& key, QStringView reference) {
        if (key == QLatin1String(SqlcmdServerVariable))
            out += server;
        else if (key == QLatin1String(SqlcmdDatabaseVariable))
            out += database;
        else
            out += reference;
    });
}

} // namespace

QString SqlcmdKey(QStringView name)
{
    // Upper-casing makes names match in any case: "Foo" and "FOO" give the same key.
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

// Returns the name's length, or -1 when no reference starts at i. Example: "$(ab)" at 0: j runs
// from 2 to 4, text[4] is ')', so the result is 2; "$()" and an unclosed "$(ab" give -1.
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
    return ReplaceSqlcmdReferences(text, [&](QString& out, QStringView name, const QString& key, QStringView) {
        if (key == QLatin1String(SqlcmdServerVariable)) {
            out += server;
        } else if (key == QLatin1String(SqlcmdDatabaseVariable)) {
            out += database;
        } else {
            const auto found = variables.constFind(key);
            if (found == variables.constEnd())
                throw EOrvexaError(SqlcmdUndefinedText(name));
            out += BuiltInsReplaced(found.value(), server, database);
        }
    });
}
