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
        FConnection->Open(TDBConnectionData::From(D));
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

void TExecDatabase::ExecuteSQLFile(TSQLFile& file)
{
    Msgs << QStringLiteral("------") + PrintableName(file.SQLName()) + QStringLiteral("------");
    FlushMsgs();

    if (ThreadConfig.TransExecution)
        FConnection->BeginTrans();

    std::unique_ptr<TDBRecordset> recordset;
    try {
        bool batchesDone = false;  // some batch of the file has run
        for (qsizetype b = 0; b < file.BatchCount(); ++b) {
            if (FStop && FStop())
                throw UserCancelException();
            const QString text = file.SqlcmdMode()
                                     ? file.BatchTextFor(b, FTarget->InstanceName, FTarget->DatabaseName)
                                     : file.BatchText(b);
            FCommand->SetCommandText(text);
            if (TrimBlanksAndControls(FCommand->CommandText()).isEmpty())
                continue;
            const TSqlcmdOnError onError = file.BatchOnError(b);
            // GO N: the batch runs N times, a stop request honoured between.
            const quint32 repeat = file.BatchRepeat(b);
            for (quint32 n = 0; n < repeat; ++n) {
                if (n > 0 && FStop && FStop())
                    throw UserCancelException();
                try {
                    RunBatch(text, recordset);
                    batchesDone = true;
                } catch (const UserCancelException&) {
                    throw;
                } catch (const std::exception& e) {
                    if (onError == TSqlcmdOnError::Exit)
                        FEndsRun = true;
                    if (onError != TSqlcmdOnError::Ignore || (FCancelled && FCancelled()))
                        throw;
                    recordset.reset();
                    IgnoreError(e, file, batchesDone);
                }
            }
        }
        if (ThreadConfig.TransExecution)
            FConnection->CommitTrans();
    } catch (...) {
        // A batch that failed because it was cancelled on the server is a
        // stop, not an error of the script.
        const bool cancelled = FCancelled && FCancelled();
        for (const TDBMessage& m : FConnection->Errors())
            Msgs << QString() << m.Description;
        FlushMsgs();
        recordset.reset();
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
                throw UserCancelException::BatchCancelled(ExtractFileName(file.SQLName()));
            }
        }
        throw;
    }
    Logs << QStringLiteral("    ") + PrintableName(ExtractFileName(file.SQLName()))
                + QStringLiteral(" was executed successfully.");
    FlushLogs();
}

void TExecDatabase::RunBatch(const QString& text, std::unique_ptr<TDBRecordset>& recordset)
{
    if (FCommand->CommandText() != text)
        FCommand->SetCommandText(text);
    qint64 affected = -1;
    recordset = FCommand->Execute(affected);
    if (!recordset)
        return;
    do {
        for (const TDBMessage& m : FConnection->Errors())
            Msgs << m.Description;
        if (affected != -1)
            Msgs << QStringLiteral("( %1 rows were affected.)").arg(affected);
        FlushMsgs();
        if (ThreadConfig.ReceiveResults && recordset->State() == adStateOpen) {
            recordset->SetCacheSize(1000);
            FCapture.CreateResultFields(*recordset, cdsResult);
            FCapture.FillResult(*recordset, cdsResult);
            SendResult();
            Msgs << QStringLiteral("(retrieved %1 rows)").arg(cdsResult.RowCount());
            FlushMsgs();
        }
    } while (recordset->NextRecordset(affected));
    recordset.reset();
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
