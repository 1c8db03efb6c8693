// Parts of the access layer and the engine that need no server: server
// names, connection strings, the type mapping, column names, the result
// table and its snapshots, progress rounding.
#include "untFreeTdsConf.h"
#include "untOdbcConnection.h"
#include "untResultCapture.h"
#include "untResultTable.h"
#include "untThread.h"

#include "OdbcConnectionString.h"

#include <gtest/gtest.h>

// Some cases spelled out: "(local)" and "." both become localhost, "tcp:" is stripped in either
// case and sets TcpPrefix, and blanks around host and port are trimmed. "srv,notaport" still
// yields host srv with port 0, and an instance and a port can both be given.
TEST(ServerNames, AsDbasTypeThem)
{
    struct Case {
        const char* name;
        const char* host;
        const char* instance;
        int port;
        bool tcp;
    };
    const Case cases[] = {
        {"SRV1", "SRV1", "", 0, false},
        {"SRV1\\SQL2017", "SRV1", "SQL2017", 0, false},
        {"10.0.0.5,1444", "10.0.0.5", "", 1444, false},
        {"tcp:db.example.org,1433", "db.example.org", "", 1433, true},
        {"TCP:db.example.org", "db.example.org", "", 0, true},
        {"(local)", "localhost", "", 0, false},
        {"(LOCAL)\\SQLEXPRESS", "localhost", "SQLEXPRESS", 0, false},
        {".", "localhost", "", 0, false},
        {".\\SQLEXPRESS", "localhost", "SQLEXPRESS", 0, false},
        {"  srv , 2000 ", "srv", "", 2000, false},
        {"srv\\inst,1500", "srv", "inst", 1500, false},
        {"srv,notaport", "srv", "", 0, false},
    };
    // Each expectation streams the raw name, so a failing case identifies itself.
    for (const Case& c : cases) {
        const TServerAddress a = ParseServerName(QString::fromLatin1(c.name));
        EXPECT_EQ(a.Host, QString::fromLatin1(c.host)) << c.name;
        EXPECT_EQ(a.Instance, QString::fromLatin1(c.instance)) << c.name;
        EXPECT_EQ(a.Port, c.port) << c.name;
        EXPECT_EQ(a.TcpPrefix, c.tcp) << c.name;
    }
}

// Each value is used at once as the user, the password and the database, then parsed back with
// ParseOdbc and must come back unchanged. One value is a closing brace followed by a new key, and
// it must still read back as that single value.
TEST(ConnectionString, EveryAwkwardValueSurvivesOdbcQuoting)
{
    const QStringList awkward = {
        QStringLiteral("plain"),
        QStringLiteral("semi;colon"),
        QStringLiteral("{braced}"),
        QStringLiteral("close}}brace}"),
        QStringLiteral("equals=sign"),
        QStringLiteral("it's \"quoted\""),
        QStringLiteral(" leading and trailing "),
        QStringLiteral("};PWD=injected;"),
        QString(),
        QStringLiteral("Ünïcødé €"),
    };
    // Every preferred driver is combined with both brace rules.
    for (const char* driver : OdbcDriverPreference) {
        for (const TBraceRule rule : {TBraceRule::Doubled, TBraceRule::FirstCloseSemicolon}) {
            for (const QString& value : awkward) {
                TDBConnectionData d;
                d.InstanceName = QStringLiteral("127.0.0.1,1433");
                d.Security.TrustServerCertificate = true;  // FreeTDS: server and port in the string
                d.UserName = value;
                d.UserPWD = value;
                d.DatabaseName = value;
                // Under FirstCloseSemicolon the sequence "};" cannot be quoted, so building must
                // throw EDBError rather than produce a string.
                if (rule == TBraceRule::FirstCloseSemicolon && value.contains(QLatin1String("};"))) {
                    // Such a value cannot reach that driver: say so, never send it cut short.
                    EXPECT_THROW(BuildOdbcConnectionString(QString::fromLatin1(driver), d, rule), EDBError);
                    continue;
                }
                const QString cs = BuildOdbcConnectionString(QString::fromLatin1(driver), d, rule);
                // The parser is told which brace rule to read by, matching the rule the string was
                // built with.
                const auto parsed = ParseOdbc(cs, rule == TBraceRule::FirstCloseSemicolon);
                ASSERT_FALSE(parsed.isEmpty()) << cs.toStdString();
                EXPECT_EQ(parsed.value(QStringLiteral("UID")), value) << cs.toStdString();
                EXPECT_EQ(parsed.value(QStringLiteral("PWD")), value) << cs.toStdString();
                if (!value.isEmpty()) {
                    EXPECT_EQ(parsed.value(QStringLiteral("DATABASE")), value) << cs.toStdString();
                } else {
                    // An empty database name leaves the DATABASE key out entirely.
                    EXPECT_FALSE(parsed.contains(QStringLiteral("DATABASE")));
                }
                EXPECT_EQ(parsed.value(QStringLiteral("DRIVER")), QString::fromLatin1(driver));
            }
        }
    }
}

TEST(ConnectionString, ServerAuthenticationPerDriver)
{
    TDBConnectionData d;
    d.InstanceName = QStringLiteral("tcp:srv\\inst,1500");
    d.UserName = QStringLiteral("u");
    d.UserPWD = QStringLiteral("p");
    // Unrecorded security trusts the certificate and, according to the security table below, needs
    // no freetds.conf section. That is what lets the FreeTDS strings here be built without a
    // section name.
    d.Security = TConnectionSecurity::Unrecorded();

    // The Microsoft driver gets the instance name exactly as written, including "tcp:", the
    // instance and the port.
    auto ms = ParseOdbc(BuildOdbcConnectionString(QStringLiteral("ODBC Driver 18 for SQL Server"), d));
    EXPECT_EQ(ms.value(QStringLiteral("SERVER")), QStringLiteral("tcp:srv\\inst,1500"));

    // FreeTDS: host and port apart; the port wins over the instance.
    auto tds = ParseOdbc(BuildOdbcConnectionString(QStringLiteral("FreeTDS"), d));
    EXPECT_EQ(tds.value(QStringLiteral("SERVER")), QStringLiteral("srv"));
    EXPECT_EQ(tds.value(QStringLiteral("PORT")), QStringLiteral("1500"));
    // Without a port, FreeTDS receives host and instance together in SERVER, and no PORT key is
    // written.
    d.InstanceName = QStringLiteral("srv\\inst");
    tds = ParseOdbc(BuildOdbcConnectionString(QStringLiteral("FreeTDS"), d));
    EXPECT_EQ(tds.value(QStringLiteral("SERVER")), QStringLiteral("srv\\inst"));
    EXPECT_FALSE(tds.contains(QStringLiteral("PORT")));

    // Windows authentication: a trusted connection, no login or password.
    d.NT = true;
    for (const char* driver : OdbcDriverPreference) {
        const auto nt = ParseOdbc(BuildOdbcConnectionString(QString::fromLatin1(driver), d));
        EXPECT_EQ(nt.value(QStringLiteral("TRUSTED_CONNECTION")), QStringLiteral("yes")) << driver;
        EXPECT_FALSE(nt.contains(QStringLiteral("UID"))) << driver;
        EXPECT_FALSE(nt.contains(QStringLiteral("PWD"))) << driver;
    }
}

// Each setting in each driver's words. FreeTDS takes a checked certificate
// only from a freetds.conf section (Servername=); the others name the server.
TEST(ConnectionString, ConnectionSecurityInEachDriversWords)
{
    // ms17Encrypt set to nullptr means driver 17 must refuse the settings. msHostName set to
    // nullptr means the key must be absent. tdsSection tells whether FreeTDS requires a
    // freetds.conf section for these settings.
    struct Case {
        const char* name;
        TConnectionSecurity security;
        const char* ms18Encrypt;
        const char* ms17Encrypt;  // nullptr: refused (no TDS 8)
        const char* msTrust;
        const char* msHostName;   // nullptr: not given
        const char* tdsEncryption;
        bool tdsSection;
    };
    // In these cases, a default-constructed security is Mandatory with an untrusted certificate
    // and so needs a section. Optional becomes "request" in FreeTDS and "no" for driver 17. Strict
    // cannot be expressed in driver 17. The host name " db1.example.org " is written trimmed.
    const Case cases[] = {
        {"new instance", {}, "Mandatory", "yes", "no", nullptr, "require", true},
        {"stored before", TConnectionSecurity::Unrecorded(), "Mandatory", "yes", "yes", nullptr, "require", false},
        {"optional", {TEncryption::Optional, false, {}}, "Optional", "no", "no", nullptr, "request", false},
        {"strict", {TEncryption::Strict, false, {}}, "Strict", nullptr, "no", nullptr, "strict", true},
        {"strict, trusted", {TEncryption::Strict, true, {}}, "Strict", nullptr, "yes", nullptr, "strict", false},
        {"host name given", {TEncryption::Mandatory, false, QStringLiteral(" db1.example.org ")}, "Mandatory", "yes",
         "no", "db1.example.org", "require", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDBConnectionData d;
        d.InstanceName = QStringLiteral("10.0.0.5,1444");
        d.UserName = QStringLiteral("u");
        d.UserPWD = QStringLiteral("p");
        d.Security = c.security;

        const auto ms = ParseOdbc(BuildOdbcConnectionString(QStringLiteral("ODBC Driver 18 for SQL Server"), d));
        EXPECT_EQ(ms.value(QStringLiteral("ENCRYPT")), QLatin1String(c.ms18Encrypt));
        EXPECT_EQ(ms.value(QStringLiteral("TRUSTSERVERCERTIFICATE")), QLatin1String(c.msTrust));
        // A missing key and an empty value compare alike here, so the presence check that follows
        // separates the two.
        EXPECT_EQ(ms.value(QStringLiteral("HOSTNAMEINCERTIFICATE")), QLatin1String(c.msHostName));
        EXPECT_EQ(ms.contains(QStringLiteral("HOSTNAMEINCERTIFICATE")), c.msHostName != nullptr);
        if (c.ms17Encrypt) {
            const auto ms17 = ParseOdbc(BuildOdbcConnectionString(QStringLiteral("ODBC Driver 17 for SQL Server"), d));
            EXPECT_EQ(ms17.value(QStringLiteral("ENCRYPT")), QLatin1String(c.ms17Encrypt));
        } else {
            EXPECT_THROW(BuildOdbcConnectionString(QStringLiteral("ODBC Driver 17 for SQL Server"), d), EDBError);
        }

        // When a section is needed, building without a section name throws. With one, SERVERNAME
        // replaces SERVER and PORT.
        if (c.tdsSection) {
            // Without its section the string cannot be made: never a silent downgrade.
            EXPECT_THROW(BuildOdbcConnectionString(QStringLiteral("FreeTDS"), d), EDBError);
            const auto tds = ParseOdbc(
                BuildOdbcConnectionString(QStringLiteral("FreeTDS"), d, TBraceRule::Doubled, QStringLiteral("orvexa-x")));
            EXPECT_EQ(tds.value(QStringLiteral("SERVERNAME")), QStringLiteral("orvexa-x"));
            EXPECT_FALSE(tds.contains(QStringLiteral("SERVER")));
            EXPECT_FALSE(tds.contains(QStringLiteral("PORT")));
            EXPECT_EQ(tds.value(QStringLiteral("ENCRYPTION")), QLatin1String(c.tdsEncryption));
        } else {
            const auto tds = ParseOdbc(BuildOdbcConnectionString(QStringLiteral("FreeTDS"), d));
            EXPECT_EQ(tds.value(QStringLiteral("SERVER")), QStringLiteral("10.0.0.5"));
            EXPECT_EQ(tds.value(QStringLiteral("PORT")), QStringLiteral("1444"));
            EXPECT_EQ(tds.value(QStringLiteral("ENCRYPTION")), QLatin1String(c.tdsEncryption));
        }
    }
}

// The freetds.conf section of a checked certificate: where to connect, the
// CA file, the name check; the name given for the certificate is the name
// FreeTDS connects to and checks.
TEST(ConnectionString, FreeTdsSectionOfACheckedCertificate)
{
    TDBConnectionData d;
    d.InstanceName = QStringLiteral("db1.example.org,1444");
    // The default security gives "encryption = require" and a hostname check. Host and port are
    // written as separate lines, each tab-indented and newline-ended.
    const QString body = FreeTdsSectionBody(d, QStringLiteral("/tmp/ca.pem"));
    EXPECT_EQ(body, QStringLiteral("\thost = db1.example.org\n\tport = 1444\n\ttds version = 7.4\n"
                                   "\tencryption = require\n\tca file = /tmp/ca.pem\n"
                                   "\tcheck certificate hostname = yes\n"));
    // With a certificate host name, the host line uses that name and the instance comes from
    // InstanceName. The CA argument "system" is written as given.
    d.InstanceName = QStringLiteral("srv\\inst");
    d.Security = {TEncryption::Strict, false, QStringLiteral("sql.example.org")};
    const QString strict = FreeTdsSectionBody(d, QStringLiteral("system"));
    EXPECT_TRUE(strict.contains(QStringLiteral("\thost = sql.example.org\n\tinstance = inst\n")));
    EXPECT_TRUE(strict.contains(QStringLiteral("\tencryption = strict\n\tca file = system\n")));
    // The section name follows from the body: the same body always gives the same name, and these
    // two different bodies give different names.
    EXPECT_NE(FreeTdsSectionName(body), FreeTdsSectionName(strict));
    EXPECT_EQ(FreeTdsSectionName(body), FreeTdsSectionName(body));
    // A name that would break the file's lines is refused.
    d.Security.HostNameInCertificate = QStringLiteral("a\n\tca file = /evil");
    EXPECT_THROW(FreeTdsSectionBody(d, QStringLiteral("system")), EDBError);
}

TEST(ConnectionString, TheInstalledFreeTdsBraceRuleIsFound)
{
    // Asked of the driver itself, without a server.
    const TBraceRule rule = BraceRuleOf(QStringLiteral("FreeTDS"));
    // The FreeTDS rule depends on the installed driver, so either rule is accepted. The Microsoft
    // driver 18 must use Doubled.
    EXPECT_TRUE(rule == TBraceRule::Doubled || rule == TBraceRule::FirstCloseSemicolon);
    EXPECT_EQ(BraceRuleOf(QStringLiteral("ODBC Driver 18 for SQL Server")), TBraceRule::Doubled);
}

TEST(DriverTexts, MessagesGoBackToTheServersOrder)
{
    // The native code defaults to 0, and SQLState is "42000" for errors and "01000" otherwise.
    auto msg = [](const char* text, int line, int native = 0, bool error = false) {
        TDBMessage m;
        m.Description = QString::fromLatin1(text);
        m.Line = line;
        m.NativeError = native;
        m.IsError = error;
        m.SQLState = error ? QStringLiteral("42000") : QStringLiteral("01000");
        return m;
    };
    auto texts = [](const QList<TDBMessage>& list) {
        QStringList out;
        for (const auto& m : list)
            out << m.Description;
        return out;
    };
    struct Case {
        QList<TDBMessage> in;
        QStringList out;
        const char* why;
    };
    const Case cases[] = {
        {{msg("e", 5, 50000, true), msg("b", 2), msg("c", 3), msg("d", 4), msg("a", 1)}, {"a", "b", "c", "d", "e"},
         "an error swapped to the front"},
        {{msg("three", 4, 50000), msg("two", 3)}, {"two", "three"}, "RAISERROR below 11 ranked over PRINT"},
        {{msg("a", 1), msg("in proc", 5), msg("c", 3)}, {"a", "in proc", "c"}, "one rank: left as it came"},
        {{msg("e", 5, 208, true), msg("a", 0)}, {"e", "a"}, "a record without a line: left as it came"},
    };
    for (const Case& c : cases) {
        // "earlier call" sits before the start index 1 passed to RestoreServerOrder and must stay
        // first in every case.
        QList<TDBMessage> list = {msg("earlier call", 9)};
        list += c.in;
        RestoreServerOrder(list, 1);
        EXPECT_EQ(texts(list), QStringList{"earlier call"} + c.out) << c.why;
    }
}

TEST(DriverTexts, PrefixesAreRemoved)
{
    // Every leading bracketed driver tag is removed, and brackets later in the text stay.
    EXPECT_EQ(StripDriverPrefixes(QStringLiteral("[FreeTDS][SQL Server]Invalid object name 'x'.")),
              QStringLiteral("Invalid object name 'x'."));
    EXPECT_EQ(StripDriverPrefixes(QStringLiteral("[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Boom")),
              QStringLiteral("Boom"));
    EXPECT_EQ(StripDriverPrefixes(QStringLiteral("No prefix [kept]")), QStringLiteral("No prefix [kept]"));
}

// Comparing FieldTypeName strings makes a failure print type names, not numbers. The unknown code
// 999 must map to ftUnknown.
TEST(TypeMapping, EveryCodeOfTheTable)
{
    struct Case {
        TDataType code;
        TFieldType kind;
    };
    const Case cases[] = {
        {adSmallInt, ftSmallint},      {adTinyInt, ftSmallint},        {adBoolean, ftSmallint},
        {adInteger, ftInteger},        {adError, ftInteger},           {adUnsignedInt, ftInteger},
        {adUnsignedTinyInt, ftWord},   {adUnsignedSmallInt, ftWord},   {adBigInt, ftLargeint},
        {adUnsignedBigInt, ftLargeint}, {adSingle, ftFloat},           {adDouble, ftFloat},
        {adCurrency, ftBCD},           {adDate, ftDateTime},           {adFileTime, ftDateTime},
        {adDBTimeStamp, ftDateTime},   {adDBFileTime, ftDateTime},     {adDBDate, ftDate},
        {adDBTime, ftTime},            {adVarChar, ftString},          {adChar, ftFixedChar},
        {adBSTR, ftWideString},        {adVarWChar, ftWideString},     {adWChar, ftFixedWideChar},
        {adLongVarChar, ftMemo},       {adLongVarWChar, ftWideMemo},   {adBinary, ftBytes},
        {adVarBinary, ftVarBytes},     {adLongVarBinary, ftBlob},      {adGUID, ftGuid},
        {adVariant, ftVariant},        {adPropVariant, ftVariant},     {adIUnknown, ftInterface},
        {adIDispatch, ftIDispatch},    {adChapter, ftDataSet},         {adEmpty, ftUnknown},
        {adUserDefined, ftUnknown},    {TDataType(999), ftUnknown},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(FieldTypeName(MapColumnType(c.code)), FieldTypeName(c.kind)) << int(c.code);
}

TEST(TypeMapping, DecimalRulesSizesAndPrecisions)
{
    struct Case {
        TDataType code;
        int precision, scale;
        qint64 definedSize;
        TFieldType kind;
        int size, columnPrecision;
    };
    // In these cases, adNumeric with precision up to 19 and scale up to 4 becomes BCD with Size
    // set to the scale (18,2 gives 2 and 18). Precision 20, or scale 6, becomes FMTBcd. Scale 0
    // with precision 9 becomes an integer, while 10,0 stays BCD.
    const Case cases[] = {
        {adNumeric, 18, 2, 19, ftBCD, 2, 18},
        {adNumeric, 19, 4, 19, ftBCD, 4, 19},
        {adNumeric, 20, 2, 19, ftFMTBcd, 2, 20},
        {adNumeric, 10, 6, 19, ftFMTBcd, 6, 10},
        {adNumeric, 9, 0, 19, ftInteger, 0, 0},
        {adNumeric, 10, 0, 19, ftBCD, 0, 10},
        {adDecimal, 9, 0, 19, ftBCD, 0, 9},  // the integer rule is adNumeric's only
        {adVarNumeric, 30, 10, 19, ftFMTBcd, 10, 30},
        {adCurrency, 19, 4, 8, ftBCD, 4, 19},
        {adCurrency, 19, 255, 8, ftBCD, 4, 19},  // scale byte 255 reads as -1
        {adVarWChar, 0, 0, 40, ftWideString, 40, 0},
        {adChar, 0, 0, 10, ftFixedChar, 10, 0},
        {adVarBinary, 0, 0, 16, ftVarBytes, 16, 0},
        {adGUID, 0, 0, 16, ftGuid, 38, 0},
        {adLongVarWChar, 0, 0, 0, ftWideMemo, 0, 0},
        {adInteger, 10, 0, 4, ftInteger, 0, 0},
    };
    for (const Case& c : cases) {
        TDBField f;
        f.Name = QStringLiteral("x");
        f.Type = c.code;
        f.Precision = c.precision;
        f.NumericScale = c.scale;
        f.DefinedSize = c.definedSize;
        const TResultColumnDef d = ResultColumnFor(f);
        EXPECT_STREQ(FieldTypeName(d.Type), FieldTypeName(c.kind)) << int(c.code) << " " << c.precision << "," << c.scale;
        EXPECT_EQ(d.Size, c.size) << int(c.code) << " " << c.precision << "," << c.scale;
        EXPECT_EQ(d.Precision, c.columnPrecision) << int(c.code) << " " << c.precision << "," << c.scale;
    }
    TDBField bit;
    bit.Type = adBoolean;
    // A bit column is marked IsTruth, and its type stays ftSmallint as in the mapping table.
    EXPECT_TRUE(ResultColumnFor(bit).IsTruth);
}

TEST(ColumnNames, UnnamedRepeatedAndLeftOut)
{
    auto field = [](const char* name, TDataType type = adInteger) {
        TDBField f;
        f.Name = QString::fromLatin1(name);
        f.Type = type;
        return f;
    };
    struct Case {
        QList<TDBField> fields;
        QStringList names;
        std::vector<int> sources;
    };
    // Unnamed columns are numbered COLUMN1, COLUMN2. A repeat, compared regardless of case, gets
    // _1, _2 by its position, and a suffix skips names already taken: id_1, id, id becomes id_1,
    // id, id_2. adUserDefined and adEmpty fields are dropped, and sources lists the field index
    // behind each column kept, here 1 and 3.
    const Case cases[] = {
        {{field(""), field("")}, {"COLUMN1", "COLUMN2"}, {0, 1}},
        {{field("a"), field("A")}, {"a", "A_1"}, {0, 1}},
        {{field("id"), field("id"), field("ID")}, {"id", "id_1", "ID_2"}, {0, 1, 2}},
        {{field("id_1"), field("id"), field("id")}, {"id_1", "id", "id_2"}, {0, 1, 2}},
        {{field(""), field("COLUMN1"), field("")}, {"COLUMN1", "COLUMN1_1", "COLUMN2"}, {0, 1, 2}},
        {{field("u", adUserDefined), field("k"), field("e", adEmpty), field("")}, {"k", "COLUMN1"}, {1, 3}},
    };
    for (const Case& c : cases) {
        std::vector<int> sources;
        const QList<TResultColumnDef> cols = BuildResultColumns(c.fields, &sources);
        QStringList names;
        for (const auto& col : cols)
            names << col.Name;
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(sources, c.sources);
    }
}

TEST(ResultTable, TypedColumnsNullsAndTexts)
{
    TResultTable t;
    // Each entry is name, type, size, precision and the truth flag, so bcd holds scale 2 at
    // precision 18.
    t.DefineColumns({
        {QStringLiteral("i16"), ftSmallint, 0, 0, false},
        {QStringLiteral("flag"), ftSmallint, 0, 0, true},
        {QStringLiteral("w"), ftWord, 0, 0, false},
        {QStringLiteral("i32"), ftInteger, 0, 0, false},
        {QStringLiteral("i64"), ftLargeint, 0, 0, false},
        {QStringLiteral("f"), ftFloat, 0, 0, false},
        {QStringLiteral("bcd"), ftBCD, 2, 18, false},
        {QStringLiteral("fmt"), ftFMTBcd, 6, 20, false},
        {QStringLiteral("dt"), ftDateTime, 0, 0, false},
        {QStringLiteral("d"), ftDate, 0, 0, false},
        {QStringLiteral("t"), ftTime, 0, 0, false},
        {QStringLiteral("s"), ftWideString, 40, 0, false},
        {QStringLiteral("b"), ftVarBytes, 4, 0, false},
    });
    // Each Append fills the next column in order and Post ends the row. The values cover the
    // limits of each integer width.
    t.AppendInteger(-32768);
    t.AppendInteger(1);
    t.AppendInteger(65535);
    t.AppendInteger(-2147483647 - 1);
    t.AppendInteger(std::numeric_limits<qint64>::min());
    t.AppendFloat(0.1);
    t.AppendDecimal("-.05");
    t.AppendDecimal("-12345678901234.123456");
    t.AppendTicks(TicksFromParts(2019, 11, 28, 15, 4, 9, 123000000));
    t.AppendTicks(TicksFromParts(1, 1, 1, 0, 0, 0, 0));
    // Taking the ticks modulo TicksPerDay leaves only the time of day, which displays with seven
    // fractional digits.
    t.AppendTicks(TicksFromParts(1, 1, 1, 23, 59, 59, 999999900) % TicksPerDay);
    t.AppendText(QStringLiteral("Zoë"));
    t.AppendBytes(QByteArray("\x00\xFF", 2));
    t.Post();
    // One null per column, thirteen in all, makes the second row entirely null.
    for (int i = 0; i < 13; ++i)
        t.AppendNull();
    t.Post();

    ASSERT_EQ(t.RowCount(), 2);
    // Among the expected texts: -.05 shows as -0.05, the date column shows no time, and bytes show
    // as 0x followed by uppercase hex.
    const QStringList expected = {"-32768", "1", "65535", "-2147483648", "-9223372036854775808", "0.1", "-0.05",
                                  "-12345678901234.123456", "2019-11-28 15:04:09.123", "0001-01-01",
                                  "23:59:59.9999999", "Zoë", "0x00FF"};
    for (int c = 0; c < t.ColumnCount(); ++c) {
        EXPECT_EQ(t.DisplayText(0, c), expected[c]) << t.Column(c).Name.toStdString();
        EXPECT_FALSE(t.IsNull(0, c));
        EXPECT_TRUE(t.IsNull(1, c));
        EXPECT_EQ(t.DisplayText(1, c), QString());
        EXPECT_FALSE(t.Value(1, c).isValid());
    }
    EXPECT_EQ(t.AsInteger(0, 6), -5);  // scaled by 10^2
    // ColumnIndex finds "bcd" under "BCD", so lookup ignores case.
    EXPECT_EQ(t.ColumnIndex(QStringLiteral("BCD")), 6);
}

TEST(ResultTable, SnapshotStaysWhileTheTableMovesOn)
{
    TResultTable t;
    t.DefineColumns({{QStringLiteral("n"), ftInteger, 0, 0, false}, {QStringLiteral("s"), ftWideString, 10, 0, false}});
    // Every third row, starting at 0, has a null text.
    for (int i = 0; i < 70000; ++i) {  // several chunks and null words
        t.AppendInteger(i);
        if (i % 3 == 0)
            t.AppendNull();
        else
            t.AppendText(QString::number(i));
        t.Post();
    }
    const TResultSnapshot first = t.Snapshot();
    TResultSnapshot copy = first;  // sharing, not copying rows

    // Redefining the columns starts the table over. The snapshot taken before must keep the old
    // rows and columns.
    t.DefineColumns({{QStringLiteral("other"), ftFloat, 0, 0, false}});
    t.AppendFloat(1.5);
    t.Post();

    ASSERT_EQ(first.RowCount(), 70000);
    EXPECT_EQ(first.ColumnCount(), 2);
    EXPECT_EQ(copy.AsInteger(69999, 0), 69999);
    // 69999 is divisible by 3, so its text is null. 69998 leaves remainder 2, so its text is
    // "69998".
    EXPECT_TRUE(copy.IsNull(69999, 1));
    EXPECT_EQ(copy.AsText(69998, 1), QStringLiteral("69998"));
    EXPECT_EQ(t.RowCount(), 1);
    EXPECT_EQ(t.ColumnCount(), 1);

    // A table loaded from a snapshot copies only when it is changed.
    TResultTable loaded;
    loaded.LoadFromSnapshot(first);
    loaded.AppendInteger(-1);
    loaded.AppendText(QStringLiteral("new"));
    loaded.Post();
    // The loaded table grows to 70001 rows while the snapshot it came from still reports 70000.
    EXPECT_EQ(loaded.RowCount(), 70001);
    EXPECT_EQ(first.RowCount(), 70000);
    EXPECT_EQ(loaded.AsText(70000, 1), QStringLiteral("new"));
}

TEST(ResultTable, ValuesSurviveEveryChunkBoundary)
{
    // Chunks grow from 256 values to 16,384, text stores from 4 K characters
    // to 128 K: 40,000 rows cross every boundary of both, and a copy (the
    // table written after a snapshot) keeps every value too.
    TResultTable table;
    table.DefineColumns({{QStringLiteral("n"), ftLargeint, 0, 0, false},
                         {QStringLiteral("s"), ftWideString, 100, 0, false},
                         {QStringLiteral("b"), ftVarBytes, 8, 0, false}});
    constexpr qint64 rows = 40000;
    // Row i has a text of i % 97 x's followed by i, so lengths vary; i = 100, for example, gives
    // "xxx100".
    const auto text = [](qint64 i) { return QString(int(i % 97), QLatin1Char('x')) + QString::number(i); };
    for (qint64 i = 0; i < rows; ++i) {
        table.AppendInteger(i * 3);
        if (i % 11 == 0)
            table.AppendNull();
        else
            table.AppendText(text(i));
        const QByteArray bytes = QByteArray::number(i);
        table.AppendBytes(bytes);
        table.Post();
    }
    const TResultSnapshot before = table.Snapshot();
    table.AppendInteger(-1);  // the table moves on: its storage is copied
    table.AppendText(u"last");
    table.AppendBytes("z");
    table.Post();
    // Both the snapshot and the table that moved on are read through the common TResultView
    // interface. ASSERT stops at the first wrong row instead of reporting thousands.
    for (const TResultView* view : {static_cast<const TResultView*>(&before), static_cast<const TResultView*>(&table)}) {
        for (qint64 i = 0; i < rows; ++i) {
            ASSERT_EQ(view->AsInteger(i, 0), i * 3) << i;
            ASSERT_EQ(view->IsNull(i, 1), i % 11 == 0) << i;
            if (i % 11 != 0) {
                ASSERT_EQ(view->AsText(i, 1).toString(), text(i)) << i;
            }
            ASSERT_EQ(view->AsBytes(i, 2).toByteArray(), QByteArray::number(i)) << i;
        }
    }
    EXPECT_EQ(before.RowCount(), rows);
    EXPECT_EQ(table.RowCount(), rows + 1);
    EXPECT_EQ(table.AsText(rows, 1).toString(), QStringLiteral("last"));
}

TEST(Progress, RoundsHalfToEven)
{
    struct Case {
        int part, whole, percent;
    };
    // Halves go to the even percent: 1/8 = 12.5 gives 12, 3/8 = 37.5 gives 38, 1/200 = 0.5 gives 0
    // and 3/200 = 1.5 gives 2.
    const Case cases[] = {{1, 8, 12}, {3, 8, 38}, {5, 8, 62}, {7, 8, 88}, {1, 3, 33}, {2, 3, 67},
                          {3, 3, 100}, {1, 1, 100}, {1, 200, 0}, {3, 200, 2}, {0, 5, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(int(RoundPercent(c.part, c.whole)), c.percent) << c.part << "/" << c.whole;
}

TEST(Helpers, FileNamesAndTrimming)
{
    // Both slash and backslash separate folders, and a bare name comes back as it is.
    EXPECT_EQ(ExtractFileName(QStringLiteral("/a/b/01.sql")), QStringLiteral("01.sql"));
    EXPECT_EQ(ExtractFileName(QStringLiteral("C:\\scripts\\02.sql")), QStringLiteral("02.sql"));
    EXPECT_EQ(ExtractFileName(QStringLiteral("03.sql")), QStringLiteral("03.sql"));
    // Control characters such as \x01 are trimmed together with blanks, and an all-blank text
    // becomes an empty QString.
    EXPECT_EQ(TrimBlanksAndControls(QStringLiteral("\r\n \t\x01select 1\r\n")), QStringLiteral("select 1"));
    EXPECT_EQ(TrimBlanksAndControls(QStringLiteral(" \r\n\r\n ")), QString());
    EXPECT_EQ(UserCancelException().Message(), QStringLiteral("User has canceled current operation."));
}

namespace {

// A recordset over rows held in memory. The server cannot send a column of a
// type the mapping leaves out (the sandbox has none, and SQL Server's CLR
// types need a real server), so capture of such columns is checked here.
class TListRecordset : public TDBRecordset {
public:
    std::vector<TDBField> Fields;
    QList<QVariantList> Rows;
    // Row is the index of the current row into Rows. MoveNext only increments it, and Eof compares
    // it with the row count.
    qsizetype Row = 0;
    // The returned views point into these mutable buffers, so each view stays valid only until the
    // next call that fills the same buffer. AsDecimalText and AsBytes share Bytes.
    mutable QString Text;
    mutable QByteArray Bytes;

    // The recordset always reports itself open and always reports a cache size of 1000;
    // SetCacheSize is ignored.
    int State() const override { return adStateOpen; }
    void SetCacheSize(int) override {}
    int CacheSize() const override { return 1000; }
    int FieldCount() const override { return int(Fields.size()); }
    const TDBField& Field(int index) const override { return Fields.at(size_t(index)); }
    // The name lookup ignores case and returns -1 when no field matches.
    int FieldIndex(const QString& name) const override
    {
        for (size_t i = 0; i < Fields.size(); ++i)
            if (Fields[i].Name.compare(name, Qt::CaseInsensitive) == 0)
                return int(i);
        return -1;
    }
    bool Eof() const override { return Row >= Rows.size(); }
    void MoveNext() override { ++Row; }
    // An invalid QVariant in a cell stands for SQL NULL.
    bool IsNull(int f) const override { return !Rows[Row][f].isValid(); }
    qint64 AsInteger(int f) const override { return Rows[Row][f].toLongLong(); }
    double AsFloat(int f) const override { return Rows[Row][f].toDouble(); }
    QByteArrayView AsDecimalText(int f) const override
    {
        Bytes = Rows[Row][f].toString().toLatin1();
        return Bytes;
    }
    // Milliseconds become the nanosecond field, so 6 ms is passed on as 6000000.
    TDBTimeStamp AsTimeStamp(int f) const override
    {
        const QDateTime t = Rows[Row][f].toDateTime();
        return {t.date().year(), t.date().month(), t.date().day(), t.time().hour(), t.time().minute(),
                t.time().second(), t.time().msec() * 1000000};
    }
    QStringView AsString(int f) const override
    {
        Text = Rows[Row][f].toString();
        return Text;
    }
    QByteArrayView AsBytes(int f) const override
    {
        Bytes = Rows[Row][f].toByteArray();
        return Bytes;
    }
    QVariant Value(int f) const override { return Rows[Row][f]; }
    // There is only one result set, so this reports no further set, with affected set to -1.
    bool NextRecordset(qint64& affected) override
    {
        affected = -1;
        return false;
    }
    void Close() override {}
};

// Builds a field description with the given name, type, precision and scale; DefinedSize keeps its
// default.
TDBField Described(const char* name, TDataType type, int precision = 0, int scale = 0)
{
    TDBField f;
    f.Name = QString::fromLatin1(name);
    f.Type = type;
    f.Precision = precision;
    f.NumericScale = scale;
    return f;
}

} // namespace

// The shape field (adUserDefined) and the unnamed adEmpty field are left out, leaving 5 of the 7
// columns. Every value kept must still come from its own field.
TEST(ResultCapture, LeftOutColumnsKeepTheOthersAligned)
{
    TListRecordset rs;
    rs.Fields = {Described("id", adInteger), Described("shape", adUserDefined), Described("flag", adBoolean),
                 Described("", adEmpty), Described("amount", adNumeric, 18, 2), Described("", adVarWChar),
                 Described("stamp", adDBTimeStamp)};
    rs.Rows = {
        {1, QByteArray("\x01\x02"), -1, 5, QStringLiteral("12.50"), QStringLiteral("a"),
         QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6))},
        {2, QVariant(), 0, QVariant(), QVariant(), QVariant(), QVariant()},
    };
    TResultTable table;
    TResultCapture capture;
    // The columns are first built from the recordset's fields, and then the rows are read into
    // them.
    capture.CreateResultFields(rs, table);
    capture.FillResult(rs, table);

    ASSERT_EQ(table.ColumnCount(), 5);
    QStringList names;
    for (int c = 0; c < table.ColumnCount(); ++c)
        names << table.Column(c).Name;
    // The unnamed adVarWChar field becomes COLUMN1, because the dropped adEmpty field is not
    // counted.
    EXPECT_EQ(names, (QStringList{"id", "flag", "amount", "COLUMN1", "stamp"}));
    ASSERT_EQ(table.RowCount(), 2);
    EXPECT_EQ(table.DisplayText(0, 0), QStringLiteral("1"));
    EXPECT_EQ(table.DisplayText(0, 1), QStringLiteral("1"));  // true (-1) is stored as 1
    EXPECT_EQ(table.DisplayText(0, 2), QStringLiteral("12.50"));
    EXPECT_EQ(table.DisplayText(0, 3), QStringLiteral("a"));
    // The 6 ms of the source time display as .006.
    EXPECT_EQ(table.DisplayText(0, 4), QStringLiteral("2024-01-02 03:04:05.006"));
    EXPECT_EQ(table.DisplayText(1, 0), QStringLiteral("2"));
    EXPECT_EQ(table.DisplayText(1, 1), QStringLiteral("0"));
    // In the second row, amount, COLUMN1 and stamp are null, while id and flag hold 2 and 0.
    for (int c = 2; c < 5; ++c)
        EXPECT_TRUE(table.IsNull(1, c));
}
