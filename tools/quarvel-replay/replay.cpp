/*
 * Runs a sensor log through the orientation filter and writes a CSV row for each data row. run()
 * parses the options, takes the first line that is not blank to settle the delimiter and the
 * Layout, then lets replayLines() pass Blocks of parsed rows from the reading thread to a second
 * one that runs the filter and the output. Row order has to be kept, because an update starts from
 * the orientation the previous row left and a period may be the step from its timestamp. Errors
 * come back as a LineError.
 */
#include "replay.h"

#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "QuarvelAHRSRobustSettings.h"
#include "number_text.h"
#include "sensor_csv.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quarvel::replay {

namespace {

// The defaults quoted here are plain text: a change to rate or maxGap in Options, or to an
// option's name in parseOptions(), has to be repeated by hand.
constexpr const char* usage =
    "usage: quarvel-replay [options] [FILE]\n"
    "\n"
    "Runs a sensor log through the orientation filter and writes one row per sample.\n"
    "Input (FILE, or standard input when absent or '-'): rows of gx,gy,gz,ax,ay,az and\n"
    "optionally mx,my,mz, separated by commas, semicolons, tabs or spaces. A header line may\n"
    "name the columns, in any order, among others (gx or gyro_x, acc_x, mag_x, t, time, ...).\n"
    "Output: CSV q0,q1,q2,q3 (scalar first, sensor frame relative to the Earth frame x north,\n"
    "y west, z up), %.9g per value.\n"
    "\n"
    "  --rate HZ             sample rate of the log (default 512); with a time column, the\n"
    "                        first row's period and the reference for --max-gap\n"
    "  --beta B              filter gain (default 0.1)\n"
    "  --gyro-unit rad|deg   unit of gx, gy, gz (default rad, per second, or the header's)\n"
    "  --columns LIST        the columns of gx,gy,gz,ax,ay,az[,mx,my,mz], in that order, by\n"
    "                        header name or 1-based position\n"
    "  --time COLUMN         per-row periods from this column's differences (header name or\n"
    "                        position); a column named t, time or timestamp is taken by\n"
    "                        default; 'none' ignores it\n"
    "  --time-unit s|ms|us|ns  unit of the time column (default s, or the header's)\n"
    "  --max-gap FACTOR      largest step between rows, in median periods (default 10)\n"
    "  --delimiter D         ',' ';' 'tab' or 'space' (default: from the first line)\n"
    "  --init                start aligned with the first row instead of the identity\n"
    "  --robust              run the robust layer: gyroscope bias learned at rest and in motion,\n"
    "                        accelerometer and magnetometer disturbances rejected, aligned start\n"
    "                        (--beta then sets its working gain, default 0.025)\n"
    "  --robust-setting NAME=VALUE  change one of its settings (repeatable; true/false for\n"
    "                        switches); --robust-setting help lists them\n"
    "  --output-columns LIST what to write: q, euler (roll,pitch,yaw in degrees, Z-Y-X), roll,\n"
    "                        pitch, yaw, time (the time column's text), gravity (the unit\n"
    "                        gravity direction in sensor axes); default q\n"
    "  --euler               the same as --output-columns q,euler\n"
    "  --help                show this help\n";

// A further item needs a name in parseOutputs(), a width in Replay's constructor, a heading in
// outputHeader() and a case in Replay::write().
enum class Output { q, roll, pitch, yaw, time, gravity };

struct Options {
    double rate = 512.0;
    // Decides whether 1 / rate or the median step of the time column is the reference for the
    // first period and for maxGap.
    bool rateGiven = false;
    float beta = defaultBeta;
    int gyroDegrees = -1;   // -1: the header's unit, else rad/s
    double timeScale = 0.0; // seconds per unit of the time column; 0: the header's unit, else s
    double maxGap = 10.0;
    char delimiter = 0; // 0: detected
    bool init = false;
    bool euler = false;
    bool robust = false;
    // Needed because the robust layer has a beta of its own in settings, which is replaced only
    // when the user gave one.
    bool betaGiven = false;
    RobustFilter::Settings settings;
    std::string columns, time;
    std::vector<Output> outputs;
    // Points into argv, so argv has to stay valid while the log is read; null or "-" means
    // standard input.
    const char* path = nullptr;
};

// from_chars takes no leading blank or '+', and ptr has to reach the end, so "512" passes while
// "512Hz", "+512" and "" fail; the last test turns away inf and nan.
bool parseNumber(std::string_view s, double& out) {
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

std::vector<std::string_view> splitList(std::string_view list) {
    return splitFields(list, Delimiter::comma);
}

// Items may repeat and keep their order: "yaw,euler" gives yaw, roll, pitch, yaw. An unknown item
// returns false with the items before it left in out, and the caller then ends the parse.
bool parseOutputs(std::string_view list, std::vector<Output>& out) {
    out.clear();
    for (std::string_view item : splitList(list)) {
        if (item == "q") {
            out.push_back(Output::q);
        } else if (item == "euler") {
            out.insert(out.end(), {Output::roll, Output::pitch, Output::yaw});
        } else if (item == "roll" || item == "pitch" || item == "yaw") {
            out.push_back(item == "roll"    ? Output::roll
                          : item == "pitch" ? Output::pitch
                                            : Output::yaw);
        } else if (item == "time") {
            out.push_back(Output::time);
        } else if (item == "gravity") {
            out.push_back(Output::gravity);
        } else {
            return false;
        }
    }
    return true;
}

// 0 can serve as the failure value because no unit has that scale; callers compare with 0 before
// they use the result.
double unitScale(std::string_view unit) {
    return unit == "s"    ? 1.0
           : unit == "ms" ? 1e-3
           : unit == "us" ? 1e-6
           : unit == "ns" ? 1e-9
                          : 0.0;
}

// NAME=VALUE into the robust layer's settings, or what is wrong with it ("help" lists them).
bool robustSetting(std::string_view text, RobustFilter::Settings& s, std::FILE* err) {
    // Without '=' eq is npos and no lookup is made, so n is null and the list is printed. Past
    // that branch eq is a real position, and eq + 1 is at most the length of text.
    const std::size_t eq = text.find('=');
    const RobustSettingName* n =
        eq == std::string_view::npos ? nullptr : findRobustSetting(text.data(), eq);
    if (n == nullptr) {
        if (text != "help") {
            std::fprintf(err, "quarvel-replay: --robust-setting takes NAME=VALUE with one of:\n");
        }
        for (const RobustSettingName& k : robustSettingNames) {
            std::fprintf(err, "  %-24s %s\n", k.name, k.help);
        }
        return false;
    }
    const std::string_view value = text.substr(eq + 1);
    double x = 0.0;
    // The member pointers in the entry tell a switch from a number and also say where the value
    // goes. The cast to float is checked because 1e39 is a finite double but overflows a float.
    if (n->flag && (value == "true" || value == "false")) {
        s.*(n->flag) = value == "true";
    } else if (n->number && parseNumber(value, x) && x >= 0.0
               && std::isfinite(static_cast<float>(x))) {
        s.*(n->number) = static_cast<float>(x);
    } else {
        std::fprintf(err, "quarvel-replay: --robust-setting %s takes %s, not '%.*s'\n", n->name,
                     n->flag ? "true or false" : "a number >= 0", static_cast<int>(value.size()),
                     value.data());
        return false;
    }
    return true;
}

// Fills o from argv; on a usage error writes what is wrong and returns false.
bool parseOptions(int argc, const char* const* argv, Options& o, bool& help, std::FILE* err) {
    bool outputsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const char* v = nullptr;
        const bool takesValue = a == "--rate" || a == "--beta" || a == "--gyro-unit"
                                || a == "--columns" || a == "--time" || a == "--time-unit"
                                || a == "--max-gap" || a == "--delimiter" || a == "--output-columns"
                                || a == "--robust-setting";
        // Taking the value here, before the option is looked at, lets it start with '-': in
        // "--time -x" the second word is not read as an option.
        if (takesValue) {
            if (i + 1 >= argc) {
                std::fprintf(err, "quarvel-replay: %s needs a value\n", argv[i]);
                return false;
            }
            v = argv[++i];
        }
        // Called after the value was taken, when i stands on it, so argv[i - 1] is the option's
        // name. It returns false for the branch to pass on.
        auto bad = [&](const char* what) {
            std::fprintf(err, "quarvel-replay: %s takes %s, not '%s'\n", argv[i - 1], what, v);
            return false;
        };
        double x = 0.0;
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--rate") {
            // The reciprocal is tested too, because a tiny rate such as 1e-320 is positive while 1
            // / rate overflows to infinity.
            if (!parseNumber(v, o.rate) || o.rate <= 0.0 || !std::isfinite(1.0 / o.rate)) {
                return bad("a positive number");
            }
            o.rateGiven = true;
        } else if (a == "--beta") {
            if (!parseNumber(v, x) || x < 0.0 || !std::isfinite(static_cast<float>(x))) {
                return bad("a number >= 0");
            }
            o.beta = static_cast<float>(x);
            o.betaGiven = true;
        } else if (a == "--gyro-unit") {
            if (std::strcmp(v, "rad") != 0 && std::strcmp(v, "deg") != 0) {
                return bad("rad or deg");
            }
            o.gyroDegrees = std::strcmp(v, "deg") == 0;
        } else if (a == "--columns") {
            // Only the count can be checked here; names and positions are resolved in
            // resolveLayout(), once the log's first line is known.
            const std::size_t n = splitList(v).size();
            if (n != 6 && n != 9) {
                return bad("6 or 9 columns (gx,gy,gz,ax,ay,az[,mx,my,mz])");
            }
            o.columns = v;
        } else if (a == "--time") {
            // An empty o.time means the option was not given, so an empty value has to be refused.
            if (*v == '\0') {
                return bad("a column");
            }
            o.time = v;
        } else if (a == "--time-unit") {
            o.timeScale = unitScale(v);
            if (o.timeScale == 0.0) {
                return bad("s, ms, us or ns");
            }
        } else if (a == "--max-gap") {
            if (!parseNumber(v, o.maxGap) || o.maxGap <= 0.0) {
                return bad("a positive number");
            }
        } else if (a == "--delimiter") {
            const std::string_view d = v;
            o.delimiter = d == "," || d == "comma"       ? ','
                          : d == ";" || d == "semicolon" ? ';'
                          : d == "tab" || d == "\t"      ? '\t'
                          : d == "space" || d == " "     ? ' '
                                                         : 0;
            // Left in Options, 0 would mean that the delimiter is to be detected.
            if (o.delimiter == 0) {
                return bad("',', ';', 'tab' or 'space'");
            }
        } else if (a == "--output-columns") {
            if (!parseOutputs(v, o.outputs) || o.outputs.empty()) {
                return bad("a list of q, euler, roll, pitch, yaw, time, gravity");
            }
            outputsGiven = true;
        } else if (a == "--init") {
            o.init = true;
        } else if (a == "--robust") {
            o.robust = true;
        } else if (a == "--robust-setting") {
            if (!robustSetting(v, o.settings, err)) {
                return false;
            }
        } else if (a == "--euler") {
            o.euler = true;
        } else if (a.size() > 1 && a.front() == '-') {
            // A lone "-" does not come here: it is one character long and is kept as the path, for
            // standard input.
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
    if (o.euler && outputsGiven) {
        std::fprintf(err, "quarvel-replay: --euler and --output-columns: give one\n");
        return false;
    }
    if (!outputsGiven) {
        o.outputs = {Output::q};
        if (o.euler) {
            o.outputs.insert(o.outputs.end(), {Output::roll, Output::pitch, Output::yaw});
        }
    }
    return true;
}

// Where each channel is among a data line's fields, and how to read them.
struct Layout {
    int fields = 0;    // per data line
    int fieldLine = 0; // the line that set it: the header, else the first data row
    std::array<int, channelCount> column{}; // 0-based field per channel; -1 when absent
    bool nineAxis = false;
    bool gyroDegrees = false;
    double timeScale = 1.0;
    std::vector<signed char> role; // per field: its channel, or -1 when unused
};

// Often built as {column, message}, which leaves line at 0 for a caller that knows the line, such
// as Parser::parse(), to fill in.
struct LineError {
    int column = 0; // 1-based; 0 when the error is the line's as a whole
    std::string message;
    int line = 0;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes above 127 can be where char is signed.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A column given by the user: a 1-based position, or a header name (any case).
bool findColumn(std::string_view ref, const char* option, const std::vector<std::string>& header,
                int fields, int& index, LineError& e) {
    // A reference that is wholly a number is a position, even if a header column has that name:
    // "3" gives index 2, while "3a" is looked up as a name.
    int position = 0;
    const auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), position);
    if (ec == std::errc() && ptr == ref.data() + ref.size()) {
        if (position < 1 || position > fields) {
            e = {0, std::string(option) + ": column " + std::string(ref) + " is not among the "
                        + std::to_string(fields) + " columns of this line"};
            return false;
        }
        index = position - 1;
        return true;
    }
    index = -1;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // The search goes on after a match, so that a second column of the same name is reported
        // and not silently passed over.
        if (lowerCase(header[i]) == lowerCase(ref)) {
            if (index >= 0) {
                e = {0, std::string(option) + ": " + quoted(ref) + " names columns "
                            + std::to_string(index + 1) + " and " + std::to_string(i + 1)
                            + "; give a position"};
                return false;
            }
            index = static_cast<int>(i);
        }
    }
    if (index < 0) {
        e = {0, std::string(option) + ": no column " + quoted(ref)
                    + (header.empty() ? " (the log has no header; give a position)"
                                      : " in the header")};
        return false;
    }
    return true;
}

// Maps the channels onto the fields: --columns, else the header's names, else by position.
bool resolveLayout(const Options& o, const std::vector<std::string>& header, int fields, Layout& l,
                   LineError& e) {
    l.fields = fields;
    l.column.fill(-1);
    // Filled where a header names the column. Only two entries are read below: gx's, which stands
    // for all three gyroscope axes, and time's.
    std::array<std::string, channelCount> units;
    bool byName = false;
    for (const std::string& name : header) {
        const int c = interpretName(name).channel;
        byName = byName || (c >= 0 && c < time);
    }
    if (!o.columns.empty()) {
        // parseOptions() let through 6 or 9 items, in channel order, so c is both the place in the
        // list and the channel. With 6 the magnetometer channels stay at -1.
        const auto refs = splitList(o.columns);
        for (std::size_t c = 0; c < refs.size(); ++c) {
            if (!findColumn(refs[c], "--columns", header, fields, l.column[c], e)) {
                return false;
            }
            for (std::size_t k = 0; k < c; ++k) {
                if (l.column[k] == l.column[c]) {
                    e = {0, "--columns: column " + std::to_string(l.column[c] + 1)
                                + " given for both " + channelName(static_cast<int>(k)) + " and "
                                + channelName(static_cast<int>(c))};
                    return false;
                }
            }
            if (!header.empty()) {
                units[c] = interpretName(header[static_cast<std::size_t>(l.column[c])]).unit;
            }
        }
    } else if (byName) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            const ColumnName n = interpretName(header[i]);
            if (n.channel < 0 || n.channel == time) {
                continue;
            }
            int& slot = l.column[static_cast<std::size_t>(n.channel)];
            if (slot >= 0) {
                e = {static_cast<int>(i) + 1,
                     quoted(header[i]) + " and column " + std::to_string(slot + 1) + " "
                         + quoted(header[static_cast<std::size_t>(slot)]) + " both name "
                         + channelName(n.channel) + "; choose with --columns"};
                return false;
            }
            slot = static_cast<int>(i);
            units[static_cast<std::size_t>(n.channel)] = n.unit;
        }
        for (int c = gx; c <= az; ++c) {
            if (l.column[static_cast<std::size_t>(c)] < 0) {
                e = {0, std::string("no column for ") + channelName(c)
                            + " in the header; map the columns with --columns"};
                return false;
            }
        }
        // The magnetometer may be absent but not in part: mx and my without mz give fieldAxes 2,
        // and the loop then reports mz as the one missing.
        const int fieldAxes = (l.column[mx] >= 0) + (l.column[my] >= 0) + (l.column[mz] >= 0);
        if (fieldAxes != 0 && fieldAxes != 3) {
            for (int c = mx; c <= mz; ++c) {
                if (l.column[static_cast<std::size_t>(c)] < 0) {
                    e = {0, std::string("no column for ") + channelName(c)
                                + " in the header, which names other magnetometer axes"};
                    return false;
                }
            }
        }
    } else {
        if (fields != 6 && fields != 9) {
            e = {fields < 6 ? fields + 1 : 7,
                 "expected 6 or 9 columns, found " + std::to_string(fields)
                     + (header.empty()
                            ? ""
                            : " (the header names none of gx..mz: map them with --columns)")};
            return false;
        }
        for (int c = 0; c < fields; ++c) {
            l.column[static_cast<std::size_t>(c)] = c;
        }
    }
    l.nineAxis = l.column[mx] >= 0;

    // The time column: --time, else a header field named t, time or timestamp.
    int& t = l.column[time];
    // "none" fails both this test and the one below, so t stays -1 and the header's time column is
    // not looked for.
    if (!o.time.empty() && o.time != "none") {
        if (!findColumn(o.time, "--time", header, fields, t, e)) {
            return false;
        }
        for (int c = 0; c < time; ++c) {
            if (l.column[static_cast<std::size_t>(c)] == t) {
                e = {0, "--time: column " + std::to_string(t + 1) + " is " + channelName(c)};
                return false;
            }
        }
    } else if (o.time.empty()) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (interpretName(header[i]).channel != time) {
                continue;
            }
            if (t >= 0) {
                e = {static_cast<int>(i) + 1, quoted(header[i]) + " and column "
                                                  + std::to_string(t + 1)
                                                  + " both look like time; choose with --time"};
                return false;
            }
            t = static_cast<int>(i);
        }
    }
    if (t >= 0 && !header.empty()) {
        units[time] = interpretName(header[static_cast<std::size_t>(t)]).unit;
    }
    if (t < 0 && std::find(o.outputs.begin(), o.outputs.end(), Output::time) != o.outputs.end()) {
        e = {0, "--output-columns time needs a time column (--time)"};
        return false;
    }

    const std::string& gyroUnit = units[gx];
    // --gyro-unit wins when given, as 0 or 1; otherwise gx's header unit decides, and without a
    // known degree unit the values are taken as rad/s.
    l.gyroDegrees = o.gyroDegrees >= 0
                        ? o.gyroDegrees == 1
                        : gyroUnit == "deg/s" || gyroUnit == "dps" || gyroUnit == "\xc2\xb0/s";
    const double headerScale = unitScale(units[time]);
    // --time-unit comes first, then the header's unit, then seconds. An unknown unit in the header
    // scales to 0 and so falls through to seconds.
    l.timeScale = o.timeScale > 0.0 ? o.timeScale : headerScale > 0.0 ? headerScale : 1.0;

    // Turns the table round for the parser, which walks a line field by field: for t,gx,gy,...
    // role[0] is time and role[1] is gx.
    l.role.assign(static_cast<std::size_t>(fields), -1);
    for (int c = 0; c < channelCount; ++c) {
        if (l.column[static_cast<std::size_t>(c)] >= 0) {
            l.role[static_cast<std::size_t>(l.column[static_cast<std::size_t>(c)])] =
                static_cast<signed char>(c);
        }
    }
    return true;
}

// A timestamp: integers are kept exact (nanosecond epochs exceed double's 53 bits).
struct Stamp {
    bool integral = false;
    long long integer = 0;
    // Set for integers as well, as the fallback when two stamps cannot be subtracted as integers.
    double value = 0.0;
};

FieldStatus parseStamp(std::string_view f, Stamp& s) {
    if (!f.empty() && f.front() == '+') {
        f.remove_prefix(1);
    }
    const char* end = f.data() + f.size();
    {
        // Integers are tried first: "1000" ends here, while "1e3" and "0.5" stop short of the
        // field's end and are read again as doubles, as is an integer too large for long long.
        const auto [ptr, ec] = std::from_chars(f.data(), end, s.integer);
        if (ec == std::errc() && ptr == end) {
            s.integral = true;
            s.value = static_cast<double>(s.integer);
            return FieldStatus::ok;
        }
    }
    s.integral = false;
    const auto [ptr, ec] = std::from_chars(f.data(), end, s.value);
    // A number beyond double's range is still well formed, so it is reported as not finite and not
    // as something other than a number.
    if (f.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return FieldStatus::notNumber;
    }
    return ec == std::errc() && std::isfinite(s.value) ? FieldStatus::ok : FieldStatus::notFinite;
}

// b - a in the column's units.
double difference(const Stamp& a, const Stamp& b) {
    // Near 1.7e18, where nanosecond epochs lie, doubles are 256 apart, so subtracting rounded
    // values could be off by that much. Here the integers are subtracted first and only the step
    // is rounded.
    if (a.integral && b.integral && (a.integer < 0) == (b.integer < 0)) {
        return static_cast<double>(b.integer - a.integer); // same signs: cannot overflow
    }
    return b.value - a.value;
}

struct Row {
    // Indexed by channel, for the channels before time. One that the layout lacks keeps its 0.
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
            // Searches only up to end_, so the sentinel stored there is not mistaken for the end
            // of a line.
            const void* nl = std::memchr(base + begin_, '\n', end_ - begin_);
            if (nl != nullptr) {
                const std::size_t at =
                    static_cast<std::size_t>(static_cast<const char*>(nl) - base);
                line = stripCr(std::string_view(base + begin_, at - begin_));
                begin_ = at + 1;
                return true;
            }
            if (eof_) {
                // After a final newline nothing is left, so no empty last line is returned;
                // otherwise the rest is the last line.
                if (begin_ == end_) {
                    return false;
                }
                line = stripCr(std::string_view(base + begin_, end_ - begin_));
                begin_ = end_;
                return true;
            }
            // Moves the unfinished line to the front, so that the bytes read next continue it
            // without a break. This is what ends the life of the views handed out before.
            std::memmove(buffer_.data(), base + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            // Larger blocks as the input goes on (a short log needs little), and room for a
            // line longer than the buffer; the padding stays free for the sentinel.
            if (end_ + padding == buffer_.size() || buffer_.size() < (std::size_t{1} << 18)) {
                // Without this growth a line that fills the buffer would leave fread no room, and
                // its 0 would be taken for the end of the input.
                buffer_.resize(2 * buffer_.size());
            }
            const std::size_t got =
                std::fread(buffer_.data() + end_, 1, buffer_.size() - padding - end_, file_);
            end_ += got;
            // fread also returns 0 on an error; run() tells the two apart afterwards with
            // ferror().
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

// Collects output in a large block; written when full and at the end.
class Writer {
public:
    explicit Writer(std::FILE* f) : file_(f), buffer_(std::size_t{1} << 14) {}
    ~Writer() { flush(); }

    // Room for n more characters at the returned position; commit() what was written.
    char* room(std::size_t n) {
        // The returned pointer lasts until the next room() or flush(), since either may move the
        // buffer. A row whose room is asked for in one call is not split by a flush.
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
            // A short write goes unnoticed here; run() finds it through ferror(out) once the
            // Writer is gone.
            std::fwrite(buffer_.data(), 1, used_, file_);
            used_ = 0;
        }
        // used_ is 0 by now, so no output still waiting is affected. The block doubles from 16384
        // bytes until it reaches 262144.
        if (buffer_.size() < (std::size_t{1} << 18)) {
            buffer_.resize(2 * buffer_.size()); // larger blocks as the output goes on
        }
    }

private:
    std::FILE* file_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// The reading side: the fields a layout uses, from one data line.
class Parser {
public:
    Parser(const Layout& l, Delimiter d) : l_(l), delimiter_(d) {}

    // The fields the layout uses, into r.
    bool parse(std::string_view text, int lineNo, Row& r, LineError& e) const {
        r.line = lineNo;
        if (!fields(text, r, e)) {
            // fields() leaves e.line at 0, so the line number is added here for all of its errors.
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
                // With 6 fields expected and 8 present, p is at the seventh when this starts:
                // total goes from 7 to 8 and the loop ends with the line. In a space-separated
                // line, blanks at the end add no field.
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
                // scanFloat is not told where the line ends, so a result beyond end is not
                // accepted. What this quick way cannot take is read again below from p, which has
                // not moved, and that second reading words the error.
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
                // An unused field is passed over unread, so text in it does no harm as long as it
                // holds no delimiter.
                p = fieldEnd(p);
            }
        next:
            if (p == end) {
                break;
            }
            // After a final comma p is now at end, and the next turn of the loop counts one more,
            // empty field; blanks at the end of a space-separated line do not do this.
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
        // With 6 expected, 4 found gives column 5, the first one missing, and 8 found gives column
        // 7, the first one too many.
        e = {std::min(found, l_.fields) + 1,
             "expected " + std::to_string(l_.fields) + " columns as on line "
                 + std::to_string(l_.fieldLine) + ", found " + std::to_string(found)};
        return false;
    }

    const Layout& l_;
    Delimiter delimiter_;
};

// The filter's side: periods from the time column, the update and the output, row by row.
class Replay {
public:
    // Rows read before the first is run, when its period is their median step.
    static constexpr std::size_t heldBack = 16;

    Replay(const Options& o, const Layout& l, Writer& w) : o_(o), l_(l), out_(w) {
        filter_.beta = o.beta;
        filter_.period = static_cast<float>(1.0 / o.rate);
        robust_.settings = o.settings;
        // Done after settings is copied, so that --beta has the last word over a beta that came
        // with the settings.
        if (o.betaGiven) {
            robust_.settings.beta = o.beta;
        }
        // With a time column and no --rate, the first row's period waits for the median.
        reference_ = o.rateGiven || l.column[time] < 0 ? 1.0 / o.rate : 0.0;
        // Each value at most 15 characters and its comma; formatFloat's blocks need 32 more.
        for (Output item : o.outputs) {
            rowRoom_ += item == Output::q ? 4 * 16 : item == Output::gravity ? 3 * 16 : 16;
        }
    }

    bool rows() const { return rows_ > 0; }

    // One row, in order: run, or held back until the median period is known; false (error
    // set) when it, or a row held back, cannot be run.
    bool take(const Row& r, LineError& e) {
        if (reference_ != 0.0) {
            return run(r, e);
        }
        // The sixteenth row brings the count to heldBack and makes finish() run them all. From
        // then on reference_ is not 0 and rows no longer come this way, so pending_ is not written
        // past its end.
        pending_[pendingCount_++] = r;
        return pendingCount_ < heldBack || finish(e);
    }

    // Runs the rows held back for the median period; false (error set) if one cannot be.
    bool finish(LineError& e) {
        // Called at the end of a log whether or not rows are still held back, so having nothing to
        // do counts as success.
        if (reference_ != 0.0 || pendingCount_ == 0) {
            return true;
        }
        // The lower median of the steps forward (those that are not are reported at their row):
        // of two steps, the shorter, so that a gap among few rows shows.
        std::array<double, heldBack> steps{};
        std::size_t n = 0;
        for (std::size_t i = 1; i < pendingCount_; ++i) {
            const double step = difference(pending_[i - 1].stamp, pending_[i].stamp) * l_.timeScale;
            if (step > 0.0) {
                steps[n++] = step;
            }
        }
        // Times of 0, 0.01 and 0.5 s give steps 0.01 and 0.49, so n is 2, middle is 0 and the
        // median is 0.01. With maxGap 10 the limit is then 0.1 s, and the third row is reported as
        // a gap. Sixteen rows give at most 15 steps, with middle 7.
        const std::size_t middle = n > 0 ? (n - 1) / 2 : 0;
        // nth_element puts just the wanted place right and leaves the rest unsorted. The range
        // stops at n because the entries after it are still 0 and would pull the median down.
        std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(middle),
                         steps.begin() + static_cast<std::ptrdiff_t>(n));
        const double median = n > 0 ? steps[middle] : 0.0;
        // Falls back to 1 / rate when no step was positive, as with a single row, or when the
        // median does not fit the filter's float period.
        reference_ =
            median > 0.0 && std::isfinite(static_cast<float>(median)) ? median : 1.0 / o_.rate;
        const std::size_t count = pendingCount_;
        pendingCount_ = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!run(pending_[i], e)) {
                return false;
            }
        }
        return true;
    }

private:
    // The period from the time column, checked, then the update and the output row.
    bool run(const Row& r, LineError& e) {
        if (l_.column[time] >= 0) {
            const int column = l_.column[time] + 1;
            if (rows_ == 0) {
                filter_.period = static_cast<float>(reference_);
            } else {
                const double step = difference(previous_, r.stamp) * l_.timeScale;
                // Written as a negation so that a nan is refused too, along with equal and
                // decreasing times.
                if (!(step > 0.0)) {
                    e = {column,
                         "time " + quoted(r.stampText) + " does not increase (line "
                             + std::to_string(previousLine_) + ": " + quoted(previousText_) + ")",
                         r.line};
                    return false;
                }
                // With --rate 512 and the default factor of 10 the limit is 10 / 512, about 0.0195
                // s.
                if (step > o_.maxGap * reference_) {
                    char text[200];
                    std::snprintf(text, sizeof text,
                                  "gap of %.9g s after line %d is more than %g times the %s period "
                                  "%.9g s (--max-gap)",
                                  step, previousLine_, o_.maxGap,
                                  o_.rateGiven ? "--rate" : "median", reference_);
                    e = {column, text, r.line};
                    return false;
                }
                filter_.period = static_cast<float>(step);
            }
            // Set after the checks, so the next step is measured from a row that passed them.
            previous_ = r.stamp;
            previousLine_ = r.line;
            previousText_.assign(r.stampText);
        }
        step(r);
        // Counted after step(), which recognizes the first row by rows_ still being 0.
        ++rows_;
        return true;
    }

    void step(const Row& r) {
        float g[3] = {r.value[gx], r.value[gy], r.value[gz]};
        if (l_.gyroDegrees) {
            for (float& x : g) {
                x = radians(x);
            }
        }
        // Relies on ax, ay, az and mx, my, mz being consecutive channels. In a six-axis log m
        // points at zeros and is not read.
        const float* a = r.value + ax;
        const float* m = r.value + mx;
        // The first row still goes through the update below like the others, but starting from the
        // aligned orientation.
        if (rows_ == 0 && o_.init) {
            filter_.q = l_.nineAxis ? alignedOrientation(a[0], a[1], a[2], m[0], m[1], m[2])
                                    : alignedOrientation(a[0], a[1], a[2]);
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
        write(r);
    }

    void write(const Row& r) {
        const Quaternion& q = filter_.q;
        // Asked for once per row: a second room() halfway could flush and leave p and first
        // pointing into the old buffer.
        char* p = out_.room(rowRoom_ + r.stampText.size());
        const char* const first = p;
        Euler e{};
        bool eulerDone = false;
        for (Output item : o_.outputs) {
            if (p != first) {
                *p++ = ',';
            }
            switch (item) {
            case Output::q:
                p = formatFloat(q.q0, p);
                *p++ = ',';
                p = formatFloat(q.q1, p);
                *p++ = ',';
                p = formatFloat(q.q2, p);
                *p++ = ',';
                p = formatFloat(q.q3, p);
                break;
            case Output::roll:
            case Output::pitch:
            case Output::yaw:
                if (!eulerDone) {
                    // Run at the first angle of a row and shared by the others, so a row without
                    // angles does not pay for it.
                    e = degrees(toEuler(q));
                    eulerDone = true;
                }
                p = formatFloat(item == Output::roll    ? e.roll
                                : item == Output::pitch ? e.pitch
                                                        : e.yaw,
                                p);
                break;
            case Output::time:
                std::memcpy(p, r.stampText.data(), r.stampText.size());
                p += r.stampText.size();
                break;
            case Output::gravity: {
                const Vector3 up = gravityDirection(q);
                p = formatFloat(up.x, p);
                *p++ = ',';
                p = formatFloat(up.y, p);
                *p++ = ',';
                p = formatFloat(up.z, p);
                break;
            }
            }
        }
        *p++ = '\n';
        out_.commit(p);
    }

    const Options& o_;
    const Layout& l_;
    Writer& out_;
    RobustFilter robust_;
    // robust_ has to be declared before this, because the reference binds to a member of it when
    // the object is built. A copied Replay would go on using the original's filter, so it is
    // passed by reference.
    Filter& filter_ = robust_.filter; // the plain filter, inside the layer (used alone by default)
    long long rows_ = 0;
    double reference_ = 0.0; // seconds: 1/rate, or the median step; 0 until it is known
    std::size_t rowRoom_ = 32;
    std::array<Row, heldBack> pending_;
    std::size_t pendingCount_ = 0;
    Stamp previous_;
    int previousLine_ = 0;
    std::string previousText_;
};

// Rows are parsed on the calling thread and run through the filter and written on a second
// one, a block at a time, so that parsing and formatting, which cost about the same, overlap.
// A log that fits in one block runs on the calling thread alone.
struct Block {
    // Keeps its size from one fill to the next, so count, and not rows.size(), tells how many rows
    // are valid.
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
    // Where a log of fewer than 16 rows gets its median; after that it returns at once.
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
    // Bounds how far reading can run ahead of the filter: at most 4 * 4096 = 16384 parsed rows
    // wait in the blocks.
    constexpr std::size_t blockRows = 4096, blockCount = 4;
    std::array<Block, blockCount> blocks;
    auto fill = [&](Block& b) {
        // A full block leaves last false even if the input ends just there: a log of 4096 rows
        // gives one full block and then an empty one with last set.
        b.count = 0;
        std::string_view line;
        while (b.count < blockRows) {
            if (b.count == b.rows.size()) { // grown as rows come: a short log needs few
                // Doubling from 64 reaches 4096 in six steps, which is also where the loop stops,
                // so count stays inside rows.
                b.rows.resize(std::max<std::size_t>(64, 2 * b.rows.size()));
            }
            // first is a view into the reader's buffer, so it has to be parsed before
            // reader.next() is called. run() has already counted it, which is why lineNo stays as
            // it is.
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
            // Parsed straight into the next free row; count goes up only on success, so a row left
            // half filled is not run.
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
    // Both count from the start of the log and do not go back; i % blockCount turns such a count
    // into a slot. filled starts at 1 because blocks[0] has been filled already.
    std::size_t filled = 1, done = 0; // blocks handed over, and run
    // Guarded by m, like the two counts. e is not: while both threads run, only the filter side
    // writes it, and the caller reads it after join().
    bool ok = true;
    auto filterSide = [&] {
        for (std::size_t i = 0;; ++i) {
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return filled > i; });
            }
            const Block& b = blocks[i % blockCount];
            // Runs without the lock, so that the reader can fill other slots meanwhile; the counts
            // keep the two threads off the same block.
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
        // blocks[0] is filled but not yet run, which is the state alone() expects.
        return alone(blocks[0]); // no second thread to be had
    }
    for (std::size_t i = 1;; ++i) {
        {
            std::unique_lock<std::mutex> lock(m);
            // Block 4 shares slot 0 with block 0, so i = 4 waits until done is 1. !ok has to end
            // the wait as well, since a filter side that failed hands back no more blocks.
            changed.wait(lock, [&] { return !ok || i - done < blockCount; });
            if (!ok) {
                break;
            }
        }
        Block& b = blocks[i % blockCount];
        fill(b);
        {
            // Raising filled under the lock also makes the block's contents visible to the filter
            // thread.
            std::lock_guard<std::mutex> lock(m);
            filled = i + 1;
        }
        changed.notify_all();
        if (b.last) {
            break;
        }
    }
    // The thread works on this function's locals by reference, so it has to end before they do.
    // After this, ok can be read without the lock.
    filter.join();
    return ok;
}

// The names of an item have to match, in number and order, the values that Replay::write() puts
// out for it.
std::string outputHeader(const std::vector<Output>& outputs) {
    std::string h;
    for (Output item : outputs) {
        h += h.empty() ? "" : ",";
        switch (item) {
        case Output::q:
            h += "q0,q1,q2,q3";
            break;
        case Output::roll:
            h += "roll";
            break;
        case Output::pitch:
            h += "pitch";
            break;
        case Output::yaw:
            h += "yaw";
            break;
        case Output::time:
            h += "time";
            break;
        case Output::gravity:
            h += "gravity_x,gravity_y,gravity_z";
            break;
        }
    }
    return h + "\n";
}

} // namespace

// Returns 0 on success, 2 for a usage or input error, and 1 when writing the output is all that
// failed.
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

    // The block that follows ends the Writer's life before the last checks: its destructor flushes
    // the remaining rows, and fflush() and ferror() on out have to come after that.
    int status = 0;
    {
        Writer w(out);
        LineReader reader(file);
        auto fail = [&](int lineNo, const LineError& e) {
            // Rows already run are pushed out before the message, so that they come first when out
            // and err share a terminal.
            w.flush();
            std::fflush(out);
            if (e.column > 0) {
                std::fprintf(err, "quarvel-replay: %s:%d: column %d: %s\n", name.c_str(), lineNo,
                             e.column, e.message.c_str());
            } else {
                std::fprintf(err, "quarvel-replay: %s:%d: %s\n", name.c_str(), lineNo,
                             e.message.c_str());
            }
            status = 2;
        };
        // Written before the log is looked at, so an empty or unusable log still yields the header
        // line.
        w.text(outputHeader(o.outputs));

        // The first line that is not blank sets the delimiter, and is the header if no field
        // of it is a number.
        std::string_view line;
        int lineNo = 0;
        bool content = false;
        while (!content && reader.next(line)) {
            ++lineNo;
            content = !isBlank(line);
        }
        LineError e;
        if (content) {
            const Delimiter d =
                o.delimiter != 0 ? static_cast<Delimiter>(o.delimiter) : detectDelimiter(line);
            const bool header = isHeader(line, d);
            // Copies, because the fields are views into the reader's buffer, which the next read
            // may overwrite. Left empty, it tells resolveLayout() that the log has no header.
            std::vector<std::string> names;
            if (header) {
                for (std::string_view f : splitFields(line, d)) {
                    names.emplace_back(f);
                }
            }
            const int fields =
                static_cast<int>(header ? names.size() : splitFields(line, d).size());
            Layout layout;
            layout.fieldLine = lineNo;
            if (!resolveLayout(o, names, fields, layout, e)) {
                // resolveLayout() leaves e.line at 0, so the number comes from lineNo. In the
                // branch below lineNo may have run blocks ahead of the failing row, so e.line is
                // used there.
                fail(lineNo, e);
            } else {
                const Parser parser(layout, d);
                Replay replay(o, layout, w);
                if (!replayLines(reader, line, !header, lineNo, parser, replay, e)) {
                    fail(e.line, e);
                } else if (!replay.rows()) {
                    content = false;
                }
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
    // ferror() also catches an fwrite that failed in an earlier flush, which a last fflush() that
    // succeeds would not show.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "quarvel-replay: error writing the output\n");
        return status != 0 ? status : 1;
    }
    return status;
}

} // namespace quarvel::replay
