// One script file of a run: read in its detected encoding and cut into batches
// at lines that read GO alone, or, in SQLCMD mode, as SQL Server's tools read
// it (untSqlcmdSplit.cpp).
#pragma once

#include "untEncodingDetector.h"
#include "untScriptIO.h"
#include "untSqlcmd.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <vector>

// Owned by the execution thread, one per script file; used on that thread only.
// The file is read once; its decoded text is held once and a batch is a range
// of it (the lines of a batch are contiguous in the file), so a large file
// costs its text and a few bytes per batch. The bytes are let go as they are
// decoded.
class TSQLFile {
public:
    // Stores the path; touches no file.
    explicit TSQLFile(QString ASQLName);

    // The path exactly as given.
    const QString& SQLName() const { return FSQLName; }

    // Reads the file once and splits it. Throws EOrvexaError, leaving the
    // batches and flags as they were: the errors of ReadScriptFile (missing,
    // unreadable or changing file, "Not enough memory to read <path>"), and
    // "File <path> holds a NUL character at line <n>; it may be in another
    // encoding." when the decoded text holds a character of code zero. A
    // second call appends a second set of batches.
    void SplitSQL();

    // Detects, decodes and splits bytes as SplitSQL does a file's content;
    // the path names the file in messages only (and, in SQLCMD mode, is
    // where relative includes are looked for first).
    void SplitSQLData(QByteArrayView bytes);

    // SQLCMD mode, set before splitting; variables: the run's own (--var),
    // keyed by SqlcmdKey, which the file's :setvar lines may change.
    // In the mode a line GO or GO N (any case, blanks around, optionally
    // followed by a -- comment) ends a batch only outside comments (nested
    // block comments), string literals, quoted and bracketed names; GO N
    // runs its batch N times and no longer sets GoNWarn. The commands
    // :setvar, :r (include) and :on error are carried out and leave no line
    // in a batch; every other SQLCMD command is refused. The split then also
    // throws, naming the file and the line: "<file> line <n>: 'NAME'
    // scripting variable not defined." for a variable that is not defined
    // when its batch ends, "<file> line <n>: the SQLCMD command :connect is
    // not supported.", and the errors of an include that cannot be read.
    // The batches keep their references; BatchTextFor replaces them.
    void SetSqlcmdMode(const TSqlcmdVariables& variables);
    bool SqlcmdMode() const { return FSqlcmd; }
    // Times the batch is run (GO N); 1 outside SQLCMD mode.
    quint32 BatchRepeat(qsizetype batch) const;
    // The :on error setting in force where the batch ends.
    TSqlcmdOnError BatchOnError(qsizetype batch) const;
    // The text sent to one target database: BatchText, and in SQLCMD mode
    // with every $(NAME) replaced by the value in force where the batch ends
    // ($(SQLCMDSERVER) and $(SQLCMDDBNAME) by server and database).
    QString BatchTextFor(qsizetype batch, const QString& server, const QString& database) const;

    // Some line starts with "USE " / "GO " (after trimming and upper-casing).
    bool UseDBWarn = false;
    bool GoNWarn = false;

    // The encoding the file was decoded with (after SplitSQL).
    TEncodingDetector::TEncoding Encoding() const { return FEncoding; }

    // The batches in file order: n separator lines give n + 1 batches, which
    // may be empty or hold only blank lines.
    qsizetype BatchCount() const { return qsizetype(FBatches.Size()); }
    qsizetype BatchLineCount(qsizetype batch) const;
    // The lines of a batch exactly as read (blanks kept).
    QStringList BatchLines(qsizetype batch) const;
    // The text sent to the server: each line followed by CR LF.
    QString BatchText(qsizetype batch) const;
    // Calls f(QStringView line) for every line of a batch, in order; the views
    // stay valid while the object lives and is not split again.
    template <typename F> void ForEachLine(qsizetype batch, F f) const;

private:
    friend class TSqlcmdSplit;

    // Characters Start..End of FText, holding Lines lines (the last one
    // without its line break). A batch without lines has Lines == 0.
    struct TBatch {
        qsizetype Start;
        qsizetype End;
        qsizetype Lines;
    };
    // SQLCMD mode: what only some batches have, by batch index (sorted), so
    // that a batch costs what it costs in the plain split. A batch whose
    // lines are not one stretch of FText (commands between them, included
    // files) has its further stretches in FPieces.
    struct TMorePieces {
        qsizetype Batch;
        std::size_t First;
        std::size_t Count;
    };
    struct TRepeat {
        qsizetype Batch;
        quint32 Count;
    };
    // A value in force from batch FirstBatch on.
    struct TRun {
        qsizetype FirstBatch;
        int Value;
    };

    // Decodes bytes (owned: its pages go back as they are decoded) and splits.
    void Split(const char* data, std::size_t size, TPageArray<char>* owned);
    void Decode(TEncodingDetector::TEncoding encoding, const char* data, std::size_t size, TPageArray<char>* owned,
                const QString& fileName);
    void SplitText(qsizetype from);
    void SplitSqlcmdText(qsizetype from);  // untSqlcmdSplit.cpp
    void AddLine(qsizetype start, qsizetype end, qsizetype next);
    QStringView Text(qsizetype start, qsizetype end) const
    {
        return QStringView(FText.Data() + start, end - start);
    }
    // The comparison copy of a line: blanks and control characters trimmed
    // (a view), and whether it starts with a word of upper-case letters.
    static QStringView TrimForCompare(QStringView line);
    static bool StartsWithUpper(QStringView trimmed, QLatin1StringView word);
    // The first CR, LF or NUL at or after i, or n.
    static qsizetype FindLineBreak(const char16_t* text, qsizetype i, qsizetype n);
    [[noreturn]] static void ThrowNul(const QString& fileName, qsizetype line);

    QString FSQLName;
    TEncodingDetector::TEncoding FEncoding = TEncodingDetector::TEncoding::None;
    TPageArray<char16_t> FText;
    TPageArray<TBatch> FBatches;
    TBatch FCurrent{0, 0, 0};
    qsizetype FLineCount = 0;

    bool FSqlcmd = false;
    TSqlcmdVariables FSqlcmdVariables;
    std::vector<TMorePieces> FMorePieces;
    std::vector<TBatch> FPieces;
    std::vector<TRepeat> FRepeats;
    std::vector<TRun> FEnvRuns;      // Value: index into FEnvs
    std::vector<TRun> FOnErrorRuns;  // Value: a TSqlcmdOnError
    std::vector<TSqlcmdVariables> FEnvs;

    const TMorePieces* MorePieces(qsizetype batch) const;
    template <typename F> void ForEachPieceLine(const TBatch& b, F& f) const;
};

template <typename F> void TSQLFile::ForEachLine(qsizetype batch, F f) const
{
    ForEachPieceLine(FBatches[size_t(batch)], f);
    if (const TMorePieces* more = MorePieces(batch))
        for (std::size_t k = 0; k < more->Count; ++k)
            ForEachPieceLine(FPieces[more->First + k], f);
}

template <typename F> void TSQLFile::ForEachPieceLine(const TBatch& b, F& f) const
{
    const char16_t* text = FText.Data();
    qsizetype lineStart = b.Start;
    for (qsizetype line = 0; line < b.Lines; ++line) {
        qsizetype i = lineStart;
        while (i < b.End && text[i] != u'\n' && text[i] != u'\r')
            ++i;
        f(Text(lineStart, i));
        if (i < b.End && text[i] == u'\r' && i + 1 < b.End && text[i + 1] == u'\n')
            ++i;
        lineStart = i + 1;
    }
}
