// SQLCMD scripting variables and the per-database text of a batch: the pieces
// of SQLCMD mode that the splitter, the run and orvexa-cli share.
//
// A reference reads $(NAME) on one line: NAME is one or more characters that
// are neither blanks, control characters, quotes, parentheses nor '$'.
// Names compare without regard to letter case; a TSqlcmdVariables is keyed by
// the upper-case name (SqlcmdKey).
#pragma once

#include <QHash>
#include <QString>
#include <QStringView>

using TSqlcmdVariables = QHash<QString, QString>;

// The two variables that take each target database's names: the instance
// name and the database name. They cannot be set by a script or --var.
extern const char* const SqlcmdServerVariable;    // "SQLCMDSERVER"
extern const char* const SqlcmdDatabaseVariable;  // "SQLCMDDBNAME"

// The key of a variable name: the name in upper case.
QString SqlcmdKey(QStringView name);
bool IsSqlcmdBuiltIn(const QString& key);

// Why a variable name cannot be used (empty when it can), for example
// "the variable name 'a b' holds a blank".
QString SqlcmdNameProblem(QStringView name);

// The length of the name of a reference $(NAME) that starts at text[i] (the
// '$'), or -1 when no reference starts there.
qsizetype SqlcmdReferenceAt(QStringView text, qsizetype i);

// The text with each reference $(NAME) replaced by what
// replace(QString& out, QStringView name, const QString& key, QStringView
// reference) appends to out (reference: the whole "$(NAME)").
template <typename F> QString ReplaceSqlcmdReferences(QStringView text, F replace)
{
    qsizetype i = text.indexOf(u"$(");
    if (i < 0)
        return text.toString();
    QString out;
    out.reserve(text.size() + 64);
    qsizetype from = 0;
    for (; i >= 0; i = text.indexOf(u"$(", i)) {
        const qsizetype length = SqlcmdReferenceAt(text, i);
        if (length < 0) {
            ++i;
            continue;
        }
        out += text.mid(from, i - from);
        const QStringView name = text.mid(i + 2, length);
        replace(out, name, SqlcmdKey(name), text.mid(i, length + 3));
        i += length + 3;
        from = i;
    }
    out += text.mid(from);
    return out;
}

// The text with every reference replaced: the two built-ins by server and
// database, every other name by its value, in which the built-ins are
// replaced too. A name that is not defined throws EOrvexaError "'NAME'
// scripting variable not defined."; the split has already refused those, so
// only a caller that skipped it meets this.
QString SubstituteSqlcmdVariables(const QString& text, const TSqlcmdVariables& variables, const QString& server,
                                  const QString& database);

// "'NAME' scripting variable not defined.", as sqlcmd words it.
QString SqlcmdUndefinedText(QStringView name);

// What an error under ":on error" does to the script file it is in.
enum class TSqlcmdOnError : quint8 {
    Default,  // the run's policy (ContinueOnError)
    Exit,     // the file's first error ends the run
    Ignore,   // errors are logged in the file's messages; the file goes on
};
