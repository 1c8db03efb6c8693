/*
 * Runs a batch of SQL files against a list of databases on a worker thread and reports progress to
 * a receiver. Execute splits every file, asks the receiver whether to go on when a file uses "use"
 * or "go N", then runs either in parallel or with one connection, database by database, collecting
 * errors and listing them at the end. Cancel may be called from another thread: it sets the stop
 * flags and cancels every open connection, which NewConnection and DropConnection keep listed
 * under a lock. Cancellation travels as UserCancelException.
 */
#include "untThread.h"

#include "untExecDatabase.h"

#include <algorithm>

namespace {

const char* const CancelText = "User has canceled current operation.";

} // namespace

// Carries only the standard cancel text.
UserCancelException::UserCancelException() : EOrvexaError(QString::fromLatin1(CancelText)) {}

// Keeps the message exactly as given; the unnamed int only tells this overload apart.
UserCancelException::UserCancelException(const QString& message, int) : EOrvexaError(message) {}

UserCancelException UserCancelException::WithSuffix(const QString& suffix)
{
    return UserCancelException(QString::fromLatin1(CancelText) + suffix, 0);
}

UserCancelException UserCancelException::WithSuffix(const QString& message, const QString& suffix)
{
    return UserCancelException(message + suffix, 0);
}

// The cancel text followed by a sentence naming the batch file.
UserCancelException UserCancelException::BatchCancelled(const QString& fileName)
{
    return UserCancelException(
        QString::fromLatin1(CancelText)
            + QStringLiteral(" The running batch of %1 was cancelled.").arg(PrintableName(fileName)),
        0);
}

// Rounds part/whole to a whole percent, with halves going to the even neighbour, and clamps the
// result to 0..100; a whole of zero or less gives 0. For example, 1 of 8 is 12.5 and gives 12,
// while 3 of 8 is 37.5 and gives 38.
IntPercent RoundPercent(int part, int whole)
{
    if (whole <= 0)
        return 0;
    const qint64 numerator = qint64(part) * 100;
    qint64 q = numerator / whole;
    const qint64 twice = (numerator % whole) * 2;
    if (twice > whole || (twice == whole && (q % 2) != 0))
        ++q;
    return IntPercent(std::clamp<qint64>(q, 0, 100));
}

// ---------------------------------------------------------------------------

TExecThread::TExecThread(TExecReceiver* aReceiver, const QStringList& aFileList, const TInstanceAndDBArr& aDBList)
    : TExecThread(aReceiver, aFileList, aDBList, CurrentConfig)
{
}

// Each file path gets its own TSQLFile, and DBCount is fixed from the database list at
// construction.
TExecThread::TExecThread(TExecReceiver* aReceiver, const QStringList& aFileList, const TInstanceAndDBArr& aDBList,
                         const TConfig& aConfig)
    : FReceiver(aReceiver), DBList(aDBList), ThreadConfig(aConfig)
{
    Q_ASSERT(FReceiver);
    for (const QString& path : aFileList)
        SQLFiles.push_back(std::make_unique<TSQLFile>(path));
    DBCount = int(DBList.size());
#if defined(ORVEXA_TSAN)
    // Handlers of `finished` on the creating thread run after this one,
    // which takes over the run's end (run() releases it). The second handler
    // runs on the thread itself, after the first has posted its event: an
    // object destroyed before that event is delivered deletes it, after
    // wait(), and the destructor's acquire must cover the event too.
    connect(this, &QThread::finished, this, [this] { TsanAcquire(this); }, Qt::QueuedConnection);
    connect(this, &QThread::finished, this, [this] { TsanRelease(this); }, Qt::DirectConnection);
#endif
}

// If the run is still under way it is cancelled, which also cancels open connections, so that
// wait() does not block until the batch ends.
TExecThread::~TExecThread()
{
    // A thread object is only destroyed once its body has returned; a run
    // still under way is told to end now rather than after its batch.
    if (isRunning())
        Cancel();
    wait();
    TsanAcquire(this);
}

int TExecThread::Parallelism() const
{
    // The configured parallelism is limited to 1..64 workers.
    return std::clamp(ThreadConfig.Parallelism, 1, 64);
}

// The flags are set before the connections are cancelled, so code that checks them stops starting
// new work; the lock keeps a connection from being dropped while it is being cancelled.
void TExecThread::Cancel()
{
    FTerminated.store(true);
    FCancelled.store(true);
    const std::lock_guard lock(FConnectionsLock);
    for (TDBConnection* connection : FConnections)
        connection->Cancel();
}

// Every connection is listed before it is handed out, so a Cancel from another thread can reach
// it.
std::unique_ptr<TDBConnection> TExecThread::NewConnection()
{
    auto connection = CreateDBConnection();
    const std::lock_guard lock(FConnectionsLock);
    FConnections.push_back(connection.get());
    return connection;
}

// Removes the connection from the list under the lock before freeing it, so Cancel never reaches a
// freed connection. A null pointer is ignored.
void TExecThread::DropConnection(std::unique_ptr<TDBConnection>& connection)
{
    if (!connection)
        return;
    {
        const std::lock_guard lock(FConnectionsLock);
        std::erase(FConnections, connection.get());
    }
    connection.reset();
}

// UniqueConnection keeps repeated calls from scheduling deleteLater more than once.
void TExecThread::SetFreeOnTerminate(bool value)
{
    if (value)
        connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::UniqueConnection);
    else
        disconnect(this, &QThread::finished, this, &QObject::deleteLater);
}

// --- notifications ----------------------------------------------------------

void TExecThread::NotifyRunStart()
{
    FReceiver->ExecStart();
}

// Sends the pending lines and clears them, so each line reaches the receiver once.
void TExecThread::FlushLogs()
{
    FReceiver->ExecLogs(Logs);
    Logs.clear();
}

void TExecThread::NotifyStatus(TStatusType status)
{
    FReceiver->ExecStatus(status);
}

void TExecThread::NotifyPercent()
{
    FReceiver->ExecPercent(Percent);
}

// The receiver's answer; CheckUseAndGoN treats 1 as a request to cancel.
int TExecThread::AskUseGoN(const QString& text)
{
    return FReceiver->ExecWarn(text);
}

// --- run loop ---------------------------------------------------------------

void TExecThread::Execute()
{
    // ODBC needs no per-thread set-up (the place where COM was initialised).
    if (SQLFiles.empty())
        return;
    // If ExecStart throws, the run is marked failed and nothing else is sent.
    try {
        NotifyRunStart();
    } catch (...) {
        // A receiver that cannot even start the run gets nothing more.
        FFailed = true;
        return;
    }
    // Steps run in a fixed order: split, warn, execute, report. Each step flushes its log lines
    // before the status changes.
    try {
        Logs << QString() << CenterTitle(QStringLiteral("Begin to split SQL statments"));
        FlushLogs();
        NotifyStatus(stConstruct);

        SplitSQLFiles();
        Logs << CenterTitle(QStringLiteral("Split SQL statments successfully"));
        FlushLogs();

        CheckUseAndGoN();

        Logs << QString() << CenterTitle(QStringLiteral("Begin to execute SQL statments"));
        FlushLogs();
        NotifyStatus(stExec);

        ExecuteAll();

        Logs << QString();
        if (!HasError) {
            Logs << CenterTitle(QStringLiteral("Execution completed successfully"));
            FlushLogs();
            NotifyStatus(stOK);
            return;
        }
        Logs << CenterTitle(QStringLiteral("Execution completed but errors occured")) << QString()
             << CenterTitle(QStringLiteral("Error list begin"));
        for (const TErrorMsg& e : ErrorMsgs) {
            Logs << QString() << QStringLiteral("Instance:") + PrintableName(e.InstanceName)
                 << QStringLiteral("Database:") + PrintableName(e.DBName);
            if (!e.SQLFile.isEmpty())
                Logs << QStringLiteral("SQL File:") + PrintableName(e.SQLFile);
            Logs << QStringLiteral("Error Message:") + PrintableMessage(e.Msg, QStringLiteral("    "));
        }
        Logs << QString() << CenterTitle(QStringLiteral("Error list end"));
        // The run is marked failed before the error list is sent.
        FFailed = true;
        FlushLogs();
        NotifyStatus(stFail);
    } catch (const std::exception& e) {
        // Any step's exception, cancellation included, ends here or in the catch-all below; both
        // log it, mark the run failed and send stFail.
        FFailed = true;
        // Whatever reaches this level ends the run; the receiver may itself
        // be what failed, so it is told at most once more.
        try {
            Logs << QString() << QStringLiteral("    ") + PrintableMessage(ErrorText(e), QStringLiteral("    "));
            if (!FAlongside.isEmpty())
                Logs << QString() << FAlongside;
            Logs << QString() << CenterTitle(QStringLiteral("Execution completed but errors occured"));
            FlushLogs();
            NotifyStatus(stFail);
        } catch (...) {
        }
    } catch (...) {
        FFailed = true;
        try {
            Logs << QString() << QStringLiteral("    Unknown error.") << QString()
                 << CenterTitle(QStringLiteral("Execution completed but errors occured"));
            FlushLogs();
            NotifyStatus(stFail);
        } catch (...) {
        }
    }
}

// The terminate flag is checked before each file, so a cancel takes effect between files.
void TExecThread::SplitSQLFiles()
{
    for (auto& file : SQLFiles) {
        if (Terminated())
            throw UserCancelException();
        if (ThreadConfig.SqlcmdMode)
            file->SetSqlcmdMode(FSqlcmdVariables);
        file->SplitSQL();
        Logs << PrintableName(ExtractFileName(file->SQLName())) + QStringLiteral(" is split successfully.");
        FlushLogs();
    }
}

// Gathers every file flagged for "use" or "go N" into one message; when any are found, the
// receiver's answer decides whether the run stops.
void TExecThread::CheckUseAndGoN()
{
    QString text;
    for (const auto& file : SQLFiles)
        if (file->UseDBWarn || file->GoNWarn)
            text += QStringLiteral("\r\n") + PrintableName(file->SQLName());
    if (text.isEmpty())
        return;
    Logs << QStringLiteral("Warning: the following SQL files use \"use\" or \"go N\" statements:") << text;
    FlushLogs();
    if (AskUseGoN(text) == 1)
        throw UserCancelException();
}

// Clears any earlier errors; the parallel path is taken only when more than one worker is allowed
// and there is more than one database.
void TExecThread::ExecuteAll()
{
    ErrorMsgs.clear();
    if (Parallelism() > 1 && DBCount > 1)
        ExecuteAllParallel();
    else
        ExecuteAllSequential();
}

// Databases run one after another on the same connection and TExecDatabase, and errors from each
// database are collected rather than ending the run.
void TExecThread::ExecuteAllSequential()
{
    // One connection and one command for the whole run.
    std::unique_ptr<TDBConnection> connection = NewConnection();
    TExecDatabase database(ThreadConfig, SQLFiles, Logs);
    // The destructor of this guard releases the database object and then drops the connection, on
    // a normal return and on an exception alike.
    struct TRelease {
        TExecThread* Self;
        TExecDatabase& Database;
        std::unique_ptr<TDBConnection>& Connection;
        ~TRelease()
        {
            Database.Release();
            Self->DropConnection(Connection);
        }
    } release{this, database, connection};
    database.SetReceiver(FReceiver);
    database.SetStopChecks([this] { return Terminated(); }, [this] { return Cancelled(); });
    database.Attach(connection.get());

    Percent = 0;
    NotifyPercent();
    for (int i = 0; i < DBCount; ++i) {
        // A database's error that was absorbed is recorded and the loop moves on to the next
        // database.
        if (auto absorbed = database.ExecuteOnDatabase(DBList.at(i))) {
            HasError = true;
            ErrorMsgs.push_back(std::move(*absorbed));
        }
        // Progress is sent after each database; 3 of 8 databases, for example, reports 38.
        Percent = RoundPercent(i + 1, DBCount);
        NotifyPercent();
    }
}
