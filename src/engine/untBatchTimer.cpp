#include "untBatchTimer.h"

#include "untDBAccess.h"

TBatchTimer::~TBatchTimer()
{
    {
        const std::lock_guard lock(FLock);
        FQuit = true;
        FConnection = nullptr;
    }
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TBatchTimer::Arm(TDBConnection* connection, int seconds)
{
    {
        const std::lock_guard lock(FLock);
        FExpired = false;
        if (seconds <= 0 || !connection) {
            FConnection = nullptr;
            return;
        }
        FConnection = connection;
        FDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (!FThread.joinable())
            FThread = std::thread([this] { Watch(); });
    }
    FChanged.notify_all();
}

void TBatchTimer::Disarm()
{
    // Taking the lock waits for a cancel under way: once this returns, the
    // watch that ended cannot reach the connection any more.
    const std::lock_guard lock(FLock);
    FConnection = nullptr;
}

bool TBatchTimer::Expired() const
{
    const std::lock_guard lock(FLock);
    return FExpired;
}

void TBatchTimer::Watch()
{
    std::unique_lock lock(FLock);
    while (!FQuit) {
        if (!FConnection) {
            FChanged.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < FDeadline) {
            FChanged.wait_until(lock, FDeadline);
            continue;
        }
        // Cancel never waits for the statement (TDBConnection::Cancel), so
        // holding the lock here keeps Disarm short.
        FExpired = true;
        FConnection->Cancel();
        FConnection = nullptr;
    }
}
