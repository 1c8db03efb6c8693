// SQLCMD mode of the script splitter. The file is read as SQL Server's tools
// read it: a GO line ends a batch only outside comments, literals and quoted
// names; :setvar, :r and :on error are carried out while the file is split
// (once per run); variable references stay in the text and are replaced for
// each target database (BatchTextFor), so the split never depends on one.
#include "untSQLFile.h"

#include "untCommon.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using TEncoding = TEncodingDetector::TEncoding;

// Where the splitter stands in the text: in code, or inside a (nested)
// block comment, a '...' literal, a "..." name or literal, a [...] name.
enum class TLex : quint8 { Code, Block, Single, Double, Bracket, Count };

using TTable = std::array<bool, 128>;

constexpr TTable MakeTable(const char* interesting)
{
    TTable table{};
    for (const char* p = interesting; *p; ++p)
        table[size_t(*p)] = true;
    // The line ends at a line break; a NUL character is refused.
    table[size_t('\n')] = table[size_t('\r')] = table[0] = true;
    return table;
}

// The characters that can change the state, by state; every other character,
// all from 128 up included, is passed over. '$' may start a reference in
// every state: sqlcmd replaces variables everywhere.
constexpr std::array<TTable, size_t(TLex::Count)> Interesting = {
    MakeTable("'\"[-/$"), MakeTable("*/$"), MakeTable("'$"), MakeTable("\"$"), MakeTable("]$"),
};

// The start of the first block of eight characters from i that holds one
// that some state finds interesting (' " [ ] - / * $, a line break, NUL), or
// where fewer than eight are left.
qsizetype SkipQuiet(const char16_t* text, qsizetype i, qsizetype e)
{
#if defined(__SSE2__)
    const __m128i marks[] = {_mm_set1_epi16('\''), _mm_set1_epi16('"'), _mm_set1_epi16('['),  _mm_set1_epi16(']'),
                             _mm_set1_epi16('-'),  _mm_set1_epi16('/'), _mm_set1_epi16('*'),  _mm_set1_epi16('$'),
                             _mm_set1_epi16('\n'), _mm_set1_epi16('\r'), _mm_setzero_si128()};
    while (i + 8 <= e) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i hit = _mm_cmpeq_epi16(v, marks[0]);
        for (int k = 1; k < 11; ++k)
            hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, marks[k]));
        if (_mm_movemask_epi8(hit) != 0)
            break;
        i += 8;
    }
#endif
    return i;
}

bool IsAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsBlank(char16_t c)
{
    return c <= 32;
}

QStringView TrimLeft(QStringView text)
{
    qsizetype k = 0;
    while (k < text.size() && IsBlank(text[k].unicode()))
        ++k;
    return text.mid(k);
}

// The commands of SQL Server's tools that a run over many databases cannot
// honour: they connect elsewhere, send output elsewhere, end the session, run
// programs on this machine or only serve an interactive session.
const char* const RefusedCommands[] = {"connect", "out",        "exit", "quit", "error",   "perftrace", "reset",
                                       "ed",      "serverlist", "xml",  "list", "listvar", "help"};

} // namespace

// One SQLCMD-mode split of a TSQLFile's text, from its first line to its last,
// with the files it includes.
class TSqlcmdSplit {
public:
    explicit TSqlcmdSplit(TSQLFile& file) : F(file) {}
    void Run(qsizetype from);

private:
    // The file a line comes from, and the line's number in it.
    struct TSource {
        QString Name;    // as messages name it
        QString Folder;  // where its relative includes are looked for first
        int Index = 0;   // in FFiles
        qsizetype Line = 0;
    };
    // A reference to a variable in the current batch, checked when it ends.
    struct TRef {
        QString Key;
        QString Name;
        int File;
        qsizetype Line;
    };

    void SplitRange(qsizetype from, qsizetype to, TSource& src);
    static qsizetype NextLine(const char16_t* text, qsizetype end, qsizetype to);
    bool Statement(QStringView trimmed, TSource& src);
    bool GoLine(QStringView trimmed, const TSource& src, quint32& count);
    bool Command(QStringView trimmed, TSource& src);
    void SetVar(QStringView rest, const TSource& src);
    void Include(QStringView rest, const TSource& src);
    void OnError(QStringView rest, const TSource& src);
    qsizetype Scan(qsizetype i, qsizetype to, const TSource& src);
    qsizetype Reference(const char16_t* text, qsizetype i, qsizetype e, const TSource& src);
    QString Expand(QStringView text, const TSource& src) const;
    void AddLine(qsizetype start, qsizetype end, qsizetype next);
    void EndBatch(quint32 repeat);
    [[noreturn]] static void Fail(const QString& file, qsizetype line, const QString& text);
    [[noreturn]] static void Fail(const TSource& src, const QString& text) { Fail(src.Name, src.Line, text); }

    TSQLFile& F;
    TSqlcmdVariables FVars;
    bool FVarsChanged = false;
    TSqlcmdOnError FOnError = TSqlcmdOnError::Default;
    TLex FLex = TLex::Code;
    int FDepth = 0;                     // of nested block comments
    QStringList FFiles;                 // every file read, by TSource::Index
    QStringList FReading;               // canonical paths of the files being read, outermost first
    std::vector<TRef> FRefs;            // of the current batch
    std::vector<TSQLFile::TBatch> FMore;  // further pieces of the current batch
    qsizetype FPieceNext = -1;          // where a line must start to extend the last piece
};

void TSqlcmdSplit::Run(qsizetype from)
{
    const qsizetype first = qsizetype(F.FBatches.Size());
    FVars = F.FSqlcmdVariables;
    F.FEnvs.push_back(FVars);
    F.FEnvRuns.push_back({first, int(F.FEnvs.size() - 1)});
    F.FOnErrorRuns.push_back({first, int(TSqlcmdOnError::Default)});
    F.FCurrent = {from, from, 0};
    F.FLineCount = 0;

    const QFileInfo info(F.FSQLName);
    TSource src;
    src.Name = F.FSQLName;
    src.Folder = info.absolutePath();
    FFiles << src.Name;
    const QString canonical = info.canonicalFilePath();
    FReading << (canonical.isEmpty() ? info.absoluteFilePath() : canonical);
    SplitRange(from, qsizetype(F.FText.Size()), src);
    // The last batch, even when it is empty.
    EndBatch(1);
}

void TSqlcmdSplit::SplitRange(qsizetype from, qsizetype to, TSource& src)
{
    qsizetype lineStart = from;
    while (lineStart < to) {
        // Included files grow the text: its address is read again each line.
        const char16_t* text = F.FText.Data();
        ++src.Line;
        if (FLex == TLex::Code) {
            // Only a line whose first character that is not blank can start
            // GO, a command or USE is looked at as a whole.
            qsizetype k = lineStart;
            while (k < to && text[k] <= 32 && text[k] != u'\n' && text[k] != u'\r' && text[k] != 0)
                ++k;
            const char16_t c = k < to ? text[k] : 0;
            const char16_t upper = c & ~char16_t(0x20);
            if (c == u':' || c == u'!' || upper == u'G' || upper == u'E' || upper == u'Q' || upper == u'R'
                || (upper == u'U'
                    && TSQLFile::StartsWithUpper(QStringView(text + k, std::min<qsizetype>(4, to - k)),
                                                 QLatin1StringView("USE ")))) {
                const qsizetype end = TSQLFile::FindLineBreak(text, lineStart, to);
                if (end < to && text[end] == 0)
                    TSQLFile::ThrowNul(src.Name, src.Line);
                const qsizetype next = NextLine(text, end, to);
                if (Statement(TSQLFile::TrimForCompare(F.Text(lineStart, end)), src)) {
                    lineStart = next;
                    continue;
                }
            }
        }
        const qsizetype end = Scan(lineStart, to, src);
        if (end < to && text[end] == 0)
            TSQLFile::ThrowNul(src.Name, src.Line);
        const qsizetype next = NextLine(text, end, to);
        AddLine(lineStart, end, next);
        lineStart = next;
    }
}

// Where the line after the line break at end starts.
qsizetype TSqlcmdSplit::NextLine(const char16_t* text, qsizetype end, qsizetype to)
{
    if (end >= to)
        return to;
    return end + ((text[end] == u'\r' && end + 1 < to && text[end + 1] == u'\n') ? 2 : 1);
}

// A line in code that may be GO, a command or USE: true when it was GO or a
// command, which leave no line in the batch.
bool TSqlcmdSplit::Statement(QStringView trimmed, TSource& src)
{
    if (trimmed.isEmpty())
        return false;
    const char16_t c = trimmed[0].unicode();
    quint32 count = 1;
    if ((c == u'g' || c == u'G') && GoLine(trimmed, src, count)) {
        EndBatch(count);
        return true;
    }
    if (c != u'u' && c != u'U' && Command(trimmed, src))
        return true;
    if (TSQLFile::StartsWithUpper(trimmed, QLatin1StringView("USE ")))
        F.UseDBWarn = true;
    return false;
}

// GO, GO N, each optionally followed by a -- comment; count is N.
bool TSqlcmdSplit::GoLine(QStringView trimmed, const TSource& src, quint32& count)
{
    if (!TSQLFile::StartsWithUpper(trimmed, QLatin1StringView("GO")))
        return false;
    const QStringView rest = trimmed.mid(2);
    count = 1;
    if (rest.isEmpty())
        return true;
    if (!IsBlank(rest[0].unicode()) && !rest.startsWith(u"--"))
        return false;
    QStringView tail = TrimLeft(rest);
    if (!tail.isEmpty() && tail[0] >= u'0' && tail[0] <= u'9') {
        qsizetype k = 0;
        quint64 n = 0;
        while (k < tail.size() && tail[k] >= u'0' && tail[k] <= u'9') {
            n = std::min<quint64>(n * 10 + quint64(tail[k].unicode() - u'0'), quint64(1) << 40);
            ++k;
        }
        const QStringView digits = tail.left(k);
        tail = TrimLeft(tail.mid(k));
        if (!tail.isEmpty() && !tail.startsWith(u"--"))
            return false;
        if (n == 0 || n > 2147483647)
            Fail(src, QStringLiteral("GO takes a count from 1 to 2147483647, not %1.").arg(digits.toString()));
        count = quint32(n);
        return true;
    }
    return tail.isEmpty() || tail.startsWith(u"--");
}

// A SQLCMD command line: carried out or refused (true), or T-SQL (false).
bool TSqlcmdSplit::Command(QStringView trimmed, TSource& src)
{
    const auto refuse = [&](const QString& command) {
        Fail(src, QStringLiteral("the SQLCMD command %1 is not supported.").arg(command));
    };
    if (trimmed.startsWith(u"!!") || trimmed.startsWith(u":!!"))
        refuse(QStringLiteral("!!"));
    if (trimmed[0] != u':') {
        // The commands that sqlcmd also knows without the colon, where the
        // line holds nothing else T-SQL could mean.
        for (const QLatin1StringView w : {QLatin1StringView("EXIT"), QLatin1StringView("QUIT")}) {
            if (TSQLFile::StartsWithUpper(trimmed, w)) {
                const QStringView after = TrimLeft(trimmed.mid(w.size()));
                if (after.isEmpty() || after.startsWith(u'('))
                    refuse(QLatin1Char(':') + QString(w).toLower());
            }
        }
        for (const QLatin1StringView w : {QLatin1StringView("RESET"), QLatin1StringView("ED")}) {
            if (trimmed.size() == w.size() && TSQLFile::StartsWithUpper(trimmed, w))
                refuse(QLatin1Char(':') + QString(w).toLower());
        }
        return false;
    }
    // "::fn_name()" is T-SQL's old way of naming a system function.
    if (trimmed.size() > 1 && trimmed[1] == u':')
        return false;
    qsizetype k = 1;
    while (k < trimmed.size() && IsAsciiLetter(trimmed[k].unicode()))
        ++k;
    const QString word = trimmed.mid(1, k - 1).toString().toLower();
    const QStringView rest = trimmed.mid(k);
    if (word.isEmpty() || (!rest.isEmpty() && !IsBlank(rest[0].unicode()))) {
        qsizetype t = 0;
        while (t < trimmed.size() && !IsBlank(trimmed[t].unicode()))
            ++t;
        Fail(src, QStringLiteral("%1 is not a SQLCMD command.").arg(trimmed.left(t).toString()));
    }
    if (word == QLatin1String("setvar"))
        SetVar(rest, src);
    else if (word == QLatin1String("r"))
        Include(rest, src);
    else if (word == QLatin1String("on"))
        OnError(rest, src);
    else if (std::find_if(std::begin(RefusedCommands), std::end(RefusedCommands),
                          [&](const char* c) { return word == QLatin1String(c); })
             != std::end(RefusedCommands))
        refuse(QLatin1Char(':') + word);
    else
        Fail(src, QStringLiteral(":%1 is not a SQLCMD command.").arg(word));
    return true;
}

// :setvar NAME, :setvar NAME value, :setvar NAME "value with ""quotes"""
void TSqlcmdSplit::SetVar(QStringView rest, const TSource& src)
{
    const QStringView text = TSQLFile::TrimForCompare(rest);
    qsizetype k = 0;
    while (k < text.size() && !IsBlank(text[k].unicode()))
        ++k;
    const QStringView name = text.left(k);
    if (name.isEmpty())
        Fail(src, QStringLiteral(":setvar needs a variable name."));
    if (const QString problem = SqlcmdNameProblem(name); !problem.isEmpty())
        Fail(src, QStringLiteral(":setvar: %1.").arg(problem));
    const QString key = SqlcmdKey(name);
    if (IsSqlcmdBuiltIn(key))
        Fail(src, QStringLiteral("the variable %1 takes its value from each database; :setvar cannot change it.")
                      .arg(name.toString()));
    const QStringView valueText = TrimLeft(text.mid(k));
    FVarsChanged = true;
    if (valueText.isEmpty()) {
        // Without a value the variable is removed.
        FVars.remove(key);
        return;
    }
    QString value;
    if (valueText[0] == u'"') {
        qsizetype i = 1;
        for (;;) {
            if (i >= valueText.size())
                Fail(src, QStringLiteral("the value of :setvar %1 lacks its closing double quote.").arg(name.toString()));
            const QChar c = valueText[i];
            if (c == u'"') {
                if (i + 1 < valueText.size() && valueText[i + 1] == u'"') {
                    value += c;
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            value += c;
            ++i;
        }
        if (i < valueText.size())
            Fail(src, QStringLiteral(":setvar %1: nothing may follow the quoted value.").arg(name.toString()));
    } else {
        for (const QChar c : valueText)
            if (IsBlank(c.unicode()))
                Fail(src, QStringLiteral(":setvar %1: a value holding blanks goes between double quotes.")
                              .arg(name.toString()));
        value = valueText.toString();
    }
    FVars.insert(key, Expand(value, src));
}

// :r FILE or :r "FILE": the file's lines take the place of the command.
void TSqlcmdSplit::Include(QStringView rest, const TSource& src)
{
    QStringView text = TSQLFile::TrimForCompare(rest);
    if (text.startsWith(u'"')) {
        const qsizetype close = text.indexOf(u'"', 1);
        if (close < 0 || close != text.size() - 1)
            Fail(src, QStringLiteral(":r: the file name lacks its closing double quote."));
        text = text.mid(1, close - 1);
    }
    if (text.isEmpty())
        Fail(src, QStringLiteral(":r needs a file name."));
    QString path = Expand(text, src);
    ReplaceSqlcmdReferences(path, [&](QString&, QStringView, const QString& key, QStringView) {
        if (IsSqlcmdBuiltIn(key))
            Fail(src, QStringLiteral(":r %1: a file name cannot depend on the database.").arg(text.toString()));
    });
    // Scripts written on Windows name their folders with backslashes.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString resolved = path;
    if (QDir::isRelativePath(path)) {
        resolved = QDir(src.Folder).filePath(path);
        if (!QFileInfo::exists(resolved))
            resolved = QDir::current().filePath(path);
        if (!QFileInfo::exists(resolved))
            Fail(src, QStringLiteral("cannot include %1: there is no such file in %2 nor in the current folder %3.")
                          .arg(path, src.Folder, QDir::currentPath()));
    } else if (!QFileInfo::exists(resolved)) {
        Fail(src, QStringLiteral("cannot include %1: there is no such file.").arg(path));
    }
    const QFileInfo info(resolved);
    const QString canonical = info.canonicalFilePath();
    if (const qsizetype at = FReading.indexOf(canonical); at >= 0) {
        QStringList chain = FReading.mid(at);
        chain << canonical;
        Fail(src, QStringLiteral("cannot include %1: it would include itself (%2).")
                      .arg(path, chain.join(QStringLiteral(" -> "))));
    }
    const QString name = QDir::cleanPath(info.absoluteFilePath());
    TPageArray<char> bytes;
    try {
        bytes = ReadScriptFile(name);
    } catch (const EOrvexaError& e) {
        Fail(src, QStringLiteral("cannot include %1: %2").arg(path, e.Message()));
    }
    const TEncoding encoding = TEncodingDetector::Classify(QByteArrayView(bytes.Data(), qsizetype(bytes.Size())));
    const qsizetype from = qsizetype(F.FText.Size());
    F.Decode(encoding, bytes.Data(), bytes.Size(), &bytes, name);
    const qsizetype to = qsizetype(F.FText.Size());

    TSource included;
    included.Name = name;
    included.Folder = info.absolutePath();
    included.Index = int(FFiles.size());
    FFiles << name;
    FReading << canonical;
    SplitRange(from, to, included);
    FReading.removeLast();
}

// :on error exit | :on error ignore
void TSqlcmdSplit::OnError(QStringView rest, const TSource& src)
{
    const QStringList words = rest.toString().simplified().toLower().split(QLatin1Char(' '));
    if (words.size() == 2 && words[0] == QLatin1String("error") && words[1] == QLatin1String("exit"))
        FOnError = TSqlcmdOnError::Exit;
    else if (words.size() == 2 && words[0] == QLatin1String("error") && words[1] == QLatin1String("ignore"))
        FOnError = TSqlcmdOnError::Ignore;
    else
        Fail(src, QStringLiteral(":on error takes exit or ignore."));
}

// Follows the line from i through comments, literals and quoted names, and
// notes the variables it names; returns where the line ends (its line break,
// a NUL character, or to).
qsizetype TSqlcmdSplit::Scan(qsizetype i, qsizetype to, const TSource& src)
{
    const char16_t* text = F.FText.Data();
    TLex lex = FLex;
    while (i < to) {
        i = SkipQuiet(text, i, to);
        const TTable& table = Interesting[size_t(lex)];
        const qsizetype stop = std::min(to, i + 8);
        while (i < stop && (text[i] >= 128 || !table[text[i]]))
            ++i;
        if (i >= stop)
            continue;
        const char16_t c = text[i];
        if (c == u'\n' || c == u'\r' || c == 0)
            break;
        // The character after c; a line break never pairs with it.
        const char16_t after = i + 1 < to ? text[i + 1] : 0;
        if (c == u'$') {
            i = Reference(text, i, to, src);
            continue;
        }
        switch (lex) {
        case TLex::Code:
            if (c == u'\'')
                lex = TLex::Single;
            else if (c == u'"')
                lex = TLex::Double;
            else if (c == u'[')
                lex = TLex::Bracket;
            else if (c == u'-' && after == u'-') {
                // The rest of the line is a comment, where only variables count.
                const qsizetype end = TSQLFile::FindLineBreak(text, i + 2, to);
                for (i += 2; i < end; ++i)
                    if (text[i] == u'$')
                        i = Reference(text, i, to, src) - 1;
                FLex = lex;
                return end;
            } else if (c == u'/' && after == u'*') {
                lex = TLex::Block;
                FDepth = 1;
                i += 2;
                continue;
            }
            ++i;
            break;
        case TLex::Block:
            if (c == u'*' && after == u'/') {
                if (--FDepth == 0)
                    lex = TLex::Code;
                i += 2;
            } else if (c == u'/' && after == u'*') {
                ++FDepth;
                i += 2;
            } else {
                ++i;
            }
            break;
        default:
            // The closing quote or bracket, unless it is doubled.
            if (after == c)
                i += 2;
            else {
                lex = TLex::Code;
                ++i;
            }
            break;
        }
    }
    FLex = lex;
    return std::min(i, to);
}

qsizetype TSqlcmdSplit::Reference(const char16_t* text, qsizetype i, qsizetype e, const TSource& src)
{
    const qsizetype length = SqlcmdReferenceAt(QStringView(text, e), i);
    if (length < 0)
        return i + 1;
    const QStringView name(text + i + 2, length);
    QString key = SqlcmdKey(name);
    if (!IsSqlcmdBuiltIn(key))
        FRefs.push_back({std::move(key), name.toString(), src.Index, src.Line});
    return i + length + 3;
}

// A command's argument with the variables in force replaced; the built-ins
// stay as they are, to be replaced for each database.
QString TSqlcmdSplit::Expand(QStringView text, const TSource& src) const
{
    return ReplaceSqlcmdReferences(text, [&](QString& out, QStringView name, const QString& key, QStringView reference) {
        if (IsSqlcmdBuiltIn(key)) {
            out += reference;
            return;
        }
        const auto found = FVars.constFind(key);
        if (found == FVars.constEnd())
            Fail(src, SqlcmdUndefinedText(name));
        out += found.value();
    });
}

// A line of the current batch. Lines that follow each other in the text
// extend the batch's last piece; a command or an included file between them
// starts a new one.
void TSqlcmdSplit::AddLine(qsizetype start, qsizetype end, qsizetype next)
{
    if (F.FCurrent.Lines == 0 && FMore.empty()) {
        F.FCurrent = {start, end, 1};
    } else if (start == FPieceNext) {
        TSQLFile::TBatch& last = FMore.empty() ? F.FCurrent : FMore.back();
        last.End = end;
        ++last.Lines;
    } else {
        FMore.push_back({start, end, 1});
    }
    // A last line without a line break is never extended: what follows it in
    // the text is another file's.
    FPieceNext = next > end ? next : -1;
}

void TSqlcmdSplit::EndBatch(quint32 repeat)
{
    // Variables are replaced with the values in force where the batch ends,
    // when the batch goes to the server.
    for (const TRef& ref : FRefs)
        if (!FVars.contains(ref.Key))
            Fail(FFiles[ref.File], ref.Line, SqlcmdUndefinedText(ref.Name));
    FRefs.clear();
    const qsizetype index = qsizetype(F.FBatches.Size());
    if (FVarsChanged) {
        F.FEnvs.push_back(FVars);
        F.FEnvRuns.push_back({index, int(F.FEnvs.size() - 1)});
        FVarsChanged = false;
    }
    if (F.FOnErrorRuns.back().Value != int(FOnError))
        F.FOnErrorRuns.push_back({index, int(FOnError)});
    if (repeat != 1)
        F.FRepeats.push_back({index, repeat});
    if (!FMore.empty()) {
        F.FMorePieces.push_back({index, F.FPieces.size(), FMore.size()});
        F.FPieces.insert(F.FPieces.end(), FMore.begin(), FMore.end());
        FMore.clear();
    }
    if (!F.FBatches.Append(F.FCurrent))
        ThrowNotEnoughMemory(F.FSQLName);
    F.FCurrent = {0, 0, 0};
    FPieceNext = -1;
}

void TSqlcmdSplit::Fail(const QString& file, qsizetype line, const QString& text)
{
    throw EOrvexaError(QStringLiteral("%1 line %2: %3").arg(file).arg(line).arg(text));
}

// ---------------------------------------------------------------------------

void TSQLFile::SetSqlcmdMode(const TSqlcmdVariables& variables)
{
    FSqlcmd = true;
    FSqlcmdVariables = variables;
}

void TSQLFile::SplitSqlcmdText(qsizetype from)
{
    TSqlcmdSplit(*this).Run(from);
}

const TSQLFile::TMorePieces* TSQLFile::MorePieces(qsizetype batch) const
{
    if (FMorePieces.empty())
        return nullptr;
    const auto it = std::lower_bound(FMorePieces.begin(), FMorePieces.end(), batch,
                                     [](const TMorePieces& m, qsizetype b) { return m.Batch < b; });
    return it != FMorePieces.end() && it->Batch == batch ? &*it : nullptr;
}

quint32 TSQLFile::BatchRepeat(qsizetype batch) const
{
    const auto it = std::lower_bound(FRepeats.begin(), FRepeats.end(), batch,
                                     [](const TRepeat& r, qsizetype b) { return r.Batch < b; });
    return it != FRepeats.end() && it->Batch == batch ? it->Count : 1;
}

namespace {

// The value of the run that covers the batch, or fallback before the first.
template <typename TRunList> int RunValue(const TRunList& runs, qsizetype batch, int fallback)
{
    const auto it = std::upper_bound(runs.begin(), runs.end(), batch,
                                     [](qsizetype b, const auto& r) { return b < r.FirstBatch; });
    return it == runs.begin() ? fallback : std::prev(it)->Value;
}

} // namespace

TSqlcmdOnError TSQLFile::BatchOnError(qsizetype batch) const
{
    return TSqlcmdOnError(RunValue(FOnErrorRuns, batch, int(TSqlcmdOnError::Default)));
}

QString TSQLFile::BatchTextFor(qsizetype batch, const QString& server, const QString& database) const
{
    QString text = BatchText(batch);
    if (!FSqlcmd)
        return text;
    const int env = RunValue(FEnvRuns, batch, -1);
    return SubstituteSqlcmdVariables(text, env >= 0 ? FEnvs[size_t(env)] : FSqlcmdVariables, server, database);
}
