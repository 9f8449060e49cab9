// quarvel-replay's pipeline: the log read in blocks on one thread, run through the filter and
// written on a second.
#include "replay.h"

#include "batch.h"

#include "QuarvelAHRS.h"
#include "QuarvelAHRSCalibration.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "layout.h"
#include "load_calibration.h"
#include "options.h"
#include "output.h"
#include "rows.h"
#include "sensor_csv.h"
#include "timing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quarvel::replay {

namespace {

// The filter's side: the update and the output, row by row, at the periods Timing gives.
class Replay {
public:
    Replay(const Options& o, const Layout& l, Writer& w) : o_(o), l_(l), out_(w), timing_(o, l) {
        filter_.beta = o.beta;
        filter_.period = static_cast<float>(1.0 / o.rate);
        robust_.settings = o.settings;
        if (o.betaGiven) {
            robust_.settings.beta = o.beta;
        }
        rowRoom_ = rowRoom(o.outputs);
        waiting_ = o.init;
    }

    bool rows() const { return rows_ > 0; }
    long long count() const { return rows_; } // rows run

    // True when --init found no row to start from.
    bool neverAligned() const { return waiting_; }

    // One row, in order: run, or held back until the median period is known; false (error
    // set) when it, or a row held back, cannot be run.
    bool take(const Row& r, LineError& e) { return timing_.take(r, e, Run{*this}); }

    // Runs the rows held back for the median period; false (error set) if one cannot be.
    bool finish(LineError& e) { return timing_.finish(e, Run{*this}); }

private:
    // A row at its period: the update and the output row.
    struct Run {
        Replay& replay;
        void operator()(const Row& r, float period) const {
            replay.filter_.period = period;
            replay.step(r);
            ++replay.rows_;
        }
    };

    void step(const Row& r) {
        float g[3] = {r.value[gx], r.value[gy], r.value[gz]};
        if (l_.gyroDegrees) {
            for (float& x : g) {
                x = radians(x);
            }
        }
        float a[3] = {r.value[ax], r.value[ay], r.value[az]};
        float m[3] = {r.value[mx], r.value[my], r.value[mz]};
        if (o_.calibrated) {
            applyCalibration(o_.calibration, g, a, l_.nineAxis ? m : nullptr);
        }
        // --init: the first row whose accelerometer reading is usable sets the start; the rows
        // before it are written as the identity, not run.
        if (waiting_) {
            const AlignedStart s = l_.nineAxis ? alignedStart(a[0], a[1], a[2], m[0], m[1], m[2])
                                               : alignedStart(a[0], a[1], a[2]);
            if (s.from == AlignedFrom::nothing) {
                writeRow(out_, o_, rowRoom_, Quaternion{}, a, r.stampText);
                return;
            }
            filter_.q = s.q;
            waiting_ = false;
        }
        if (o_.robust && l_.nineAxis) {
            robust_.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
        } else if (o_.robust) {
            robust_.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
        } else if (l_.nineAxis) {
            filter_.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
        } else {
            filter_.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
        }
        writeRow(out_, o_, rowRoom_, filter_.q, a, r.stampText);
    }

    const Options& o_;
    const Layout& l_;
    Writer& out_;
    RobustFilter robust_;
    Filter& filter_ = robust_.filter; // the plain filter, inside the layer (used alone by default)
    long long rows_ = 0;
    bool waiting_ = false; // --init, and no usable row yet
    std::size_t rowRoom_ = 32;
    Timing timing_;
};

// Rows are parsed on the calling thread and run through the filter and written on a second
// one, a block at a time, so that parsing and formatting, which cost about the same, overlap.
// A log that fits in one block runs on the calling thread alone.
struct Block {
    std::vector<Row> rows;
    std::size_t count = 0;
    bool last = false;   // no rows follow
    bool failed = false; // the rows end before a line that could not be parsed
    LineError error;     // that line's error
};

// Runs a block's rows; false with e set at the first error: a row that fails its checks, else
// the line that ended the rows.
bool consume(Replay& replay, const Block& b, LineError& e) {
    for (std::size_t i = 0; i < b.count; ++i) {
        if (!replay.take(b.rows[i], e)) {
            return false;
        }
    }
    if (!b.last) {
        return true;
    }
    if (!replay.finish(e)) { // rows held back come before the line that failed
        return false;
    }
    if (b.failed) {
        e = b.error;
        return false;
    }
    return true;
}

// Reads, parses and runs every data line after the first line (which is data unless it was
// the header); false with e set at the first error.
bool replayLines(LineReader& reader, std::string_view first, bool firstIsData, int& lineNo,
                 const Parser& parser, Replay& replay, LineError& e) {
    constexpr std::size_t blockRows = 4096, blockCount = 4;
    std::array<Block, blockCount> blocks;
    auto fill = [&](Block& b) {
        b.count = 0;
        std::string_view line;
        while (b.count < blockRows) {
            if (b.count == b.rows.size()) { // grown as rows come: a short log needs few
                b.rows.resize(std::max<std::size_t>(64, 2 * b.rows.size()));
            }
            if (firstIsData) {
                line = first;
                firstIsData = false;
            } else if (!reader.next(line)) {
                b.last = true;
                return;
            } else {
                ++lineNo;
            }
            if (isBlank(line)) {
                continue;
            }
            if (!parser.parse(line, lineNo, b.rows[b.count], b.error)) {
                b.failed = b.last = true;
                return;
            }
            ++b.count;
        }
    };
    // One thread: a block at a time, read then run.
    auto alone = [&](Block& b) {
        for (;;) {
            if (!consume(replay, b, e)) {
                return false;
            }
            if (b.last) {
                return true;
            }
            fill(b);
        }
    };
    fill(blocks[0]);
    if (blocks[0].last) {
        return alone(blocks[0]);
    }

    std::mutex m;
    std::condition_variable changed;
    std::size_t filled = 1, done = 0; // blocks handed over, and run
    bool ok = true;
    auto filterSide = [&] {
        for (std::size_t i = 0;; ++i) {
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return filled > i; });
            }
            const Block& b = blocks[i % blockCount];
            const bool good = consume(replay, b, e);
            // Read before the block is handed back: the reader may refill it at once.
            const bool last = b.last;
            {
                std::lock_guard<std::mutex> lock(m);
                done = i + 1;
                ok = good;
            }
            changed.notify_all();
            if (!good || last) {
                return;
            }
        }
    };
    std::thread filter;
    try {
        filter = std::thread(filterSide);
    } catch (const std::system_error&) {
        return alone(blocks[0]); // no second thread to be had
    }
    for (std::size_t i = 1;; ++i) {
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return !ok || i - done < blockCount; });
            if (!ok) {
                break;
            }
        }
        Block& b = blocks[i % blockCount];
        fill(b);
        {
            std::lock_guard<std::mutex> lock(m);
            filled = i + 1;
        }
        changed.notify_all();
        if (b.last) {
            break;
        }
    }
    filter.join();
    return ok;
}

} // namespace

bool loadCalibrationOption(Options& o, std::FILE* err) {
    if (o.calibrationPath.empty()) {
        return true;
    }
    std::string error;
    Calibration file;
    if (!calibration::loadCalibration(o.calibrationPath, file, error)) {
        std::fprintf(err, "quarvel-replay: --calibration: %s\n", error.c_str());
        return false;
    }
    if (o.mountGiven) {
        std::memcpy(file.mounting, o.calibration.mounting, sizeof file.mounting);
    }
    if (o.magAxesGiven) {
        std::memcpy(file.magAxes, o.calibration.magAxes, sizeof file.magAxes);
    }
    o.calibration = file;
    o.calibrated = true;
    return true;
}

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
    if (o.settingsHelp) {
        listRobustSettings(out);
        return 0;
    }
    if (!loadCalibrationOption(o, err)) {
        return 2;
    }
    if (o.outputDir != nullptr) {
        return runBatch(o, err);
    }
    return replayOne(o, in, out, err, nullptr);
}

int replayOne(const Options& o, std::FILE* in, std::FILE* out, std::FILE* err, Report* report) {
    std::string name = "<stdin>";
    std::FILE* file = in;
    if (o.path != nullptr && std::strcmp(o.path, "-") != 0) {
        name = o.path;
        std::error_code ec;
        if (std::filesystem::is_directory(o.path, ec)) {
            std::fprintf(err, "quarvel-replay: '%s' is a directory, not a log\n", o.path);
            return 2;
        }
        file = std::fopen(o.path, "r");
        if (file == nullptr) {
            std::fprintf(err, "quarvel-replay: cannot open '%s': %s\n", o.path,
                         std::strerror(errno));
            return 2;
        }
    }

    int status = 0;
    {
        Writer w(out);
        LineReader reader(file);
        auto fail = [&](int lineNo, const LineError& e) {
            w.flush();
            std::fflush(out);
            if (report != nullptr) {
                report->line = lineNo;
                report->column = e.column;
            }
            if (e.column > 0) {
                std::fprintf(err, "quarvel-replay: %s:%d: column %d: %s\n", name.c_str(), lineNo,
                             e.column, e.message.c_str());
            } else {
                std::fprintf(err, "quarvel-replay: %s:%d: %s\n", name.c_str(), lineNo,
                             e.message.c_str());
            }
            status = 2;
        };
        w.text(outputHeader(o.outputs));

        LogStart start;
        LineError e;
        bool content = true;
        switch (startLog(reader, o, start, e)) {
        case LogStart::empty:
            content = false;
            break;
        case LogStart::bad:
            fail(e.line, e);
            break;
        case LogStart::ok: {
            const Parser parser(start.layout, start.delimiter);
            Replay replay(o, start.layout, w);
            int lineNo = start.lineNo;
            const bool ran =
                replayLines(reader, start.first, !start.header, lineNo, parser, replay, e);
            if (report != nullptr) {
                report->rows = replay.count();
            }
            if (!ran) {
                fail(e.line, e);
            } else if (!replay.rows()) {
                content = false;
            } else if (replay.neverAligned()) {
                std::fprintf(err,
                             "quarvel-replay: %s: --init: no row has a usable accelerometer "
                             "reading; the output is the identity\n",
                             name.c_str());
            }
            break;
        }
        }
        if (!content && status == 0) {
            w.flush();
            std::fflush(out);
            std::fprintf(err, "quarvel-replay: %s: no data rows\n", name.c_str());
            status = 2;
        }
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
