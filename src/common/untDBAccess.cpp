/*
 * Builds connection records from instance info and makes the connections. Every connection that
 * CreateDBConnection hands out is an ODBC one. TestDBConnection opens a connection and then closes
 * it, letting any EDBError from Open reach its caller.
 */
#include "untDBAccess.h"
#include "untOdbcConnection.h"

EDBError::EDBError(QString message, QString sqlState, int nativeError)
    : EOrvexaError(std::move(message)), FSQLState(std::move(sqlState)), FNativeError(nativeError)
{
}

TDBConnectionData TDBConnectionData::From(const TInstanceInfo& info, const QString& database)
{
    // ExtraCAFile stays empty because neither instance record is read for it; callers that need
    // one set it afterwards.
    return {info.InstanceName, info.UserName, info.UserPWD, info.NT, database, info.Security, {}};
}

TDBConnectionData TDBConnectionData::From(const TInstanceAndDBInfo& info)
{
    return {info.InstanceName, info.UserName, info.UserPWD, info.NT, info.DatabaseName, info.Security, {}};
}

std::unique_ptr<TDBConnection> CreateDBConnection()
{
    return std::make_unique<TOdbcConnection>();
}

void TestDBConnection(const TInstanceInfo& info, const QString& database)
{
    auto connection = CreateDBConnection();
    connection->Open(TDBConnectionData::From(info, database));
    connection->Close();
}
