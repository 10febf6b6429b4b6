#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

#include "line_out.h"

namespace {

// What was inserted since the last flush, written whole at the flush. A
// line that cannot be written (a full disk, a reader gone) is dropped, and
// the stream told so, so that the next starts clean.
class LineBuffer final : public std::streambuf {
public:
    LineBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        const char* from = pbase();
        bool failed = false;
        while (from < pptr()) {
            const ssize_t n = ::write(STDOUT_FILENO, from, static_cast<size_t>(pptr() - from));
            if (n > 0) {
                from += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                failed = true;
                break;
            }
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return failed ? -1 : 0;
    }

private:
    char buffer_[64];  // a line is at most a few characters
};

// Accepts everything and keeps nothing.
class Discard final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Never destroyed: the run-time flushes std::cout as the process exits,
// after every object of this file would be gone.
[[maybe_unused]] const bool kGivenAtStart = (std::cout.rdbuf(new LineBuffer), true);

}  // namespace

void prepare_line() {
    static Discard discard;
    static std::ostream warm(&discard);
    warm << 59 << "\n" << std::flush;
}
