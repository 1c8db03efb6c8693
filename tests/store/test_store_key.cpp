// The store's key: a key of the user's own in a system keyring of the test's
// own (gnome-keyring-daemon on a private D-Bus session bus), the re-keying of
// a store under the built-in key, the fallback without a keyring, and a
// keyring that stops answering.
#include "PrivateKeyring.h"
#include "StoreTestSupport.h"
#include "untStoreKey.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <functional>

#include <sys/stat.h>

namespace {

const QString KeyringRefusal =
    QStringLiteral("The key of the local store is kept in the system keyring, which did not answer: ");

// The keyring's jobs run in the event loop of the process's application.
QCoreApplication& CoreApp()
{
    static int argc = 1;
    static char name[] = "orvexa-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    return *app;
}

class StoreKey : public TStoreTest {
protected:
    void SetUp() override
    {
        TStoreTest::SetUp();
        CoreApp();
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        KeyringTimeoutMs = 20000;
    }

    // Starts the test's keyring and says whether it runs; the test skips
    // only when a program is not installed at all.
    bool StartKeyring()
    {
        StartOrSkip();
        return FKeyringRuns;
    }
    void StartOrSkip()
    {
        if (const QString missing = TPrivateKeyring::Missing(); !missing.isEmpty()) {
            // CI installs every program (tools/install-deps.sh): there a
            // missing one is a failure, elsewhere the test says why it skips.
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                FAIL() << missing.toStdString();
            GTEST_SKIP() << missing.toStdString();
        }
        ASSERT_EQ(FKeyring.Start().toStdString(), "");
        FKeyringRuns = true;
    }

    // The key as the keyring holds it, read the way any Secret Service
    // client reads it.
    static QString KeyringEntry()
    {
        QKeychain::ReadPasswordJob job(QStringLiteral("Orvexa"));
        job.setAutoDelete(false);
        job.setKey(QStringLiteral("Local store key"));
        QEventLoop loop;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        job.start();
        loop.exec();
        return job.error() == QKeychain::NoError ? job.textData() : QString();
    }

    // Whether the key opens the store file; the built-in key for an empty key.
    bool OpensWith(const QString& hexKey) const
    {
        try {
            TStoreConnection c;
            c.Open(StoreFile(), hexKey.isEmpty() ? QLatin1String(TdmMain::StorePassword)
                                                 : QStringLiteral("x'%1'").arg(hexKey));
            return true;
        } catch (const EStoreError&) {
            return false;
        }
    }

    static QByteArray FileHash(const QString& path)
    {
        return QCryptographicHash::hash(ReadAll(path), QCryptographicHash::Sha256);
    }

    // A store with lists, history and an option that is not the default.
    void FillStore(TdmMain& dm)
    {
        TDBListPacket packet;
        packet.Instances = {MakeInstance(1, "db1,1433", "sa", "s3cret;'\"", false, {{1, "Sales"}, {2, "HR"}}),
                            MakeInstance(4, "SRV\\SQL", "", "", true, {{7, "Archive"}})};
        ASSERT_TRUE(dm.UpdateDBListData(packet));
        dm.UpdateInstanceHist({QStringLiteral("db1,1433"), QStringLiteral("SRV\\SQL")});
        dm.dsOptions.SetParallelism(5);
        dm.dsOptions.Post();
    }
    void ExpectFilled(TdmMain& dm)
    {
        ASSERT_TRUE(dm.IsStoreOpen());
        EXPECT_EQ(dm.GetDBListData().Instances.size(), 2);
        EXPECT_EQ(dm.GetDBList().size(), 3);
        EXPECT_EQ(dm.GetDBList()[0].UserPWD, QStringLiteral("s3cret;'\""));
        EXPECT_EQ(dm.GetInstanceHist(), QStringList({QStringLiteral("db1,1433"), QStringLiteral("SRV\\SQL")}));
        EXPECT_EQ(dm.dsOptions.Parallelism(), 5);
    }

    TPrivateKeyring FKeyring;
    bool FKeyringRuns = false;
};

TEST_F(StoreKey, WithoutAKeyringTheStoreKeepsTheBuiltInKeyAndSaysSoInOneLine)
{
    TdmMain dm(&FBoxes);
    dm.DataModuleCreate();
    EXPECT_EQ(dm.StoreNotice(),
              QStringLiteral("Note: the local store keeps the built-in key, which does not protect the stored "
                             "passwords; no system keyring answered: there is no desktop session, "
                             "DBUS_SESSION_BUS_ADDRESS is not set."));
    dm.DataModuleDestroy();
    EXPECT_TRUE(OpensWith({}));
    EXPECT_FALSE(QFileInfo::exists(KeyringMarkerPath(StoreFile())));
}

TEST_F(StoreKey, ANewStoreIsEncryptedWithARandomKeyKeptInTheKeyring)
{
    if (!StartKeyring())
        return;
    {
        TdmMain dm(&FBoxes);
        dm.DataModuleCreate();
        EXPECT_EQ(dm.StoreNotice(), QString());
        FillStore(dm);
    }
    const QString key = KeyringEntry();
    ASSERT_EQ(key.size(), 64);
    EXPECT_EQ(QByteArray::fromHex(key.toLatin1()).toHex(), key.toLatin1().toLower());
    EXPECT_TRUE(OpensWith(key));
    EXPECT_FALSE(OpensWith({}));  // the built-in key no longer opens it
    // The marker names the keyring and holds a check value, never the key.
    const QByteArray marker = ReadAll(KeyringMarkerPath(StoreFile()));
    EXPECT_TRUE(marker.startsWith("Orvexa local store key: system keyring\n")) << marker.constData();
    EXPECT_TRUE(marker.contains(
        "check=" + QCryptographicHash::hash(QByteArray::fromHex(key.toLatin1()), QCryptographicHash::Sha256)
                       .toHex()
                       .left(16)));
    EXPECT_FALSE(marker.contains(key.toLatin1()));
    EXPECT_FALSE(marker.toLower().contains(key.toLatin1().toLower()));
    EXPECT_EQ(QFileInfo(KeyringMarkerPath(StoreFile())).permissions() & 0x0077, 0);

    TdmMain again(&FBoxes);
    again.DataModuleCreate();
    ExpectFilled(again);
    EXPECT_EQ(KeyringEntry(), key);  // the same key, not a new one
}

TEST_F(StoreKey, AStoreUnderTheBuiltInKeyIsRekeyedOnACopyWithEveryRow)
{
    {
        TdmMain dm(&FBoxes);
        dm.DataModuleCreate();
        ASSERT_FALSE(dm.StoreNotice().isEmpty());
        FillStore(dm);
    }
    OpenDirect()->ExecScript(QStringLiteral("pragma user_version = 7;"));
    if (!StartKeyring())
        return;
    {
        TdmMain dm(&FBoxes);
        dm.DataModuleCreate();
        EXPECT_EQ(dm.StoreNotice(), QString());
        ExpectFilled(dm);
    }
    const QString key = KeyringEntry();
    ASSERT_EQ(key.size(), 64);
    EXPECT_FALSE(OpensWith({}));
    TStoreConnection c;
    c.Open(StoreFile(), QStringLiteral("x'%1'").arg(key));
    TStoreQuery v(c, QStringLiteral("pragma user_version"));
    ASSERT_TRUE(v.Step());
    EXPECT_EQ(v.Int(0), 7);
    // The copy took the store's place: nothing of it is left beside it.
    EXPECT_EQ(QDir(StoreFolder()).entryList(QDir::Files),
              (QStringList{"Data.db", "Data.db.keyring", "Data.db.lock"}));
    for (const QString& f : QDir(StoreFolder()).entryList(QDir::Files))
        EXPECT_EQ(QFileInfo(StoreFolder() + QLatin1Char('/') + f).permissions() & 0x0077, 0) << f.toStdString();
}

// A program that has the store open writes to the file it opened: putting a
// re-keyed copy in its place would lose what it writes afterwards.
TEST_F(StoreKey, AStoreOpenInAnotherProgramIsRekeyedOnlyWhenNoneHasItOpen)
{
    auto first = std::make_unique<TdmMain>(&FBoxes);
    first->DataModuleCreate();
    if (!StartKeyring())
        return;
    auto second = std::make_unique<TdmMain>(&FBoxes);
    second->DataModuleCreate();
    EXPECT_TRUE(OpensWith({}));
    FillStore(*first);
    EXPECT_EQ(second->GetDBList().size(), 3);  // both see one file
    first.reset();
    second.reset();

    TdmMain third(&FBoxes);
    third.DataModuleCreate();
    EXPECT_FALSE(OpensWith({}));
    ExpectFilled(third);
}

// A re-keying cut short after the marker was written leaves the store under
// the built-in key with a marker and a partial copy beside it.
TEST_F(StoreKey, ARekeyingCutShortIsFinishedOrUndoneAtTheNextStart)
{
    for (const bool withKeyring : {false, true}) {
        SCOPED_TRACE(withKeyring ? "keyring" : "no keyring");
        QDir(StoreFolder()).removeRecursively();
        {
            TdmMain dm(&FBoxes);
            dm.DataModuleCreate();
            FillStore(dm);
        }
        WriteAll(KeyringMarkerPath(StoreFile()), "Orvexa local store key: system keyring\ncheck=0000000000000000\n");
        WriteAll(StoreFile() + QStringLiteral(".rekey"), "half a copy");
        if (withKeyring && !StartKeyring())
            return;
        TdmMain dm(&FBoxes);
        dm.DataModuleCreate();
        ExpectFilled(dm);
        EXPECT_EQ(dm.StoreNotice().isEmpty(), withKeyring);
        EXPECT_EQ(OpensWith({}), !withKeyring);
        EXPECT_EQ(QFileInfo::exists(KeyringMarkerPath(StoreFile())), withKeyring);
        EXPECT_FALSE(QFileInfo::exists(StoreFile() + QStringLiteral(".rekey")) && withKeyring);
    }
}

// Kept in a keyring that is gone, paused or out of reach, the store is not
// opened, says why, and is left as it was: with the keyring back it opens
// with every row.
TEST_F(StoreKey, AKeyringThatStopsAnsweringRefusesTheStoreAndLeavesItWhole)
{
    if (!StartKeyring())
        return;
    {
        TdmMain dm(&FBoxes);
        dm.DataModuleCreate();
        FillStore(dm);
    }
    const QByteArray before = FileHash(StoreFile());
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");

    struct TCase {
        const char* Name;
        std::function<void()> Break;
        std::function<void()> Mend;
        QString Reason;  // the end of the message
    };
    // A keyring that ended and came back is new to this process's Secret
    // Service client, which still holds its session with the old one: the
    // store is then opened by orvexa-cli, a program started afresh.
    const TCase cases[] = {
        {"no session bus", [&] { qunsetenv("DBUS_SESSION_BUS_ADDRESS"); },
         [&] { qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8()); },
         QStringLiteral("there is no desktop session, DBUS_SESSION_BUS_ADDRESS is not set.")},
        {"the keyring hangs",
         [&] {
             KeyringTimeoutMs = 1500;
             FKeyring.Pause();
         },
         [&] { FKeyring.Resume(); }, QStringLiteral("no answer within 1.5 seconds.")},
        {"the keyring ended", [&] { FKeyring.KillKeyring(); },
         [&] { ASSERT_EQ(FKeyring.StartKeyring().toStdString(), ""); }, QStringLiteral("org.freedesktop.secrets")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Break();
        {
            TdmMain dm(&FBoxes);
            try {
                dm.DataModuleCreate();
                ADD_FAILURE() << "the store was opened";
            } catch (const EOrvexaError& e) {
                EXPECT_TRUE(e.Message().startsWith(KeyringRefusal)) << e.Message().toStdString();
                EXPECT_TRUE(e.Message().contains(c.Reason)) << e.Message().toStdString();
                EXPECT_EQ(e.Message().count(QLatin1Char('\n')), 0);
            }
            EXPECT_FALSE(dm.IsStoreOpen());
            EXPECT_TRUE(dm.StartupError().startsWith(KeyringRefusal));
        }
        EXPECT_EQ(FileHash(StoreFile()), before);
        EXPECT_TRUE(QFileInfo::exists(KeyringMarkerPath(StoreFile())));
        EXPECT_FALSE(OpensWith({}));

        c.Mend();
        KeyringTimeoutMs = 20000;
        const TToolResult cli = RunTool(QStringLiteral(ORVEXA_BINARY_DIR "/src/cli/orvexa-cli"),
                                        {QStringLiteral("list"), QStringLiteral("show")});
        EXPECT_EQ(cli.ExitCode, 0) << cli.Err.toStdString();
        EXPECT_EQ(cli.Err, QString()) << cli.Err.toStdString();
        EXPECT_EQ(cli.Out.count(QLatin1Char('\n')), 3) << cli.Out.toStdString();
        if (QLatin1String(c.Name) != QLatin1String("the keyring ended")) {
            TdmMain back(&FBoxes);
            back.DataModuleCreate();
            EXPECT_EQ(back.StoreNotice(), QString());
            ExpectFilled(back);
        }
    }
}

// The store and what it writes hold passwords: for their owner alone,
// whatever the umask, and a store made before is tightened at its start.
TEST_F(StoreKey, TheStoreItsFilesAndExportedListsAreTheOwnersAlone)
{
    const mode_t previous = ::umask(022);
    const auto mode = [](const QString& path) { return int(QFileInfo(path).permissions() & 0x0777); };
    const int folder = 0x0700, file = 0x0600;  // Qt's owner bits: rwx------ and rw-------
    const QString lock = StoreFile() + QStringLiteral(".lock");
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "new store" : "store opened to others before");
        if (!made) {
            QFile::setPermissions(StoreFolder(), QFileDevice::Permissions(0x7755));
            QFile::setPermissions(StoreFile(), QFileDevice::Permissions(0x6644));
            QFile::setPermissions(lock, QFileDevice::Permissions(0x6666));
            ASSERT_EQ(mode(StoreFile()), 0x0644);
        }
        TdmMain dm(&FBoxes);
        dm.DataModuleCreate();
        EXPECT_EQ(mode(StoreFolder()), folder);
        EXPECT_EQ(mode(StoreFile()), file);
        EXPECT_EQ(mode(lock), file);
        if (made)
            FillStore(dm);
        for (const char* name : {"list.xml", "list.dat"}) {
            const QString path = TempFile(QLatin1String(name));
            if (!made)
                QFile::setPermissions(path, QFileDevice::Permissions(0x6644));  // replaced, not kept
            dm.ExportDBList(path);
            EXPECT_EQ(mode(path), file) << name;
        }
    }
    ::umask(previous);
}

} // namespace
