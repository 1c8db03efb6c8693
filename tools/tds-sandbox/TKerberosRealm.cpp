#include "TKerberosRealm.h"

#include "TChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The Kerberos administration tools live in the system folders.
QString Tool(const QString& name)
{
    const QString path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                               QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (path.isEmpty())
        throw std::runtime_error("the Kerberos tool " + name.toStdString() +
                                 " is not installed (tools/install-deps.sh installs krb5-kdc, krb5-admin-server "
                                 "and krb5-user)");
    return path;
}

// A port of 127.0.0.1 that is free now.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    if (port == 0)
        throw std::runtime_error("no free port for the test KDC");
    return port;
}

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void Write(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace

const char* const TKerberosRealm::Name = "ORVEXA.TEST";

TKerberosRealm::TKerberosRealm() : FDir(std::make_unique<QTemporaryDir>(QDir::tempPath() + "/krb5-realm-XXXXXX"))
{
    if (!FDir->isValid())
        throw std::runtime_error("cannot create the test realm's folder");
    FLog = FDir->filePath(QStringLiteral("tools.log"));
    FPort = FreePort();
    const QString dir = FDir->path();
    const QString realm = QLatin1String(Name);
    // TCP only, no DNS, no reverse look-ups: the realm lives on 127.0.0.1.
    Write(ConfigPath(), QStringLiteral("[libdefaults]\n"
                                       "    default_realm = %1\n"
                                       "    dns_lookup_kdc = false\n"
                                       "    dns_lookup_realm = false\n"
                                       "    rdns = false\n"
                                       "    dns_canonicalize_hostname = false\n"
                                       "    udp_preference_limit = 1\n"
                                       "[realms]\n"
                                       "    %1 = {\n"
                                       "        kdc = 127.0.0.1:%2\n"
                                       "    }\n")
                            .arg(realm)
                            .arg(FPort));
    Write(dir + QStringLiteral("/kdc.conf"), QStringLiteral("[kdcdefaults]\n"
                                                           "    kdc_ports = %2\n"
                                                           "    kdc_tcp_ports = %2\n"
                                                           "[realms]\n"
                                                           "    %1 = {\n"
                                                           "        database_name = %3/principal\n"
                                                           "        key_stash_file = %3/stash\n"
                                                           "        acl_file = %3/kadm5.acl\n"
                                                           "        max_life = 10h\n"
                                                           "        max_renewable_life = 1d\n"
                                                           "    }\n"
                                                           "[logging]\n"
                                                           "    kdc = FILE:%3/kdc.log\n")
                                              .arg(realm)
                                              .arg(FPort)
                                              .arg(dir));
    Run(Tool(QStringLiteral("kdb5_util")), {QStringLiteral("create"), QStringLiteral("-r"), realm, QStringLiteral("-s"),
                                            QStringLiteral("-P"), QStringLiteral("test-realm-master-key")});
    FKdcPid = StartChildProcess(Tool(QStringLiteral("krb5kdc")), {QStringLiteral("-n")}, FLog, Environment());
    QDeadlineTimer deadline(20000);
    while (!Accepts(FPort)) {
        if (!ChildRunning(FKdcPid) || deadline.hasExpired()) {
            QFile log(FLog);
            log.open(QIODevice::ReadOnly);
            StopChild(FKdcPid);
            throw std::runtime_error("the test KDC did not start: " + log.readAll().toStdString());
        }
        QThread::msleep(10);
    }
}

TKerberosRealm::~TKerberosRealm()
{
    StopChild(FKdcPid);
}

QString TKerberosRealm::ConfigPath() const
{
    return FDir->filePath(QStringLiteral("krb5.conf"));
}

QString TKerberosRealm::CachePath() const
{
    return FDir->filePath(QStringLiteral("ccache"));
}

QString TKerberosRealm::KeytabPath() const
{
    return FDir->filePath(QStringLiteral("service.keytab"));
}

QStringList TKerberosRealm::Environment() const
{
    return {QStringLiteral("KRB5_CONFIG=") + ConfigPath(),
            QStringLiteral("KRB5_KDC_PROFILE=") + FDir->filePath(QStringLiteral("kdc.conf")),
            QStringLiteral("KRB5CCNAME=FILE:") + CachePath()};
}

void TKerberosRealm::Use() const
{
    for (const QString& entry : Environment()) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        qputenv(entry.left(eq).toLocal8Bit().constData(), entry.mid(eq + 1).toLocal8Bit());
    }
}

void TKerberosRealm::Run(const QString& program, const QStringList& args)
{
    const int code = RunChildProcess(program, args, FLog, Environment());
    if (code != 0) {
        QFile log(FLog);
        log.open(QIODevice::ReadOnly);
        throw std::runtime_error((program + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toStdString() +
                                 " failed: " + log.readAll().toStdString());
    }
}

void TKerberosRealm::AddUser(const QString& name)
{
    const QString kadmin = Tool(QStringLiteral("kadmin.local"));
    Run(kadmin, {QStringLiteral("-q"), QStringLiteral("addprinc -randkey ") + name});
    Run(kadmin, {QStringLiteral("-q"), QStringLiteral("ktadd -k %1 %2").arg(FDir->filePath(name + ".keytab"), name)});
}

void TKerberosRealm::AddService(const QString& principal, bool inKeytab)
{
    const QString kadmin = Tool(QStringLiteral("kadmin.local"));
    Run(kadmin, {QStringLiteral("-q"), QStringLiteral("addprinc -randkey ") + principal});
    if (inKeytab)
        Run(kadmin, {QStringLiteral("-q"), QStringLiteral("ktadd -k %1 %2").arg(KeytabPath(), principal)});
}

void TKerberosRealm::SignIn(const QString& user, int lifetimeSeconds)
{
    QStringList args{QStringLiteral("-k"), QStringLiteral("-t"), FDir->filePath(user + ".keytab")};
    if (lifetimeSeconds > 0)
        args << QStringLiteral("-l") << QStringLiteral("%1s").arg(lifetimeSeconds);
    args << user;
    Run(Tool(QStringLiteral("kinit")), args);
}

void TKerberosRealm::SignOut()
{
    QFile::remove(CachePath());
}
