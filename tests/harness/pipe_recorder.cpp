// Records what a sound server writes into a FIFO to a WAV file, until SIGINT
// or SIGTERM: 48 kHz mono 16-bit samples, as the server was told to write.
// usage: pipe_recorder FIFO WAV
// What was in the FIFO before it started is dropped: the recording begins
// now. It exits 3 if the FIFO ever filled, when the server may have dropped
// samples that it could not write.
//
// The tests' recorder for PipeWire. The server writes each quantum of its
// sink into the FIFO from its own realtime thread, in the same cycle that
// plays it, so a recording can only miss what the sink missed. A client
// stream on the monitor loses every quantum whose cycle it is late for.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "stop_request.h"
#include "wav_header.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIFO WAV\n", argv[0]);
        return 2;
    }
    stop_request::on_int_and_term();

    const int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Ten seconds of sound, so that a reader held up by a busy machine
    // catches up instead of making the server drop.
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    static char buf[1 << 16];
    while (read(fd, buf, sizeof buf) > 0) {
        // what was written before this recording
    }
    // The header last, so that one who sees it knows the recording has begun.
    std::FILE* wav = std::fopen(argv[2], "wb");
    if (wav == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    wav_header::write(wav);
    std::fflush(wav);
    bool full = false;
    while (!stop_request::asked()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) < 0 && errno != EINTR) {
            break;
        }
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity - 4096) {
            full = true;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            // Bytes as they came: a sample split between two reads joins up in the file.
            std::fwrite(buf, 1, static_cast<std::size_t>(n), wav);
            std::fflush(wav);
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // No writer: the server is between a stop and a start.
            usleep(10000);
        }
    }
    std::fclose(wav);
    close(fd);
    return full ? 3 : 0;
}
