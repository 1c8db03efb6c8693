// A fake server that answers PRELOGIN with "encryption not supported", as a
// server of an attacker on the way would, and records every packet type it
// receives: a LOGIN7 (16) among them means the login went out in clear.
#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class TDecliningServer {
public:
    TDecliningServer()
    {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Any failure here marks the test as failed, but construction carries on, so the thread
        // still starts.
        if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(FSocket, 16) != 0
            || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen on a port of 127.0.0.1";
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TDecliningServer()
    {
        // Serve polls for at most 50 ms at a time, so it sees the flag soon after, unless a client
        // is still being served.
        FStop = true;
        FThread.join();
        ::close(FSocket);
    }
    TDecliningServer(const TDecliningServer&) = delete;
    TDecliningServer& operator=(const TDecliningServer&) = delete;

    QString Instance() const { return QStringLiteral("127.0.0.1,%1").arg(FPort); }
    bool SawPacketType(uint8_t type) const
    {
        std::lock_guard lock(FMutex);
        return FTypes.count(type) > 0;
    }
    int Connections() const { return FConnections; }

private:
    void Serve()
    {
        // Clients are served one at a time: a second connection waits in the listen backlog until
        // Talk returns for the first.
        while (!FStop) {
            pollfd p{FSocket, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            const int client = ::accept(FSocket, nullptr, nullptr);
            if (client < 0)
                continue;
            ++FConnections;
            Talk(client);
            ::close(client);
        }
    }

    // One connection: every packet is recorded; a PRELOGIN is answered.
    void Talk(int client)
    {
        for (;;) {
            uint8_t header[8];
            if (!Read(client, header, 8))
                return;
            // The length sits big-endian in header bytes 2 and 3 and counts the 8 header bytes.
            // For example, bytes 0x00 and 0x20 give 32, so 24 body bytes follow.
            const size_t length = (size_t(header[2]) << 8) | header[3];
            if (length < 8)
                return;
            std::vector<uint8_t> body(length - 8);
            if (!Read(client, body.data(), body.size()))
                return;
            {
                std::lock_guard lock(FMutex);
                // The type is recorded under the mutex that SawPacketType takes on the test
                // thread, and this happens before any reply is sent.
                FTypes.insert(header[0]);
            }
            // Every other type, such as 16, is only recorded, and the loop goes on to read the
            // next packet.
            if (header[0] != 18)
                continue;
            // VERSION, ENCRYPTION = ENCRYPT_NOT_SUP (2), end.
            const uint8_t answer[] = {0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF, 15, 0, 0x07, 0xD0, 0, 0, 2};
            // Byte 3 holds 8 plus the 18 answer bytes, so 26, and byte 2 is zero. This is the same
            // big-endian length that Talk parses.
            const uint8_t reply[8] = {4, 1, 0, uint8_t(8 + sizeof answer), 0, 0, 1, 0};
            ::send(client, reply, sizeof reply, MSG_NOSIGNAL);
            ::send(client, answer, sizeof answer, MSG_NOSIGNAL);
        }
    }

    // It loops because recv may return fewer bytes than asked for. It returns false when nothing
    // arrives within 10 s, the peer closes, or recv fails.
    bool Read(int client, uint8_t* to, size_t n)
    {
        while (n > 0) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return false;
            const ssize_t got = ::recv(client, to, n, 0);
            if (got <= 0)
                return false;
            to += got;
            n -= size_t(got);
        }
        return true;
    }

    int FSocket = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    // This is mutable so that the const SawPacketType can lock it.
    mutable std::mutex FMutex;
    std::set<uint8_t> FTypes;
    std::thread FThread;
};
