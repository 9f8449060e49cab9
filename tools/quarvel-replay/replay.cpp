#include "replay.h"

#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "sensor_csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace quarvel::replay {

namespace {

constexpr const char* usage =
    "usage: quarvel-replay [options] [FILE]\n"
    "\n"
    "Runs a sensor log through the orientation filter and writes one quaternion per row.\n"
    "Input (FILE, or standard input when absent or '-'): CSV rows gx,gy,gz,ax,ay,az and\n"
    "optionally mx,my,mz; an optional header line. Output: CSV q0,q1,q2,q3 (scalar first,\n"
    "sensor frame relative to the Earth frame x north, y west, z up), %.9g per value.\n"
    "\n"
    "  --rate HZ           sample rate of the log (default 512)\n"
    "  --beta B            filter gain (default 0.1)\n"
    "  --gyro-unit rad|deg unit of gx, gy, gz (default rad, per second)\n"
    "  --init              start aligned with the first row instead of the identity\n"
    "  --euler             add roll,pitch,yaw in degrees (Z-Y-X)\n"
    "  --help              show this help\n";

struct Options {
    double rate = 512.0;
    float beta = defaultBeta;
    bool degrees = false;
    bool init = false;
    bool euler = false;
    const char* path = nullptr;
};

bool parseNumber(std::string_view s, double& out) {
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

// Fills o from argv; on a usage error writes what is wrong and returns false.
bool parseOptions(int argc, const char* const* argv, Options& o, bool& help, std::FILE* err) {
    auto value = [&](int& i, const char* name) -> const char* {
        if (i + 1 >= argc) {
            std::fprintf(err, "quarvel-replay: %s needs a value\n", name);
            return nullptr;
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--rate") {
            const char* v = value(i, "--rate");
            if (v == nullptr) {
                return false;
            }
            if (!parseNumber(v, o.rate) || o.rate <= 0.0) {
                std::fprintf(err, "quarvel-replay: --rate takes a positive number, not '%s'\n", v);
                return false;
            }
        } else if (a == "--beta") {
            const char* v = value(i, "--beta");
            double b = 0.0;
            if (v == nullptr) {
                return false;
            }
            if (!parseNumber(v, b) || b < 0.0) {
                std::fprintf(err, "quarvel-replay: --beta takes a number >= 0, not '%s'\n", v);
                return false;
            }
            o.beta = static_cast<float>(b);
        } else if (a == "--gyro-unit") {
            const char* v = value(i, "--gyro-unit");
            if (v == nullptr) {
                return false;
            }
            if (std::strcmp(v, "rad") != 0 && std::strcmp(v, "deg") != 0) {
                std::fprintf(err, "quarvel-replay: --gyro-unit takes rad or deg, not '%s'\n", v);
                return false;
            }
            o.degrees = std::strcmp(v, "deg") == 0;
        } else if (a == "--init") {
            o.init = true;
        } else if (a == "--euler") {
            o.euler = true;
        } else if (a.size() > 1 && a.front() == '-') {
            std::fprintf(err, "quarvel-replay: unknown option '%s'\n", argv[i]);
            return false;
        } else if (o.path != nullptr) {
            std::fprintf(err, "quarvel-replay: one input file at most ('%s', '%s')\n", o.path,
                         argv[i]);
            return false;
        } else {
            o.path = argv[i];
        }
    }
    return true;
}

// Reads one line of any length; false at the end of the input.
bool readLine(std::FILE* in, std::string& line) {
    line.clear();
    char buf[4096];
    while (std::fgets(buf, sizeof buf, in) != nullptr) {
        line.append(buf);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            return true;
        }
    }
    return !line.empty();
}

// The first data row fixes the column count, 6 or 9; every later row must have the same.
bool columnsAgree(const Row& row, int lineNo, int& columns, int& firstDataLine, LineError& error) {
    if (columns == 0) {
        if (row.columns != 6 && row.columns != 9) {
            error = {row.columns < 6 ? row.columns + 1 : 7,
                     "expected 6 or 9 columns, found " + std::to_string(row.columns)};
            return false;
        }
        columns = row.columns;
        firstDataLine = lineNo;
        return true;
    }
    if (row.columns != columns) {
        error = {std::min(row.columns, columns) + 1,
                 "expected " + std::to_string(columns) + " columns as on line "
                     + std::to_string(firstDataLine) + ", found " + std::to_string(row.columns)};
        return false;
    }
    return true;
}

class Replay {
public:
    Replay(const Options& o, std::FILE* out) : o_(o), out_(out) {
        filter_.beta = o.beta;
        filter_.period = static_cast<float>(1.0 / o.rate);
        std::fputs(o.euler ? "q0,q1,q2,q3,roll,pitch,yaw\n" : "q0,q1,q2,q3\n", out_);
    }

    void step(const Row& r) {
        float g[3] = {r.value[0], r.value[1], r.value[2]};
        if (o_.degrees) {
            for (float& x : g) {
                x = radians(x);
            }
        }
        const float* a = r.value + 3;
        const float* m = r.value + 6;
        if (first_ && o_.init) {
            filter_.q = r.columns == 9 ? alignedOrientation(a[0], a[1], a[2], m[0], m[1], m[2])
                                       : alignedOrientation(a[0], a[1], a[2]);
        }
        first_ = false;
        if (r.columns == 9) {
            filter_.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
        } else {
            filter_.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
        }
        const Quaternion& q = filter_.q;
        std::fprintf(out_, "%.9g,%.9g,%.9g,%.9g", static_cast<double>(q.q0),
                     static_cast<double>(q.q1), static_cast<double>(q.q2),
                     static_cast<double>(q.q3));
        if (o_.euler) {
            const Euler e = degrees(toEuler(q));
            std::fprintf(out_, ",%.9g,%.9g,%.9g", static_cast<double>(e.roll),
                         static_cast<double>(e.pitch), static_cast<double>(e.yaw));
        }
        std::fputc('\n', out_);
    }

private:
    Options o_;
    std::FILE* out_;
    Filter filter_;
    bool first_ = true;
};

} // namespace

int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err) {
    Options o;
    bool help = false;
    if (!parseOptions(argc, argv, o, help, err)) {
        std::fputs(usage, err);
        return 2;
    }
    if (help) {
        std::fputs(usage, out);
        return 0;
    }

    std::string name = "<stdin>";
    std::FILE* file = in;
    if (o.path != nullptr && std::strcmp(o.path, "-") != 0) {
        name = o.path;
        file = std::fopen(o.path, "r");
        if (file == nullptr) {
            std::fprintf(err, "quarvel-replay: cannot open '%s': %s\n", o.path,
                         std::strerror(errno));
            return 2;
        }
    }

    Replay replay(o, out);
    std::string line;
    int lineNo = 0, columns = 0, firstDataLine = 0, status = 0;
    bool sawContent = false;
    Row row;
    LineError error;
    while (readLine(file, line)) {
        ++lineNo;
        const bool firstContent = !sawContent;
        const LineKind kind = parseLine(line, row, error);
        if (kind == LineKind::blank) {
            continue;
        }
        sawContent = true;
        if (kind == LineKind::error && firstContent && isHeader(line)) {
            continue;
        }
        if (kind == LineKind::error || !columnsAgree(row, lineNo, columns, firstDataLine, error)) {
            std::fflush(out);
            std::fprintf(err, "quarvel-replay: %s:%d: column %d: %s\n", name.c_str(), lineNo,
                         error.column, error.message.c_str());
            status = 2;
            break;
        }
        replay.step(row);
    }
    if (status == 0 && std::ferror(file)) {
        std::fprintf(err, "quarvel-replay: error reading %s\n", name.c_str());
        status = 2;
    }
    if (file != in) {
        std::fclose(file);
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "quarvel-replay: error writing the output\n");
        return status != 0 ? status : 1;
    }
    return status;
}

} // namespace quarvel::replay
