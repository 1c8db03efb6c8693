#pragma once
// TKerberosRealm: a private MIT Kerberos realm for one test: its own
// configuration, database and keytabs in a temporary folder, and a KDC
// (krb5kdc) on a free port of 127.0.0.1, started by the constructor and
// stopped by the destructor. Nothing of the system's Kerberos setup is read
// or touched: every program of the test is pointed at the realm through
// KRB5_CONFIG and KRB5CCNAME (Environment(), or Use() for this process).
//
// Not thread-safe: one owner, usually one test body. Failures throw
// std::runtime_error with the tool's output.

#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

class TKerberosRealm {
public:
    static const char* const Name;  // "ORVEXA.TEST"

    TKerberosRealm();
    ~TKerberosRealm();
    TKerberosRealm(const TKerberosRealm&) = delete;
    TKerberosRealm& operator=(const TKerberosRealm&) = delete;

    QString ConfigPath() const;    // krb5.conf of the realm
    QString CachePath() const;     // the test user's credential cache (a file)
    QString KeytabPath() const;    // the service keys, for the stand-in's --kerberos-keytab
    // KRB5_CONFIG and KRB5CCNAME, as NAME=VALUE, for the test's processes.
    QStringList Environment() const;
    // Points this process's Kerberos library at the realm.
    void Use() const;

    // A user principal whose key is kept in a keytab of its own, so that a
    // test signs in without typing a password.
    void AddUser(const QString& name);
    // A service principal (e.g. "MSSQLSvc/127.0.0.1:1433") with a random key,
    // written to KeytabPath() unless inKeytab is false (a service the KDC
    // knows but the server cannot accept).
    void AddService(const QString& principal, bool inKeytab = true);
    // Signs the user in: a ticket-granting ticket in CachePath(), valid for
    // lifetimeSeconds (0: the realm's maximum of ten hours).
    void SignIn(const QString& user, int lifetimeSeconds = 0);
    // Removes the credential cache.
    void SignOut();

private:
    void Run(const QString& program, const QStringList& args);

    std::unique_ptr<QTemporaryDir> FDir;
    QString FLog;
    long FKdcPid = -1;
    int FPort = 0;
};
