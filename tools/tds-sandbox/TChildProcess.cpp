/*
 * Starts helper programs with fork and execve, with standard input from /dev/null and both output
 * streams appended to a log file. The environment passed in overrides or extends this process's
 * own. A close-on-exec pipe carries an exec failure's errno back, so StartChildProcess throws
 * instead of returning a dead pid. ChildRunning, WaitForChildEnd and StopChild poll by pid and set
 * the caller's pid to -1 once the child is reaped, so later calls return at once. RunChildProcess
 * combines start, polling and a time-out into one exit code.
 */
#include "TChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace {

std::string SystemError(int error)
{
    return std::strerror(error);
}

} // namespace

long StartChildProcess(const QString& program, const QStringList& args, const QString& logPath,
                       const QStringList& environment)
{
    const std::string name = program.toStdString();
    // execve does no PATH search, so program must be a path. The byte arrays must outlive argv,
    // which points into them.
    std::vector<QByteArray> bytes{QFile::encodeName(program)};
    for (const QString& arg : args)
        bytes.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& arg : bytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The environment: this process's, with the given NAME=VALUE entries
    // replacing or adding to it.
    std::vector<QByteArray> envBytes;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // The key keeps its '=', so an override for "FOO=1" replaces an inherited "FOO=..." but
        // not "FOOBAR=...".
        const QByteArray key = entry.left(entry.indexOf('=') + 1);
        bool replaced = false;
        for (const QString& set : environment)
            if (set.toLocal8Bit().startsWith(key))
                replaced = true;
        if (!replaced)
            envBytes.push_back(entry);
    }
    // Overrides go after the kept inherited entries.
    for (const QString& set : environment)
        envBytes.push_back(set.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& entry : envBytes)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of the program. dup2 in the child gives fresh
    // copies without that flag for the standard streams.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = ::open(QFile::encodeName(logPath).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int status[2] = {-1, -1};  // closed by a successful exec; a failed one writes its errno
    if (input < 0 || log < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        const int error = errno;
        // Closes whatever did open; errno was saved first because close may change it.
        for (const int fd : {input, log, status[0], status[1]})
            if (fd >= 0)
                ::close(fd);
        throw std::runtime_error("cannot prepare the output of " + name + ": " + SystemError(error));
    }

#ifdef __linux__
    // Taken before fork so the child can tell if the parent died before the death signal was
    // armed.
    const pid_t parent = ::getpid();
#endif
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child of a threaded process: only async-signal-safe calls until exec.
#ifdef __linux__
        // A test that dies without running its destructors (a crash, a ctest
        // time-out) takes its helper with it instead of leaving it running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A different parent means the original already exited and the child was re-parented, so
        // it quits.
        if (::getppid() != parent)
            ::_exit(127);
#endif
        ::dup2(input, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        // Saved before write can overwrite errno. The parent reads exactly these bytes as the
        // failure.
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(status[1], &error, sizeof error);
        ::_exit(127);
    }
    // Captured immediately, before the closes below can change errno.
    const int forkError = errno;
    ::close(input);
    ::close(log);
    ::close(status[1]);
    if (pid < 0) {
        ::close(status[0]);
        throw std::runtime_error("cannot start " + name + ": " + SystemError(forkError));
    }
    // read returns 0 when exec closed the pipe, meaning success. A full int means exec failed;
    // that child is then reaped and the errno reported.
    int execError = 0;
    ssize_t got = 0;
    do
        got = ::read(status[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got == sizeof execError) {
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + name + ": " + SystemError(execError));
    }
    return pid;
}

// A non-blocking wait: true only while the child is still running. Any reap or waitpid error
// clears pid and discards the exit status.
bool ChildRunning(long& pid)
{
    if (pid < 0)
        return false;
    pid_t reaped = 0;
    do
        reaped = ::waitpid(pid_t(pid), nullptr, WNOHANG);
    while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return true;
    pid = -1;  // ended and reaped (or, ECHILD, reaped by someone else)
    return false;
}

bool WaitForChildEnd(long& pid, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    // Polls every 5 ms; returns true, with pid set to -1, once the child is gone, or false at the
    // deadline.
    while (ChildRunning(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// SIGTERM first with 5 s to exit, then SIGKILL and another 5 s. A child that ends is reaped,
// leaving pid at -1.
void StopChild(long& pid)
{
    if (ChildRunning(pid)) {
        ::kill(pid_t(pid), SIGTERM);
        if (!WaitForChildEnd(pid, 5000)) {
            ::kill(pid_t(pid), SIGKILL);
            WaitForChildEnd(pid, 5000);
        }
    }
}

// Returns the program's exit code. It returns -1 if it could not start, was ended by a signal,
// waitpid failed, or it exceeded timeoutMs and was stopped. For example, exit(3) gives 3.
int RunChildProcess(const QString& program, const QStringList& args, const QString& logPath,
                    const QStringList& environment, int timeoutMs)
{
    long pid = -1;
    try {
        pid = StartChildProcess(program, args, logPath, environment);
    } catch (const std::runtime_error&) {
        return -1;
    }
    // The time-out counts from after a successful start.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t reaped = 0;
        // Its own waitpid rather than ChildRunning, because the exit status is needed here.
        do
            reaped = ::waitpid(pid_t(pid), &status, WNOHANG);
        while (reaped < 0 && errno == EINTR);
        if (reaped == pid_t(pid))
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (reaped < 0)
            return -1;
        if (deadline.hasExpired()) {
            // StopChild also reaps the child, so none is left behind on time-out.
            StopChild(pid);
            return -1;
        }
        QThread::msleep(5);
    }
}
