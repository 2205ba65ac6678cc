#include "server/core/flow.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/types/relay_timeout.h"

using core::Log;

int FlowSetup(RelayBuffer* buffer) {
    if (buffer->data != nullptr && buffer->length < buffer->capacity) return 0;
    uint32_t grain = uint32_t(core::CurrentEvaluator().settings().bufferSize);
    if (grain == 0) grain = 4096;
    uint64_t size = uint64_t(buffer->data ? buffer->capacity : 0) + grain;
    void* block = size > 0xFFFFFFFFu ? nullptr : std::realloc(buffer->data, size);
    if (block == nullptr) {
        Log(core::kMisc, core::kWarning, 1019);
        return -1;
    }
    if (buffer->data == nullptr) buffer->length = 0;
    buffer->data = static_cast<uint8_t*>(block);
    buffer->capacity = uint32_t(size);
    return 0;
}

int FlowRecv(FlowWatch* watch, IoContext* client, IoContext* dest, RelayBuffer* buffer,
             int* direction) {
    IoContext* side[2] = {client, dest};
    const char* names[2] = {"client", "server"};
    watch->readable[0] = (*direction & 2) != 0;
    watch->readable[1] = (*direction & 1) != 0;
    watch->urgent[0] = watch->readable[0];
    watch->urgent[1] = watch->readable[1];
    if (FlowSetup(buffer) < 0) return -1;
    int timeout = RelayTimeoutSeconds();
    int waitMs = timeout > 2147483 ? 2147483647 : timeout * 1000;
    bool afterFalseSignal = false;
    for (;;) {
        if (!watch->readable[0] && !watch->readable[1]) {
            Log(core::kMisc, core::kWarning, 1020);
            return -1;
        }
        int chosen = -1;
        bool urgent = false;
        if (client->Pending() > 0) {
            chosen = 0;
        } else {
            pollfd fds[2];
            int index[2];
            int n = 0;
            for (int i = 0; i < 2; ++i) {
                if (!watch->readable[i]) continue;
                short events = POLLIN;
                if (watch->urgent[i]) events |= POLLPRI;
                fds[n] = pollfd{side[i]->socket, events, 0};
                index[n++] = i;
            }
            int r = poll(fds, nfds_t(n), waitMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                Log(core::kMisc, core::kWarning, 1023);
                return -1;
            }
            if (r == 0) {
                if (afterFalseSignal) return 1;
                Log(core::kMisc, core::kWarning, 1024);
                errno = ETIMEDOUT;
                return -1;
            }
            // First match wins: urgent before ordinary data, the client before the other side.
            for (int k = 0; k < n && chosen < 0; ++k)
                if (fds[k].revents & POLLPRI) chosen = index[k], urgent = true;
            for (int k = 0; k < n && chosen < 0; ++k)
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) chosen = index[k];
            if (chosen < 0) {
                Log(core::kMisc, core::kWarning, 1028);
                return -1;
            }
        }
        *direction = chosen == 0 ? kDirToServer : kDirToClient;
        IoContext* io = side[chosen];
        double budget = timeout;
        int room = int(buffer->capacity - buffer->length);
        int got;
        if (urgent) {
            got = ZqIORecv(io->socket, io, buffer->data + buffer->length, room, MSG_OOB,
                           kIoOutOfBand | kIoBudget | kIoRestart, &budget);
        } else {
            got = ZqIORecv(io->socket, io, buffer->data + buffer->length, room, 0,
                           kIoBudget | kIoRestart, &budget);
        }
        if (got > 0 && urgent) {
            int other = side[1 - chosen]->socket;
            ssize_t s;
            do {
                s = send(other, buffer->data + buffer->length, size_t(got), MSG_OOB | MSG_NOSIGNAL);
            } while (s < 0 && errno == EINTR);
            return 1;
        }
        if (got > 0) {
            buffer->length += uint32_t(got);
            return got;
        }
        if (got == 0) return 0;
        if (urgent && (errno == EINVAL || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // POLLPRI without an urgent byte to read: stop watching that condition for this
            // call and poll briefly again.
            watch->urgent[chosen] = false;
            waitMs = 1000;
            afterFalseSignal = true;
            continue;
        }
        Log(core::kMisc, core::kInfo, 1031, names[chosen]);
        return -1;
    }
}

int FlowSend(IoContext* client, IoContext* dest, RelayBuffer* buffer, int direction) {
    IoContext* io;
    const char* name;
    if (direction == kDirToClient) {
        io = client;
        name = "client";
    } else if (direction == kDirToServer) {
        io = dest;
        name = "server";
    } else {
        Log(core::kMisc, core::kWarning, 1035, direction);
        return -1;
    }
    if (buffer->length == 0) return 1;
    double budget = RelayTimeoutSeconds();
    int n = ZqIOSend(io->socket, io, buffer->data, int(buffer->length),
                     kIoAll | kIoBudget | kIoRestart, &budget);
    if (n < 0) {
        Log(core::kMisc, core::kWarning, 1036, name);
        return -1;
    }
    if (n == 0) {
        Log(core::kMisc, core::kVerbose, 1037, name);
        return 0;
    }
    buffer->length -= uint32_t(n);
    return n;
}
