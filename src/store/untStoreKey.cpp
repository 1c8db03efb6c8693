#include "untStoreKey.h"

#include "untDmMain.h"
#include "untOutputFile.h"
#include "untStoreDB.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

int KeyringTimeoutMs = 20000;

namespace {

const char* const KeyringService = "Orvexa";
const char* const KeyringEntry = "Local store key";
const char* const MarkerTitle = "Orvexa local store key: system keyring";
constexpr int KeyBytes = 32;

// ------------------------------------------------------------------ keyring

// What the keyring said: a key, no key (it answered without one), or no
// answer with the reason.
struct TKeyringAnswer {
    bool Answered = false;
    QByteArray Key;  // KeyBytes bytes; empty when the keyring holds none
    QString Reason;
};

QString Quoted(const char* text)
{
    return QString::fromLatin1(text);
}

// A keyring is only looked for in a desktop session: without a session bus
// the Secret Service cannot be reached, and asking the bus libraries to
// start one (autolaunch) would leave daemons behind on a server.
bool SessionBusReason(QString& reason)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty()) {
        reason = QStringLiteral("there is no desktop session, DBUS_SESSION_BUS_ADDRESS is not set");
        return false;
    }
#endif
    if (!QCoreApplication::instance()) {
        reason = QStringLiteral("the program runs no event loop");
        return false;
    }
    return true;
}

// Runs a keychain job to its end in a local event loop, at most
// KeyringTimeoutMs. False with the reason when it did not end in time; the
// job is then left to free itself when it ends (at the latest with the
// application), since the keyring may still call back into it.
bool RunJob(QKeychain::Job* job, QString& reason)
{
    job->setAutoDelete(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(KeyringTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (finished)
        return true;
    QObject::disconnect(job, nullptr, &loop, nullptr);
    job->setParent(QCoreApplication::instance());
    job->setAutoDelete(true);
    reason = QStringLiteral("no answer within %1 seconds").arg(KeyringTimeoutMs / 1000.0);
    return false;
}

QString JobReason(const QKeychain::Job& job)
{
    QString text = job.errorString().trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text.isEmpty() ? QStringLiteral("error %1").arg(int(job.error())) : text;
}

TKeyringAnswer ReadKeyringKey()
{
    TKeyringAnswer answer;
    if (!SessionBusReason(answer.Reason))
        return answer;
    auto* job = new QKeychain::ReadPasswordJob(Quoted(KeyringService));
    job->setKey(Quoted(KeyringEntry));
    if (!RunJob(job, answer.Reason))
        return answer;
    const std::unique_ptr<QKeychain::ReadPasswordJob> owned(job);
    if (job->error() == QKeychain::EntryNotFound) {
        answer.Answered = true;
        return answer;
    }
    if (job->error() != QKeychain::NoError) {
        answer.Reason = JobReason(*job);
        return answer;
    }
    answer.Answered = true;
    const QByteArray hex = job->textData().trimmed().toLatin1();
    answer.Key = QByteArray::fromHex(hex);
    if (hex.size() != 2 * KeyBytes || answer.Key.size() != KeyBytes || answer.Key.toHex() != hex.toLower()) {
        answer.Answered = false;
        answer.Key.clear();
        answer.Reason = QStringLiteral("its entry \"%1\" of \"%2\" does not hold a key of 64 hexadecimal digits")
                            .arg(Quoted(KeyringEntry), Quoted(KeyringService));
    }
    return answer;
}

QString WriteKeyringKey(const QByteArray& key)
{
    auto* job = new QKeychain::WritePasswordJob(Quoted(KeyringService));
    job->setKey(Quoted(KeyringEntry));
    job->setTextData(QString::fromLatin1(key.toHex()));
    QString reason;
    if (!RunJob(job, reason))
        return reason;
    const std::unique_ptr<QKeychain::WritePasswordJob> owned(job);
    return job->error() == QKeychain::NoError ? QString() : JobReason(*job);
}

// The keyring's key, made and stored when it holds none. Two programs of the
// user making the first key at once (for two stores) take turns through a
// lock in the user's runtime folder, so that both end with the same key.
TKeyringAnswer ObtainKeyringKey()
{
    TKeyringAnswer answer = ReadKeyringKey();
    if (!answer.Answered || !answer.Key.isEmpty())
        return answer;
    std::unique_ptr<QLockFile> userLock;
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); !runtime.isEmpty()) {
        userLock = std::make_unique<QLockFile>(runtime + QStringLiteral("/orvexa-store-key.lock"));
        userLock->tryLock(KeyringTimeoutMs);
        answer = ReadKeyringKey();
        if (!answer.Answered || !answer.Key.isEmpty())
            return answer;
    }
    QByteArray key(KeyBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), KeyBytes / 4);
    if (const QString failed = WriteKeyringKey(key); !failed.isEmpty())
        return {false, {}, QStringLiteral("it did not store a new key: %1").arg(failed)};
    // What the keyring holds now is the key: read it back, so that a key
    // that was not kept is never used.
    answer = ReadKeyringKey();
    if (answer.Answered && answer.Key.isEmpty())
        return {false, {}, QStringLiteral("it did not keep the new key")};
    return answer;
}

// ------------------------------------------------------------------- marker

QString RawKey(const QByteArray& key)
{
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(key.toHex().toUpper()));
}

QString KeyCheck(const QByteArray& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
}

void WriteMarker(const QString& storePath, const QByteArray& key)
{
    TOutputFile file(KeyringMarkerPath(storePath));
    file.Write(QStringLiteral("%1\nservice=%2\nentry=%3\ncheck=%4\n")
                   .arg(Quoted(MarkerTitle), Quoted(KeyringService), Quoted(KeyringEntry), KeyCheck(key))
                   .toUtf8());
    file.Commit();
}

// The check value the marker holds; empty when there is no marker or none
// in it.
QString MarkerCheck(const QString& storePath)
{
    QFile file(KeyringMarkerPath(storePath));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("check="))
            return QString::fromLatin1(line.mid(6).trimmed());
    return {};
}

// ---------------------------------------------------------------- re-keying

QString Notice(const QString& reason)
{
    return QStringLiteral("Note: the local store keeps the built-in key, which does not protect the stored "
                          "passwords; no system keyring answered: %1.")
        .arg(reason);
}

qint64 RowCount(TStoreConnection& conn, const QString& table)
{
    TStoreQuery q(conn, QStringLiteral("select count(*) from \"%1\"").arg(QString(table).replace(QLatin1Char('"'), QStringLiteral("\"\""))));
    return q.Step() ? q.Int(0) : -1;
}

QStringList Tables(TStoreConnection& conn)
{
    QStringList tables;
    TStoreQuery q(conn, QStringLiteral("select name from sqlite_master where type = 'table' order by name"));
    while (q.Step())
        tables << q.Text(0);
    return tables;
}

// Makes sure a rename is on the disk: syncs the folder that holds the file.
void SyncFolder(const QString& path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(path);
#endif
}

// Copies the open store into a new file encrypted with key, checks that the
// copy opens with it and holds every row, marks the store as keyed in the
// keyring and puts the copy in place of the store. Throws when any step
// fails; the store is then as it was, under the built-in key.
void RekeyStore(TStoreConnection& conn, const QString& path, const QByteArray& key)
{
    const QString copy = path + QStringLiteral(".rekey");
    QFile::remove(copy);
    QFile::remove(copy + QStringLiteral("-journal"));
    try {
        qint64 userVersion = 0;
        {
            TStoreQuery v(conn, QStringLiteral("pragma main.user_version"));
            userVersion = v.Step() ? v.Int(0) : 0;
        }
        {
            TStoreQuery attach(conn, QStringLiteral("attach database ? as rekeyed key ?"));
            attach.Bind(1, copy);
            attach.Bind(2, RawKey(key));
            attach.Exec();
        }
        try {
            conn.ExecScript(QStringLiteral("select sqlcipher_export('rekeyed'); pragma rekeyed.user_version = %1;")
                                .arg(userVersion));
        } catch (...) {
            conn.ExecScript(QStringLiteral("detach database rekeyed;"));
            throw;
        }
        conn.ExecScript(QStringLiteral("detach database rekeyed;"));
        SetOwnerOnly(copy);

        TStoreConnection check;
        check.Open(copy, RawKey(key));
        const QStringList tables = Tables(conn);
        if (Tables(check) != tables)
            throw EOrvexaError(QStringLiteral("the copy does not hold the same tables"));
        for (const QString& table : tables)
            if (RowCount(check, table) != RowCount(conn, table))
                throw EOrvexaError(QStringLiteral("the copy of the table %1 does not hold the same rows").arg(table));
        check.Close();

        WriteMarker(path, key);
        conn.Close();
        if (std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) != 0) {
            const int error = errno;
            QFile::remove(KeyringMarkerPath(path));
            throw EOrvexaError(QString::fromLocal8Bit(std::strerror(error)));
        }
        SyncFolder(path);
    } catch (...) {
        QFile::remove(copy);
        throw;
    }
}

} // namespace

QString KeyringMarkerPath(const QString& storePath)
{
    return storePath + QStringLiteral(".keyring");
}

// ------------------------------------------------------------------ TStoreLock

TStoreLock::TStoreLock(QString path) : FPath(std::move(path))
{
#ifdef Q_OS_UNIX
    FFd = ::open(QFile::encodeName(FPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd >= 0)
        ::fchmod(FFd, 0600);
#endif
}

TStoreLock::~TStoreLock()
{
#ifdef Q_OS_UNIX
    if (FFd >= 0)
        ::close(FFd);
#endif
}

// Byte 0 is the start-up lock, byte 1 the use lock. Open-file-description
// locks: two data modules of one process exclude each other like two
// programs, and closing one descriptor never drops another's lock.
bool TStoreLock::Lock(int byte, bool exclusive)
{
#ifdef Q_OS_UNIX
    if (FFd < 0)
        return false;
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return ::fcntl(FFd, F_OFD_SETLK, &fl) == 0;
#else
    Q_UNUSED(byte);
    Q_UNUSED(exclusive);
    return false;
#endif
}

void TStoreLock::Unlock(int byte)
{
#ifdef Q_OS_UNIX
    if (FFd < 0)
        return;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    ::fcntl(FFd, F_OFD_SETLK, &fl);
#else
    Q_UNUSED(byte);
#endif
}

bool TStoreLock::LockStartup(int timeoutMs)
{
    if (FFd < 0)
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    while (!Lock(0, true)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    FStartupHeld = true;
    return true;
}

void TStoreLock::UnlockStartup()
{
    Unlock(0);
    FStartupHeld = false;
}

bool TStoreLock::TryUseAlone()
{
    return FStartupHeld && Lock(1, true);
}

void TStoreLock::HoldUse()
{
    // Shared locks are only refused while another program re-keys, which it
    // does under the start-up lock that this program holds now.
    Lock(1, false);
}

// ---------------------------------------------------------- OpenStoreWithKey

TStoreOpening OpenStoreWithKey(const QString& path, TStoreLock& lock)
{
    // A missing or empty file holds nothing yet: it is made with the new key.
    const QFileInfo info(path);
    const bool fresh = !info.exists() || (info.isFile() && info.size() == 0);
    TStoreOpening result;
    result.Conn = std::make_unique<TStoreConnection>();
    TStoreConnection& conn = *result.Conn;
    const QString builtIn = QLatin1String(TdmMain::StorePassword);
    const QString marker = KeyringMarkerPath(path);

    if (fresh) {
        // A marker without its store belongs to a store that is gone.
        QFile::remove(marker);
        const TKeyringAnswer k = ObtainKeyringKey();
        if (k.Key.isEmpty()) {
            conn.Open(path, builtIn);
            result.Notice = Notice(k.Reason);
        } else {
            WriteMarker(path, k.Key);
            conn.Open(path, RawKey(k.Key));
        }
        lock.HoldUse();
        return result;
    }

    // Opens with the built-in key; false when it is not the store's key.
    const auto openBuiltIn = [&]() {
        try {
            conn.Open(path, builtIn);
            return true;
        } catch (const EStoreError& e) {
            if (!e.IsUnreadableFile())
                throw;
            return false;
        }
    };

    // A keyring that did not answer once is not asked (and waited for) again.
    std::optional<TKeyringAnswer> silent;
    if (QFileInfo::exists(marker)) {
        const TKeyringAnswer k = ReadKeyringKey();
        if (!k.Answered)
            silent = k;
        if (!k.Key.isEmpty()) {
            try {
                conn.Open(path, RawKey(k.Key));
                lock.HoldUse();
                return result;
            } catch (const EStoreError& e) {
                if (!e.IsUnreadableFile())
                    throw;
                // A re-keying cut short leaves the store under the built-in
                // key: it is re-keyed below.
                if (!openBuiltIn()) {
                    const QString check = MarkerCheck(path);
                    if (!check.isEmpty() && check != KeyCheck(k.Key))
                        throw EOrvexaError(QStringLiteral("The key of the local store is kept in the system keyring, "
                                                          "which now holds another key (entry \"%1\" of \"%2\")."
                                                          " The store was left as it is.")
                                               .arg(Quoted(KeyringEntry), Quoted(KeyringService)));
                    throw;
                }
            }
        } else if (!openBuiltIn()) {
            if (!k.Answered)
                throw EOrvexaError(QStringLiteral("The key of the local store is kept in the system keyring, which "
                                                  "did not answer: %1.")
                                       .arg(k.Reason));
            throw EOrvexaError(QStringLiteral("The key of the local store is kept in the system keyring, which no "
                                              "longer holds it (entry \"%1\" of \"%2\"). The store was left as it is.")
                                   .arg(Quoted(KeyringEntry), Quoted(KeyringService)));
        }
        // Under the built-in key after all: the marker was wrong.
        QFile::remove(marker);
    } else if (!openBuiltIn()) {
        // A store whose marker was lost: the keyring's key may still open it.
        // When it does not, the built-in key's error is the one to report.
        const TKeyringAnswer k = ReadKeyringKey();
        if (k.Key.isEmpty())
            conn.Open(path, builtIn);
        try {
            conn.Open(path, RawKey(k.Key));
        } catch (const EStoreError& e) {
            if (!e.IsUnreadableFile())
                throw;
            conn.Open(path, builtIn);
        }
        WriteMarker(path, k.Key);
        lock.HoldUse();
        return result;
    }

    // The store is open under the built-in key: give it the keyring's key.
    // A file without tables is not a store of this program: left as it is.
    if (Tables(conn).isEmpty()) {
        lock.HoldUse();
        return result;
    }
    const TKeyringAnswer k = silent ? *silent : ObtainKeyringKey();
    if (k.Key.isEmpty()) {
        result.Notice = Notice(k.Reason);
    } else if (lock.TryUseAlone()) {
        try {
            RekeyStore(conn, path, k.Key);
            conn.Open(path, RawKey(k.Key));
        } catch (const EOrvexaError& e) {
            // The store is as it was: go on under the built-in key.
            if (!conn.IsOpen())
                conn.Open(path, builtIn);
            result.Notice = QStringLiteral("Note: the local store keeps the built-in key: giving it the key in the "
                                           "system keyring failed (%1).")
                                .arg(e.Message());
        }
    }
    // else another program has the store open: it is re-keyed at a later start.
    lock.HoldUse();
    return result;
}
