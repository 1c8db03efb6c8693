/*
 * Unit tests for the shared helpers in untCommon: title centring, timestamps, connection strings,
 * the app data folder, the error type and the two functions that make names and server messages
 * safe to print. Each test feeds a table of inputs and compares with exact expected text, so a
 * change in padding, digits or escaping shows up as a failing row.
 */
#include "untCommon.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

TEST(CenterTitle, PadsToSixtyColumnsWithTheOddOneOnTheRight)
{
    struct Case {
        int length;
        int left;
        int right;
    };
    // The result is 60 columns, with (60 - length) / 2 '=' on the left and the rest on the right:
    // 1 gives 29 and 30, 16 gives 22 and 22. From 61 on there is no left padding, and an odd
    // length gets one '=' on the right: 61 gives 0 and 1, 62 gives 0 and 0.
    const Case cases[] = {
        {0, 30, 30}, {1, 29, 30}, {16, 22, 22}, {59, 0, 1}, {60, 0, 0}, {61, 0, 1}, {62, 0, 0}, {70, 0, 0},
    };
    for (const Case& c : cases) {
        const QString text(c.length, QLatin1Char('x'));
        const QString expected = QString(c.left, QLatin1Char('=')) + text + QString(c.right, QLatin1Char('='));
        EXPECT_EQ(CenterTitle(text), expected) << "length " << c.length;
    }
    EXPECT_EQ(CenterTitle(QStringLiteral("Error list begin")),
              QString(22, QLatin1Char('=')) + QStringLiteral("Error list begin") + QString(22, QLatin1Char('=')));
}

TEST(GetTimeStamp, TwoDigitFieldsAndTheLastTwoDigitsOfTheMilliseconds)
{
    struct Case {
        QDateTime when;
        const char* expected;
    };
    // Month, day, hour, minute and second take two digits each, and the year is not padded: year
    // 999 gives 15 characters. The milliseconds keep only their last two digits: 999 gives 99, 123
    // gives 23 and 5 gives 05.
    const Case cases[] = {
        {QDateTime(QDate(2020, 1, 1), QTime(0, 0, 0, 0)), "2020010100000000"},
        {QDateTime(QDate(2020, 1, 1), QTime(0, 0, 0, 999)), "2020010100000099"},
        {QDateTime(QDate(2019, 11, 28), QTime(15, 4, 9, 123)), "2019112815040923"},
        {QDateTime(QDate(2021, 12, 31), QTime(23, 59, 59, 5)), "2021123123595905"},
        {QDateTime(QDate(2021, 12, 31), QTime(23, 59, 59, 40)), "2021123123595940"},
        {QDateTime(QDate(999, 3, 4), QTime(5, 6, 7, 8)), "999030405060708"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetTimeStamp(c.when), QString::fromLatin1(c.expected));
}

TEST(ConnectionStrings, FormatsAreFilledInOrderWithValuesAsStored)
{
    // With integrated security, user and password are left out of the string, so "ignored" must
    // never show up in the result.
    TInstanceAndDBInfo nt{QStringLiteral("SRV1\\SQL2017"), QStringLiteral("ignored"), QStringLiteral("ignored"), true,
                          QStringLiteral("Sales")};
    EXPECT_EQ(DatabaseConnStr(nt), QStringLiteral("Provider=SQLOLEDB.1;Persist Security Info=False;Data Source=SRV1\\SQL2017;"
                                                  "Integrated Security=SSPI;Initial Catalog=Sales"));
    EXPECT_EQ(InstanceConnStr(nt.Instance()), QStringLiteral("Provider=SQLOLEDB.1;Persist Security Info=False;"
                                                             "Data Source=SRV1\\SQL2017;Integrated Security=SSPI"));

    TInstanceAndDBInfo sql{QStringLiteral("db1"), QStringLiteral("sa"), QString(), false, QStringLiteral("HR")};
    // A SQL login puts the password in double quotes, and an empty password gives Password="".
    EXPECT_EQ(DatabaseConnStr(sql), QStringLiteral("Provider=SQLOLEDB.1;Data Source=db1;Persist Security Info=True;"
                                                   "User ID=sa;Password=\"\";Initial Catalog=HR"));

    // Separators and quotes go in unchanged, and a value that itself holds
    // "%s" is not expanded again.
    TInstanceAndDBInfo odd{QStringLiteral("h"), QStringLiteral("u;x"), QStringLiteral("p\"%s;"), false, QStringLiteral("d")};
    // The values are inserted as they are: "u;x" adds a separator, and "p\"%s;" keeps its quote
    // and its %s.
    EXPECT_EQ(DatabaseConnStr(odd), QStringLiteral("Provider=SQLOLEDB.1;Data Source=h;Persist Security Info=True;"
                                                   "User ID=u;x;Password=\"p\"%s;\";Initial Catalog=d"));
}

TEST(Folders, AppDataPathIsTheMakerFolderUnderTheDataLocation)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The environment is restored before any assertion, so a failure cannot leak the temporary
    // XDG_DATA_HOME into later tests.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit() + "/nested/share");
    const QString path = GetAppDataPath();
    qputenv("XDG_DATA_HOME", saved);

    // The path ends in a folder separator, and the nested/share folders did not exist before, so
    // the exists check shows GetAppDataPath creates the folder.
    EXPECT_EQ(path, home.path() + QStringLiteral("/nested/share/Velmora/"));
    EXPECT_TRUE(QDir(path).exists());
}

TEST(Errors, MessageSurvivesAsTextAndAsUtf8)
{
    const EOrvexaError error(QStringLiteral("File:é does not exist."));
    EXPECT_EQ(error.Message(), QStringLiteral("File:é does not exist."));
    // what() returns the message as UTF-8, so é becomes the two bytes C3 A9.
    EXPECT_STREQ(error.what(), "File:\xC3\xA9 does not exist.");
}

TEST(PrintableName, OrdinaryNamesAreUnchangedAndLineBreakingCharactersShowEscaped)
{
    const struct {
        QString Name;
        QString Shown;
    } cases[] = {
        {QStringLiteral("Sales"), QStringLiteral("Sales")},
        {QStringLiteral("host\\SQL2019,1433"), QStringLiteral("host\\SQL2019,1433")},
        {QStringLiteral("Pay Roll 2024 (\u00e9t\u00e9) \u9500\u552e \U0001F600"),
         QStringLiteral("Pay Roll 2024 (\u00e9t\u00e9) \u9500\u552e \U0001F600")},
        {QStringLiteral("a\nb\rc\td"), QStringLiteral("a\\nb\\rc\\td")},
        {QString(QStringLiteral("nul")) + QChar(0) + QStringLiteral("\x1b[2Kesc\x7f"),
         QStringLiteral("nul\\x00\\x1b[2Kesc\\x7f")},
        {QStringLiteral("c1\u0085\u009b"), QStringLiteral("c1\\x85\\x9b")},
        {QStringLiteral("ls\u2028ps\u2029"), QStringLiteral("ls\\u2028ps\\u2029")},
        {QStringLiteral("bidi\u202eexe.sql\u2066\u200f"), QStringLiteral("bidi\\u202eexe.sql\\u2066\\u200f")},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        // The inner loop checks the result itself, so no case can pass with a control character or
        // a Unicode line break left in it.
        EXPECT_EQ(PrintableName(c.Name), c.Shown) << c.Name.toStdString();
        // Nothing that starts a new line in a terminal or the log pane is left.
        for (const QChar ch : PrintableName(c.Name))
            EXPECT_TRUE(ch.unicode() >= 0x20 && ch != QChar::LineSeparator && ch != QChar::ParagraphSeparator);
    }
}

TEST(PrintableMessage, LinesStayLinesButEveryLineAfterTheFirstIsIndented)
{
    const QString indent = QStringLiteral("    ");
    EXPECT_EQ(PrintableMessage(QStringLiteral("Invalid object name 'm'."), indent),
              QStringLiteral("Invalid object name 'm'."));
    // CRLF, a lone LF and a lone CR each become one '\n' followed by the indent, so a trailing
    // '\r' leaves a last indented empty line. ESC is still escaped as \x1b.
    EXPECT_EQ(PrintableMessage(QStringLiteral("Cannot open database \"x\r\n=====\x1b[1m\" requested.\nDone\r"), indent),
              QStringLiteral("Cannot open database \"x\n    =====\\x1b[1m\" requested.\n    Done\n    "));
    // U+2028 is escaped rather than taken as a line break, so it adds no indented line.
    EXPECT_EQ(PrintableMessage(QStringLiteral("a\u2028b"), indent), QStringLiteral("a\\u2028b"));
}
