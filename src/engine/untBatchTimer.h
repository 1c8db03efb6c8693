// The query time-out of a run: a watch on one batch at a time that cancels
// the batch on the server once it has run longer than the limit.
//
// The driver's own statement time-out is not used: FreeTDS counts it per
// wait for the next packet, so a server that keeps sending a slow result, or
// that stalls between two result sets, is never cut off by it. This watch
// counts the whole batch, from its Execute to its last result read, and
// cancels it through TDBConnection::Cancel (the cancel that a second Stop
// sends), which leaves the session usable for the rollback and what follows.
//
// Use, on the thread that runs the batches:
//   TBatchTimer timer;                 // one per connection at work
//   {
//       TBatchTimer::TWatch watch(timer, connection, seconds);  // 0: no watch
//       ... Execute, read every result ...
//   }                                  // the batch is no longer watched
//   if (timer.Expired()) ...           // it was cancelled for its time
//
// Threads: the timer has a thread of its own, started with the first watch;
// the cancel runs there. Arm and Disarm are called by one thread. After
// Disarm returns, the watch that ended sends no cancel any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TDBConnection;

class TBatchTimer {
public:
    TBatchTimer() = default;
    ~TBatchTimer();
    TBatchTimer(const TBatchTimer&) = delete;
    TBatchTimer& operator=(const TBatchTimer&) = delete;

    // Starts watching a batch on the connection: `seconds` from now it is
    // cancelled. Clears Expired(). Seconds of 0 or less watch nothing.
    void Arm(TDBConnection* connection, int seconds);
    // Ends the watch; no cancel is sent for it afterwards.
    void Disarm();
    // The last watch ran out and its batch was cancelled.
    bool Expired() const;

    // Arm for the life of the object, then Disarm.
    class TWatch {
    public:
        TWatch(TBatchTimer& timer, TDBConnection* connection, int seconds) : FTimer(timer)
        {
            FTimer.Arm(connection, seconds);
        }
        ~TWatch() { FTimer.Disarm(); }
        TWatch(const TWatch&) = delete;
        TWatch& operator=(const TWatch&) = delete;

    private:
        TBatchTimer& FTimer;
    };

private:
    void Watch();

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::thread FThread;
    // Guarded by FLock:
    TDBConnection* FConnection = nullptr;  // the watched batch's; null: none
    std::chrono::steady_clock::time_point FDeadline;
    bool FExpired = false;
    bool FQuit = false;
};
