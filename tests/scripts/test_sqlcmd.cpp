// SQLCMD mode of the splitter, against a reference written from the
// documentation of SQL Server's tools:
//
// | input                                   | SQL Server's tools                                   |
// |-----------------------------------------|------------------------------------------------------|
// | GO, go, blanks around                   | ends the batch                                       |
// | GO N, GO N -- note, GO -- note          | ends the batch; it runs N times                      |
// | GO;  GOTO x  GO 3x                      | T-SQL: stays in the batch                            |
// | GO inside /* */ (nested), '...', "...", | T-SQL text: stays in the batch                       |
// |   [...] spanning lines                  |                                                      |
// | :setvar NAME value / "va""lue" / none   | sets (quotes doubled inside) / removes the variable  |
// | $(NAME), any case, anywhere in the text | the variable's value; undefined: "'NAME' scripting   |
// |                                         |   variable not defined."                            |
// | -v NAME=VALUE, then :setvar NAME        | :setvar wins (it comes later in the order)           |
// | :r FILE                                 | the file's lines in place of the command; nested     |
// | :on error exit / ignore                 | first error ends / errors are reported, script goes on |
// | :connect, :out, :exit, !!, ...          | (refused here: a run over many databases cannot      |
// |                                         |   honour them)                                       |
#include "ScriptFixture.h"
#include "untCommon.h"
#include "untSQLFile.h"

#include <QDir>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct TBatchView {
    QStringList Lines;
    quint32 Repeat = 1;

    bool operator==(const TBatchView&) const = default;
};

void PrintTo(const TBatchView& b, std::ostream* os)
{
    *os << "{" << b.Lines.join(QStringLiteral(" | ")).toStdString() << "} x" << b.Repeat;
}

using Batches = QList<TBatchView>;

class SqlcmdSplit : public ScriptFixture {
protected:
    // Splits the file at path in SQLCMD mode with the run's variables.
    std::unique_ptr<TSQLFile> SplitFile(const QString& path, const TSqlcmdVariables& vars = {})
    {
        auto file = std::make_unique<TSQLFile>(path);
        file->SetSqlcmdMode(vars);
        file->SplitSQL();
        return file;
    }
    static Batches View(const TSQLFile& file)
    {
        Batches out;
        for (qsizetype b = 0; b < file.BatchCount(); ++b)
            out.append({file.BatchLines(b), file.BatchRepeat(b)});
        return out;
    }
    // The error a split in SQLCMD mode throws, or "" when it succeeds.
    QString SplitError(const QString& path, const TSqlcmdVariables& vars = {})
    {
        try {
            SplitFile(path, vars);
        } catch (const EOrvexaError& e) {
            return e.Message();
        }
        return {};
    }
    QString Text(const TSQLFile& file, qsizetype batch)
    {
        return file.BatchTextFor(batch, QStringLiteral("srv,1433"), QStringLiteral("Sales"));
    }
};

TEST_F(SqlcmdSplit, BatchesEndAtGoOutsideCommentsLiteralsAndNames)
{
    struct Case {
        QByteArray bytes;
        Batches batches;
        const char* why;
    };
    const Case cases[] = {
        {"select 1\r\ngo\r\nselect 2", {{{"select 1"}}, {{"select 2"}}}, "GO in any case"},
        {"a\n \t Go \nb", {{{"a"}}, {{"b"}}}, "blanks around GO"},
        {"a\nGO 3 -- note\nb", {{{"a"}, 3}, {{"b"}}}, "GO 3 with a comment runs the batch three times"},
        {"a\nGO 2\n", {{{"a"}, 2}, {}}, "GO 2 at the end"},
        {"a\ngo -- done\nb", {{{"a"}}, {{"b"}}}, "GO with a comment"},
        {"a\nGO--x\nb", {{{"a"}}, {{"b"}}}, "GO and the comment without a blank"},
        {"a\nGO;\nb", {{{"a", "GO;", "b"}}}, "GO; is no separator"},
        {"a\nGOTO done\nb", {{{"a", "GOTO done", "b"}}}, "GOTO is T-SQL"},
        {"a\nGO 3x\nb", {{{"a", "GO 3x", "b"}}}, "GO 3x is no separator"},
        {"a\nGO /* c */\nb", {{{"a", "GO /* c */", "b"}}}, "only a -- comment may follow GO"},
        {"/*\nGO\n*/\nselect 1\nGO\n", {{{"/*", "GO", "*/", "select 1"}}, {}}, "block comment over lines"},
        {"/* /* */\nGO\n*/\nGO\nx", {{{"/* /* */", "GO", "*/"}}, {{"x"}}}, "nested block comments"},
        {"/* a */ /*\nGO\n*/ GO\nGO\nx", {{{"/* a */ /*", "GO", "*/ GO"}}, {{"x"}}}, "comment closed, another opened"},
        {"select 'a\nGO\nb'\nGO\n", {{{"select 'a", "GO", "b'"}}, {}}, "string over lines"},
        {"select 'it''s\nGO\n'\nGO\nx", {{{"select 'it''s", "GO", "'"}}, {{"x"}}}, "doubled quote inside a string"},
        {"select N'x'\nGO\ny", {{{"select N'x'"}}, {{"y"}}}, "a closed string ends nothing"},
        {"select \"a\nGO\n\"\nGO\nx", {{{"select \"a", "GO", "\""}}, {{"x"}}}, "quoted name over lines"},
        {"create table [a\nGO\n]]b] (x int)\nGO\nx", {{{"create table [a", "GO", "]]b] (x int)"}}, {{"x"}}},
         "GO in a bracketed name"},
        {"select 1 -- it's\nGO\nx", {{{"select 1 -- it's"}}, {{"x"}}}, "a quote in a -- comment opens nothing"},
        {"/* it's */\nGO\nx", {{{"/* it's */"}}, {{"x"}}}, "a quote in a block comment opens nothing"},
        {"select '/*'\nGO\nx", {{{"select '/*'"}}, {{"x"}}}, "/* in a string opens no comment"},
        {"select 1 -- /*\nGO\nx", {{{"select 1 -- /*"}}, {{"x"}}}, "/* in a -- comment opens no comment"},
        {"select 1 / * 2\nGO\nx", {{{"select 1 / * 2"}}, {{"x"}}}, "/ and * apart"},
        {"select a-b\nGO\nx", {{{"select a-b"}}, {{"x"}}}, "a single -"},
        {"select 1\nGO\nGO\nx", {{{"select 1"}}, {}, {{"x"}}}, "two separators: an empty batch"},
        {"select * from\n::fn_helpcollations()\nGO\n", {{{"select * from", "::fn_helpcollations()"}}, {}},
         "::fn is T-SQL"},
        {"", {{}}, "empty file: one empty batch"},
        {"select 'caf\xC3\xA9'\nGO\n", {{{QString::fromUtf8("select 'caf\xC3\xA9'")}}, {}}, "UTF-8"},
        {QByteArray("\xFF\xFE/\0*\0\n\0G\0O\0\n\0*\0/\0", 18), {{{"/*", "GO", "*/"}}}, "UTF-16 little-endian"},
    };
    for (const Case& c : cases) {
        const auto file = SplitFile(Write(c.bytes));
        EXPECT_EQ(View(*file), c.batches) << c.why;
        EXPECT_FALSE(file->GoNWarn) << c.why;
    }
}

TEST_F(SqlcmdSplit, UseStillFlagsAndGoCountsAreChecked)
{
    auto file = SplitFile(Write("USE master\nGO 5\n/*\nUSE x\n*/"));
    EXPECT_TRUE(file->UseDBWarn);
    EXPECT_FALSE(file->GoNWarn);
    file = SplitFile(Write("select 1\n/*\nuse x\n*/\nGO 5"));
    EXPECT_FALSE(file->UseDBWarn) << "USE inside a comment is no statement";

    const QString zero = Write("select 1\nGO 0\n", QStringLiteral("zero.sql"));
    EXPECT_EQ(SplitError(zero), zero + QStringLiteral(" line 2: GO takes a count from 1 to 2147483647, not 0."));
    const QString big = Write("select 1\n\nGO 2147483648\n", QStringLiteral("big.sql"));
    EXPECT_EQ(SplitError(big), big + QStringLiteral(" line 3: GO takes a count from 1 to 2147483647, not 2147483648."));
}

TEST_F(SqlcmdSplit, VariablesAndTheirOrder)
{
    struct Case {
        QByteArray bytes;
        TSqlcmdVariables vars;
        QStringList texts;  // each batch's text for srv,1433 / Sales, CR LF dropped
        const char* why;
    };
    const Case cases[] = {
        {":setvar A 1\nselect $(A)\nGO\nselect $(a)", {}, {"select 1", "select 1"}, "set, and names in any case"},
        {"select '$(Who)'", {{"WHO", "cli"}}, {"select 'cli'"}, "--var alone"},
        {":setvar Who script\nselect '$(Who)'", {{"WHO", "cli"}}, {"select 'script'"}, ":setvar after --var wins"},
        {"select '$(Who)'\nGO\n:setvar Who script\nselect '$(Who)'", {{"WHO", "cli"}},
         {"select 'cli'", "select 'script'"}, ":setvar counts from its batch on"},
        {"select '$(A)'\n:setvar A later\nGO", {}, {"select 'later'", ""}, "the value where the batch ends"},
        {":setvar A \"two words, \"\"quoted\"\"\"\nselect '$(A)'", {}, {"select 'two words, \"quoted\"'"},
         "quoted value"},
        {":setvar A 1\n:setvar B $(A)2\n:setvar A 9\nselect $(B)$(A)", {}, {"select 129"},
         ":setvar reads the values in force"},
        {"-- $(A)\nselect '$(A)' /* $(A) */ as [$(A)]", {{"A", "v"}}, {"-- v\nselect 'v' /* v */ as [v]"},
         "replaced everywhere"},
        {"select '$(SQLCMDSERVER)', '$(sqlcmddbname)'", {}, {"select 'srv,1433', 'Sales'"}, "the built-ins"},
        {":setvar Archive \"$(SQLCMDDBNAME)_old\"\nselect '$(Archive)'", {}, {"select 'Sales_old'"},
         "a value naming a built-in"},
        {"select '$(', '$()', '$( A)', '$A'", {}, {"select '$(', '$()', '$( A)', '$A'"}, "no references"},
        {"select $(A)$(A)", {{"A", "$(B)"}}, {"select $(B)$(B)"}, "values are not read again"},
    };
    for (const Case& c : cases) {
        const auto file = SplitFile(Write(c.bytes), c.vars);
        QStringList texts;
        for (qsizetype b = 0; b < file->BatchCount(); ++b) {
            const QString text = Text(*file, b).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            texts << (text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text);
        }
        EXPECT_EQ(texts, c.texts) << c.why;
    }
}

TEST_F(SqlcmdSplit, SplitErrorsNameFileAndLine)
{
    struct Case {
        QByteArray bytes;
        int line;
        QString message;
    };
    const Case cases[] = {
        {"select 1\nselect $(Missing)\nGO", 2, "'Missing' scripting variable not defined."},
        {":setvar A 1\n:setvar A\nselect $(A)", 3, "'A' scripting variable not defined."},
        {":setvar B $(Nope)", 1, "'Nope' scripting variable not defined."},
        {"-- $(InAComment)\nGO", 1, "'InAComment' scripting variable not defined."},
        {":connect other", 1, "the SQLCMD command :connect is not supported."},
        {"select 1\n  :OUT file.txt", 2, "the SQLCMD command :out is not supported."},
        {":exit", 1, "the SQLCMD command :exit is not supported."},
        {"exit", 1, "the SQLCMD command :exit is not supported."},
        {"quit(select 1)", 1, "the SQLCMD command :quit is not supported."},
        {"!! dir", 1, "the SQLCMD command !! is not supported."},
        {":!! dir", 1, "the SQLCMD command !! is not supported."},
        {":error stderr", 1, "the SQLCMD command :error is not supported."},
        {":listvar", 1, "the SQLCMD command :listvar is not supported."},
        {":nonsense", 1, ":nonsense is not a SQLCMD command."},
        {":setvar", 1, ":setvar needs a variable name."},
        {":setvar A b c", 1, ":setvar A: a value holding blanks goes between double quotes."},
        {":setvar A \"b", 1, "the value of :setvar A lacks its closing double quote."},
        {":setvar SQLCMDDBNAME x", 1, "the variable SQLCMDDBNAME takes its value from each database; :setvar "
                                      "cannot change it."},
        {":on error resume", 1, ":on error takes exit or ignore."},
        {":r", 1, ":r needs a file name."},
    };
    for (const Case& c : cases) {
        const QString path = Write(c.bytes);
        TSQLFile file(path);
        file.SetSqlcmdMode({});
        try {
            file.SplitSQL();
            ADD_FAILURE() << "no error: " << c.bytes.toStdString();
        } catch (const EOrvexaError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("%1 line %2: %3").arg(path).arg(c.line).arg(c.message));
        }
        // A refused file keeps nothing of its split.
        EXPECT_EQ(file.BatchCount(), 0) << c.bytes.toStdString();
    }
    // Commands are commands only in code.
    const auto file = SplitFile(Write("/*\n:connect x\n*/\nselect ':exit\n!! dir'"));
    EXPECT_EQ(View(*file), (Batches{{{"/*", ":connect x", "*/", "select ':exit", "!! dir'"}}}));
}

TEST_F(SqlcmdSplit, IncludesNestedRelativeAndCycles)
{
    QDir(FDir.path()).mkpath(QStringLiteral("sub"));
    Write("select 2\nGO\nselect 3", QStringLiteral("sub/inc.sql"));
    Write(":r deeper.sql\n:setvar FromInclude yes", QStringLiteral("sub/nested.sql"));
    Write("select 'deep'", QStringLiteral("sub/deeper.sql"));
    const QString main = Write("select 1\n:r sub/inc.sql\nselect 4\n:r \"sub\\nested.sql\"\nselect '$(FromInclude)'\nGO",
                               QStringLiteral("main.sql"));
    auto file = SplitFile(main);
    EXPECT_EQ(View(*file), (Batches{{{"select 1", "select 2"}}, {{"select 3", "select 4", "select 'deep'",
                                                                    "select '$(FromInclude)'"}}, {}}));
    EXPECT_EQ(Text(*file, 1), QStringLiteral("select 3\r\nselect 4\r\nselect 'deep'\r\nselect 'yes'\r\n"));

    // Not beside the including file: the current folder.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(FDir.path());
    const QString other = Write(":r sub/deeper.sql", QStringLiteral("sub/other.sql"));
    file = SplitFile(other);
    QDir::setCurrent(cwd);
    EXPECT_EQ(View(*file), (Batches{{{"select 'deep'"}}}));

    // A variable in the file name; a file without a line break at its end
    // followed by another include.
    Write("select 'a'", QStringLiteral("a.sql"));
    file = SplitFile(Write(":setvar Name a\n:r $(Name).sql\n:r $(Name).sql\n", QStringLiteral("twice.sql")));
    EXPECT_EQ(View(*file), (Batches{{{"select 'a'", "select 'a'"}}}));

    const QString a = Write("select 1\n:r b.sql", QStringLiteral("cycle-a.sql"));
    const QString b = Write("\n\n:r cycle-a.sql", QStringLiteral("b.sql"));
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    EXPECT_EQ(SplitError(a), QStringLiteral("%1 line 3: cannot include cycle-a.sql: it would include itself (%2 -> %3 -> %2).")
                                 .arg(QFileInfo(b).absoluteFilePath(), canonicalA, QFileInfo(b).canonicalFilePath()));
    const QString self = Write(":r self.sql", QStringLiteral("self.sql"));
    EXPECT_TRUE(SplitError(self).startsWith(self + QStringLiteral(" line 1: cannot include self.sql: it would include itself")));

    const QString missing = Write("select 1\n:r nowhere.sql", QStringLiteral("missing.sql"));
    EXPECT_EQ(SplitError(missing), QStringLiteral("%1 line 2: cannot include nowhere.sql: there is no such file in %2 nor "
                                                  "in the current folder %3.")
                                       .arg(missing, FDir.path(), QDir::currentPath()));
    const QString refused = Write("select 1\n\n:connect x", QStringLiteral("sub/refused.sql"));
    const QString includer = Write(":r sub/refused.sql", QStringLiteral("includer.sql"));
    EXPECT_EQ(SplitError(includer), refused + QStringLiteral(" line 3: the SQLCMD command :connect is not supported."));
    const QString dbName = Write(":r $(SQLCMDDBNAME).sql", QStringLiteral("perdb.sql"));
    EXPECT_EQ(SplitError(dbName), dbName + QStringLiteral(" line 1: :r $(SQLCMDDBNAME).sql: a file name cannot depend "
                                                          "on the database."));
}

TEST_F(SqlcmdSplit, OnErrorHoldsFromItsBatchOn)
{
    const auto file = SplitFile(Write("select 1\nGO\n:on error ignore\nselect 2\nGO\nselect 3\n:ON  ERROR  EXIT\nGO\nx"));
    ASSERT_EQ(file->BatchCount(), 4);
    EXPECT_EQ(file->BatchOnError(0), TSqlcmdOnError::Default);
    EXPECT_EQ(file->BatchOnError(1), TSqlcmdOnError::Ignore);
    EXPECT_EQ(file->BatchOnError(2), TSqlcmdOnError::Exit);
    EXPECT_EQ(file->BatchOnError(3), TSqlcmdOnError::Exit);
}

TEST_F(SqlcmdSplit, WithoutTheModeNothingChanges)
{
    TSQLFile file(Write(":setvar A 1\nselect $(A)\n/*\nGO\n*/\nGO 3\n:r x.sql"));
    file.SplitSQL();
    ASSERT_EQ(file.BatchCount(), 2);
    EXPECT_EQ(file.BatchLines(0), (QStringList{":setvar A 1", "select $(A)", "/*"}));
    EXPECT_EQ(file.BatchLines(1), (QStringList{"*/", "GO 3", ":r x.sql"}));
    EXPECT_TRUE(file.GoNWarn);
    EXPECT_EQ(file.BatchRepeat(1), 1u);
    EXPECT_EQ(file.BatchTextFor(0, QStringLiteral("s"), QStringLiteral("d")), file.BatchText(0));
}

} // namespace
