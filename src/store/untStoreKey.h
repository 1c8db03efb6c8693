// The key of the local store: where it is kept, how the store is opened
// with it, and how a store still under the built-in key gets a key of the
// user's own.
//
// Where the key is kept. The store is encrypted with a random 256-bit key of
// the user's own, kept in the desktop's keyring (the Secret Service on Linux,
// through Qt Keychain) under the service "Orvexa", entry "Local store key",
// as 64 hexadecimal digits. SQLCipher takes it as a raw key (x'...'), so no
// password derivation runs. One key serves every store of the user: a store
// under another XDG_DATA_HOME (the demo's) uses the same entry.
//
// How a store says where its key is. A store encrypted with the keyring's key
// has a marker file beside it, "Data.db.keyring": plain text, mode 0600, no
// secret in it. Its first line is "Orvexa local store key: system keyring",
// then "service=Orvexa", "entry=Local store key" and "check=" followed by the
// first 16 hexadecimal digits of the SHA-256 of the key, which tells a
// keyring that now hands out another key from a damaged store. A side file
// was chosen over a header in the store because SQLCipher encrypts the whole
// file, its first page included, and because the marker must be readable
// when no keyring answers. The marker is written before the store changes
// its key, so at worst it claims the keyring for a store whose re-keying was
// cut short and which is still under the built-in key; opening tries that
// key too, and then drops the marker.
//
// The built-in key (TdmMain::StorePassword, which anyone can read in the
// program) stays only where no keyring answers: no desktop session
// (DBUS_SESSION_BUS_ADDRESS not set: a server, CI), no Secret Service on the
// session bus, a keyring that refuses, or no answer within KeyringTimeoutMs.
// The store then opens as before and the opening's Notice says why.
//
// A store marked as keyed in the keyring is never opened with anything but
// that key (or the built-in key, for a re-keying cut short): when the
// keyring does not answer, opening fails with "The key of the local store is
// kept in the system keyring, which did not answer: <reason>." and the file
// is left as it is.
//
// GUI thread only (the thread of the QCoreApplication): the keyring's jobs
// run in a local event loop that ends after KeyringTimeoutMs at the latest.
#pragma once

#include "untCommon.h"

#include <QByteArray>
#include <QString>

#include <memory>

class TStoreConnection;

// The store's lock file, "<store>.lock" beside it, mode 0600, kept between
// starts. It carries two locks, which the system drops when the process ends
// (none is ever left behind by a crash):
//   start-up: one program at a time opens, creates or re-keys the store;
//   use: every program that has the store open holds it shared. Re-keying
//        puts a new file in place of the store, which a program that has the
//        old one open would go on writing unseen, so it needs this lock alone.
// Where no lock file can be made (a read-only folder) both are skipped and
// the store is never re-keyed there.
class TStoreLock {
public:
    explicit TStoreLock(QString path);
    ~TStoreLock();
    TStoreLock(const TStoreLock&) = delete;
    TStoreLock& operator=(const TStoreLock&) = delete;

    const QString& Path() const { return FPath; }
    // Waits up to timeoutMs for the start-up lock; false when the lock file
    // cannot be made or the time ran out (the caller goes on without).
    bool LockStartup(int timeoutMs);
    void UnlockStartup();
    // True when no other program has the store open: the use lock is then
    // held alone until HoldUse(). Always false without the start-up lock.
    bool TryUseAlone();
    // Holds the use lock shared (until the object goes).
    void HoldUse();

private:
    bool Lock(int byte, bool exclusive);
    void Unlock(int byte);

    QString FPath;
    int FFd = -1;
    bool FStartupHeld = false;
};

// The built-in key's fallback is in force while no keyring answers; this
// bounds each keyring request, in milliseconds. Tests shorten it.
extern int KeyringTimeoutMs;

// The marker file of the store at storePath.
QString KeyringMarkerPath(const QString& storePath);

// The result of opening the store.
struct TStoreOpening {
    std::unique_ptr<TStoreConnection> Conn;
    // Not empty when the store is under the built-in key: one line that says
    // so and why, for stderr and the first line of the execution log.
    QString Notice;
};

// Opens the store file at path with its key (see above), creating it when
// missing: a new (or empty) store gets the keyring's key when one answers;
// an existing store under the built-in key is re-keyed on a checked copy
// that replaces it only when complete, and only while no other program has
// it open (else at a later start). The caller holds lock's start-up lock;
// on success this holds its use lock. A store error (wrong key, damaged
// file) throws EStoreError; a store whose keyring does not answer, or holds
// another key, throws EOrvexaError with the reason.
TStoreOpening OpenStoreWithKey(const QString& path, TStoreLock& lock);
