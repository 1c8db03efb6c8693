/*
 * Writes query result sets into spreadsheet workbooks through an Excel application object, either
 * one workbook per database (ExportToExcel, ExportDatabases) or one workbook whose tables gather
 * rows from several databases (TMergedWorkbook). Every result set passes through TSheetWriter,
 * which writes a title row of Instance, Database and the result's column names, maps each column
 * type to a cell kind, and moves on to continuation sheets when the rows outgrow a sheet. One
 * TRowCounter spans a whole export and asks the caller's progress callback every 4096 rows; a
 * false reply aborts with UserCancelException. Helpers also pick a free file name that fits the
 * file system's limit and check that a chosen folder is writable.
 */
#include "untExcelUtils.h"

#include "untExcelApp.h"
#include "untMergedResults.h"
#include "untResultTable.h"
#include "untThread.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryFile>
#include <QTextBoundaryFinder>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Caption of every error box shown from here.
const QString CaptionError = QStringLiteral("Error");

// How a column's values go into cells.
enum class TCellKind { Integer, Float, Decimal, DateTime, Date, Time, Text, Display };

// Types listed here are written as numbers, dates or raw text; every other field type falls to
// Display, its grid text.
TCellKind CellKind(TFieldType type)
{
    switch (type) {
    case ftSmallint:
    case ftWord:
    case ftInteger:
    case ftLargeint: return TCellKind::Integer;
    case ftFloat: return TCellKind::Float;
    case ftBCD:
    case ftFMTBcd: return TCellKind::Decimal;
    case ftDateTime: return TCellKind::DateTime;
    case ftDate: return TCellKind::Date;
    case ftTime: return TCellKind::Time;
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftMemo:
    case ftWideMemo:
    case ftGuid:
    case ftVariant: return TCellKind::Text;
    default: return TCellKind::Display;  // binaries as 0x..., anything else as the grid shows it
    }
}

// Excel keeps 15 significant digits: a number with more would be rounded
// (and shown as 1.23457E+15), so such values are written as text.
constexpr int ExcelDigits = 15;
// Integers within ±(10^15 - 1) survive the conversion to double and Excel's 15 digits exactly;
// 1000000000000000 (16 digits) goes in as text.
constexpr qint64 ExcelExactInteger = 999999999999999;  // 15 nines

// Significant digits of a plain decimal text ("-0012.3400" has 4).
int SignificantDigits(QStringView text)
{
    // first and last are the positions of the first and last non-zero digits; a sign or point
    // never counts as a digit.
    qsizetype first = -1;
    qsizetype last = -1;
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isDigit() && c != QLatin1Char('0')) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    // No non-zero digit at all, e.g. "0.000", counts as one digit.
    if (first < 0)
        return 1;  // zero
    // Zeros between the first digit and the point count; zeros after the
    // last non-zero digit of the fraction do not.
    if (point >= 0 && last < point)
        last = point - 1;
    // Without a point every trailing zero of the integer is significant: "1200" has 4 digits,
    // while "1200.0" also has 4 because last is pulled back to just before the point.
    if (point < 0)
        last = text.size() - 1;
    int digits = 0;
    for (qsizetype i = first; i <= last; ++i)
        if (text[i].isDigit())
            ++digits;
    return digits;
}

// Excel's serial date: days since 1899-12-30, counting the 29 February 1900
// that Excel believes in; dates before 1900-01-01 have none.
constexpr double NoSerial = -1;
// Day counts from 0001-01-01, the same origin ExcelSerial's ticks / TicksPerDay is measured from.
const qint64 ExcelEpochDays = QDate(1899, 12, 30).toJulianDay() - QDate(1, 1, 1).toJulianDay();
const qint64 ExcelMarch1900Days = QDate(1900, 3, 1).toJulianDay() - QDate(1, 1, 1).toJulianDay();
const qint64 Excel1900Days = QDate(1900, 1, 1).toJulianDay() - QDate(1, 1, 1).toJulianDay();

double ExcelSerial(TTicks ticks)
{
    // Whole days give the date part; the remainder of the day becomes the fraction, so noon adds
    // 0.5.
    const qint64 days = ticks / TicksPerDay;
    const double fraction = double(ticks % TicksPerDay) / double(TicksPerDay);
    if (days < Excel1900Days)
        return NoSerial;
    // 1900-03-01 lies 61 days after 1899-12-30 and gives 61 with no correction; 1900-01-01 gives 2
    // - 1 = 1, the shift making room for Excel's nonexistent 29 February.
    qint64 serial = days - ExcelEpochDays;
    if (days < ExcelMarch1900Days)
        serial -= 1;
    return double(serial) + fraction;
}

QString DecimalFormat(int scale)
{
    // Scale 2 gives "0.00", 0 gives "0"; the column Size is clamped to 0..30 first.
    scale = qBound(0, scale, 30);
    return scale == 0 ? QStringLiteral("0") : QStringLiteral("0.") + QString(scale, QLatin1Char('0'));
}

const QString FormatInteger = QStringLiteral("0");
const QString FormatDateTime = QStringLiteral("yyyy-mm-dd hh:mm:ss");
const QString FormatDate = QStringLiteral("yyyy-mm-dd");
const QString FormatTime = QStringLiteral("hh:mm:ss");

// Writes the cells of one value, typed by its column.
void WriteValue(TExcelWorksheet& sheet, int row, int column, const TResultView& data, qint64 r, int c,
                TCellKind kind, const QString& decimalFormat)
{
    // NULL leaves the cell unwritten, which Excel shows as empty, not as 0 or an empty string.
    if (data.IsNull(r, c))
        return;  // an empty cell
    switch (kind) {
    case TCellKind::Integer: {
        const qint64 v = data.AsInteger(r, c);
        if (v >= -ExcelExactInteger && v <= ExcelExactInteger)
            sheet.SetNumber(row, column, double(v), FormatInteger);
        else
            sheet.SetText(row, column, QString::number(v));
        return;
    }
    case TCellKind::Float: {
        const double v = data.AsFloat(r, c);
        // Infinity and NaN have no cell number, so they go in as the grid's text.
        if (std::isfinite(v))
            sheet.SetNumber(row, column, v);
        else
            sheet.SetText(row, column, data.DisplayText(r, c));
        return;
    }
    case TCellKind::Decimal: {
        const QString text = data.AsDecimalText(r, c);
        if (SignificantDigits(text) <= ExcelDigits)
            sheet.SetNumber(row, column, text.toLatin1().toDouble(), decimalFormat);
        else
            sheet.SetText(row, column, text);
        return;
    }
    case TCellKind::DateTime:
    case TCellKind::Date:
    case TCellKind::Time: {
        const TTicks ticks = data.AsTicks(r, c);
        // A Time holds only the time of day, so its serial is the fraction alone with no 1900
        // shift; dates before 1900 come back as NoSerial and are written as text.
        const double serial = kind == TCellKind::Time ? double(ticks) / double(TicksPerDay) : ExcelSerial(ticks);
        if (serial == NoSerial)
            sheet.SetText(row, column, data.DisplayText(r, c));
        else
            sheet.SetDateTime(row, column, serial,
                              kind == TCellKind::DateTime ? FormatDateTime
                              : kind == TCellKind::Date   ? FormatDate
                                                          : FormatTime);
        return;
    }
    case TCellKind::Text: sheet.SetText(row, column, data.AsText(r, c)); return;
    case TCellKind::Display: {
        const QString text = data.DisplayText(r, c);
        // An empty display text leaves the cell unwritten rather than writing an empty string.
        if (!text.isEmpty())
            sheet.SetText(row, column, text);
        return;
    }
    }
}

// Rows written and to write over one export, and the caller's progress.
class TRowCounter {
public:
    // Only a reference to the callback is kept: the TExportProgress must outlive the counter.
    TRowCounter(const TExportProgress& progress, qint64 total) : FProgress(progress), FTotal(total) {}

    void Step()
    {
        // The caller is asked after rows 4096, 8192 and so on, not on every row.
        if (++FDone % 4096 == 0)
            Report();
    }
    void Report()
    {
        // No callback means no reports and no way to cancel; a false reply aborts the export.
        if (FProgress && !FProgress(FDone, FTotal))
            throw UserCancelException();
    }

private:
    // FTotal is passed through unchanged; FDone counts every Step across all sheets of the export.
    const TExportProgress& FProgress;
    const qint64 FTotal;
    qint64 FDone = 0;
};

// The rows of one table on a sheet, and on continuation sheets named
// "<name> (2)", "<name> (3)", ... when it has more records than a sheet
// holds; each sheet starts with the title row. Rows come in one or more
// calls of Append, each with its instance and database.
class TSheetWriter {
public:
    // first is the sheet already named by the caller; continuation sheet names are built from its
    // name.
    TSheetWriter(TExcelWorkbook& book, TExcelWorksheet& first, const TResultView& shape)
        : FBook(book), FFirst(first), FSheet(&first), FShape(shape)
    {
        const int columns = shape.ColumnCount();
        // Two columns go to Instance and Database, so a result may use at most ExcelMaxColumns -
        // 2.
        if (columns + 2 > ExcelMaxColumns)
            throw EOrvexaError(QStringLiteral("The result set of the sheet %1 has %2 columns; a sheet holds %3.")
                                   .arg(first.Name())
                                   .arg(columns)
                                   .arg(ExcelMaxColumns - 2));
        for (int c = 0; c < columns; ++c)
            FKinds.push_back(CellKind(shape.Column(c).Type));
        WriteTitleRow();
    }

    void Append(const TResultView& data, const QString& InstanceName, const QString& DBName, TRowCounter& counter)
    {
        // One row of each sheet holds the title, so a sheet takes ExcelMaxRows - 1 records.
        constexpr qint64 recordsPerSheet = ExcelMaxRows - 1;
        const int columns = int(FKinds.size());
        // Decimal formats come from the appended data's column sizes, so each Append call may use
        // its own scale.
        std::vector<QString> decimalFormats;
        for (int c = 0; c < columns; ++c)
            decimalFormats.push_back(DecimalFormat(data.Column(c).Size));
        const qint64 rows = data.RowCount();
        for (qint64 r = 0; r < rows; ++r, ++FRecords) {
            // FRecords counts over all Append calls, so a second database's rows carry on where
            // the first left off; record number recordsPerSheet opens sheet "<name> (2)" because
            // recordsPerSheet / recordsPerSheet + 1 = 2.
            if (FRecords > 0 && FRecords % recordsPerSheet == 0) {
                FSheet = &FBook.AddWorksheet();
                FSheet->SetName(QStringLiteral("%1 (%2)").arg(FFirst.Name()).arg(FRecords / recordsPerSheet + 1));
                WriteTitleRow();
            }
            ++FRow;
            FSheet->SetText(FRow, 1, InstanceName);
            FSheet->SetText(FRow, 2, DBName);
            // Result columns start at 3, after Instance and Database.
            for (int c = 0; c < columns; ++c)
                WriteValue(*FSheet, FRow, c + 3, data, r, c, FKinds[size_t(c)], decimalFormats[size_t(c)]);
            counter.Step();
        }
    }

private:
    void WriteTitleRow()
    {
        // Freezing below row 1 keeps the title visible while scrolling.
        FSheet->FreezePanes(1, 0);
        FSheet->SetText(1, 1, QStringLiteral("Instance"), true);
        FSheet->SetText(1, 2, QStringLiteral("Database"), true);
        for (int c = 0; c < FShape.ColumnCount(); ++c)
            FSheet->SetText(1, c + 3, FShape.Column(c).Name, true);
        // Data rows start at 2 on every sheet, the first and each continuation.
        FRow = 1;
    }

    TExcelWorkbook& FBook;
    TExcelWorksheet& FFirst;
    TExcelWorksheet* FSheet;
    // Holds the shape the title row and cell kinds were built from; Append takes its column count
    // from FKinds, not from its data.
    TResultView FShape;
    std::vector<TCellKind> FKinds;
    int FRow = 1;
    qint64 FRecords = 0;
};

// One result set on the sheet `first` (and its continuation sheets).
void WriteResult(TExcelWorkbook& book, TExcelWorksheet& first, const TResultView& data,
                 const QString& InstanceName, const QString& DBName, TRowCounter& counter)
{
    TSheetWriter writer(book, first, data);
    writer.Append(data, InstanceName, DBName, counter);
}

bool IsFileNameChar(QChar c)
{
    // Characters below 0x20 and these nine are replaced by '_' in file names.
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    return c.unicode() >= 0x20 && !forbidden.contains(c);
}

} // namespace

bool ExportToExcel(const QString& FileName, const QString& InstanceName, const QString& DBName,
                   const TVariantArr& Data, int TabIndex, TMessageBox& Messages, const TExportProgress& Progress)
{
    // A fixed TabIndex names exactly one sheet, so it cannot go with several result sets.
    if (TabIndex != -1 && Data.size() > 1) {
        Messages.Show(QStringLiteral("The parameter is conflict."), CaptionError, TMsgIcon::Error, TMsgButton::OK);
        return false;
    }

    std::unique_ptr<TExcelApplication> ExcelApp;
    QString Version;
    try {
        // Failing to create the application or read its version is taken to mean that no Excel is
        // installed.
        ExcelApp = std::make_unique<TExcelApplication>();
        Version = ExcelApp->Version();
    } catch (const std::exception&) {
        Messages.Show(QStringLiteral("There is no Excel installed in this computer."), CaptionError, TMsgIcon::Error,
                      TMsgButton::OK);
        return false;
    }
    // From here on the application quits whatever happens: ExcelApp's
    // destructor closes what is still open, unsaved.

    if (Data.isEmpty())
        throw EOrvexaError(QStringLiteral("There is no result set to export."));
    std::vector<TResultSnapshot> snapshots;
    qint64 total = 0;
    for (qsizetype i = 0; i < Data.size(); ++i) {
        // Every element must hold a non-null snapshot; the first one that does not aborts the
        // export before anything is written.
        if (!Data[i].canConvert<TResultSnapshot>() || Data[i].value<TResultSnapshot>().IsNullSnapshot())
            throw EOrvexaError(QStringLiteral("Element %1 of the export data holds no result set.").arg(i));
        snapshots.push_back(Data[i].value<TResultSnapshot>());
        total += snapshots.back().RowCount();
    }
    TRowCounter counter(Progress, total);
    // An early report lets the caller show 0 of total, or cancel, before any sheet exists.
    counter.Report();

    ExcelApp->SetVisible(false);
    // The writer's temporary data goes beside the file: the destination has
    // to hold the file anyway, and the system's temporary folder may live in
    // memory.
    ExcelApp->SetDefaultFilePath(QFileInfo(FileName).absolutePath());
    TExcelWorkbook& WorkBook = ExcelApp->AddWorkbook(xlWBATWorksheet);

    bool versionOk = false;
    const double version = QLocale::c().toDouble(Version.trimmed(), &versionOk);
    // Versions below 12 get the old .xls format, anything else .xlsx; target only names the file
    // in error messages.
    const QString target = FileName + (versionOk && version < 12 ? QStringLiteral(".xls") : QStringLiteral(".xlsx"));

    // The writer streams each sheet to disk as it is filled, so sheets are
    // made in their final order, first to last.
    try {
        for (size_t i = 0; i < snapshots.size(); ++i) {
            TExcelWorksheet& Sheet = WorkBook.AddWorksheet();
            // With TabIndex -1 the sheets are Result1, Result2, ...; otherwise the single sheet is
            // Result<TabIndex>.
            Sheet.SetName(QStringLiteral("Result%1").arg(TabIndex == -1 ? qsizetype(i) + 1 : qsizetype(TabIndex)));
            WriteResult(WorkBook, Sheet, snapshots[i], InstanceName, DBName, counter);
        }
    } catch (const UserCancelException&) {
        throw;
    } catch (const EOrvexaError& e) {
        throw EOrvexaError(QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(target), e.Message()));
    }
    counter.Report();

    // Removes the sheet named Sheet1; the result sheets are all named Result..., so none of them
    // is removed.
    WorkBook.Worksheet(QStringLiteral("Sheet1")).Delete();

    try {
        // The version check waits until after writing; a version that is not a number fails the
        // save, and the workbook is closed unsaved before the error goes on.
        if (!versionOk)
            throw EOrvexaError(QStringLiteral("The spreadsheet version \"%1\" is not a number.").arg(Version));
        if (version < 12)
            WorkBook.SaveAs(FileName + QStringLiteral(".xls"), xlWorkbookNormal);
        else
            WorkBook.SaveAs(FileName + QStringLiteral(".xlsx"), xlOpenXMLWorkbook);
    } catch (...) {
        WorkBook.Close(false);
        throw;
    }
    ExcelApp->Quit();
    return true;
}

namespace {

// The longest file name the folder's file system takes, in the units
// FileNameLength counts.
qsizetype FileNameMax(const QString& dir)
{
    // Fallback limit when pathconf gives no answer, and the only limit off Unix.
    constexpr qsizetype usual = 255;
#ifdef Q_OS_UNIX
    const long max = ::pathconf(QFile::encodeName(dir.isEmpty() ? QStringLiteral(".") : dir).constData(), _PC_NAME_MAX);
    if (max > 0)
        return qsizetype(max);
#else
    Q_UNUSED(dir);
#endif
    return usual;
}

// A file name's length as the file system counts it: bytes of its encoded
// form (UTF-8) on Unix, UTF-16 units on Windows.
qsizetype FileNameLength(QStringView name)
{
#ifdef Q_OS_WIN
    return name.size();
#else
    return QFile::encodeName(name.toString()).size();
#endif
}

// The longest beginning of text, cut between two characters as the reader
// sees them (never inside a surrogate pair or before a combining mark), whose
// length is at most max.
QString FittingStart(const QString& text, qsizetype max)
{
    // A name that already fits is kept as is, and no boundary search is made.
    if (FileNameLength(text) <= max)
        return text;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype fit = 0;
    // Each grapheme boundary is tried in turn; the loop stops at the first prefix that is too
    // long, and fit stays 0 if even the first grapheme is.
    for (qsizetype at = boundaries.toNextBoundary(); at > 0; at = boundaries.toNextBoundary()) {
        if (FileNameLength(QStringView(text).left(at)) > max)
            break;
        fit = at;
    }
    return text.left(fit);
}

} // namespace

QString ExportFileName(const QString& SaveDestDir, const QString& DBName, const QDateTime& When)
{
    // SaveDestDir must end with a separator, as SelectDestDir guarantees, since the name is
    // appended directly.
    QString name = DBName;
    for (QChar& c : name)
        if (!IsFileNameChar(c))
            c = QLatin1Char('_');
    const QString stamp = QStringLiteral("ExportResult") + GetTimeStamp(When);
    // The workbook is written under "<name>.xlsx.XXXXXX.part" first: that
    // name, too, has to fit.
    const qsizetype room = FileNameMax(SaveDestDir) - FileNameLength(u".xlsx.XXXXXX.part");
    QString fileName;
    // Tries the stamp alone, then " (2)", " (3)", ... until neither an .xlsx nor an .xls file of
    // that name exists; the database name is cut further as the suffix grows.
    for (int n = 1;; ++n) {
        const QString suffix = n == 1 ? QString() : QStringLiteral(" (%1)").arg(n);
        fileName = SaveDestDir + FittingStart(name, room - FileNameLength(QString(stamp + suffix))) + stamp + suffix;
        if (!QFileInfo::exists(fileName + QStringLiteral(".xlsx"))
            && !QFileInfo::exists(fileName + QStringLiteral(".xls")))
            return fileName;
    }
}

namespace {

bool HasResults(const TVariantArr& data)
{
    // Only the first element is checked; ExportToExcel validates every element itself.
    return !data.isEmpty() && data[0].canConvert<TResultSnapshot>()
        && !data[0].value<TResultSnapshot>().IsNullSnapshot();
}

} // namespace

bool ExportDatabases(const QList<TExportSource>& Sources, const QString& SaveDestDir, TMessageBox& Messages,
                     const TExportProgress& Progress)
{
    // total covers only sources that have results, the same ones exported below.
    qint64 total = 0;
    for (const TExportSource& source : Sources)
        if (HasResults(source.Data))
            for (const QVariant& v : source.Data)
                total += v.value<TResultSnapshot>().RowCount();
    qint64 before = 0;
    bool ok = true;
    for (const TExportSource& source : Sources) {
        if (!HasResults(source.Data))
            continue;
        // Once an export has returned false, the remaining sources are skipped and false is
        // returned.
        if (!ok)
            break;
        // Maps one file's progress onto the whole run: with sources of 100 and 50 rows, 10 rows
        // into the second reports 110 of 150. before is captured by reference and grows after each
        // file.
        const TExportProgress progress = [&](qint64 done, qint64) {
            return !Progress || Progress(before + done, total);
        };
        ok = ExportToExcel(ExportFileName(SaveDestDir, source.DBName), source.InstanceName, source.DBName,
                           source.Data, -1, Messages, progress);
        for (const QVariant& v : source.Data)
            before += v.value<TResultSnapshot>().RowCount();
    }
    return ok;
}

namespace {

// Creates an empty "velmoratest.txt" in dir and removes it again. A file of
// that name that is already there belongs to someone else: it is left alone
// and a file of a name of its own is tried instead.
void TestWritable(const QString& dir)
{
    // A fixed probe name is tried first; the folder ends with a separator, as SelectDestDir
    // ensures.
    const QString path = dir + QStringLiteral("velmoratest.txt");
    if (QFileInfo::exists(path)) {
        // A unique name leaves the existing file untouched; QTemporaryFile deletes the probe when
        // it goes out of scope.
        QTemporaryFile probe(dir + QStringLiteral("velmoratest.XXXXXX.txt"));
        if (!probe.open())
            throw EOrvexaError(QStringLiteral("Can not create file."));
        return;
    }
    QFile file(path);
    const bool opened = file.open(QIODevice::WriteOnly);
    file.close();
    // Opening alone is not trusted: the file must also exist on disk afterwards.
    if (!opened || !QFileInfo::exists(path))
        throw EOrvexaError(QStringLiteral("Can not create file."));
    if (!QFile::remove(path))
        throw EOrvexaError(QStringLiteral("Can not delete file."));
}

} // namespace

bool SelectDestDir(QString& SaveDestDir, TMessageBox& Messages, const TFolderChooser& ChooseFolder)
{
    for (;;) {
        QString dir = ChooseFolder(QStringLiteral("Select a directory"), SaveDestDir);
        // An empty answer means the user cancelled the folder dialog.
        if (dir.isEmpty())
            return false;
        // The trailing separator lets TestWritable and ExportFileName append names directly.
        if (!dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QDir::separator()))
            dir += QLatin1Char('/');
        try {
            TestWritable(dir);
        } catch (const EOrvexaError&) {
            Messages.Show(QStringLiteral("This directory is not writable, please select another one."), CaptionError,
                          TMsgIcon::Error, TMsgButton::OK);
            continue;
        }
        // SaveDestDir changes only once a folder has passed the write test; a failed test asks
        // again.
        SaveDestDir = dir;
        return true;
    }
}

// ---------------------------------------------------------------------------

struct TMergedWorkbook::TImpl {
    // Members are destroyed in reverse order, so the sheet writers and their references into Book
    // go before the application that owns the workbook.
    TExcelApplication App;
    TExcelWorkbook* Book = nullptr;
    std::vector<std::unique_ptr<TSheetWriter>> Sheets;
    // Kept here because Counter holds only a reference to it: Progress must be set before Counter
    // is made and outlive it.
    TExportProgress Progress;
    std::unique_ptr<TRowCounter> Counter;
    QString Target;
};

TMergedWorkbook::TMergedWorkbook(const QString& FileName, qint64 TotalRows, const TExportProgress& Progress)
    : F(std::make_unique<TImpl>())
{
    // FileName already carries its extension; Save writes to it as given.
    F->Target = FileName;
    F->Progress = Progress;
    F->Counter = std::make_unique<TRowCounter>(F->Progress, TotalRows);
    F->App.SetVisible(false);
    F->App.SetDefaultFilePath(QFileInfo(FileName).absolutePath());
    F->Book = &F->App.AddWorkbook(xlWBATWorksheet);
}

TMergedWorkbook::~TMergedWorkbook() = default;

template <typename Fn>
void TMergedWorkbook::Guarded(Fn fn)
{
    // Cancels pass through unchanged; other errors are wrapped with the target file's name, as in
    // ExportToExcel.
    try {
        fn();
    } catch (const UserCancelException&) {
        throw;
    } catch (const EOrvexaError& e) {
        throw EOrvexaError(QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(F->Target), e.Message()));
    }
}

int TMergedWorkbook::AddSheet(const QString& Name, const TResultView& Shape)
{
    Guarded([&] {
        TExcelWorksheet& sheet = F->Book->AddWorksheet();
        sheet.SetName(Name);
        F->Sheets.push_back(std::make_unique<TSheetWriter>(*F->Book, sheet, Shape));
    });
    // The returned index is what AddRows takes; indexes follow the order of AddSheet calls.
    return int(F->Sheets.size()) - 1;
}

void TMergedWorkbook::AddRows(int Sheet, const TResultView& Rows, const QString& InstanceName, const QString& DBName)
{
    // at() rejects an index that AddSheet never returned instead of reading past the vector.
    Guarded([&] { F->Sheets.at(size_t(Sheet))->Append(Rows, InstanceName, DBName, *F->Counter); });
}

void TMergedWorkbook::AddTable(const QString& Name, const TMergedTable& Table)
{
    // One sheet per table; each part adds its rows under its own instance and database, all
    // counted by the shared counter.
    const int sheet = AddSheet(Name, Table.Shape());
    for (size_t i = 0; i < Table.PartCount(); ++i) {
        const TMergedTable::TPart& part = Table.Part(i);
        AddRows(sheet, part.Snapshot, Table.Owner().InstanceName(part.Database),
                Table.Owner().DatabaseName(part.Database));
    }
}

void TMergedWorkbook::Save()
{
    // The last report covers the rows since the last multiple of 4096, and may still cancel before
    // saving.
    F->Counter->Report();
    F->Book->Worksheet(QStringLiteral("Sheet1")).Delete();
    F->Book->SaveAs(F->Target, xlOpenXMLWorkbook);
    // Runs after a successful save only; on an exception the application is released by TImpl's
    // destruction.
    F->App.Quit();
}

bool ExportMergedToExcel(const QString& FileName, const QList<const TMergedTable*>& Tables, TMessageBox& Messages,
                         const TExportProgress& Progress)
{
    if (Tables.isEmpty()) {
        Messages.Show(QStringLiteral("There is no result set to export."), CaptionError, TMsgIcon::Error,
                      TMsgButton::OK);
        return false;
    }
    // Summed before writing so that progress reports share one total over every table.
    qint64 total = 0;
    for (const TMergedTable* table : Tables)
        total += table->RowCount();
    // Merged exports are always written as .xlsx, whatever the Excel version.
    TMergedWorkbook book(FileName + QStringLiteral(".xlsx"), total, Progress);
    for (const TMergedTable* table : Tables)
        book.AddTable(table->Name(), *table);
    book.Save();
    return true;
}
