// TSession's sequences: CREATE SEQUENCE; NEXT VALUE FOR is the function
// tds_next_value (untSqlFunctions). A sequence is a row of __tds_sequences.
#include "untSession.h"

#include "untServerState.h"
#include "untSessionInternal.h"

#include <sqlite3.h>

#include <limits>

namespace tds {

using namespace detail;

TSession::TFlow TSession::Sequence(const std::vector<TToken>& T, size_t first, size_t last, int line)
{
    // CREATE SEQUENCE [schema.]name [AS type] [START WITH n] [INCREMENT BY n] [MINVALUE n | NO MINVALUE]
    //     [MAXVALUE n | NO MAXVALUE] [CYCLE | NO CYCLE] [CACHE [n] | NO CACHE]
    size_t i = first + 2;
    std::string schema, name;
    if (i < last && (T[i].Kind == TToken::Word || T[i].Kind == TToken::Quoted)) {
        name = T[i++].Text;
        if (i + 1 < last && T[i].IsSym(".")) {
            schema = name;
            name = T[i + 1].Text;
            i += 2;
        }
    }
    if (name.empty()) return Fail(102, 15, "Incorrect syntax near 'SEQUENCE'.", line);
    if (!SchemaExists(schema))
        return Fail(2760, 16, "The specified schema name \"" + schema + "\" either does not exist or you do not have permission to use it.", line);
    if (schema.empty()) schema = "dbo";
    std::string type = "bigint";
    int64_t minValue = std::numeric_limits<int64_t>::min(), maxValue = std::numeric_limits<int64_t>::max();
    bool hasStart = false, hasMin = false, cycle = false;
    int64_t start = 0, increment = 1;
    auto number = [&](size_t& k, int64_t& v) {
        bool negative = false;
        if (k < last && (T[k].IsSym("-") || T[k].IsSym("+"))) negative = T[k++].IsSym("-");
        if (k >= last || T[k].Kind != TToken::Number) return false;
        v = std::strtoll(T[k++].Text.c_str(), nullptr, 10);
        if (negative) v = -v;
        return true;
    };
    while (i < last) {
        if (T[i].Is("AS") && i + 1 < last) {
            type = ToLower(T[i + 1].Text);
            i += 2;
            if (type == "int") { minValue = INT32_MIN; maxValue = INT32_MAX; }
            else if (type == "smallint") { minValue = INT16_MIN; maxValue = INT16_MAX; }
            else if (type == "tinyint") { minValue = 0; maxValue = 255; }
            else if (type != "bigint" && type != "numeric" && type != "decimal") return Unsupported("CREATE SEQUENCE AS " + type, line);
            if (i < last && T[i].IsSym("(")) while (i < last && !T[i++].IsSym(")")) {}
        } else if (T[i].Is("START") && i + 1 < last && T[i + 1].Is("WITH")) {
            i += 2;
            if (!number(i, start)) return Fail(102, 15, "Incorrect syntax near 'WITH'.", line);
            hasStart = true;
        } else if (T[i].Is("INCREMENT") && i + 1 < last && T[i + 1].Is("BY")) {
            i += 2;
            if (!number(i, increment) || increment == 0)
                return Fail(11700, 16, "The increment for sequence object '" + name + "' cannot be zero.", line);
        } else if (T[i].Is("MINVALUE")) {
            ++i;
            if (!number(i, minValue)) return Fail(102, 15, "Incorrect syntax near 'MINVALUE'.", line);
            hasMin = true;
        } else if (T[i].Is("MAXVALUE")) {
            ++i;
            if (!number(i, maxValue)) return Fail(102, 15, "Incorrect syntax near 'MAXVALUE'.", line);
        } else if (T[i].Is("NO") && i + 1 < last) {
            i += 2;
        } else if (T[i].Is("CYCLE")) {
            cycle = true;
            ++i;
        } else if (T[i].Is("CACHE")) {
            ++i;
            if (i < last && T[i].Kind == TToken::Number) ++i;
        } else if (T[i].IsSym(";")) {
            ++i;
        } else {
            return SyntaxErrorNear(T[i].Text, line).Number ? Fail(SyntaxErrorNear(T[i].Text, line)) : TFlow::Next;
        }
    }
    // Without START WITH an ascending sequence starts at its minimum, a descending one at its maximum.
    if (!hasStart) start = increment > 0 ? (hasMin ? minValue : (type == "tinyint" ? 0 : minValue)) : maxValue;
    if (start < minValue || start > maxValue)
        return Fail(11703, 16, "The start value for sequence object '" + name + "' must be between the minimum and maximum value of the sequence object.", line);
    sqlite3_stmt* st = nullptr;
    TStmtGuard guard{st};
    int rc = sqlite3_prepare_v2(FDb, "INSERT INTO main.__tds_sequences (schema_name, name, current_value, increment, min_value, "
                                     "max_value, cycle, started, type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, schema.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, start);
        sqlite3_bind_int64(st, 4, increment);
        sqlite3_bind_int64(st, 5, minValue);
        sqlite3_bind_int64(st, 6, maxValue);
        sqlite3_bind_int(st, 7, cycle ? 1 : 0);
        sqlite3_bind_text(st, 8, type.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
    }
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return Fail(2714, 16, "There is already an object named '" + name + "' in the database.", line);
    if (rc != SQLITE_DONE) return Fail(MapSqliteError(FDb, rc, "CREATE", FDatabase, line));
    Done(0, 0, 0);
    return TFlow::Next;
}

}  // namespace tds
