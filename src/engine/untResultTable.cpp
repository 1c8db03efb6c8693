/*
 * Stores query results column by column and reads them back as typed values or display text. A
 * TResultTable is filled one row at a time: DefineColumns first, then one Append call per column
 * in column order, then Post, which nulls any columns the row did not reach and counts the row.
 * Each column keeps its values in a single typed store picked from its field type, plus a bitmap
 * of nulls. Snapshot hands out the same data through a shared pointer, and the next append copies
 * the data first, so a snapshot never changes. TResultView converts and formats cells on request.
 */
#include "untResultTable.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <bit>
#include <cstring>
#include <utility>

namespace ResultStorage {

// An append-only array in chunks: growing never moves what is stored. The
// first chunks are small and double (256, 512, ... 8,192 values), the rest
// hold 16,384 values each, so that a result of a few rows costs a few
// hundred values per column, not a whole large chunk.
template <typename T>
class TChunked {
public:
    static constexpr size_t FirstBits = 8;
    static constexpr size_t Bits = 14;
    static constexpr size_t ChunkSize = size_t(1) << Bits;
    static constexpr size_t Mask = ChunkSize - 1;
    static constexpr size_t SmallChunks = Bits - FirstBits;  // 256 .. 8,192
    // The 256 + 512 + ... + 8,192 values that the six small chunks hold; from this index on, every
    // chunk has 16,384 values.
    static constexpr size_t SmallValues = (size_t(1) << Bits) - (size_t(1) << FirstBits);  // 16,128

    // A chunk is allocated only when the first value of a new chunk arrives (offset 0), and at
    // that point the chunk index equals FChunks.size().
    void PushBack(T value)
    {
        const auto [chunk, offset] = Locate(FSize);
        if (offset == 0)
            FChunks.push_back(std::make_unique_for_overwrite<T[]>(SizeOf(chunk)));
        FChunks[chunk][offset] = value;
        ++FSize;
    }
    T operator[](size_t i) const
    {
        const auto [chunk, offset] = Locate(i);
        return FChunks[chunk][offset];
    }
    size_t Size() const { return FSize; }

    TChunked() = default;
    // Copies every chunk into new memory, so a copy of TData, as made by Writable, gets stores
    // that no snapshot shares.
    TChunked(const TChunked& other) : FSize(other.FSize)
    {
        for (size_t k = 0; k < other.FChunks.size(); ++k) {
            FChunks.push_back(std::make_unique_for_overwrite<T[]>(SizeOf(k)));
            std::memcpy(FChunks.back().get(), other.FChunks[k].get(), SizeOf(k) * sizeof(T));
        }
    }

private:
    static size_t SizeOf(size_t chunk)
    {
        return chunk < SmallChunks ? size_t(1) << (FirstBits + chunk) : ChunkSize;
    }
    // Maps a value index to (chunk, offset). For example, i = 300: (300 >> 8) + 1 = 2, whose bit
    // width is 2, so chunk 1; the offset is 300 - (1 << 8) = 44, inside chunk 1's 512 values. i =
    // 16,127 gives chunk 5, offset 8,191, the last small slot.
    static std::pair<size_t, size_t> Locate(size_t i)
    {
        if (i < SmallValues) {
            const size_t chunk = size_t(std::bit_width((i >> FirstBits) + 1)) - 1;
            return {chunk, i - (((size_t(1) << chunk) - 1) << FirstBits)};
        }
        // Past the small chunks the index is plain fixed-size arithmetic: i = 16,128 gives j = 0,
        // so chunk 6, offset 0.
        const size_t j = i - SmallValues;
        return {SmallChunks + (j >> Bits), j & Mask};
    }

    std::vector<std::unique_ptr<T[]>> FChunks;
    size_t FSize = 0;
};

// Values of variable length, each kept whole inside one chunk of characters.
template <typename C>
class TBlobStore {
public:
    struct TSpan {
        std::uint32_t Chunk;
        std::uint32_t Offset;
        std::uint32_t Length;
    };
    static constexpr size_t ChunkChars = size_t(128) * 1024;
    static constexpr size_t FirstChunkChars = size_t(4) * 1024;

    void PushBack(const C* data, size_t length)
    {
        // A value that does not fit in the rest of the current chunk starts a new one; the unused
        // tail of the old chunk is left as it is.
        if (FChunks.empty() || FUsed + length > FCapacity) {
            // Chunks double from 4 K characters up to 128 K.
            const size_t next = FChunks.empty() ? FirstChunkChars : qMin(ChunkChars, FCapacity * 2);
            // The new capacity is at least the value's length, so a value longer than 128 K
            // characters gets a chunk of its own and is still stored whole.
            FCapacity = qMax(next, length);
            FChunks.push_back(std::make_unique_for_overwrite<C[]>(FCapacity));
            FCapacities.push_back(FCapacity);
            FUsed = 0;
        }
        // An empty value, as pushed for a null with a null pointer, only records a zero-length
        // span.
        if (length)
            std::memcpy(FChunks.back().get() + FUsed, data, length * sizeof(C));
        // There is one span per pushed value, so span i is row i's value, nulls included.
        FSpans.PushBack(TSpan{std::uint32_t(FChunks.size() - 1), std::uint32_t(FUsed), std::uint32_t(length)});
        FUsed += length;
    }
    std::pair<const C*, size_t> At(size_t i) const
    {
        const TSpan s = FSpans[i];
        return {FChunks[s.Chunk].get() + s.Offset, s.Length};
    }

    TBlobStore() = default;
    // Copies the spans and each chunk at its recorded capacity, so the copy's values live in
    // memory of its own.
    TBlobStore(const TBlobStore& other)
        : FSpans(other.FSpans), FCapacities(other.FCapacities), FUsed(other.FUsed), FCapacity(other.FCapacity)
    {
        for (size_t i = 0; i < other.FChunks.size(); ++i) {
            FChunks.push_back(std::make_unique_for_overwrite<C[]>(FCapacities[i]));
            std::memcpy(FChunks.back().get(), other.FChunks[i].get(), FCapacities[i] * sizeof(C));
        }
    }

private:
    TChunked<TSpan> FSpans;
    std::vector<std::unique_ptr<C[]>> FChunks;
    std::vector<size_t> FCapacities;
    size_t FUsed = 0;
    size_t FCapacity = 0;
};

// The physical store of a column; None means the column has no store, and its cells read as null
// or empty.
enum class TStore : std::uint8_t { None, I16, U16, I32, I64, F64, Text, Bytes };

struct TColumnData {
    TResultColumnDef Def;
    TStore Store = TStore::None;
    // One 64-bit word for each 64 rows; row r is bit r & 63 of word r >> 6.
    std::vector<std::uint64_t> Nulls;  // one bit per row
    TChunked<std::int16_t> I16;
    TChunked<std::uint16_t> U16;
    TChunked<std::int32_t> I32;
    TChunked<std::int64_t> I64;
    TChunked<double> F64;
    TBlobStore<char16_t> Text;
    TBlobStore<char> Bytes;

    // Row 70, for example, is bit 6 of word 1.
    bool IsNull(qint64 row) const { return (Nulls[size_t(row) >> 6] >> (row & 63)) & 1; }
};

struct TData {
    std::vector<TColumnData> Columns;
    qint64 Rows = 0;
};

} // namespace ResultStorage

using namespace ResultStorage;

namespace {

// Types not listed here get TStore::None, and every append to such a column only sets its null
// bit.
TStore StoreFor(const TResultColumnDef& def)
{
    switch (def.Type) {
    case ftSmallint: return TStore::I16;
    case ftWord: return TStore::U16;
    case ftInteger: return TStore::I32;
    case ftLargeint:
    case ftDateTime:
    case ftDate:
    case ftTime: return TStore::I64;
    // A BCD column of up to 18 digits is stored as an integer scaled by 10^Size; wider ones are
    // kept as text.
    case ftBCD: return def.Precision <= 18 ? TStore::I64 : TStore::Text;  // 19 digits can pass int64
    case ftFloat: return TStore::F64;
    case ftFMTBcd:
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftMemo:
    case ftWideMemo:
    case ftGuid:
    case ftVariant: return TStore::Text;
    case ftBytes:
    case ftVarBytes:
    case ftBlob: return TStore::Bytes;
    default: return TStore::None;
    }
}

// Powers of ten from 10^0 to 10^18, used to unscale stored BCD values; every index is bounded to
// 0..18 before use.
const qint64 Pow10[19] = {1LL,
                          10LL,
                          100LL,
                          1000LL,
                          10000LL,
                          100000LL,
                          1000000LL,
                          10000000LL,
                          100000000LL,
                          1000000000LL,
                          10000000000LL,
                          100000000000LL,
                          1000000000000LL,
                          10000000000000LL,
                          100000000000000LL,
                          1000000000000000LL,
                          10000000000000000LL,
                          100000000000000000LL,
                          1000000000000000000LL};

// Decimal text into an integer scaled by 10^scale (extra digits cut off).
qint64 ScaledFromText(QByteArrayView text, int scale)
{
    // Trailing digits beyond the scale are dropped, not rounded, and parsing stops at the first
    // character that is not a digit. For example, "12.3456" at scale 2 reads 1, 2, 3, 4, skips 5
    // and 6, and returns 1234; "-5" at scale 2 becomes 5, is padded to 500, and returns -500.
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' '))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    qint64 value = 0;
    int fraction = -1;  // digits read after the point; -1 before it
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '.') {
            fraction = 0;
            continue;
        }
        if (ch < '0' || ch > '9')
            break;
        if (fraction >= 0) {
            if (fraction >= scale)
                continue;
            ++fraction;
        }
        value = value * 10 + (ch - '0');
    }
    // Pads with zeros for the fraction digits that were missing: "1.2" at scale 3 reads 12 with
    // one fraction digit and becomes 1200.
    for (int f = qMax(fraction, 0); f < scale; ++f)
        value *= 10;
    return negative ? -value : value;
}

// Inverse of ScaledFromText. For example, -5 at scale 2: the digits "5" are padded to "005", the
// point goes in before the last two digits to give "0.05", and the sign makes "-0.05".
QString TextFromScaled(qint64 value, int scale)
{
    const bool negative = value < 0;
    // Taking the magnitude in unsigned arithmetic also works for the most negative qint64, whose
    // negation does not fit in a signed value.
    const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    QString digits = QString::number(magnitude);
    if (scale > 0) {
        if (digits.size() <= scale)
            digits = QString(scale - digits.size() + 1, QLatin1Char('0')) + digits;
        digits.insert(digits.size() - scale, QLatin1Char('.'));
    }
    return negative ? QLatin1Char('-') + digits : digits;
}

// "-.5" and ".5" as "-0.5" and "0.5"; otherwise the server's text.
QString NormalisedDecimal(QByteArrayView text)
{
    QString s = QString::fromLatin1(text).trimmed();
    if (s.startsWith(QLatin1Char('.')))
        s.prepend(QLatin1Char('0'));
    else if (s.startsWith(QLatin1String("-.")))
        s.insert(1, QLatin1Char('0'));
    return s;
}

// Ticks count from 0001-01-01, so a day number in ticks is an offset from this Julian day.
const qint64 JulianDayOfYear1 = QDate(1, 1, 1).toJulianDay();

QDate DateFromTicks(TTicks ticks)
{
    return QDate::fromJulianDay(JulianDayOfYear1 + ticks / TicksPerDay);
}

QTime TimeFromTicks(TTicks ticks)
{
    const TTicks ofDay = ticks % TicksPerDay;
    // A tick is 100 ns (TicksFromParts divides nanoseconds by 100), so 10,000 ticks make a
    // millisecond; anything finer is dropped for QTime.
    return QTime::fromMSecsSinceStartOfDay(int(ofDay / 10000));
}

// Digits written straight into the text: formatting through a pattern
// (QDate::toString) costs microseconds per value, a whole column of a large
// result seconds.
void PutDigits(QChar*& out, int value, int width)
{
    // Fills the field from the right, zero-padded to the given width; a value with more digits
    // than the width keeps only its low digits.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = QLatin1Char(char('0' + value % 10));
        value /= 10;
    }
    out += width;
}

// yyyy-MM-dd
QString DateText(TTicks ticks)
{
    // Always exactly 10 characters, years included, since the year is written as four digits.
    int y = 0, m = 0, d = 0;
    DateFromTicks(ticks).getDate(&y, &m, &d);
    QString text(10, Qt::Uninitialized);
    QChar* out = text.data();
    PutDigits(out, y, 4);
    *out++ = QLatin1Char('-');
    PutDigits(out, m, 2);
    *out++ = QLatin1Char('-');
    PutDigits(out, d, 2);
    return text;
}

// hh:mm:ss
QString TimeText(TTicks ticks)
{
    // Drops the date part and any fraction of a second; the fraction is appended separately by
    // FractionText.
    const int seconds = int((ticks % TicksPerDay) / TicksPerSecond);
    QString text(8, Qt::Uninitialized);
    QChar* out = text.data();
    PutDigits(out, seconds / 3600, 2);
    *out++ = QLatin1Char(':');
    PutDigits(out, seconds / 60 % 60, 2);
    *out++ = QLatin1Char(':');
    PutDigits(out, seconds % 60, 2);
    return text;
}

// ".fffffff" with trailing zeros removed down to three digits, or nothing
// for a whole second.
QString FractionText(TTicks ticks)
{
    // The fraction is written as seven digits of ticks and then trimmed: 1,230,000 becomes
    // ".1230000" and then ".123", 5,000,000 becomes ".500", and 5 stays ".0000005".
    const int fraction = int(ticks % TicksPerSecond);
    if (fraction == 0)
        return {};
    QString f(8, Qt::Uninitialized);
    QChar* out = f.data();
    *out++ = QLatin1Char('.');
    PutDigits(out, fraction, 7);
    qsizetype n = f.size();
    // The limit n > 4 keeps the point plus at least three digits.
    while (n > 4 && f.at(n - 1) == QLatin1Char('0'))
        --n;
    f.truncate(n);
    return f;
}

} // namespace

const char* FieldTypeName(TFieldType type)
{
    static const char* const names[] = {"ftUnknown",    "ftSmallint",  "ftWord",       "ftInteger",   "ftLargeint",
                                        "ftFloat",      "ftBCD",       "ftFMTBcd",     "ftDateTime",  "ftDate",
                                        "ftTime",       "ftString",    "ftFixedChar",  "ftWideString", "ftFixedWideChar",
                                        "ftMemo",       "ftWideMemo",  "ftBytes",      "ftVarBytes",  "ftBlob",
                                        "ftGuid",       "ftVariant",   "ftInterface",  "ftIDispatch", "ftDataSet"};
    // Type names in enum order; any value beyond ftDataSet reads as "ftUnknown".
    return type <= ftDataSet ? names[type] : "ftUnknown";
}

// An invalid date counts as day 0, i.e. 0001-01-01, with the time still added. 2000-01-01 12:00:00
// and 500 ns, for example, add 12 * 3600 seconds of ticks plus 5 ticks to the day's ticks.
TTicks TicksFromParts(int year, int month, int day, int hour, int minute, int second, int nanosecond)
{
    const QDate date(year, month, day);
    const qint64 days = date.isValid() ? date.toJulianDay() - JulianDayOfYear1 : 0;
    return days * TicksPerDay + (qint64(hour) * 3600 + minute * 60 + second) * TicksPerSecond + nanosecond / 100;
}

// ---------------------------------------------------------------------------

int TResultView::ColumnCount() const
{
    // A view without data has no columns and no rows.
    return FView ? int(FView->Columns.size()) : 0;
}

const TResultColumnDef& TResultView::Column(int column) const
{
    return FView->Columns[size_t(column)].Def;
}

// Returns the first column whose name matches, ignoring case, or -1 if none does.
int TResultView::ColumnIndex(const QString& name) const
{
    for (int i = 0; i < ColumnCount(); ++i)
        if (Column(i).Name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

qint64 TResultView::RowCount() const
{
    return FView ? FView->Rows : 0;
}

bool TResultView::IsNull(qint64 row, int column) const
{
    Q_ASSERT(row >= 0 && row < RowCount());
    return FView->Columns[size_t(column)].IsNull(row);
}

// Floats are truncated toward zero, text is parsed as an integer (giving 0 when it is not one),
// and byte columns give 0.
qint64 TResultView::AsInteger(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.IsNull(row))
        return 0;
    switch (c.Store) {
    case TStore::I16: return c.I16[size_t(row)];
    case TStore::U16: return c.U16[size_t(row)];
    case TStore::I32: return c.I32[size_t(row)];
    case TStore::I64: return c.I64[size_t(row)];
    case TStore::F64: return qint64(c.F64[size_t(row)]);
    case TStore::Text: return AsText(row, column).toLongLong();
    default: return 0;
    }
}

double TResultView::AsFloat(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.IsNull(row))
        return 0;
    if (c.Store == TStore::F64)
        return c.F64[size_t(row)];
    // A scaled BCD value is divided by 10^scale: 1234 at Size 2 reads as 12.34.
    if (c.Def.Type == ftBCD && c.Store == TStore::I64)
        return double(c.I64[size_t(row)]) / double(Pow10[qBound(0, c.Def.Size, 18)]);
    if (c.Store == TStore::Text)
        return AsText(row, column).toDouble();
    return double(AsInteger(row, column));
}

// Only I64 stores hold ticks; any other store, or a null, gives 0.
TTicks TResultView::AsTicks(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    return c.Store == TStore::I64 && !c.IsNull(row) ? c.I64[size_t(row)] : 0;
}

// The view points straight into the column's character chunk, so it is valid only while the data
// it comes from is alive.
QStringView TResultView::AsText(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.Store != TStore::Text || c.IsNull(row))
        return {};
    const auto [data, length] = c.Text.At(size_t(row));
    return QStringView(data, qsizetype(length));
}

QByteArrayView TResultView::AsBytes(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.Store != TStore::Bytes || c.IsNull(row))
        return {};
    const auto [data, length] = c.Bytes.At(size_t(row));
    return QByteArrayView(data, qsizetype(length));
}

// A scaled BCD value is rebuilt as text; a decimal kept as text is returned as received after
// NormalisedDecimal.
QString TResultView::AsDecimalText(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.IsNull(row))
        return {};
    if (c.Store == TStore::I64)
        return TextFromScaled(c.I64[size_t(row)], qBound(0, c.Def.Size, 18));
    return AsText(row, column).toString();
}

// The field type decides first, so decimals come back as text and dates as QDate, QTime or
// QDateTime; every other type follows its store.
QVariant TResultView::Value(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.IsNull(row) || c.Store == TStore::None)
        return {};
    switch (c.Def.Type) {
    case ftBCD:
    case ftFMTBcd: return AsDecimalText(row, column);
    case ftFloat: return AsFloat(row, column);
    case ftDateTime: {
        const TTicks t = AsTicks(row, column);
        return QDateTime(DateFromTicks(t), TimeFromTicks(t));
    }
    case ftDate: return DateFromTicks(AsTicks(row, column));
    case ftTime: return TimeFromTicks(AsTicks(row, column));
    default: break;
    }
    switch (c.Store) {
    case TStore::Text: return AsText(row, column).toString();
    case TStore::Bytes: return AsBytes(row, column).toByteArray();
    default: return AsInteger(row, column);
    }
}

// Gives the text shown for a cell: decimals as exact text, floats with 15 significant digits,
// dates as yyyy-MM-dd, times as hh:mm:ss plus the trimmed fraction, and bytes as 0x followed by
// upper-case hex. Nulls and store-less columns give an empty string.
QString TResultView::DisplayText(qint64 row, int column) const
{
    const TColumnData& c = FView->Columns[size_t(column)];
    if (c.IsNull(row) || c.Store == TStore::None)
        return {};
    switch (c.Def.Type) {
    case ftBCD:
    case ftFMTBcd: return AsDecimalText(row, column);
    case ftFloat: return QString::number(AsFloat(row, column), 'g', 15);
    case ftDateTime: {
        const TTicks t = AsTicks(row, column);
        return DateText(t) + QLatin1Char(' ') + TimeText(t) + FractionText(t);
    }
    case ftDate: return DateText(AsTicks(row, column));
    case ftTime: {
        const TTicks t = AsTicks(row, column);
        return TimeText(t) + FractionText(t);
    }
    default: break;
    }
    switch (c.Store) {
    case TStore::Text: return AsText(row, column).toString();
    case TStore::Bytes: return QStringLiteral("0x") + QString::fromLatin1(AsBytes(row, column).toByteArray().toHex().toUpper());
    default: return QString::number(AsInteger(row, column));
    }
}

// ---------------------------------------------------------------------------

TResultSnapshot::TResultSnapshot() = default;

// Takes shared ownership of the data; nothing is copied.
TResultSnapshot::TResultSnapshot(std::shared_ptr<const TData> data)
{
    FView = std::move(data);
}

TResultTable::TResultTable() = default;
TResultTable::~TResultTable() = default;

// Drops this table's hold on the data; snapshots already taken keep theirs.
void TResultTable::Close()
{
    FData.reset();
    FView.reset();
    FNextColumn = 0;
}

// Starts a new, empty TData, so snapshots of the previous data are unaffected; the store for each
// column is fixed here from its definition.
void TResultTable::DefineColumns(const QList<TResultColumnDef>& columns)
{
    FData = std::make_shared<TData>();
    FData->Columns.resize(size_t(columns.size()));
    for (qsizetype i = 0; i < columns.size(); ++i) {
        FData->Columns[size_t(i)].Def = columns[i];
        FData->Columns[size_t(i)].Store = StoreFor(columns[i]);
    }
    FView = FData;
    FNextColumn = 0;
}

// Right after this the use count is at least three (the snapshot, FData and FView), so the first
// append makes Writable copy the data.
void TResultTable::LoadFromSnapshot(const TResultSnapshot& snapshot)
{
    // Shared until written: Writable() copies first.
    FData = std::const_pointer_cast<TData>(snapshot.FView);
    FView = snapshot.FView;
    FNextColumn = 0;
}

// Returns the data to append to, copying it first when a snapshot also holds it, so the snapshot
// keeps the rows it saw. Every Append and Post goes through here.
TData& TResultTable::Writable()
{
    Q_ASSERT(FData);
    if (FData.use_count() > 2) {  // FData and FView are ours; anything more is a snapshot
        FData = std::make_shared<TData>(*FData);
        FView = FData;
    }
    return *FData;
}

namespace {

// Hands out the next column of the current row and advances the cursor; on rows 0, 64, 128 and so
// on it adds the column's next null-bitmap word, which relies on every column being reached on
// every row.
TColumnData& NextColumn(TData& data, int& next)
{
    Q_ASSERT(next < int(data.Columns.size()));
    TColumnData& c = data.Columns[size_t(next++)];
    const size_t row = size_t(data.Rows);
    if ((row & 63) == 0)
        c.Nulls.push_back(0);
    return c;
}

// A null cell: marked in the bitmap, and an empty slot in its store, since
// every store keeps one slot per row, nulls included, so rows stay aligned.
void PushNull(TColumnData& c, qint64 row)
{
    // Both the bit and the slot use the current row index, which Post only increments after the
    // row's last column.
    c.Nulls[size_t(row) >> 6] |= std::uint64_t(1) << (row & 63);
    switch (c.Store) {
    case TStore::I16: c.I16.PushBack(0); break;
    case TStore::U16: c.U16.PushBack(0); break;
    case TStore::I32: c.I32.PushBack(0); break;
    case TStore::I64: c.I64.PushBack(0); break;
    case TStore::F64: c.F64.PushBack(0); break;
    case TStore::Text: c.Text.PushBack(nullptr, 0); break;
    case TStore::Bytes: c.Bytes.PushBack(nullptr, 0); break;
    case TStore::None: break;
    }
}

} // namespace

// Marks the next column of the current row as null.
void TResultTable::AppendNull()
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    PushNull(c, d.Rows);
}

// Stores the value in whatever form the column's store takes: 16- and 32-bit stores get it
// narrowed by a plain cast, float stores as a double, and text stores as decimal digits. Byte and
// store-less columns record a null.
void TResultTable::AppendInteger(qint64 value)
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    switch (c.Store) {
    case TStore::I16: c.I16.PushBack(std::int16_t(value)); break;
    case TStore::U16: c.U16.PushBack(std::uint16_t(value)); break;
    case TStore::I32: c.I32.PushBack(std::int32_t(value)); break;
    case TStore::I64: c.I64.PushBack(value); break;
    case TStore::F64: c.F64.PushBack(double(value)); break;
    case TStore::Text: {
        const QString s = QString::number(value);
        c.Text.PushBack(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
        break;
    }
    default:
        PushNull(c, d.Rows);
        break;
    }
}

// Only a float column takes the value; any other column records the cell as null.
void TResultTable::AppendFloat(double value)
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    if (c.Store == TStore::F64)
        c.F64.PushBack(value);
    else
        PushNull(c, d.Rows);
}

// A scaled BCD column parses the text at its Size (capped at 18); a text column keeps the
// normalised text; any other column records a null.
void TResultTable::AppendDecimal(QByteArrayView text)
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    if (c.Store == TStore::I64) {
        c.I64.PushBack(ScaledFromText(text, qBound(0, c.Def.Size, 18)));
    } else if (c.Store == TStore::Text) {
        const QString s = NormalisedDecimal(text);
        c.Text.PushBack(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
    } else {
        PushNull(c, d.Rows);
    }
}

// Only an I64 store (large integer, date, time or scaled BCD) accepts ticks; any other column
// records a null.
void TResultTable::AppendTicks(TTicks value)
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    if (c.Store == TStore::I64)
        c.I64.PushBack(value);
    else
        PushNull(c, d.Rows);
}

// Only a text column takes the value; it is copied into the column's character chunks.
void TResultTable::AppendText(QStringView value)
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    if (c.Store == TStore::Text)
        c.Text.PushBack(value.utf16(), size_t(value.size()));
    else
        PushNull(c, d.Rows);
}

// Only a byte column takes the value; any other column records a null.
void TResultTable::AppendBytes(QByteArrayView value)
{
    TData& d = Writable();
    TColumnData& c = NextColumn(d, FNextColumn);
    if (c.Store == TStore::Bytes)
        c.Bytes.PushBack(value.data(), size_t(value.size()));
    else
        PushNull(c, d.Rows);
}

// Completes the current row. Any columns still unfilled are made null first, so every store keeps
// one slot per row; after that the row count goes up by one and the cursor returns to column 0.
void TResultTable::Post()
{
    TData& d = Writable();
    // Columns the row did not reach are null.
    while (FNextColumn < int(d.Columns.size()))
        AppendNull();
    ++d.Rows;
    FNextColumn = 0;
}

// Shares the current data with the snapshot; the next append copies the data (see Writable), so
// the snapshot never sees later rows.
TResultSnapshot TResultTable::Snapshot() const
{
    return TResultSnapshot(FView);
}
