// Windows authentication outside Windows is Kerberos: the ODBC driver's
// integrated login takes the user's ticket from the credential cache (the one
// KRB5CCNAME names, else the system's default) and asks the KDC for a ticket
// to the server's service principal, MSSQLSvc/<host>:<port>. The driver only
// says that the login failed; these functions look at the cache and ask the
// KDC themselves first, so that what is missing (a ticket, a fresh ticket, a
// registered service principal, a clock in step) is said in words a DBA can
// act on, before anything is sent to the server.
//
// Thread-safe: every call works on a Kerberos context of its own.
#pragma once

#include <QString>

// The principal whose ticket a Windows login would use.
struct TKerberosIdentity {
    QString Principal;  // e.g. "alice@EXAMPLE.COM"; empty when there is none
    bool Expired = false;  // the cache has a principal but its ticket has expired
};
TKerberosIdentity CurrentKerberosIdentity();

// The service principal the driver asks a ticket for: MSSQLSvc/<host>:<port>,
// the host made a fully qualified name when the resolver knows one (as the
// FreeTDS driver does). Empty for a named instance without a port, whose
// port only the server's browser knows.
QString SqlServerServicePrincipal(const QString& instanceName);

// Throws EDBError naming the instance and what to do when a Windows login to
// the instance cannot get its tickets: no ticket, an expired one, a service
// principal the KDC does not know, clocks too far apart, no KDC answering.
// On success the service ticket is in the cache, where the driver finds it.
void CheckKerberosLogin(const QString& instanceName);
