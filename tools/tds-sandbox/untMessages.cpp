// TSession's messages: PRINT, RAISERROR and THROW.
#include "untSession.h"

#include "untServerState.h"
#include "untSessionInternal.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace tds {

using namespace detail;

TSession::TFlow TSession::Print(const std::vector<TToken>& T, size_t first, size_t last, int line)
{
    if (first + 1 >= last) return Fail(102, 15, "Incorrect syntax near 'PRINT'.", line);
    std::string text;
    if (first + 2 == last && T[first + 1].Kind == TToken::String) {
        text = T[first + 1].Text;
    } else {
        const TTranslateContext ctx = Context();
        const TTranslation tr = Translate(T, first + 1, last, ctx, false, false);
        if (!tr.Ok) {
            TSqlError e = tr.Error;
            e.Line = line;
            return Fail(e);
        }
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT " + tr.Sql;
        int rc = sqlite3_prepare_v2(FDb, sql.c_str(), int(sql.size()), &st, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) {
            if (CancelledBy(rc)) return TFlow::Cancelled;
            const TSqlError e = MapSqliteError(FDb, rc, "PRINT", FDatabase, line);
            sqlite3_finalize(st);
            return Fail(e);
        }
        if (const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) text = v;
        sqlite3_finalize(st);
    }
    Message(false, 0, 0, 1, text, line);
    return TFlow::Next;
}

namespace {

// RAISERROR's printf-like substitution of %d, %s, %i, %u, %x, %o.
std::string FormatRaiserror(const std::string& fmt, const std::vector<std::string>& args, const std::vector<bool>& numeric)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') { out.push_back(fmt[i]); continue; }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') { out.push_back('%'); ++i; continue; }
        size_t j = i + 1;
        std::string conversion = "%";
        while (j < fmt.size() && std::strchr("-+ 0#", fmt[j])) conversion.push_back(fmt[j++]);
        while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) conversion.push_back(fmt[j++]);
        if (j < fmt.size() && fmt[j] == '.') {
            conversion.push_back(fmt[j++]);
            while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) conversion.push_back(fmt[j++]);
        }
        while (j < fmt.size() && (fmt[j] == 'h' || fmt[j] == 'l' || fmt[j] == 'I' || fmt[j] == '6' || fmt[j] == '4')) ++j;
        if (j >= fmt.size()) { out += fmt.substr(i); break; }
        const char conv = fmt[j];
        if (!std::strchr("dioxXus", conv)) { out.push_back('%'); continue; }
        const std::string arg = next < args.size() ? args[next] : "(null)";
        const bool isNum = next < numeric.size() && numeric[next];
        ++next;
        char buf[512];
        if (conv == 's') {
            std::snprintf(buf, sizeof buf, (conversion + "s").c_str(), arg.c_str());
        } else {
            const long long v = isNum ? std::atoll(arg.c_str()) : 0;
            std::string s2 = conversion + "ll" + conv;
            std::snprintf(buf, sizeof buf, s2.c_str(), v);
        }
        out += buf;
        i = j;
    }
    return out.substr(0, 2047);
}

}  // namespace

TSession::TFlow TSession::Raiserror(const std::vector<TToken>& T, size_t first, size_t last, int line)
{
    size_t i = first + 1;
    if (i >= last || !T[i].IsSym("(")) return Fail(102, 15, "Incorrect syntax near 'RAISERROR'.", line);
    int depth = 0;
    size_t close = last;
    for (size_t k = i; k < last; ++k) {
        if (T[k].IsSym("(")) ++depth;
        else if (T[k].IsSym(")") && --depth == 0) { close = k; break; }
    }
    if (close >= last) return Fail(102, 15, "Incorrect syntax near 'RAISERROR'.", line);
    std::vector<std::pair<size_t, size_t>> args;
    size_t s = i + 1;
    depth = 0;
    for (size_t k = i + 1; k < close; ++k) {
        if (T[k].IsSym("(")) ++depth;
        else if (T[k].IsSym(")")) --depth;
        else if (T[k].IsSym(",") && depth == 0) { args.emplace_back(s, k); s = k + 1; }
    }
    args.emplace_back(s, close);
    if (args.size() < 3) return Fail(102, 15, "Incorrect syntax near ')'.", line);
    auto number = [&](std::pair<size_t, size_t> r, long long& v) {
        bool neg = false;
        size_t k = r.first;
        if (k < r.second && T[k].IsSym("-")) { neg = true; ++k; }
        if (k + 1 != r.second || T[k].Kind != TToken::Number) return false;
        v = std::atoll(T[k].Text.c_str());
        if (neg) v = -v;
        return true;
    };
    long long severity = 0, state = 0, msgId = 0;
    if (!number(args[1], severity) || !number(args[2], state))
        return Fail(102, 15, "Incorrect syntax near 'RAISERROR'.", line);
    bool withLog = false, noWait = false;
    for (size_t k = close + 1; k < last; ++k) {
        if (T[k].Is("LOG")) withLog = true;
        if (T[k].Is("NOWAIT")) noWait = true;
    }
    std::vector<std::string> values;
    std::vector<bool> numeric;
    for (size_t a = 3; a < args.size(); ++a) {
        long long v;
        if (args[a].second == args[a].first + 1 && T[args[a].first].Kind == TToken::String) {
            values.push_back(T[args[a].first].Text);
            numeric.push_back(false);
        } else if (number(args[a], v)) {
            values.push_back(std::to_string(v));
            numeric.push_back(true);
        } else if (args[a].second == args[a].first + 1 && T[args[a].first].Kind == TToken::Variable &&
                   FVariables.count(ToLower(T[args[a].first].Text))) {
            const TVariable& var = FVariables.at(ToLower(T[args[a].first].Text));
            values.push_back(var.Kind == SQLITE_INTEGER ? std::to_string(var.Int) : var.Kind == SQLITE_NULL ? "(null)" : var.Bytes);
            numeric.push_back(var.Kind == SQLITE_INTEGER);
        } else {
            values.push_back(Render(T, args[a].first, args[a].second));
            numeric.push_back(false);
        }
    }
    std::string text;
    int errorNumber = 50000;
    const auto m = args[0];
    if (m.second == m.first + 1 && T[m.first].Kind == TToken::String) {
        text = FormatRaiserror(T[m.first].Text, values, numeric);
    } else if (m.second == m.first + 1 && T[m.first].Kind == TToken::Variable && FVariables.count(ToLower(T[m.first].Text))) {
        text = FormatRaiserror(FVariables.at(ToLower(T[m.first].Text)).Bytes, values, numeric);
    } else if (number(m, msgId)) {
        errorNumber = 18054;
        text = "Error " + std::to_string(msgId) + ", severity " + std::to_string(severity) + ", state " + std::to_string(state) +
               " was raised, but no message with that error number was found in sys.messages. If error is larger than 50000, make sure the user-defined message is added using sp_addmessage.";
        severity = std::max(severity, 16LL);
    } else {
        return Unsupported("RAISERROR with a message text that is not a literal or a variable", line);
    }
    if (severity < 0) severity = 0;
    if (state < 0 || state > 255) state = 1;
    if (severity > 25) severity = 25;
    if (severity >= 19 && !withLog)
        return Fail(2754, 16, "Error severity levels greater than 18 can only be specified by members of the sysadmin role, using the WITH LOG option.", line);
    if (severity <= 10) {
        Message(false, errorNumber == 50000 ? 50000 : errorNumber, int(severity), int(state), text, line);
        // WITH NOWAIT: the message reaches the client now, not with the end of the batch.
        if (noWait) FWire.FlushNow();
        return TFlow::Next;
    }
    if (Catch(TSqlError{errorNumber, int(severity), int(state), text, line})) return TFlow::Caught;
    Message(true, errorNumber, int(severity), int(state), text, line);
    FLastError = errorNumber;
    Done(kDoneError, 0, 0);
    if (severity >= 20) {
        // Fatal severities end the connection, as on SQL Server.
        FlushPendingDone(false);
        FWire.EndReply();
        throw TDisconnect("RAISERROR with severity " + std::to_string(severity));
    }
    if (FXactAbort && FTranCount > 0) {
        // RAISERROR does not honour XACT_ABORT on SQL Server either: the batch goes on.
    }
    return TFlow::Next;
}

TSession::TFlow TSession::Throw(const std::vector<TToken>& T, size_t first, size_t last, int line)
{
    std::vector<std::pair<size_t, size_t>> args;
    size_t s = first + 1;
    for (size_t k = first + 1; k < last; ++k)
        if (T[k].IsSym(",")) { args.emplace_back(s, k); s = k + 1; }
    args.emplace_back(s, last);
    if (first + 1 == last && !FCatchStack.empty()) {
        // THROW; in a CATCH block raises the caught error again and ends the batch.
        const TSqlError e = FCatchStack.back();
        if (Catch(e)) return TFlow::Caught;
        Message(true, e.Number, e.Severity, e.State, e.Message, e.Line);
        FLastError = e.Number;
        Done(kDoneError, 0, 0);
        if (FXactAbort && FTranCount > 0) RollbackTran();
        return TFlow::EndBatch;
    }
    if (first + 1 == last)
        return Fail(10704, 15, "To rethrow an error, a THROW statement must be used inside a CATCH block. Insert the THROW statement inside a CATCH block, or add error parameters to the THROW statement.", line);
    if (args.size() != 3 || args[0].second != args[0].first + 1 || T[args[0].first].Kind != TToken::Number ||
        args[1].second != args[1].first + 1 || T[args[1].first].Kind != TToken::String ||
        args[2].second != args[2].first + 1 || T[args[2].first].Kind != TToken::Number)
        return Fail(102, 15, "Incorrect syntax near 'THROW'.", line);
    const long long number = std::atoll(T[args[0].first].Text.c_str());
    const long long state = std::atoll(T[args[2].first].Text.c_str());
    if (number < 50000 || number > 2147483647)
        return Fail(35100, 16, "Error number " + std::to_string(number) + " in the THROW statement is outside the valid range. Specify an error number in the valid range of 50000 to 2147483647.", line);
    if (Catch(TSqlError{int(number), 16, int(std::clamp(state, 0LL, 255LL)), T[args[1].first].Text, line})) return TFlow::Caught;
    Message(true, int(number), 16, int(std::clamp(state, 0LL, 255LL)), T[args[1].first].Text, line);
    FLastError = int(number);
    Done(kDoneError, 0, 0);
    // THROW ends the batch; with XACT_ABORT it also rolls the transaction back.
    if (FXactAbort && FTranCount > 0) RollbackTran();
    return TFlow::EndBatch;
}

}  // namespace tds
