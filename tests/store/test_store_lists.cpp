// The instance and database lists, the identifier counters and the history.
#include "StoreTestSupport.h"

#include <limits>

namespace {

// Every test here works on the lists without creating the data module itself, so the base fixture
// must leave a store open; the last test closes that store and reopens it itself.
class StoreLists : public TOpenStoreTest {};

// Values that break statements built by quoting: stored, found and deleted exactly.
TEST_F(StoreLists, NamesAndPasswordsWithQuotesAndSemicolonsAreKeptExactly)
{
    // Each value is used at once as instance name, as user (with "u"), as password (with "p") and
    // as database name, so every stored text column is tested.
    const QStringList awkward = {
        "O'Brien",         "say \"hi\"",          "a;b",         "'; drop table Instances; --",
        "\"\"\"",          "x'\"';\"'y",          "SRV\\SQL2017", "tab\there",
        "line\nbreak",     QString::fromUtf8("Zürich-Ω-😀"), "%s%d",        "",
    };
    TDBListPacket packet;
    qint32 id = 1;
    for (const QString& s : awkward) {
        // The instance gets identifier id and its two databases get id*10 and id*10+1. For
        // example, the third value gets instance 3 and databases 30 and 31, so no identifier
        // repeats anywhere in the packet.
        packet.Instances.append(MakeInstance(id, s, s + "u", s + "p", false, {{id * 10, s}, {id * 10 + 1, s + "2"}}));
        ++id;
    }
    ASSERT_TRUE(Dm().UpdateDBListData(packet));
    // The whole packet must come back equal: identifiers, names, the flag and which databases
    // belong to which instance.
    EXPECT_EQ(Dm().GetDBListData(), packet);

    TInstanceAndDBArr flat = Dm().GetDBList();
    // The flat list has one entry for each instance-database pair, so there are two per value.
    ASSERT_EQ(flat.size(), awkward.size() * 2);
    // Index 2*i holds the first database of the i-th value even though these names are not in
    // alphabetical order, so instances come in identifier order; s sorts before s + "2", so it
    // comes first within its instance.
    for (qsizetype i = 0; i < awkward.size(); ++i) {
        EXPECT_EQ(flat[2 * i], (TInstanceAndDBInfo{awkward[i], awkward[i] + "u", awkward[i] + "p", false, awkward[i],
                                                   TConnectionSecurity::Unrecorded()}));
    }

    // Deleting each first database removes exactly that entry.
    TInstanceAndDBArr toDelete;
    for (const QString& s : awkward)
        toDelete.append({s, {}, {}, false, s});
    Dm().DeleteDBList(toDelete);
    // A successful deletion shows no message box.
    EXPECT_TRUE(FBoxes.Shown.isEmpty());
    flat = Dm().GetDBList();
    ASSERT_EQ(flat.size(), awkward.size());
    for (qsizetype i = 0; i < awkward.size(); ++i)
        EXPECT_EQ(flat[i].DatabaseName, awkward[i] + "2");
}

// Instances come by identifier (A is 3, B is 7), while databases within an instance come by name.
// For example, zeta has identifier 4 yet comes after Alpha (5) and beta (6).
TEST_F(StoreLists, FlatListOrder)
{
    ASSERT_TRUE(Dm().UpdateDBListData({{
        MakeInstance(7, "B", "u", "p", false, {{1, "Sales"}, {2, "HR"}, {3, "Archive"}}),
        MakeInstance(3, "A", "", "", true, {{4, "zeta"}, {5, "Alpha"}, {6, "beta"}}),
        MakeInstance(5, "Empty", "", "", true),
    }}));
    const TConnectionSecurity s = TConnectionSecurity::Unrecorded();  // each entry carries its instance's
    const TInstanceAndDBArr expected = {
        {"A", "", "", true, "Alpha", s},      {"A", "", "", true, "beta", s}, {"A", "", "", true, "zeta", s},
        {"B", "u", "p", false, "Archive", s}, {"B", "u", "p", false, "HR", s}, {"B", "u", "p", false, "Sales", s},
    };
    EXPECT_EQ(Dm().GetDBList(), expected);

    // The packet keeps ascending identifiers and each instance's stored order,
    // and holds the instance without databases.
    const TDBListPacket packet = Dm().GetDBListData();
    // "Empty" has no flat-list entry, but the packet still holds it with an empty database list.
    ASSERT_EQ(packet.Instances.size(), 3);
    EXPECT_EQ(packet.Instances[0].InstanceID, 3);
    EXPECT_EQ(packet.Instances[1].InstanceID, 5);
    EXPECT_TRUE(packet.Instances[1].Databases.isEmpty());
    EXPECT_EQ(packet.Instances[2].Databases[0].DatabaseName, "Sales");
}

TEST_F(StoreLists, DeletingTheLastDatabaseRemovesItsInstanceAndEveryEmptyOne)
{
    ASSERT_TRUE(Dm().UpdateDBListData({{
        MakeInstance(1, "One", "", "", true, {{1, "a"}}),
        MakeInstance(2, "Two", "", "", true, {{2, "a"}, {3, "b"}}),
        MakeInstance(3, "Never", "", "", true),
    }}));
    // "One"/"a" is deleted even though the user, password and flag differ, which leaves One
    // without databases, so it goes. "Nowhere" and "Two"/"zz" match nothing and are skipped
    // without a message. "Never" never had databases and goes as well, so only Two remains, with
    // both of its databases.
    Dm().DeleteDBList({{"One", "x", "y", false, "a"}, {"Nowhere", "", "", true, "a"}, {"Two", "", "", true, "zz"}});
    const TDBListPacket packet = Dm().GetDBListData();
    ASSERT_EQ(packet.Instances.size(), 1);
    EXPECT_EQ(packet.Instances[0].InstanceName, "Two");
    EXPECT_EQ(packet.Instances[0].Databases.size(), 2);
    EXPECT_TRUE(FBoxes.Shown.isEmpty());
    // An empty call still removes an instance that never had databases.
    ASSERT_TRUE(Dm().UpdateDBListData({{MakeInstance(9, "Lonely", "", "", true)}}));
    // The flat list leaves out an instance without databases, so Lonely can be seen only in the
    // packet.
    EXPECT_TRUE(Dm().GetDBList().isEmpty());
    Dm().DeleteDBList({});
    EXPECT_TRUE(Dm().GetDBListData().Instances.isEmpty());
}

TEST_F(StoreLists, FailedRewriteKeepsThePreviousLists)
{
    // This is the stored state that each failing case must leave untouched.
    const TDBListPacket before = {{MakeInstance(1, "Kept", "u", "p", false, {{1, "db"}})}};
    ASSERT_TRUE(Dm().UpdateDBListData(before));
    struct TCase {
        const char* Name;
        TDBListPacket Packet;
    };
    // Each packet breaks uniqueness only within itself, and the error box must carry the store's
    // "UNIQUE" text.
    const TCase cases[] = {
        {"instance identifier twice",
         {{MakeInstance(5, "A", "", "", true, {{1, "x"}}), MakeInstance(5, "B", "", "", true, {{2, "y"}})}}},
        {"database identifier twice",
         {{MakeInstance(5, "A", "", "", true, {{4, "x"}}), MakeInstance(6, "B", "", "", true, {{4, "y"}})}}},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        FBoxes.Shown.clear();
        EXPECT_FALSE(Dm().UpdateDBListData(tc.Packet));
        ASSERT_EQ(FBoxes.Shown.size(), 1);
        EXPECT_EQ(FBoxes.Shown[0].Caption, "Error");
        EXPECT_EQ(FBoxes.Shown[0].Icon, TMsgIcon::Error);
        EXPECT_TRUE(FBoxes.Shown[0].Text.contains("UNIQUE")) << FBoxes.Shown[0].Text.toStdString();
        EXPECT_EQ(Dm().GetDBListData(), before);
        // Both passes expect 2, so a failed rewrite also restarts the instance counter from the
        // highest stored identifier, 1. Without that, the second pass would get 3.
        EXPECT_EQ(Dm().GetNextInstanceID(), 2);
    }
    // A packet without instances empties both lists.
    EXPECT_TRUE(Dm().UpdateDBListData({}));
    EXPECT_TRUE(Dm().GetDBListData().Instances.isEmpty());
}

TEST_F(StoreLists, FailedDeletionIsShownAndChangesNothing)
{
    const TDBListPacket before = {{MakeInstance(1, "I", "", "", true, {{1, "db"}})}};
    ASSERT_TRUE(Dm().UpdateDBListData(before));
    // This is a second connection to the same file. While its transaction is open, the deletion
    // fails.
    auto other = OpenDirect();
    other->Begin();
    Dm().DeleteDBList({{"I", "", "", true, "db"}});
    other->Rollback();
    ASSERT_EQ(FBoxes.Shown.size(), 1);
    // The box text is the fixed prefix followed directly by the store's own message, with no space
    // in between.
    EXPECT_EQ(FBoxes.Shown[0].Text, "Deletion was not successful. Error Messages:database is locked");
    EXPECT_EQ(FBoxes.Shown[0].Caption, "Error");
    EXPECT_EQ(FBoxes.Shown[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(Dm().GetDBListData(), before);
}

TEST_F(StoreLists, CountersFollowTheHighestStoredIdentifier)
{
    // With no stored identifiers, both counters start at 1.
    Dm().ClearDBList();
    EXPECT_EQ(Dm().GetNextInstanceID(), 1);
    EXPECT_EQ(Dm().GetNextDatabaseID(), 1);

    ASSERT_TRUE(Dm().UpdateDBListData({{MakeInstance(3, "a", "", "", true, {{2, "x"}}),
                                        MakeInstance(7, "b", "", "", true, {{65535, "y"}})}}));
    // The counter starts one above the highest stored identifier (7 gives 8), and each call then
    // hands out the next one (9).
    EXPECT_EQ(Dm().GetNextInstanceID(), 8);
    EXPECT_EQ(Dm().GetNextInstanceID(), 9);
    // Past 65535 the counter goes on instead of wrapping onto identifiers in use.
    EXPECT_EQ(Dm().GetNextDatabaseID(), 65536);
    EXPECT_EQ(Dm().GetNextDatabaseID(), 65537);

    // A change to the lists restarts the counters from the store: instance 3
    // went with its last database, 7 is the highest left.
    Dm().DeleteDBList({{"a", "", "", true, "x"}});
    EXPECT_EQ(Dm().GetNextInstanceID(), 8);
    EXPECT_EQ(Dm().GetNextDatabaseID(), 65536);

    Dm().ClearDBList();
    EXPECT_EQ(Dm().GetNextInstanceID(), 1);
    EXPECT_EQ(Dm().GetNextDatabaseID(), 1);
}

TEST_F(StoreLists, CountersPastTheLargestIdentifierTakeFreeOnes)
{
    // No value lies above top, so the instance counter takes the lowest free identifiers: 3, 5 and
    // 6, skipping 4. The database counter still has room after top - 1, so it gives top and then
    // goes on with the free ones, 2 and 3.
    constexpr qint32 top = std::numeric_limits<qint32>::max();
    ASSERT_TRUE(Dm().UpdateDBListData({{MakeInstance(1, "a", "", "", true, {{top - 1, "x"}, {1, "y"}}),
                                        MakeInstance(2, "b", "", "", true), MakeInstance(4, "c", "", "", true),
                                        MakeInstance(top, "d", "", "", true)}}));
    EXPECT_EQ(Dm().GetNextInstanceID(), 3);
    EXPECT_EQ(Dm().GetNextInstanceID(), 5);
    EXPECT_EQ(Dm().GetNextInstanceID(), 6);
    EXPECT_EQ(Dm().GetNextDatabaseID(), top);
    EXPECT_EQ(Dm().GetNextDatabaseID(), 2);
    EXPECT_EQ(Dm().GetNextDatabaseID(), 3);

    // The handed-out identifiers are free in the store: a packet using them saves.
    TDBListPacket packet = Dm().GetDBListData();
    // The new instance uses identifiers the counters just handed out: 3 for the instance, top and
    // 2 for its databases. It saves without a UNIQUE error box.
    packet.Instances.append(MakeInstance(3, "new", "", "", true, {{top, "n1"}, {2, "n2"}}));
    EXPECT_TRUE(Dm().UpdateDBListData(packet));
    EXPECT_TRUE(FBoxes.Shown.isEmpty());
}

TEST_F(StoreLists, ClearKeepsTheHistory)
{
    ASSERT_TRUE(Dm().UpdateDBListData({{MakeInstance(1, "a", "", "", true, {{1, "x"}})}}));
    Dm().UpdateInstanceHist({"a"});
    // ClearDBList empties both lists but leaves InstanceHist as it was.
    Dm().ClearDBList();
    EXPECT_TRUE(Dm().GetDBListData().Instances.isEmpty());
    EXPECT_EQ(Dm().GetInstanceHist(), QStringList{"a"});
}

TEST_F(StoreLists, HistoryKeepsTheFirstEightNamesInOrder)
{
    EXPECT_EQ(Dm().GetInstanceHist(), QStringList());
    // Each call replaces the whole history, because no case's output holds names from the case
    // before. Ten names keep only the first eight, in the given order.
    const struct {
        QStringList In;
        QStringList Out;
    } cases[] = {
        {{"a", "b"}, {"a", "b"}},
        {{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"}, {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}},
        {{"O'Brien", "\"q\";x", "SRV\\I"}, {"O'Brien", "\"q\";x", "SRV\\I"}},
        // A name may hold the character that once separated names.
        {{"Pay|Roll", "a||b", "|"}, {"Pay|Roll", "a||b", "|"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In.join(',').toStdString());
        Dm().UpdateInstanceHist(c.In);
        EXPECT_EQ(Dm().GetInstanceHist(), c.Out);
    }
    Dm().UpdateInstanceHist({"a", "b"});
    auto direct = OpenDirect();
    // A direct read of the table shows the rows numbered from 1 in list order.
    TStoreQuery q(*direct, "select ID, InstanceName from InstanceHist order by ID");
    QStringList rows;
    while (q.Step())
        rows << QString::number(q.Int(0)) + ":" + q.Text(1);
    EXPECT_EQ(rows, (QStringList{"1:a", "2:b"}));
}

} // namespace

// A store made before the connection-security columns: its instances keep
// connecting as they did (encrypted, certificates accepted), and the columns
// then hold what each entry is given.
TEST_F(StoreLists, InstancesStoredBeforeConnectionSecurityKeepTheirBehaviour)
{
    // The module is closed and its file removed, so that a store with the first layout can be
    // written in its place.
    Dm().DataModuleDestroy();
    QFile::remove(StoreFile());
    {
        TStoreConnection c;
        c.Open(StoreFile(), QLatin1String(TdmMain::StorePassword));
        c.ExecScript(FirstStoreLayout(QStringLiteral("1,1,1,0,1,1")) + QStringLiteral(
            "insert into Instances values(1,'srv','sa','pw',0);\n"
            "insert into Databases values(1,1,'db1');"));
    }
    Dm().DataModuleCreate();
    const TDBListPacket migrated = {{MakeInstance(1, "srv", "sa", "pw", false, {{1, "db1"}})}};
    // The old row reads back with its flag false and, for lack of recorded values, Unrecorded
    // security.
    EXPECT_EQ(Dm().GetDBListData(), migrated);
    ASSERT_EQ(Dm().GetDBList().size(), 1);
    EXPECT_EQ(Dm().GetDBList()[0].Security, TConnectionSecurity::Unrecorded());

    // The first entry passes an explicit empty security and the second a filled one. Closing and
    // reopening the module shows that both were stored as given.
    const TDBListPacket edited = {{MakeInstance(1, "srv", "sa", "pw", false, {{1, "db1"}}, {}),
                                   MakeInstance(2, "new", "", "", true, {{2, "db2"}},
                                                {TEncryption::Optional, false, QStringLiteral("n.example.org")})}};
    ASSERT_TRUE(Dm().UpdateDBListData(edited));
    Dm().DataModuleDestroy();
    Dm().DataModuleCreate();
    EXPECT_EQ(Dm().GetDBListData(), edited);
}
