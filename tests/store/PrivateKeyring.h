// A system keyring of the test's own: a private D-Bus session bus (a
// dbus-daemon whose configuration starts no service on demand) and a
// gnome-keyring-daemon on it serving the Secret Service, with a login
// keyring made and unlocked with a password, all under a temporary HOME.
// While it runs, the test process's DBUS_SESSION_BUS_ADDRESS and
// XDG_RUNTIME_DIR point at it; nothing of the user's own session is used.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/types.h>

class TPrivateKeyring {
public:
    TPrivateKeyring() = default;
    TPrivateKeyring(const TPrivateKeyring&) = delete;
    TPrivateKeyring& operator=(const TPrivateKeyring&) = delete;
    ~TPrivateKeyring() { Stop(); }

    // Why the keyring cannot run here (a program that is not installed);
    // empty when it can.
    static QString Missing()
    {
        for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
            if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
                return QStringLiteral("%1 is not installed (tools/install-deps.sh installs it)")
                    .arg(QLatin1String(program));
        return {};
    }

    // Starts the bus and the keyring; empty on success, else what failed.
    QString Start()
    {
        if (!FDir.isValid())
            return QStringLiteral("no temporary folder");
        for (const char* sub : {"home", "data", "run", "services"})
            QDir().mkpath(FDir.filePath(QLatin1String(sub)));
        QFile::setPermissions(FDir.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile config(FDir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return config.errorString();
        config.write(QStringLiteral(
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                         "<servicedir>%2</servicedir><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n")
                         .arg(FDir.filePath(QStringLiteral("run")), FDir.filePath(QStringLiteral("services")))
                         .toUtf8());
        config.close();
        FBus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                    QStringLiteral("--config-file=") + config.fileName()});
        if (!FBus.waitForStarted(10000))
            return QStringLiteral("dbus-daemon did not start: ") + FBus.errorString();
        const QDeadlineTimer deadline(10000);
        while (!FBus.canReadLine() && !deadline.hasExpired())
            FBus.waitForReadyRead(100);
        FAddress = QString::fromUtf8(FBus.readLine()).trimmed();
        if (FAddress.isEmpty())
            return QStringLiteral("dbus-daemon gave no address: ") + QString::fromUtf8(FBus.readAllStandardError());
        qputenv("DBUS_SESSION_BUS_ADDRESS", FAddress.toUtf8());
        qputenv("XDG_RUNTIME_DIR", FDir.filePath(QStringLiteral("run")).toUtf8());
        return StartKeyring();
    }

    // Starts gnome-keyring-daemon on the keyring files of this object: the
    // first time it makes the login keyring, later it unlocks it again.
    QString StartKeyring()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), FAddress);
        env.insert(QStringLiteral("HOME"), FDir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), FDir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), FDir.filePath(QStringLiteral("run")));
        env.remove(QStringLiteral("DISPLAY"));
        FKeyring.setProcessEnvironment(env);
        FKeyring.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                        QStringLiteral("--unlock")});
        if (!FKeyring.waitForStarted(10000))
            return QStringLiteral("gnome-keyring-daemon did not start: ") + FKeyring.errorString();
        // The password on stdin, up to its end: written at once, since no
        // event loop runs here to write it later.
        FKeyring.write("keyring-test-password");
        FKeyring.waitForBytesWritten(5000);
        FKeyring.closeWriteChannel();
        if (!WaitForKeyring(true))
            return QStringLiteral("gnome-keyring-daemon did not take the Secret Service's name: ")
                 + QString::fromUtf8(FKeyring.readAllStandardError());
        return {};
    }

    // The keyring is gone from the bus at once, as when it crashes.
    void KillKeyring()
    {
        Resume();
        FKeyring.kill();
        FKeyring.waitForFinished(10000);
        WaitForKeyring(false);
    }

    // The keyring stays on the bus but answers nothing.
    void Pause()
    {
        if (FKeyring.state() == QProcess::Running) {
            ::kill(pid_t(FKeyring.processId()), SIGSTOP);
            FPaused = true;
        }
    }
    void Resume()
    {
        if (FPaused)
            ::kill(pid_t(FKeyring.processId()), SIGCONT);
        FPaused = false;
    }

    void Stop()
    {
        KillKeyring();
        FBus.kill();
        FBus.waitForFinished(10000);
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    // Waits until the Secret Service's name is (or is no longer) owned.
    bool WaitForKeyring(bool owned)
    {
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QProcess ask;
            ask.start(QStringLiteral("dbus-send"),
                      {QStringLiteral("--bus=") + FAddress, QStringLiteral("--print-reply"),
                       QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                       QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                       QStringLiteral("string:org.freedesktop.secrets")});
            ask.waitForFinished(5000);
            if (QString::fromUtf8(ask.readAllStandardOutput()).contains(QStringLiteral("boolean true")) == owned)
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir FDir;
    QProcess FBus;
    QProcess FKeyring;
    QString FAddress;
    bool FPaused = false;
};
