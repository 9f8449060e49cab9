// Writing the output: rows of the chosen columns, collected in large blocks.
#pragma once

#include "QuarvelAHRS.h"
#include "options.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::replay {

// Collects output in a large block; written when full and at the end.
class Writer {
public:
    explicit Writer(std::FILE* f) : file_(f), buffer_(std::size_t{1} << 14) {}
    ~Writer() { flush(); }

    // Room for n more characters at the returned position; commit() what was written.
    char* room(std::size_t n) {
        if (buffer_.size() - used_ < n) {
            flush();
            if (buffer_.size() < n) {
                buffer_.resize(n);
            }
        }
        return buffer_.data() + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
    void text(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        commit(p + s.size());
    }
    void flush() {
        if (used_ > 0) {
            std::fwrite(buffer_.data(), 1, used_, file_);
            used_ = 0;
        }
        if (buffer_.size() < (std::size_t{1} << 18)) {
            buffer_.resize(2 * buffer_.size()); // larger blocks as the output goes on
        }
    }

private:
    std::FILE* file_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// The header line of the output columns, with its newline.
std::string outputHeader(const std::vector<Output>& outputs);

// The most characters a row of these columns takes, besides the time column's text.
std::size_t rowRoom(const std::vector<Output>& outputs);

// One output row of o's columns for the filter's q, the accelerometer reading it was given and
// the row's time text, with its newline.
void writeRow(Writer& out, const Options& o, std::size_t room, const Quaternion& q,
              const float* acc, std::string_view stampText);

} // namespace quarvel::replay
