#pragma once
// Helper processes of tests and benchmarks (the stand-in server, a test
// KDC, the Kerberos tools): started with fork() and execv(), their stdin on
// /dev/null and their stdout and stderr in a log file, and ended with the
// test even when it dies without running its destructors.
//
// Not QProcess: Qt 6.4 starts a child with clone(CLONE_VM | CLONE_VFORK).
// ThreadSanitizer's clone hook then does the child's bookkeeping in the
// parent's memory and leaves the starting thread ignoring synchronisation for
// good, so every later lock hand-over from that thread (the test body) is
// reported as a race. fork() it handles correctly.

#include <QString>
#include <QStringList>

// Starts the program and returns its process id; throws std::runtime_error
// with the system's reason when it cannot be started.
long StartChildProcess(const QString& program, const QStringList& args, const QString& logPath,
                       const QStringList& environment = {});
// True while the child runs; once it has ended it is reaped and pid becomes -1.
bool ChildRunning(long& pid);
// False when the child still runs after that time.
bool WaitForChildEnd(long& pid, int milliseconds);
// SIGTERM, then SIGKILL after a grace period.
void StopChild(long& pid);
// Runs a program to its end: its exit code, or -1 when it was killed, did
// not end within the time or could not start.
int RunChildProcess(const QString& program, const QStringList& args, const QString& logPath,
                    const QStringList& environment = {}, int timeoutMs = 30000);
