// The options row and its edit buffer dsOptions, as the options dialog uses
// them: edit, OK (post, then RefreshOptions) and Cancel.
#include "StoreTestSupport.h"

namespace {

// The helpers read and write the options row over their own connection, bypassing the module.
// Tests create their modules themselves.
class StoreOptions : public TStoreTest {
protected:
    // Reads row 1 column by column through OptionColumns, booleans through Bool and the rest
    // through Int. Without that row it returns a default TConfig.
    TConfig StoredRow()
    {
        auto c = OpenDirect();
        TStoreQuery q(*c, QStringLiteral("select * from Options where Id = 1"));
        TConfig row;
        if (q.Step())
            for (const TOptionColumn& o : OptionColumns) {
                const int col = q.ColumnIndex(QLatin1String(o.Column));
                o.Set(row, o.IsBool ? int(q.Bool(col)) : int(q.Int(col)));
            }
        return row;
    }
    // Every caller runs this only while no module of its own holds the store: after
    // DataModuleDestroy or after NewStore.
    void SetStored(const QString& sql)
    {
        auto c = OpenDirect();
        c->ExecScript(sql);
    }
    // Each column's NewStore value is what a new store writes into the row.
    static TConfig Defaults()
    {
        TConfig c;
        for (const TOptionColumn& o : OptionColumns)
            o.Set(c, o.NewStore);
        return c;
    }
    // Creates a store with its defaults; the local module goes out of scope before the test opens
    // its own.
    void NewStore()
    {
        TdmMain dm;
        dm.DataModuleCreate();
    }
};

TEST_F(StoreOptions, OkWithoutChangeSavesNothingAndStillReloads)
{
    NewStore();
    const QByteArray before = ReadAll(StoreFile());
    TdmMain dm;
    dm.DataModuleCreate();
    CurrentConfig = {};  // stands for values that differ from the row
    ASSERT_FALSE(dm.dsOptions.IsEditing());
    // Post with no edit pending; RefreshOptions still reloads the row and brings back the defaults
    // over the cleared config.
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_EQ(CurrentConfig, Defaults());
    dm.DataModuleDestroy();
    // The file's bytes are unchanged, so the Post wrote nothing.
    EXPECT_EQ(ReadAll(StoreFile()), before);
}

TEST_F(StoreOptions, EachEditedOptionIsSavedAndReloaded)
{
    NewStore();
    // The store is shared across passes, so each pass starts from the values the previous pass
    // saved.
    for (const TOptionColumn& o : OptionColumns) {
        if (!o.Edited)
            continue;
        SCOPED_TRACE(o.Column);
        TdmMain dm;
        dm.DataModuleCreate();
        const TConfig was = CurrentConfig;
        // A truth value flips; an integer goes to its far end.
        const int value = o.IsBool ? 1 - o.Get(was) : (o.Get(was) == o.Max ? o.Min : o.Max);
        // A boolean at 1 becomes 0. An integer at its Min goes to its Max, and one already at its
        // Max goes to its Min.
        dm.dsOptions.SetIntValue(o.Field, value);
        EXPECT_TRUE(dm.dsOptions.IsEditing());
        EXPECT_EQ(dm.dsOptions.IntValue(o.Field), value);
        // Until OK reloads it, the options in force stay as they were.
        EXPECT_EQ(CurrentConfig, was);
        dm.dsOptions.Post();
        EXPECT_FALSE(dm.dsOptions.IsEditing());
        dm.RefreshOptions();
        TConfig expected = was;
        o.Set(expected, value);
        EXPECT_EQ(CurrentConfig, expected);
        dm.DataModuleDestroy();
        // Only the edited column differs from before in the stored row.
        EXPECT_EQ(StoredRow(), expected);
    }
}

TEST_F(StoreOptions, DatabasesAtATimeTakesOneToSixtyFour)
{
    NewStore();
    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_EQ(dm.dsOptions.Parallelism(), 1);
    EXPECT_EQ(CurrentConfig.Parallelism, 1);
    // Out-of-range values throw and leave the buffer out of editing.
    for (const int bad : {0, -1, 65})
        EXPECT_THROW(dm.dsOptions.SetParallelism(bad), EOrvexaError) << bad;
    EXPECT_FALSE(dm.dsOptions.IsEditing());
    dm.dsOptions.SetParallelism(64);
    // A rejected value after an accepted one leaves 64 in the buffer.
    EXPECT_THROW(dm.dsOptions.SetParallelism(65), EOrvexaError);
    EXPECT_EQ(dm.dsOptions.Parallelism(), 64);
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_EQ(CurrentConfig.Parallelism, 64);
    dm.DataModuleDestroy();
    // A value written by hand outside the range is brought into it.
    SetStored(QStringLiteral("update Options set Parallelism = 500 where Id = 1;"));
    dm.DataModuleCreate();
    EXPECT_EQ(CurrentConfig.Parallelism, 64);
    dm.DataModuleDestroy();
    SetStored(QStringLiteral("update Options set Parallelism = NULL where Id = 1;"));
    dm.DataModuleCreate();
    // NULL reads as 1, the low end of the range, where a boolean column reads NULL as false.
    EXPECT_EQ(CurrentConfig.Parallelism, 1);
}

TEST_F(StoreOptions, AStoreMadeBeforeTheOptionGetsItsColumnWhenOpened)
{
    // The first store layout, with its lists and its options as a user left them.
    QDir().mkpath(StoreFolder());
    {
        TStoreConnection c;
        c.Open(StoreFile(), QLatin1String(TdmMain::StorePassword));
        c.ExecScript(FirstStoreLayout(QStringLiteral("0,1,1,1,0,1")) + QStringLiteral(
            "insert into Instances values(1,'srv',NULL,NULL,1);\n"
            "insert into Databases values(1,1,'db1');\n"
            "insert into InstanceHist values(1,'srv');"));
    }
    // Gives each row's cells joined by '|', so whole tables can be compared as text.
    const auto dump = [&](const char* sql) {
        auto c = OpenDirect();
        TStoreQuery q(*c, QLatin1String(sql));
        QStringList rows;
        while (q.Step()) {
            QStringList cells;
            for (int i = 0; i < q.ColumnCount(); ++i)
                cells << q.Text(i);
            rows << cells.join(QLatin1Char('|'));
        }
        return rows;
    };
    // Instances gains its connection-security columns (test_store_lists.cpp).
    const char* const others[] = {"select * from System", "select InstanceID, InstanceName, UserName, UserPWD, NT "
                                  "from Instances", "select * from Databases", "select * from InstanceHist",
                                  "select name, sql from sqlite_master where name not in ('Options', 'Instances') "
                                  "order by name"};
    // Snapshot taken before the module first opens the old store.
    QList<QStringList> before;
    for (const char* sql : others)
        before << dump(sql);

    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_EQ(CurrentConfig.Parallelism, 1);
    EXPECT_FALSE(CurrentConfig.SqlcmdMode);
    EXPECT_FALSE(CurrentConfig.ReceiveResults);
    EXPECT_TRUE(CurrentConfig.MergeResults);
    EXPECT_FALSE(CurrentConfig.TransExecution);
    dm.DataModuleDestroy();

    EXPECT_EQ(dump("select * from Options"), QStringList{QStringLiteral("1|0|1|1|1|0|1||1|0|0")});
    for (size_t i = 0; i < std::size(others); ++i)
        EXPECT_EQ(dump(others[i]), before[qsizetype(i)]) << others[i];

    // Opened again, nothing changes; the new option saves like any other.
    const QByteArray migrated = ReadAll(StoreFile());
    dm.DataModuleCreate();
    dm.DataModuleDestroy();
    // A second open writes nothing: the file's bytes stay the same.
    EXPECT_EQ(ReadAll(StoreFile()), migrated);
    dm.DataModuleCreate();
    dm.dsOptions.SetParallelism(8);
    dm.dsOptions.SetQueryTimeout(30);
    dm.dsOptions.Post();
    dm.DataModuleDestroy();
    // Against the migrated row, only the Parallelism and QueryTimeout fields differ: 1 becomes 8
    // and 0 becomes 30.
    EXPECT_EQ(dump("select * from Options"), QStringList{QStringLiteral("1|0|1|1|1|0|1||8|0|30")});
    EXPECT_EQ(CurrentConfig.ExtraCAFile, QString());
}

TEST_F(StoreOptions, AStoreWithDatabasesAtATimeGetsSqlcmdModeOff)
{
    // The layout that had "Databases at a time" and no SQLCMD mode yet.
    NewStore();
    // Rebuilding Options from a select keeps only the listed columns and the one row; Parallelism
    // 5 shows the old value survives.
    SetStored(QStringLiteral("create table Options2 as select Id, ReceiveResults, ContinueOnError, SaveList, "
                             "MergeResults, TransExecution, CopyTitle, Parallelism from Options;\n"
                             "drop table Options;\n"
                             "alter table Options2 rename to Options;\n"
                             "update Options set Parallelism = 5 where Id = 1;"));
    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_FALSE(CurrentConfig.SqlcmdMode);
    EXPECT_EQ(CurrentConfig.Parallelism, 5);
    dm.dsOptions.SetValue(TOptionField::SqlcmdMode, true);
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_TRUE(CurrentConfig.SqlcmdMode);
    EXPECT_EQ(CurrentConfig.Parallelism, 5);
    dm.DataModuleDestroy();
    // The stored row holds SqlcmdMode on, so opening added a column that saves.
    EXPECT_TRUE(StoredRow().SqlcmdMode);
}

TEST_F(StoreOptions, QueryTimeoutTakesZeroTo65534Seconds)
{
    // A store of the layout before the option: its Parallelism stays, the
    // time-out arrives as "none".
    NewStore();
    SetStored(QStringLiteral("create table OptionsOld as select Id, ReceiveResults, ContinueOnError, SaveList, "
                             "MergeResults, TransExecution, CopyTitle, Parallelism from Options;\n"
                             "drop table Options;\n"
                             "alter table OptionsOld rename to Options;\n"
                             "update Options set Parallelism = 5 where Id = 1;"));
    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_EQ(CurrentConfig.Parallelism, 5);
    EXPECT_EQ(CurrentConfig.QueryTimeout, 0);
    EXPECT_EQ(dm.dsOptions.QueryTimeout(), 0);
    // -1 and 65535 throw and leave the buffer out of editing; 65534 is the highest accepted.
    for (const int bad : {-1, 65535})
        EXPECT_THROW(dm.dsOptions.SetQueryTimeout(bad), EOrvexaError) << bad;
    EXPECT_FALSE(dm.dsOptions.IsEditing());
    dm.dsOptions.SetQueryTimeout(65534);
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_EQ(CurrentConfig.QueryTimeout, 65534);
    dm.DataModuleDestroy();
    EXPECT_EQ(StoredRow().QueryTimeout, 65534);
    // A value written by hand outside the range is brought into it.
    for (const auto& [stored, read] : {std::pair{"100000", 65534}, {"-5", 0}, {"NULL", 0}}) {
        SetStored(QStringLiteral("update Options set QueryTimeout = %1 where Id = 1;").arg(QLatin1String(stored)));
        dm.DataModuleCreate();
        EXPECT_EQ(CurrentConfig.QueryTimeout, read) << stored;
        dm.DataModuleDestroy();
    }
}

TEST_F(StoreOptions, CancelDropsTheEdit)
{
    NewStore();
    const QByteArray before = ReadAll(StoreFile());
    TdmMain dm;
    dm.DataModuleCreate();
    // Cancel takes both edits back to the stored row, and the options in force never changed.
    dm.dsOptions.SetValue(TOptionField::SaveList, false);
    dm.dsOptions.SetValue(TOptionField::TransExecution, false);
    EXPECT_FALSE(dm.dsOptions.Value(TOptionField::SaveList));
    dm.dsOptions.Cancel();
    EXPECT_FALSE(dm.dsOptions.IsEditing());
    EXPECT_TRUE(dm.dsOptions.Value(TOptionField::SaveList));
    EXPECT_EQ(dm.dsOptions.Values(), Defaults());
    EXPECT_EQ(CurrentConfig, Defaults());
    // A later OK without a change saves nothing either.
    dm.dsOptions.Post();
    dm.DataModuleDestroy();
    EXPECT_EQ(ReadAll(StoreFile()), before);
}

TEST_F(StoreOptions, MergeResultsRoundTripsThroughTheStore)
{
    NewStore();
    {
        TdmMain dm;
        dm.DataModuleCreate();
        // A new store starts with MergeResults off.
        EXPECT_FALSE(CurrentConfig.MergeResults);
        dm.dsOptions.SetValue(TOptionField::MergeResults, true);
        dm.dsOptions.Post();
        dm.RefreshOptions();
        EXPECT_TRUE(CurrentConfig.MergeResults);
        dm.DataModuleDestroy();
    }
    EXPECT_TRUE(StoredRow().MergeResults);
    // The next start reads it, and an edit of another option keeps it.
    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_TRUE(CurrentConfig.MergeResults);
    // Posting an edit of CopyTitle rewrites the row but keeps MergeResults.
    dm.dsOptions.SetValue(TOptionField::CopyTitle, false);
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_TRUE(CurrentConfig.MergeResults);
    EXPECT_FALSE(CurrentConfig.CopyTitle);
    // This change is dropped by Cancel, so the stored value stays true.
    dm.dsOptions.SetValue(TOptionField::MergeResults, false);
    dm.dsOptions.Cancel();
    dm.DataModuleDestroy();
    EXPECT_TRUE(StoredRow().MergeResults);
}

TEST_F(StoreOptions, FailedSaveStaysInEditingAndTriesAgain)
{
    NewStore();
    TdmMain dm;
    dm.DataModuleCreate();
    dm.dsOptions.SetValue(TOptionField::ContinueOnError, false);
    {
        // Another writer holds the file: the save cannot take its lock.
        auto other = OpenDirect();
        other->Begin();
        // Post throws instead of returning, keeps the buffer in editing with its value and leaves
        // the options in force as they were. After the rollback, the same Post succeeds.
        EXPECT_THROW(dm.dsOptions.Post(), EOrvexaError);
        other->Rollback();
    }
    EXPECT_TRUE(dm.dsOptions.IsEditing());
    EXPECT_FALSE(dm.dsOptions.Value(TOptionField::ContinueOnError));
    EXPECT_EQ(CurrentConfig, Defaults());
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_FALSE(CurrentConfig.ContinueOnError);
    dm.DataModuleDestroy();
    EXPECT_FALSE(StoredRow().ContinueOnError);
}

TEST_F(StoreOptions, MissingValuesReadAsFalse)
{
    NewStore();
    // NULL reads as false, the text 'true' as true and 'false' as false. ContinueOnError is
    // untouched and keeps its new-store true.
    SetStored(QStringLiteral("update Options set ReceiveResults = NULL, CopyTitle = 'true', SaveList = 'false' "
                             "where Id = 1;"));
    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_FALSE(CurrentConfig.ReceiveResults);
    EXPECT_TRUE(CurrentConfig.CopyTitle);
    EXPECT_FALSE(CurrentConfig.SaveList);
    EXPECT_TRUE(CurrentConfig.ContinueOnError);
    dm.DataModuleDestroy();

    // Without the row every option reads false; saving an edit creates it.
    SetStored(QStringLiteral("delete from Options;"));
    TdmMain dm2;
    dm2.DataModuleCreate();
    // Every field equals a default-constructed TConfig. Posting an edit then inserts the row,
    // which StoredRow reads back.
    EXPECT_EQ(CurrentConfig, TConfig{});
    dm2.dsOptions.SetValue(TOptionField::SaveList, true);
    dm2.dsOptions.Post();
    dm2.RefreshOptions();
    TConfig expected;
    expected.SaveList = true;
    EXPECT_EQ(CurrentConfig, expected);
    dm2.DataModuleDestroy();
    EXPECT_EQ(StoredRow(), expected);
}

} // namespace

// "Extra trusted CA file" is saved with the row and in force after OK;
// Cancel drops it like any other edit.
TEST_F(StoreOptions, ExtraTrustedCaFileIsSavedAndInForce)
{
    // There is no NewStore: this module creates the store itself.
    TdmMain dm;
    dm.DataModuleCreate();
    EXPECT_EQ(dm.dsOptions.ExtraCAFile(), QString());
    // A value padded with spaces is dropped by Cancel, so the buffer is empty again.
    dm.dsOptions.SetExtraCAFile(QStringLiteral("  /etc/ssl/extra/ca.pem "));
    dm.dsOptions.Cancel();
    EXPECT_EQ(dm.dsOptions.ExtraCAFile(), QString());
    dm.dsOptions.SetExtraCAFile(QStringLiteral("/etc/ssl/extra/ca.pem"));
    dm.dsOptions.SetParallelism(3);
    dm.dsOptions.Post();
    dm.RefreshOptions();
    EXPECT_EQ(CurrentConfig.ExtraCAFile, QStringLiteral("/etc/ssl/extra/ca.pem"));
    dm.DataModuleDestroy();
    // CurrentConfig is cleared, so the values checked after the next create come from the store.
    CurrentConfig = {};
    dm.DataModuleCreate();
    EXPECT_EQ(CurrentConfig.ExtraCAFile, QStringLiteral("/etc/ssl/extra/ca.pem"));
    EXPECT_EQ(CurrentConfig.Parallelism, 3);
}
