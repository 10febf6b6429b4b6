// The frames between the sound thread, which writes them, and PipeWire's
// realtime data thread, which reads them each cycle: one writer, one
// reader, no lock, and neither ever waits or allocates. The writer may take
// back what the reader has not read; the reader never sees a frame that
// was taken back, nor one half written.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

class FrameRing {
public:
    explicit FrameRing(std::int64_t capacity) : frames_(static_cast<std::size_t>(capacity)) {}

    std::int64_t capacity() const { return static_cast<std::int64_t>(frames_.size()); }

    // Emptied; only while nobody reads it (no stream).
    void clear() {
        written_.store(0, std::memory_order_relaxed);
        read_.store(0, std::memory_order_relaxed);
    }

    // The writer's side.
    std::int64_t room() const { return capacity() - unread(); }
    std::int64_t written() const { return written_.load(std::memory_order_relaxed); }
    // As many of count as there is room for: how many went in.
    std::int64_t put(const std::int16_t* from, std::int64_t count) {
        const std::int64_t n = std::min(count, room());
        const std::int64_t at = written() % capacity();
        const std::int64_t first = std::min(n, capacity() - at);  // up to the end, then from the start
        std::copy(from, from + first, frames_.begin() + at);
        std::copy(from + first, from + n, frames_.begin());
        written_.store(written() + n, std::memory_order_release);
        return n;
    }

    // Frames written and not yet read: all of them may be taken back.
    std::int64_t unread() const { return written() - read_.load(std::memory_order_acquire); }
    // Up to count of the frames written last taken back, so that the next
    // put goes in their place: how many. None while the reader is reading
    // frames, or read some since this began: it may have seen the old end.
    std::int64_t take_back(std::int64_t count) {
        const std::int64_t old_end = written();
        const std::int64_t read = read_.load(std::memory_order_seq_cst);
        const std::int64_t new_end = std::max(read, old_end - std::max<std::int64_t>(0, count));
        if (new_end == old_end) {
            return 0;
        }
        // Exchanges, not stores: a full fence each on every machine, as the
        // store before the load of the other's flag needs.
        written_.exchange(new_end, std::memory_order_seq_cst);
        // A read that began before the store may have seen the old end; one
        // that began after sees the new one. Either the reader is still in
        // it, or it moved read_ on: then the old end is put back, and
        // nothing was overwritten yet.
        if (reading_.load(std::memory_order_seq_cst) || read_.load(std::memory_order_seq_cst) != read) {
            written_.store(old_end, std::memory_order_seq_cst);
            return 0;
        }
        return old_end - new_end;
    }

    // The reader's side: up to count of what was written, never more.
    std::int64_t read(std::int16_t* to, std::int64_t count) {
        reading_.exchange(true, std::memory_order_seq_cst);
        const std::int64_t read = read_.load(std::memory_order_relaxed);
        const std::int64_t n =
            std::clamp<std::int64_t>(std::min(count, written_.load(std::memory_order_seq_cst) - read), 0, count);
        const std::int64_t at = read % capacity();
        const std::int64_t first = std::min(n, capacity() - at);
        std::copy(frames_.begin() + at, frames_.begin() + at + first, to);
        std::copy(frames_.begin(), frames_.begin() + (n - first), to + first);
        read_.store(read + n, std::memory_order_seq_cst);
        reading_.store(false, std::memory_order_seq_cst);
        return n;
    }
    // Frames read since it was last emptied.
    std::int64_t frames_read() const { return read_.load(std::memory_order_acquire); }

private:
    std::vector<std::int16_t> frames_;
    std::atomic<std::int64_t> written_{0};
    std::atomic<std::int64_t> read_{0};
    std::atomic<bool> reading_{false};  // the reader is in read()
};
