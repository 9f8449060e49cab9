// The studio's WebAssembly module: the filter, the robust layer, the conversions and the
// board-side magnetometer fit behind a
// small C interface that web/quarvel.mjs calls. Arrays live in the module's memory; the caller
// allocates them with qv_alloc. Nothing here computes an orientation itself: every number comes
// from quarvel::Filter, quarvel::RobustFilter, QuarvelAHRSConvert and QuarvelAHRSMagFit.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSMagFit.h"
#include "QuarvelAHRSRobust.h"
#include "QuarvelAHRSRobustSettings.h"
#include "number_text.h"
#include "options.h"
#include "rows.h"
#include "timing.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#define QV_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

using quarvel::RobustFilter;
using quarvel::robustSettingNames;

constexpr int settingCount = static_cast<int>(std::size(robustSettingNames));

// A setting's value as a float (a switch as 0 or 1).
float settingValue(const RobustFilter::Settings& s, int i) {
    const quarvel::RobustSettingName& n = robustSettingNames[i];
    return n.flag ? (s.*(n.flag) ? 1.0f : 0.0f) : s.*(n.number);
}

// One run's arrays and choices, as quarvel.mjs fills them.
struct Run {
    const float* readings; // n rows of `channels` values: gyroscope (rad/s), acc[, mag]
    int n, channels;
    const float* periods; // n per-sample periods, or null for `period` throughout
    float period, beta;
    int robust;            // 0: Filter, 1: RobustFilter with `settings`
    const float* settings; // settingCount values in the table's order
    const float* start;    // initial quaternion, or null for the identity
    int align;             // start aligned with the first row (replay's --init)
    float* q;              // out: n * 4
    unsigned char* status; // out, robust only (else null): n * 2, UpdateResult and flags
    float* bias;           // out, robust only (else null): n * 3, after each update
};

template <class Update> void loop(const Run& r, Update update) {
    const int c = r.channels;
    for (int i = 0; i < r.n; ++i) {
        const float* x = r.readings + static_cast<std::ptrdiff_t>(i) * c;
        update(i, x, r.periods ? r.periods[i] : r.period);
    }
}

void store(float* q, int i, const quarvel::Quaternion& x) {
    float* out = q + static_cast<std::ptrdiff_t>(i) * 4;
    out[0] = x.q0;
    out[1] = x.q1;
    out[2] = x.q2;
    out[3] = x.q3;
}

quarvel::Quaternion aligned(const float* x, bool nine) {
    return nine ? quarvel::alignedOrientation(x[3], x[4], x[5], x[6], x[7], x[8])
                : quarvel::alignedOrientation(x[3], x[4], x[5]);
}

// Runs r's rows through f, which carries on from where it is.
void runPlain(const Run& r, quarvel::Filter& f) {
    if (r.channels == 9) {
        loop(r, [&](int i, const float* x, float period) {
            f.period = period;
            f.update(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8]);
            store(r.q, i, f.q);
        });
    } else {
        loop(r, [&](int i, const float* x, float period) {
            f.period = period;
            f.updateIMU(x[0], x[1], x[2], x[3], x[4], x[5]);
            store(r.q, i, f.q);
        });
    }
}

void runRobust(const Run& r, RobustFilter& f) {
    const bool nine = r.channels == 9;
    loop(r, [&](int i, const float* x, float period) {
        f.filter.period = period;
        const quarvel::RobustStatus s =
            nine ? f.update(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8])
                 : f.updateIMU(x[0], x[1], x[2], x[3], x[4], x[5]);
        store(r.q, i, f.filter.q);
        r.status[2 * i] = static_cast<unsigned char>(s.result);
        r.status[2 * i + 1] = s.flags;
        const quarvel::Vector3 b = f.bias();
        float* out = r.bias + static_cast<std::ptrdiff_t>(i) * 3;
        out[0] = b.x;
        out[1] = b.y;
        out[2] = b.z;
    });
}

// A filter that lives across calls (live mode): plain or robust, as configured at its start.
struct Stream {
    RobustFilter robust;
    bool isRobust;
};

// The filters' start: gain, robust settings, initial quaternion, or aligned with the first row.
void configure(Stream& s, const Run& r) {
    s.isRobust = r.robust != 0;
    quarvel::Filter& f = s.robust.filter;
    f.beta = r.beta;
    if (s.isRobust) {
        for (int k = 0; k < settingCount; ++k) {
            const quarvel::RobustSettingName& n = robustSettingNames[k];
            if (n.flag) {
                s.robust.settings.*(n.flag) = r.settings[k] != 0.0f;
            } else {
                s.robust.settings.*(n.number) = r.settings[k];
            }
        }
    }
    if (r.start) {
        f.q = {r.start[0], r.start[1], r.start[2], r.start[3]};
    }
    if (r.align && r.n > 0) {
        f.q = aligned(r.readings, r.channels == 9);
    }
}

void runStream(Stream& s, const Run& r) {
    if (s.isRobust) {
        runRobust(r, s.robust);
    } else {
        runPlain(r, s.robust.filter);
    }
}

bool badRun(const Run& r) {
    return r.n < 0 || (r.channels != 6 && r.channels != 9)
           || (r.robust && (!r.settings || !r.status || !r.bias));
}

} // namespace

QV_EXPORT(qv_alloc) void* qvAlloc(std::size_t bytes) {
    return std::malloc(bytes);
}
QV_EXPORT(qv_free) void qvFree(void* p) {
    std::free(p);
}

// The filter's initial gain and the robust layer's name table.
QV_EXPORT(qv_default_beta) float qvDefaultBeta() {
    return quarvel::defaultBeta;
}
QV_EXPORT(qv_setting_count) int qvSettingCount() {
    return settingCount;
}
QV_EXPORT(qv_setting_name) const char* qvSettingName(int i) {
    return robustSettingNames[i].name;
}
QV_EXPORT(qv_setting_help) const char* qvSettingHelp(int i) {
    return robustSettingNames[i].help;
}
QV_EXPORT(qv_setting_is_flag) int qvSettingIsFlag(int i) {
    return robustSettingNames[i].flag != nullptr;
}
QV_EXPORT(qv_setting_default) float qvSettingDefault(int i) {
    return settingValue(RobustFilter::Settings{}, i);
}

// The period replay uses for a rate: 1/rate in double, rounded once to float.
QV_EXPORT(qv_period) float qvPeriod(double rate) {
    return static_cast<float>(1.0 / rate);
}

// Runs n rows from a new filter; see Run for the arrays. Returns 0, or 1 for a bad argument.
QV_EXPORT(qv_process)
int qvProcess(const float* readings, int n, int channels, const float* periods, float period,
              float beta, int robust, const float* settings, const float* start, int align,
              float* q, unsigned char* status, float* bias) {
    const Run r{readings, n,     channels, periods, period, beta, robust,
                settings, start, align,    q,       status, bias};
    if (badRun(r)) {
        return 1;
    }
    Stream s;
    configure(s, r);
    runStream(s, r);
    return 0;
}

// Live mode: a filter configured as qv_process's (its rows are not run here), then fed rows as
// they come by qv_stream_run, which carries on from the previous call.
QV_EXPORT(qv_stream_new)
Stream* qvStreamNew(float beta, int robust, const float* settings, const float* start) {
    const Run r{nullptr,  0,     6, nullptr, 0.0f,    beta,   robust,
                settings, start, 0, nullptr, nullptr, nullptr};
    if (robust && !settings) {
        return nullptr;
    }
    Stream* s = new Stream;
    configure(*s, r);
    return s;
}
QV_EXPORT(qv_stream_run)
int qvStreamRun(Stream* s, const float* readings, int n, int channels, const float* periods,
                float period, float* q, unsigned char* status, float* bias) {
    const Run r{readings, n,       channels, periods, period, 0.0f, s->isRobust,
                nullptr,  nullptr, 0,        q,       status, bias};
    if (r.n < 0 || (channels != 6 && channels != 9) || (s->isRobust && (!status || !bias))) {
        return 1;
    }
    runStream(*s, r);
    return 0;
}
QV_EXPORT(qv_stream_free) void qvStreamFree(Stream* s) {
    delete s;
}

// Euler angles in degrees of n quaternions, as quarvel-replay --euler writes them: libm's atan2
// here may differ from the native C library's in the last place.
QV_EXPORT(qv_euler) void qvEuler(const float* q, int n, float* out) {
    for (int i = 0; i < n; ++i) {
        const float* x = q + static_cast<std::ptrdiff_t>(i) * 4;
        const quarvel::Euler e = quarvel::degrees(quarvel::toEuler({x[0], x[1], x[2], x[3]}));
        float* o = out + static_cast<std::ptrdiff_t>(i) * 3;
        o[0] = e.roll;
        o[1] = e.pitch;
        o[2] = e.yaw;
    }
}

// n rows of `width` floats as CSV text, each value as quarvel-replay writes it (%.9g); `out`
// has room for n * (16 * width + 1) + 32 characters. Returns the length written.
QV_EXPORT(qv_format_rows) int qvFormatRows(const float* values, int n, int width, char* out) {
    char* p = out;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < width; ++k) {
            if (k > 0) {
                *p++ = ',';
            }
            p = quarvel::replay::formatFloat(values[static_cast<std::ptrdiff_t>(i) * width + k], p);
        }
        *p++ = '\n';
    }
    return static_cast<int>(p - out);
}

// The board-side magnetometer fit over n readings (x, y, z each) of the kind asked for
// (QUARVEL_MAG_FIT_*), scaled to fieldStrength when it is > 0; the result goes to *out, whose
// layout quarvel.mjs reads (see the checks below).
QV_EXPORT(qv_mag_fit)
void qvMagFit(const float* xyz, int n, int kind, float fieldStrength, QuarvelMagFit* out) {
    QuarvelMagCollector c;
    QuarvelMagCollectorInit(&c);
    for (int i = 0; i < n; ++i) {
        const float* m = xyz + static_cast<std::ptrdiff_t>(i) * 3;
        QuarvelMagCollectorAdd(&c, m[0], m[1], m[2]);
    }
    *out = QuarvelMagCollectorFit(&c, kind, fieldStrength);
}
static_assert(sizeof(QuarvelMagFit) == 56 && offsetof(QuarvelMagFit, offset) == 8
                  && offsetof(QuarvelMagFit, fieldStrength) == 32
                  && offsetof(QuarvelMagFit, readings) == 48,
              "quarvel.mjs reads QuarvelMagFit at these offsets");

namespace {

// A log read by quarvel-replay's own reader: its rows as the filter takes them (gyroscope in
// rad/s), their periods when a time column gives them, or what is wrong and where.
struct Log {
    std::vector<float> readings;
    std::vector<float> periods; // empty without a time column
    std::vector<int> lines;     // each row's line number
    int channels = 6;
    float period = 0.0f; // 1/--rate, the period of every row without a time column
    std::string error;   // empty when read
    int line = 0, column = 0;
};

void fail(Log& log, const quarvel::replay::LineError& e) {
    log.error = e.message;
    log.line = e.line;
    log.column = e.column;
}

// The rows after the start of the log, as quarvel-replay's pipeline reads them, on one thread.
void readRows(quarvel::replay::LineReader& reader, const quarvel::replay::Options& o,
              const quarvel::replay::LogStart& start, Log& log) {
    using namespace quarvel::replay;
    const Layout& l = start.layout;
    const Parser parser(l, start.delimiter);
    Timing timing(o, l);
    log.channels = l.nineAxis ? 9 : 6;
    const bool timed = l.column[quarvel::replay::time] >= 0;
    auto use = [&](const Row& r, float period) {
        for (int c = 0; c < log.channels; ++c) {
            const float x = r.value[c];
            log.readings.push_back(c < 3 && l.gyroDegrees ? quarvel::radians(x) : x);
        }
        if (timed) {
            log.periods.push_back(period);
        }
        log.lines.push_back(r.line);
    };
    LineError e;
    Row row;
    int lineNo = start.lineNo;
    std::string_view line = start.first;
    bool have = !start.header;
    for (;;) {
        if (!have) {
            if (!reader.next(line)) {
                break;
            }
            ++lineNo;
        }
        have = false;
        if (isBlank(line)) {
            continue;
        }
        if (!parser.parse(line, lineNo, row, e)) {
            LineError held;
            if (!timing.finish(held, use)) { // rows held back come before the line that failed
                e = held;
            }
            return fail(log, e);
        }
        if (!timing.take(row, e, use)) {
            return fail(log, e);
        }
    }
    if (!timing.finish(e, use)) {
        return fail(log, e);
    }
    if (log.lines.empty()) {
        log.error = "no data rows";
    }
}

} // namespace

// Reads a log of `length` bytes with quarvel-replay's options (argv[0] is the program's name):
// a Log, never null; see qv_log_* for what it holds.
QV_EXPORT(qv_log_read)
Log* qvLogRead(const char* text, std::size_t length, int argc, const char* const* argv) {
    using namespace quarvel::replay;
    Log* log = new Log;
    Options o;
    bool help = false;
    char* message = nullptr;
    std::size_t messageLength = 0;
    std::FILE* err = open_memstream(&message, &messageLength);
    const bool parsed = err != nullptr && parseOptions(argc, argv, o, help, err);
    if (err != nullptr) {
        std::fclose(err);
    }
    if (!parsed) {
        log->error = message != nullptr ? std::string(message, messageLength) : "bad options";
        std::free(message);
        return log;
    }
    std::free(message);
    log->period = static_cast<float>(1.0 / o.rate);
    std::FILE* in = length > 0 ? fmemopen(const_cast<char*>(text), length, "r") : nullptr;
    if (length > 0 && in == nullptr) {
        log->error = "cannot read the text";
        return log;
    }
    LineReader reader(in);
    LogStart start;
    LineError e;
    switch (length > 0 ? startLog(reader, o, start, e) : LogStart::empty) {
    case LogStart::empty:
        log->error = "no data rows";
        break;
    case LogStart::bad:
        fail(*log, e);
        break;
    case LogStart::ok:
        readRows(reader, o, start, *log);
        break;
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    return log;
}

QV_EXPORT(qv_log_error) const char* qvLogError(const Log* log) {
    return log->error.c_str();
}
QV_EXPORT(qv_log_line) int qvLogLine(const Log* log) {
    return log->line;
}
QV_EXPORT(qv_log_column) int qvLogColumn(const Log* log) {
    return log->column;
}
QV_EXPORT(qv_log_rows) int qvLogRows(const Log* log) {
    return static_cast<int>(log->lines.size());
}
QV_EXPORT(qv_log_channels) int qvLogChannels(const Log* log) {
    return log->channels;
}
QV_EXPORT(qv_log_period) float qvLogPeriod(const Log* log) {
    return log->period;
}
QV_EXPORT(qv_log_readings) const float* qvLogReadings(const Log* log) {
    return log->readings.data();
}
QV_EXPORT(qv_log_periods) const float* qvLogPeriods(const Log* log) {
    return log->periods.empty() ? nullptr : log->periods.data();
}
QV_EXPORT(qv_log_lines) const int* qvLogLines(const Log* log) {
    return log->lines.data();
}
QV_EXPORT(qv_log_free) void qvLogFree(Log* log) {
    delete log;
}
