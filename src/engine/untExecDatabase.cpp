// One database of a run, and one script file on it.
#include "untExecDatabase.h"

#include "untThread.h"

TExecDatabase::TExecDatabase(const TConfig& config, const std::vector<std::unique_ptr<TSQLFile>>& files,
                             QStringList& logs)
    : ThreadConfig(config), SQLFiles(files), Logs(logs)
{
}

TExecDatabase::~TExecDatabase()
{
    Release();
}

void TExecDatabase::SetStopChecks(std::function<bool()> stop, std::function<bool()> cancelled)
{
    FStop = std::move(stop);
    FCancelled = std::move(cancelled);
}

void TExecDatabase::Attach(TDBConnection* connection)
{
    Release();
    FConnection = connection;
    FConnection->SetConnectionTimeout(30);
    FCommand = FConnection->CreateCommand();
    FCommand->SetCommandTimeout(0);
    // Rows always come forward-only in blocks (the server-side cursor of a
    // cache of 1,000 rows): there is no cursor location to set.
}

void TExecDatabase::Release()
{
    FCommand.reset();
    if (FConnection && FConnection->State() != adStateClosed)
        FConnection->Close();
    FConnection = nullptr;
}

void TExecDatabase::FlushLogs()
{
    FReceiver->ExecLogs(Logs);
    Logs.clear();
}

void TExecDatabase::FlushMsgs()
{
    FReceiver->ExecMsgs(Msgs);
    Msgs.clear();
}

void TExecDatabase::AddResultPage(const QString& instanceName, const QString& databaseName)
{
    if (FReceiver->ExecNewDB(instanceName, databaseName) != 0)
        throw EOrvexaError(QStringLiteral("Error: Can't append result page."));
}

void TExecDatabase::SendResult()
{
    const TResultSnapshot snapshot = cdsResult.Snapshot();
    FReceiver->ExecResult(snapshot);
    Msgs << QStringLiteral("(retrieved %1 rows)").arg(cdsResult.RowCount());
    FlushMsgs();
}

std::optional<TErrorMsg> TExecDatabase::ExecuteOnDatabase(const TInstanceAndDBInfo& D)
{
    FCurrentFile.clear();
    FFilesDone.clear();
    FTarget = &D;
    FEndsRun = false;
    Logs << QString()
         << QStringLiteral("[") + PrintableName(D.InstanceName) + QStringLiteral("].[") + PrintableName(D.DatabaseName)
                + QStringLiteral("] begin to execute ...");
    FlushLogs();

    // Outside the database's error handling: a refused page ends the run.
    AddResultPage(D.InstanceName, D.DatabaseName);

    try {
        if (FConnection->State() != adStateClosed)
            FConnection->Close();
        TDBConnectionData data = TDBConnectionData::From(D);
        data.ExtraCAFile = ThreadConfig.ExtraCAFile;
        FConnection->Open(data);
        for (auto& file : SQLFiles) {
            FCurrentFile = ExtractFileName(file->SQLName());
            ExecuteSQLFile(*file);
            FFilesDone << FCurrentFile;
        }
        FCurrentFile.clear();
    } catch (const UserCancelException& e) {
        if (ThreadConfig.TransExecution)
            throw UserCancelException::WithSuffix(e.Message(), QStringLiteral(" transation rollback."));
        throw;
    } catch (const std::exception& e) {
        if (!FCurrentFile.isEmpty())
            Logs << QStringLiteral("    ") + PrintableName(FCurrentFile)
                        + (ThreadConfig.TransExecution ? QStringLiteral(" Error occurred and transation rollback.")
                                                       : QStringLiteral(" Error occurred."));
        if (!ThreadConfig.ContinueOnError || FEndsRun)
            throw;
        const QString message = ErrorText(e);
        Logs << QString() << QStringLiteral("    ") + PrintableMessage(message, QStringLiteral("    "));
        FlushLogs();
        return TErrorMsg{D.InstanceName, D.DatabaseName, FCurrentFile, message};
    }
    return std::nullopt;
}

bool TExecDatabase::ExecuteBatch(const QString& text)
{
    FCommand->SetCommandText(text);
    if (TrimBlanksAndControls(FCommand->CommandText()).isEmpty())
        return false;
    // The batch is watched from its Execute until its last result is read:
    // past the query time-out it is cancelled on the server.
    TBatchTimer::TWatch watch(FTimer, FConnection, ThreadConfig.QueryTimeout);
    qint64 affected = -1;
    std::unique_ptr<TDBRecordset> recordset = FCommand->Execute(affected);
    do {
        for (const TDBMessage& m : FConnection->Errors())
            Msgs << m.Description;
        if (affected != -1)
            Msgs << QStringLiteral("( %1 rows were affected.)").arg(affected);
        FlushMsgs();
        if (ThreadConfig.ReceiveResults && recordset->State() == adStateOpen) {
            recordset->SetCacheSize(1000);
            FCapture.CreateResultFields(*recordset, cdsResult);
            try {
                FCapture.FillResult(*recordset, cdsResult);
            } catch (...) {
                // An error after some rows (a divide by zero in a later
                // row) fails the batch; the rows that came before it still
                // reach the page, as the server sent them.
                SendResult();
                throw;
            }
            SendResult();
        }
    } while (recordset->NextRecordset(affected));
    return true;
}

QString TExecDatabase::QueryTimeoutText() const
{
    return ThreadConfig.QueryTimeout == 1
               ? QStringLiteral("Query timeout expired after 1 second.")
               : QStringLiteral("Query timeout expired after %1 seconds.").arg(ThreadConfig.QueryTimeout);
}

void TExecDatabase::CheckTransactionCount(const QString& fileName)
{
    int count = 0;
    {
        TBatchTimer::TWatch watch(FTimer, FConnection, ThreadConfig.QueryTimeout);
        FCommand->SetCommandText(QStringLiteral("SELECT @@TRANCOUNT"));
        qint64 affected = -1;
        std::unique_ptr<TDBRecordset> recordset = FCommand->Execute(affected);
        while (recordset->State() != adStateOpen && recordset->NextRecordset(affected)) {
        }
        if (recordset->State() != adStateOpen || recordset->Eof())
            throw EOrvexaError(QStringLiteral("The server did not tell its transaction count after %1.").arg(fileName));
        count = int(recordset->AsInteger(0));
    }
    QString text;
    if (!ThreadConfig.TransExecution) {
        if (count == 0)
            return;
        // Left open, it would end with the session, rolled back unseen, or
        // be committed by a later script; it goes now, and the file fails.
        TBatchTimer::TWatch watch(FTimer, FConnection, ThreadConfig.QueryTimeout);
        FCommand->SetCommandText(QStringLiteral("ROLLBACK TRANSACTION"));
        qint64 affected = -1;
        FCommand->Execute(affected);
        text = QStringLiteral("%1 left a transaction open; it was rolled back.").arg(fileName);
    } else if (count == 1) {
        return;
    } else if (count > 1) {
        text = QStringLiteral("%1 left a transaction open; it was rolled back with the file's transaction.")
                   .arg(fileName);
    } else {
        // Whether the script committed or rolled back, what it committed and
        // whatever ran after that (each batch committing on its own) are
        // beyond the file's rollback.
        text = QStringLiteral("%1 committed or rolled back the file's transaction itself; what it committed and "
                              "what ran after that could not be rolled back.")
                   .arg(fileName);
    }
    Msgs << QString() << text;
    throw EOrvexaError(text);
}

void TExecDatabase::ExecuteSQLFile(TSQLFile& file)
{
    Msgs << QStringLiteral("------") + PrintableName(file.SQLName()) + QStringLiteral("------");
    FlushMsgs();

    const QString fileName = ExtractFileName(file.SQLName());
    if (ThreadConfig.TransExecution)
        FConnection->BeginTrans();

    try {
        bool batchesDone = false;  // some batch of the file has run
        for (qsizetype b = 0; b < file.BatchCount(); ++b) {
            if (FStop && FStop())
                throw UserCancelException();
            const QString text = file.SqlcmdMode()
                                     ? file.BatchTextFor(b, FTarget->InstanceName, FTarget->DatabaseName)
                                     : file.BatchText(b);
            const TSqlcmdOnError onError = file.BatchOnError(b);
            // GO N: the batch runs N times, a stop request honoured between.
            const quint32 repeat = file.BatchRepeat(b);
            for (quint32 n = 0; n < repeat; ++n) {
                if (n > 0 && FStop && FStop())
                    throw UserCancelException();
                try {
                    if (!ExecuteBatch(text))
                        break;  // blank: never sent
                    // A cancel that met the batch between two reads may have
                    // cut its results short without an error: it failed all
                    // the same.
                    if (FTimer.Expired())
                        throw EOrvexaError(QueryTimeoutText());
                    batchesDone = true;
                } catch (const UserCancelException&) {
                    throw;
                } catch (const std::exception& e) {
                    if (onError == TSqlcmdOnError::Exit)
                        FEndsRun = true;
                    // A stop or a time-out is never an error to ignore.
                    if (onError != TSqlcmdOnError::Ignore || (FCancelled && FCancelled()) || FTimer.Expired())
                        throw;
                    IgnoreError(e, file, batchesDone);
                }
            }
        }
        // A script that opened a transaction and left it, or ended the
        // file's own, did not do what the log would call executed.
        CheckTransactionCount(fileName);
        if (ThreadConfig.TransExecution)
            FConnection->CommitTrans();
    } catch (...) {
        // A batch that failed because it was cancelled on the server is a
        // stop, not an error of the script; one cancelled for its time is an
        // error of the file.
        const bool cancelled = FCancelled && FCancelled();
        const bool timedOut = !cancelled && FTimer.Expired();
        for (const TDBMessage& m : FConnection->Errors())
            Msgs << QString() << m.Description;
        if (timedOut)
            Msgs << QString() << QueryTimeoutText();
        FlushMsgs();
        cdsResult.Close();
        if (ThreadConfig.TransExecution && FConnection->InTransaction()) {
            // A rollback that fails (the session is gone) must not hide the
            // error that brought us here; the server rolls back a session
            // that ends inside a transaction.
            try {
                FConnection->RollbackTrans();
            } catch (const std::exception&) {
            }
        }
        if (cancelled) {
            try {
                throw;
            } catch (const UserCancelException&) {
                throw;
            } catch (...) {
                throw UserCancelException::BatchCancelled(fileName);
            }
        }
        if (timedOut)
            throw EOrvexaError(QueryTimeoutText());
        throw;
    }
    Logs << QStringLiteral("    ") + PrintableName(fileName) + QStringLiteral(" was executed successfully.");
    FlushLogs();
}

void TExecDatabase::IgnoreError(const std::exception& e, const TSQLFile& file, bool batchesDone)
{
    const QString message = ErrorText(e);
    bool listed = false;
    for (const TDBMessage& m : FConnection->Errors()) {
        Msgs << QString() << m.Description;
        listed = listed || m.Description == message;
    }
    if (!listed)
        Msgs << QString() << message;
    Msgs << QStringLiteral("(the error is ignored: :on error ignore)");
    FlushMsgs();
    cdsResult.Close();
    if (!ThreadConfig.TransExecution || !batchesDone)
        return;
    // Some errors make the server roll the transaction back itself
    // (XACT_ABORT, severe errors): the batches before would be lost while
    // the file went on as if nothing had happened.
    qint64 affected = -1;
    FCommand->SetCommandText(QStringLiteral("SELECT @@TRANCOUNT"));
    std::unique_ptr<TDBRecordset> rs = FCommand->Execute(affected);
    while (rs && rs->State() != adStateOpen && rs->NextRecordset(affected)) {
    }
    const bool open = rs && rs->State() == adStateOpen && !rs->Eof() && rs->AsString(0).toString() != QLatin1String("0");
    rs.reset();
    if (!open)
        throw EOrvexaError(QStringLiteral("The error ended the transaction of %1 on the server: the batches before it "
                                          "were rolled back, so the file cannot go on under :on error ignore.")
                               .arg(ExtractFileName(file.SQLName())));
}
