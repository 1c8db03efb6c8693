// orvexa-cli run: one run of the engine, without a window. The execution log
// goes to stdout line for line as the desktop application's log pane shows
// it; a progress bar goes to stderr when that is a terminal.
#include "untCliCommon.h"
#include "untCliMerged.h"
#include "untCliOutput.h"
#include "untCliRunRecord.h"
#include "untCliStore.h"
#include "untCliTerminal.h"
#include "untDBListFile.h"
#include "untDbOutcome.h"
#include "untThread.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// Ctrl-C asks the run to stop at the next batch; a second one also cancels
// the running batch on the server (its file is rolled back and the run ends
// as a stopped one). Only a third ends the process at once, for a run that
// waits on something no cancel reaches (a login under way).
volatile std::sig_atomic_t gInterrupts = 0;

// The SIGINT handler only counts; the main loop reads the counter every 50 ms and acts on it. At
// the third Ctrl-C it calls _exit, which can be called from a signal handler; it ends the process
// with exitInterrupted and runs no destructors.
extern "C" void OnInterrupt(int)
{
    gInterrupts = gInterrupts + 1;
    if (gInterrupts > 2)
        ::_exit(exitInterrupted);
}

// Receives the run's notifications on the execution thread.
class TCliReceiver : public TExecReceiver {
public:
    // FBar is decided once: the bar is drawn only when stderr is a terminal. FTargets is held by
    // reference, so the caller's target list must outlive the receiver.
    TCliReceiver(bool assumeYes, TRunOutput* output, TRunRecord* record, const TInstanceAndDBArr& targets)
        : FAssumeYes(assumeYes), FOutput(output), FRecord(record), FTargets(targets),
          FCount(int(targets.size())), FBar(StderrIsTerminal())
    {
    }

    // Set after the thread is built, because the thread takes the receiver. Until it is set, Guard
    // and ExecWarn cannot terminate the run.
    void SetThread(TExecThread* thread) { FThread = thread; }
    void SetMerged(TMergedOutput* merged) { FMerged = merged; }
    TStatusType Status() const { return FStatus; }
    const QString& OutputError() const { return FOutputError; }

    void ExecStart() override {}

    // A log entry may hold line breaks in any of three conventions; each becomes \n, so "a\r\nb"
    // prints as two lines. The raw entries are kept for the outcome parser only when there is a
    // record and a database has begun.
    void ExecLogs(const QStringList& lines) override
    {
        QString text;
        static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
        for (const QString& entry : lines)
            text += entry.split(lineBreak).join(QLatin1Char('\n')) + QLatin1Char('\n');
        if (FRecord && FCurrent > 0)
            FDBLog += lines;
        // The bar shares the terminal line with the log, so it is erased before the text and drawn
        // again after it.
        ClearBar();
        WriteOut(text);
        DrawBar();
    }

    // Messages go only to the per-database messages file; without an output folder Guard does
    // nothing.
    void ExecMsgs(const QStringList& lines) override
    {
        Guard([&] { FOutput->AddMessages(lines); });
    }

    void ExecStatus(TStatusType status) override
    {
        FStatus = status;
        // A final status removes the bar for good, since DrawBar draws only during stExec. It then
        // records the last database and those after it, passing runEnded true only for stFail.
        if (status == stOK || status == stFail) {
            ClearBar();
            RecordOutcomes(status == stFail);
        }
    }

    void ExecPercent(IntPercent percent) override
    {
        FPercent = percent;
        DrawBar();
    }

    // Called when the run moves on to a database. The outcome of the database it leaves is
    // recorded from its collected log first; only then is the log cleared and the counter
    // advanced. FCurrent is therefore 1-based. When the folder output fails here, Guard skips the
    // merged NewDatabase that follows.
    int ExecNewDB(const QString& instanceName, const QString& databaseName) override
    {
        RecordLastOutcome(false);
        FDBLog.clear();
        ++FCurrent;
        FCurrentName = PrintableName(instanceName) + QLatin1Char('.') + PrintableName(databaseName);
        DrawBar();
        Guard([&] { FOutput->NewDatabase(instanceName, databaseName); });
        if (FMerged)
            Guard([&] { FMerged->NewDatabase(instanceName, databaseName); });
        return 0;
    }

    void ExecResult(const TResultSnapshot& snapshot) override
    {
        // Both outputs get the same snapshot; after the first failure, Guard skips every later
        // write to either of them.
        Guard([&] { FOutput->AddResult(snapshot); });
        if (FMerged)
            Guard([&] { FMerged->AddResult(snapshot); });
    }

    int ExecWarn(const QString& fileList) override
    {
        // With --yes there is no question and the run goes on (0).
        if (FAssumeYes)
            return 0;
        ClearBar();
        // The desktop's question: its two lines, then the flagged files.
        QString question = UseGoNQuestion(fileList);
        // The question holds CRLF breaks; the terminal gets plain newlines.
        question.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        const bool yes = AskYesNo(question + QStringLiteral("\n\nProceed?"));
        DrawBar();
        if (yes)
            return 0;
        // A no stops the run through the thread, and 1 is returned to the engine.
        if (FThread)
            FThread->Terminate();
        return 1;
    }

private:
    // The outcome of the database the run has left, or ended with, read from
    // the log lines it wrote, as the window reads it.
    void RecordLastOutcome(bool runEnded)
    {
        // Without a record, or before the first database began, there is no database to give an
        // outcome to.
        if (!FRecord || FCurrent == 0)
            return;
        const TDbOutcome parsed = ParseDbOutcome(FDBLog, runEnded);
        QString outcome;
        switch (parsed.Outcome) {
        case TDBOutcome::Running: outcome = QStringLiteral("running"); break;
        case TDBOutcome::Succeeded: outcome = QStringLiteral("succeeded"); break;
        case TDBOutcome::RolledBack: outcome = QStringLiteral("rolled back"); break;
        case TDBOutcome::Failed: outcome = QStringLiteral("failed"); break;
        case TDBOutcome::Stopped: outcome = QStringLiteral("stopped"); break;
        }
        // FCurrent is 1-based, so the second database is index 1 in the record.
        FRecord->SetOutcome(FCurrent - 1, outcome, parsed.FirstError);
    }

    // At the end of the run: the last database, and the databases after it
    // that never had their turn. In a parallel run that ended early some of
    // those ran alongside it; the log says how each ended.
    void RecordOutcomes(bool runEnded)
    {
        if (!FRecord)
            return;
        RecordLastOutcome(runEnded);
        // from only moves forward. The log is searched in target order, and each search starts
        // after the previous match, so two targets with the same names each get a line of their
        // own.
        qsizetype from = 0;
        // Starts at FCurrent, the index just after the last database that began. With 5 targets
        // and FCurrent 3, indexes 3 and 4 each get an outcome here.
        for (int i = FCurrent; i < FCount; ++i) {
            const TInstanceAndDBInfo& t = FTargets[i];
            const QString head = QStringLiteral("    [") + PrintableName(t.InstanceName) + QStringLiteral("].[")
                               + PrintableName(t.DatabaseName) + QStringLiteral("] ran alongside and ");
            QString outcome = QStringLiteral("not run");
            QString detail;
            // A line that starts with this target's head means it ran alongside, and the rest of
            // the line becomes the detail. Without such a line the outcome stays "not run".
            for (qsizetype l = from; l < FDBLog.size(); ++l)
                if (FDBLog[l].startsWith(head)) {
                    outcome = QStringLiteral("ran alongside");
                    detail = FDBLog[l].mid(head.size());
                    from = l + 1;
                    break;
                }
            FRecord->SetOutcome(i, outcome, detail);
        }
    }

    // An output folder that cannot be written stops the run: a result that
    // is not where the caller looks for it must not pass for success.
    template <typename F> void Guard(F f)
    {
        // The first error is kept. Every later guarded call returns without writing, since the
        // output is already broken.
        if (!FOutput || !FOutputError.isEmpty())
            return;
        try {
            f();
        } catch (const EOrvexaError& e) {
            // Kept so that CmdRun fails the run and skips the merged Finish, even when the engine
            // reports success.
            FOutputError = e.Message();
            ClearBar();
            WriteErr(FOutputError + QLatin1Char('\n'));
            // This is the same stop that a declined warning uses, so the engine ends the run.
            if (FThread)
                FThread->Terminate();
        }
    }

    void DrawBar()
    {
        // No bar without a terminal, and none before execution starts or after the final status.
        if (!FBar || FStatus != stExec)
            return;
        constexpr int width = 30;
        // Integer arithmetic: at 47% the bar holds 47*30/100 = 14 '#' and 16 '.'.
        const int filled = FPercent * width / 100;
        QString name = FCurrentName;
        // A long name is cut to 37 characters plus "...", 40 in all.
        if (name.size() > 40)
            name = name.left(37) + QStringLiteral("...");
        // \r goes back to the start of the line and \033[K clears the rest of it, so each draw
        // overwrites the previous bar. No newline is written.
        WriteErr(QStringLiteral("\r\033[K[%1%2] %3% %4 of %5 %6")
                     .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                     .arg(FPercent, 3)
                     .arg(FCurrent)
                     .arg(FCount)
                     .arg(name));
        FBarShown = true;
    }

    void ClearBar()
    {
        // The line is erased only while a bar is shown, so stderr gets nothing extra when no bar
        // was drawn.
        if (FBarShown) {
            WriteErr(QStringLiteral("\r\033[K"));
            FBarShown = false;
        }
    }

    const bool FAssumeYes;
    TRunOutput* const FOutput;
    TRunRecord* const FRecord;
    // A reference to CmdRun's targets, which outlive the thread's run.
    const TInstanceAndDBArr& FTargets;
    QStringList FDBLog;  // the current database's log lines (with a record)
    const int FCount;
    const bool FBar;
    bool FBarShown = false;
    TExecThread* FThread = nullptr;
    TMergedOutput* FMerged = nullptr;
    TStatusType FStatus = stReady;
    int FPercent = 0;
    // 0 until the first database, then the 1-based number of the database in progress.
    int FCurrent = 0;
    QString FCurrentName;
    QString FOutputError;
};

// The run command's options. For each on/off pair, such as --transaction and --no-transaction,
// either one overrides one stored option, and the two may not be given together.
struct TRunOptions {
    QCommandLineOption Script{QStringLiteral("script"), QStringLiteral("A script file (repeatable); runs in order "
                                                                      "before the FILE arguments."),
                              QStringLiteral("FILE")};
    QCommandLineOption List{QStringLiteral("list"),
                            QStringLiteral("Targets from a database list exchange file (XML or binary form)."),
                            QStringLiteral("FILE")};
    QCommandLineOption Target{QStringLiteral("target"),
                              QStringLiteral("A target database (repeatable), instead of the stored list."),
                              QStringLiteral("INSTANCE/DATABASE")};
    QCommandLineOption User{QStringLiteral("user"),
                            QStringLiteral("SQL Server login for the --target databases; the password comes from "
                                           "ORVEXA_PASSWORD or is asked on the terminal. Without it: Windows "
                                           "authentication."),
                            QStringLiteral("NAME")};
    QCommandLineOption ContinueOnError{QStringLiteral("continue-on-error"),
                                       QStringLiteral("After an error on a database, go on with the next one.")};
    QCommandLineOption StopOnError{QStringLiteral("stop-on-error"),
                                   QStringLiteral("End the run at the first error.")};
    QCommandLineOption Transaction{QStringLiteral("transaction"),
                                   QStringLiteral("Run each script file in a transaction of its own.")};
    QCommandLineOption NoTransaction{QStringLiteral("no-transaction"),
                                     QStringLiteral("Let every batch commit as it runs.")};
    QCommandLineOption Results{QStringLiteral("results"), QStringLiteral("Fetch the result sets.")};
    QCommandLineOption NoResults{QStringLiteral("no-results"),
                                 QStringLiteral("Do not fetch result sets; messages and row counts are still kept.")};
    QCommandLineOption Yes{QStringLiteral("yes"),
                           QStringLiteral("Answer yes when scripts use USE or GO N (otherwise asked on the "
                                          "terminal, and answered no without one).")};
    QCommandLineOption Parallel{QStringLiteral("parallel"),
                                QStringLiteral("Run N databases at a time (1 to 64), each on a connection of its "
                                               "own; the log and the output are those of a run one database after "
                                               "another. Overrides the stored option \"Databases at a time\"."),
                                QStringLiteral("N")};
    QCommandLineOption Sqlcmd{QStringLiteral("sqlcmd"),
                              QStringLiteral("Read the scripts as SQL Server's tools do in SQLCMD mode: :setvar and "
                                             "$(NAME), :r includes, :on error, GO N, GO only outside comments and "
                                             "literals. Overrides the stored option \"SQLCMD mode\".")};
    QCommandLineOption NoSqlcmd{QStringLiteral("no-sqlcmd"),
                                QStringLiteral("Cut the scripts at lines that read GO alone, as without SQLCMD mode.")};
    QCommandLineOption Var{QStringLiteral("var"),
                           QStringLiteral("A SQLCMD variable (repeatable; needs SQLCMD mode), as sqlcmd's -v: "
                                          "$(NAME) reads VALUE unless the script's :setvar sets it. "
                                          "$(SQLCMDSERVER) and $(SQLCMDDBNAME) are each database's instance and "
                                          "database name."),
                           QStringLiteral("NAME=VALUE")};
    QCommandLineOption QueryTimeout{QStringLiteral("query-timeout"),
                                    QStringLiteral("Cancel a batch that runs longer than N seconds (0 to 65534; 0: "
                                                   "no limit), as sqlcmd -t does; its file fails and is rolled back "
                                                   "under --transaction. Overrides the stored option \"Query "
                                                   "time-out (s)\"."),
                                    QStringLiteral("N")};
    QCommandLineOption OutputDir{QStringLiteral("output-dir"),
                                 QStringLiteral("Write each database's target, messages and result sets under "
                                                "DIR/<n>/ (n counts the databases of the run from 1), and the "
                                                "run's record to DIR/run.json. DIR is empty or holds an earlier "
                                                "run, whose output is removed first."),
                                 QStringLiteral("DIR")};
    QCommandLineOption Format{QStringLiteral("format"),
                              QStringLiteral("Result sets under --output-dir as csv (Result<k>.csv, the default) or "
                                             "xlsx (one workbook per database, as the desktop exports it)."),
                              QStringLiteral("csv|xlsx"), QStringLiteral("csv")};
    TSecurityOptions Security;  // --encrypt & co. for --target; --ca-file for every target
    QCommandLineOption Merge{QStringLiteral("merge"),
                             QStringLiteral("Merge the result sets of all databases by their columns: with "
                                            "--output-dir, DIR/merged/Merged<k>.csv (or one Merged.xlsx). "
                                            "Overrides the stored option.")};
    QCommandLineOption NoMerge{QStringLiteral("no-merge"), QStringLiteral("Do not merge the result sets.")};
};

// An option pair that overrides one stored option for this run.
void Override(const QCommandLineParser& parser, const QCommandLineOption& on, const QCommandLineOption& off,
              bool& value)
{
    // When neither option is set, the stored value stays as it is.
    if (parser.isSet(on) && parser.isSet(off))
        throw ECliUsage(QStringLiteral("--%1 and --%2 exclude each other").arg(on.names().first(), off.names().first()));
    if (parser.isSet(on))
        value = true;
    if (parser.isSet(off))
        value = false;
}

// --var NAME=VALUE, as many as given; a later one for the same name wins.
TSqlcmdVariables ParseVariables(const QStringList& values)
{
    TSqlcmdVariables variables;
    for (const QString& v : values) {
        // Only the first '=' splits, so "A=b=c" sets A to "b=c". An empty value, as in "A=", is
        // accepted.
        const qsizetype equals = v.indexOf(QLatin1Char('='));
        if (equals < 0)
            throw ECliUsage(QStringLiteral("--var '%1' is not NAME=VALUE").arg(v));
        const QString name = v.left(equals);
        if (const QString problem = SqlcmdNameProblem(name); !problem.isEmpty())
            throw ECliUsage(QStringLiteral("--var '%1': %2").arg(v, problem));
        // The SqlcmdKey form is the map key, so two names with the same key replace one another,
        // and the later one wins.
        const QString key = SqlcmdKey(name);
        if (IsSqlcmdBuiltIn(key))
            throw ECliUsage(QStringLiteral("--var %1: the variable takes its value from each database").arg(name));
        variables.insert(key, v.mid(equals + 1));
    }
    return variables;
}

TInstanceAndDBInfo ParseTarget(const QString& text)
{
    // Instance names hold no '/', database names may.
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    // A slash at the start (no instance) or at the end (no database) is refused. "srv/a/b" gives
    // instance srv and database "a/b".
    if (slash <= 0 || slash == text.size() - 1)
        throw ECliUsage(QStringLiteral("--target '%1' is not INSTANCE/DATABASE").arg(text));
    TInstanceAndDBInfo info;
    info.InstanceName = text.left(slash);
    info.DatabaseName = text.mid(slash + 1);
    // NT starts true; when --user is given, CmdRun later sets it false and adds the login.
    info.NT = true;
    return info;
}

} // namespace

int CmdRun(const QStringList& args)
{
    QCommandLineParser parser;
    TRunOptions o;
    parser.addOptions({o.Script, o.List, o.Target, o.User, o.ContinueOnError, o.StopOnError, o.Transaction,
                       o.NoTransaction, o.Results, o.NoResults, o.Yes, o.Parallel, o.QueryTimeout, o.Sqlcmd,
                       o.NoSqlcmd, o.Var, o.OutputDir, o.Merge, o.NoMerge, o.Format});
    parser.addOptions(o.Security.All());
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Script files, run in order."),
                                 QStringLiteral("[FILE...]"));
    if (!ParseCommandLine(parser, QStringLiteral("run"),
                          QStringLiteral("Runs every script file, in order, on every target database, in order: by "
                                         "default the stored database list with the stored options. Prints the "
                                         "execution log. Exit status: 0 when the run succeeded, 1 when it failed, "
                                         "was declined or stopped, 2 for a usage error, 130 after Ctrl-C."),
                          args))
        return exitOK;

    // --script files come first, then the positional FILE arguments, each group in the order
    // given.
    const QStringList files = parser.values(o.Script) + parser.positionalArguments();
    if (files.isEmpty())
        throw ECliUsage(QStringLiteral("no script file given"));
    if (parser.isSet(o.List) && parser.isSet(o.Target))
        throw ECliUsage(QStringLiteral("--list and --target: only one kind of target per run"));
    if (parser.isSet(o.User) && !parser.isSet(o.Target))
        throw ECliUsage(QStringLiteral("--user goes with --target"));
    TOutputFormat outputFormat = TOutputFormat::Csv;
    if (parser.isSet(o.Format)) {
        const QString format = parser.value(o.Format).toLower();
        if (format == QStringLiteral("xlsx"))
            outputFormat = TOutputFormat::Xlsx;
        else if (format != QStringLiteral("csv"))
            throw ECliUsage(QStringLiteral("--format '%1' is neither csv nor xlsx").arg(parser.value(o.Format)));
        // Only an explicit --format is tied to --output-dir; the csv default is not.
        if (!parser.isSet(o.OutputDir))
            throw ECliUsage(QStringLiteral("--format goes with --output-dir"));
    }
    if (parser.isSet(o.Merge) && !parser.isSet(o.OutputDir))
        throw ECliUsage(QStringLiteral("--merge goes with --output-dir"));
    if (parser.values(o.List).size() > 1)
        throw ECliUsage(QStringLiteral("--list is given more than once"));
    // Instance-level security flags apply only to command-line targets; --ca-file is handled in
    // applyOverrides for every target.
    if (o.Security.AnyInstanceFlag(parser) && !parser.isSet(o.Target))
        throw ECliUsage(QStringLiteral("--encrypt, --trust-server-certificate and --host-name-in-certificate go "
                                       "with --target (stored and listed instances keep their own settings)"));
    const TConnectionSecurity security = SecurityFromOptions(parser, o.Security);
    TInstanceAndDBArr targets;
    // Every command-line target gets the same security settings.
    for (const QString& t : parser.values(o.Target)) {
        targets.append(ParseTarget(t));
        targets.last().Security = security;
    }
    // Applied twice. The first time it runs on a default TConfig, so bad values are reported
    // before the store opens. The second time it runs on the stored options, which it overrides.
    const auto applyOverrides = [&](TConfig& config) {
        Override(parser, o.ContinueOnError, o.StopOnError, config.ContinueOnError);
        Override(parser, o.Transaction, o.NoTransaction, config.TransExecution);
        Override(parser, o.Results, o.NoResults, config.ReceiveResults);
        Override(parser, o.Sqlcmd, o.NoSqlcmd, config.SqlcmdMode);
        Override(parser, o.Merge, o.NoMerge, config.MergeResults);
        if (parser.isSet(o.Parallel)) {
            bool ok = false;
            const int n = parser.value(o.Parallel).toInt(&ok);
            // Only 1 to 64 is accepted; "0", "65" or "four" is a usage error.
            if (!ok || n < 1 || n > 64)
                throw ECliUsage(QStringLiteral("--parallel takes a number from 1 to 64, not '%1'")
                                    .arg(parser.value(o.Parallel)));
            config.Parallelism = n;
        }
        if (parser.isSet(o.QueryTimeout)) {
            // The range comes from the stored option's column, so the command line and the stored
            // option share the same limits.
            const TOptionColumn& range = OptionColumn(TOptionField::QueryTimeout);
            bool ok = false;
            const int n = parser.value(o.QueryTimeout).toInt(&ok);
            if (!ok || n < range.Min || n > range.Max)
                throw ECliUsage(QStringLiteral("--query-timeout takes a number of seconds from %1 to %2, not '%3'")
                                    .arg(range.Min)
                                    .arg(range.Max)
                                    .arg(parser.value(o.QueryTimeout)));
            config.QueryTimeout = n;
        }
        ApplyCaFile(parser, o.Security, config);
    };
    const TSqlcmdVariables variables = ParseVariables(parser.values(o.Var));
    // --var with --no-sqlcmd is refused at once. --var with SQLCMD mode off in the stored options
    // is found only after the store is read.
    if (!variables.isEmpty() && parser.isSet(o.NoSqlcmd))
        throw ECliUsage(QStringLiteral("--var needs SQLCMD mode, which --no-sqlcmd turns off"));
    TConfig config;
    applyOverrides(config);  // usage errors first, before anything is opened

    // An output folder that holds someone's files is refused before anything
    // runs; an earlier run's output goes only once the run is sure to start.
    QString outputDir;
    TEarlierRun earlier;
    if (parser.isSet(o.OutputDir)) {
        outputDir = QDir(parser.value(o.OutputDir)).absolutePath();
        try {
            // This only inspects the folder. The earlier run's files are removed later, once the
            // store has opened and there are targets.
            earlier = InspectOutputFolder(outputDir);
        } catch (const EOutputFolderRefused& e) {
            WriteErr(e.Message() + QLatin1Char('\n'));
            return exitUsage;
        }
    }

    // Script paths as the window passes them: full paths.
    QStringList paths;
    for (const QString& f : files)
        paths.append(QFileInfo(f).absoluteFilePath());

    TStderrMessageBox messages;
    TdmMain dm(&messages);
    if (!OpenStore(dm))
        return exitFail;
    // The stored options replace the first config, and the command-line overrides go on top of
    // them.
    config = CurrentConfig;
    applyOverrides(config);
    if (!variables.isEmpty() && !config.SqlcmdMode)
        throw ECliUsage(QStringLiteral("--var needs SQLCMD mode: add --sqlcmd, or turn on the option \"SQLCMD mode\""));

    try {
        // Targets come from exactly one source: --target, then --list, then the stored list.
        if (parser.isSet(o.Target)) {
            if (parser.isSet(o.User)) {
                const QString user = parser.value(o.User);
                // The password is asked once and used for all targets.
                const QString password = PasswordFor(user);
                for (TInstanceAndDBInfo& t : targets) {
                    t.NT = false;
                    t.UserName = user;
                    t.UserPWD = password;
                }
            }
        } else if (parser.isSet(o.List)) {
            targets = FlatDBList(LoadDBListFile(parser.value(o.List)));
        } else {
            targets = dm.GetDBList();
        }
    } catch (const EOrvexaError& e) {
        WriteErr(e.Message() + QLatin1Char('\n'));
        return exitFail;
    }
    // A run that reaches nothing must not pass for one that did its work.
    if (targets.isEmpty()) {
        WriteErr(QStringLiteral("No database to run on.\n"));
        return exitFail;
    }

    std::unique_ptr<TRunOutput> output;
    std::unique_ptr<TRunRecord> record;
    if (!outputDir.isEmpty()) {
        try {
            // Removed only now, when the run is sure to start with at least one target.
            RemoveEarlierRun(earlier);
        } catch (const EOrvexaError& e) {
            WriteErr(e.Message() + QLatin1Char('\n'));
            return exitFail;
        }
        // The options kept in the run's record; parallel is clamped to 1..64 for it.
        const QJsonObject options{
            {QStringLiteral("targets"), parser.isSet(o.Target) ? QStringLiteral("command line")
                                        : parser.isSet(o.List)  ? QStringLiteral("list file")
                                                                : QStringLiteral("stored list")},
            {QStringLiteral("listFile"),
             parser.isSet(o.List) ? QJsonValue(QFileInfo(parser.value(o.List)).absoluteFilePath()) : QJsonValue()},
            {QStringLiteral("continueOnError"), config.ContinueOnError},
            {QStringLiteral("transaction"), config.TransExecution},
            {QStringLiteral("results"), config.ReceiveResults},
            {QStringLiteral("parallel"), std::clamp(config.Parallelism, 1, 64)},
            {QStringLiteral("format"),
             outputFormat == TOutputFormat::Xlsx ? QStringLiteral("xlsx") : QStringLiteral("csv")},
            {QStringLiteral("yes"), parser.isSet(o.Yes)},
        };
        record = std::make_unique<TRunRecord>(outputDir, paths, targets, options);
        output = std::make_unique<TRunOutput>(outputDir, outputFormat);
        // The record's start is written when the first database folder holds target.txt. Whatever
        // that throws fails the output, as a write error does.
        output->SetFirstFolderHook([r = record.get()] { r->WriteStart(); });
    }

    // The receiver must exist before the thread, and SetThread connects the two afterwards.
    TCliReceiver receiver(parser.isSet(o.Yes), output.get(), record.get(), targets);
    TExecThread thread(&receiver, paths, targets, config);
    thread.SetSqlcmdVariables(variables);
    receiver.SetThread(&thread);
    std::unique_ptr<TMergedOutput> merged;
    if (output && config.MergeResults) {
        // A merged output is made only when there is an output folder and merging is on in the
        // final config. It writes beside the per-database folders.
        merged = std::make_unique<TMergedOutput>(QDir(parser.value(o.OutputDir)).absolutePath(), outputFormat);
        receiver.SetMerged(merged.get());
    }

    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // The previous handler is saved and put back after the run.
    sigaction(SIGINT, &action, &previous);
    // Counting starts at zero once the handler is in place.
    gInterrupts = 0;

    thread.Start();
    bool interrupted = false;
    // The thread is polled every 50 ms, because the handler only counts. After the first Ctrl-C
    // the thread is asked to stop at the next batch; after the second, the running batch is
    // cancelled.
    while (!thread.wait(50)) {
        if (gInterrupts > 0 && !interrupted) {
            interrupted = true;
            thread.Terminate();
        }
        // Cancelled() keeps the cancel from being sent again on each poll.
        if (gInterrupts > 1 && !thread.Cancelled())
            thread.Cancel();
    }
    // A Ctrl-C that came between the last poll and the thread's end still counts.
    interrupted = interrupted || gInterrupts > 0;
    sigaction(SIGINT, &previous, nullptr);
    bool outputFailed = false;
    if (output) {
        try {
            output->Finish();
            // The merged files are not put in place when the per-database output already failed.
            if (merged && receiver.OutputError().isEmpty())
                merged->Finish();
        } catch (const EOrvexaError& e) {
            WriteErr(e.Message() + QLatin1Char('\n'));
            outputFailed = true;
        }
    }

    // The order of these checks gives the precedence. Any status other than stOK gives exitFail,
    // an output error turns success into exitFail, and Ctrl-C replaces everything with
    // exitInterrupted.
    int status = receiver.Status() == stOK ? exitOK : exitFail;
    if (!receiver.OutputError().isEmpty() || outputFailed)
        status = exitFail;
    if (interrupted)
        status = exitInterrupted;
    if (record) {
        try {
            // Written last, with the final status. If the record cannot be written, a successful
            // status becomes exitFail, while a failed or interrupted status stays as it is.
            record->WriteEnd(status);
        } catch (const EOrvexaError& e) {
            WriteErr(e.Message() + QLatin1Char('\n'));
            if (status == exitOK)
                status = exitFail;
        }
    }
    return status;
}
