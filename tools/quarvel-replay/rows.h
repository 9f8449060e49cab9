// Reading a log: its lines in large blocks, and the fields a layout uses from each data line.
#pragma once

#include "layout.h"
#include "number_text.h"
#include "sensor_csv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::replay {

// A timestamp: integers are kept exact (nanosecond epochs exceed double's 53 bits).
struct Stamp {
    bool integral = false;
    long long integer = 0;
    double value = 0.0;
};

FieldStatus parseStamp(std::string_view f, Stamp& s);

// b - a in the column's units.
double difference(const Stamp& a, const Stamp& b);

struct Row {
    float value[time] = {};
    Stamp stamp;
    std::string stampText; // the time field as written
    int line = 0;
};

// Reads lines of any length in large blocks.
class LineReader {
public:
    // Room after the data for the sentinel newline after a last line that has none, so that
    // every line is followed by a character that ends a number (see scanFloat).
    static constexpr std::size_t padding = 1;

    explicit LineReader(std::FILE* f) : file_(f), buffer_((std::size_t{1} << 14) + padding) {}

    // The next line, without its newline or a '\r' before it; false at the end of the input.
    // The view lasts until the next call.
    bool next(std::string_view& line) {
        for (;;) {
            const char* base = buffer_.data();
            const void* nl = std::memchr(base + begin_, '\n', end_ - begin_);
            if (nl != nullptr) {
                const std::size_t at =
                    static_cast<std::size_t>(static_cast<const char*>(nl) - base);
                line = stripCr(std::string_view(base + begin_, at - begin_));
                begin_ = at + 1;
                return true;
            }
            if (eof_) {
                if (begin_ == end_) {
                    return false;
                }
                line = stripCr(std::string_view(base + begin_, end_ - begin_));
                begin_ = end_;
                return true;
            }
            std::memmove(buffer_.data(), base + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            // Larger blocks as the input goes on (a short log needs little), and room for a
            // line longer than the buffer; the padding stays free for the sentinel.
            if (end_ + padding == buffer_.size() || buffer_.size() < (std::size_t{1} << 18)) {
                buffer_.resize(2 * buffer_.size());
            }
            const std::size_t got =
                std::fread(buffer_.data() + end_, 1, buffer_.size() - padding - end_, file_);
            end_ += got;
            eof_ = got == 0;
            buffer_[end_] = '\n';
        }
    }

private:
    std::FILE* file_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
};

// The reading side: the fields a layout uses, from one data line.
class Parser {
public:
    Parser(const Layout& l, Delimiter d) : l_(l), delimiter_(d) {}

    // The fields the layout uses, into r.
    bool parse(std::string_view text, int lineNo, Row& r, LineError& e) const {
        r.line = lineNo;
        if (!fields(text, r, e)) {
            e.line = lineNo;
            return false;
        }
        return true;
    }

private:
    bool fields(std::string_view text, Row& r, LineError& e) const {
        const char* p = text.data();
        const char* const end = p + text.size();
        const char delim = static_cast<char>(delimiter_);
        const bool spaces = delimiter_ == Delimiter::spaces;
        auto skipSpaces = [&](const char* s) {
            while (s != end && (*s == ' ' || *s == '\t')) {
                ++s;
            }
            return s;
        };
        auto fieldEnd = [&](const char* s) {
            if (spaces) {
                while (s != end && *s != ' ' && *s != '\t') {
                    ++s;
                }
                return s;
            }
            const void* d = std::memchr(s, delim, static_cast<std::size_t>(end - s));
            return d != nullptr ? static_cast<const char*>(d) : end;
        };
        if (spaces) {
            p = skipSpaces(p);
        }
        int field = 0;
        for (;; ++field) {
            if (field == l_.fields) {
                // One field more starts at p (perhaps empty, after a final delimiter); count
                // the rest for the message.
                int total = field + 1;
                for (const char* s = fieldEnd(p); s != end;) {
                    s = spaces ? skipSpaces(s) : s + 1;
                    if (spaces && s == end) {
                        break;
                    }
                    s = fieldEnd(s);
                    ++total;
                }
                return countError(total, e);
            }
            const int role = l_.role[static_cast<std::size_t>(field)];
            if (role >= 0 && role < time) {
                // The common case: a number, then the delimiter.
                // Every line in the reader's buffer ends in a newline (or its sentinel).
                const char* after = scanFloat(spaces ? p : skipSpaces(p), r.value[role]);
                if (after != nullptr && after <= end) {
                    after = spaces ? after : skipSpaces(after);
                    if (after == end
                        || (spaces ? *after == ' ' || *after == '\t' : *after == delim)) {
                        p = after;
                        goto next;
                    }
                }
                const char* stop = fieldEnd(p);
                const std::string_view f = trimmed(p, stop);
                switch (parseFloat(f, r.value[role])) {
                case FieldStatus::ok:
                    break;
                case FieldStatus::notNumber:
                    e = {field + 1, f.empty() ? "empty field" : quoted(f) + " is not a number"};
                    return false;
                case FieldStatus::notFinite:
                    e = {field + 1, quoted(f) + " is not a finite single-precision number"};
                    return false;
                }
                p = stop;
            } else if (role == time) {
                const char* stop = fieldEnd(p);
                const std::string_view f = trimmed(p, stop);
                r.stampText.assign(f);
                const FieldStatus s = parseStamp(f, r.stamp);
                if (s != FieldStatus::ok) {
                    e = {field + 1, f.empty() ? "empty time"
                                    : s == FieldStatus::notNumber
                                        ? quoted(f) + " is not a time"
                                        : quoted(f) + " is not a finite time"};
                    return false;
                }
                p = stop;
            } else {
                p = fieldEnd(p);
            }
        next:
            if (p == end) {
                break;
            }
            p = spaces ? skipSpaces(p) : p + 1;
            if (spaces && p == end) {
                break;
            }
        }
        return field + 1 == l_.fields || countError(field + 1, e);
    }

    static std::string_view trimmed(const char* from, const char* to) {
        while (from != to && (*from == ' ' || *from == '\t')) {
            ++from;
        }
        while (to != from && (to[-1] == ' ' || to[-1] == '\t')) {
            --to;
        }
        return {from, static_cast<std::size_t>(to - from)};
    }

    bool countError(int found, LineError& e) const {
        e = {std::min(found, l_.fields) + 1,
             "expected " + std::to_string(l_.fields) + " columns as on line "
                 + std::to_string(l_.fieldLine) + ", found " + std::to_string(found)};
        return false;
    }

    const Layout& l_;
    Delimiter delimiter_;
};

// The start of a log: its first line that is neither blank nor a comment ('#' first), without a
// UTF-8 byte-order mark before it; it sets the delimiter (unless --delimiter gives it) and is the
// header when no field of it is a number. And the layout.
struct LogStart {
    enum Result { ok, empty, bad };
    std::string_view first; // that line, valid until the reader's next line
    int lineNo = 0;         // its number
    bool header = false;
    Delimiter delimiter = Delimiter::comma;
    Layout layout;
};

// Reads up to the first line that is neither blank nor a comment: empty when there is none, bad
// (e set) when the layout cannot be resolved.
LogStart::Result startLog(LineReader& reader, const Options& o, LogStart& s, LineError& e);

} // namespace quarvel::replay
