// The battery (bench/battery/): independent motion models, sensor errors, field disturbances
// and timing faults, at 50-1000 Hz. Runs quarvel::Filter (beta 0.1, started aligned) and
// quarvel::RobustFilter (its defaults, or --set) on every condition of a part, and prints each
// one's four measures in degrees, the robust layer's flags and the safety rule's verdict.
//
//   build/bench/quarvel_battery [--part tune|holdout|all] [--set NAME=VALUE]...
//                               [--only plain|robust] [--markdown|--csv] [--seconds-scale X]
//                               [--match TEXT] [--seed-offset N] [--draws N] [--check]
//                               [--recordings DIR]
//                               [--score TRUTH.csv ESTIMATE.csv] [--rows TEXT]
//
// --match runs only the conditions whose name contains TEXT. --seed-offset N adds N to every
// condition's seed: another draw of the same motion, sensors and faults. --draws N runs the part
// at N draws (offsets 0, 1000, ... added to --seed-offset) and prints the safety rule for each
// and the cells over in most of them. --check exits with 1 when the safety rule fails (at every
// draw, with --draws). --recordings DIR (../shared/data) runs the recordings in DIR/truth
// instead of the battery, and the one without truth (flags only); it skips when DIR is absent.
// --score prints the measures of an estimate (quarvel-replay's output) against a recording.
// --rows prints the first condition whose name contains TEXT as a recording with truth (the
// columns of ../shared/data/truth, moving = 1 for the scored rows), for quarvel-replay.
#include "battery/conditions.h"
#include "battery/csv.h"
#include "battery/evaluate.h"
#include "battery/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace battery;

// Seconds skipped at the start of every battery run before scoring: both filters settle.
constexpr double settleSeconds = 5.0;
// Passed to readRecording for every recording. The rate shown in the table does not come from
// here: it is the median rate of the rows actually read.
constexpr double recordingRate = 285.714;

// The const char* members point at literals or into argv, so nothing is copied or freed. An empty
// only means that both filters run, an empty string or a zero further down means that the mode was
// not asked for, and main picks the mode by testing them in turn.
struct Options {
    const char* part = "all";
    const char* only = "";
    const char* match = "";
    bool csv = false, check = false;
    double scale = 1.0;
    std::uint64_t seedOffset = 0;
    int draws = 0;
    quarvel::RobustFilter::Settings settings;
    std::string recordings, truth, estimate, rows;
};

// One row of the table. It borrows its condition, so whoever keeps an Outcome must keep the
// Condition at the same address for as long. A filter that was not run leaves its measures at
// their initial values; the printing code tells this from Options::only and not from the numbers.
struct Outcome {
    const Condition* condition = nullptr;
    Measures plain{}, robust{};
    Flags flags;
    Tally tally;
    PeerTally peer; // battery conditions only: the recordings have goals of their own
};

// Formats one robust measure so that its verdict shows in the Markdown: 3.456 becomes **3.46** for
// a violation, *3.46* for over, and a bare 3.46 otherwise.
std::string cell(double x, Verdict v) {
    char b[32];
    std::snprintf(b, sizeof b,
                  v == Verdict::violation ? "**%.2f**"
                  : v == Verdict::over    ? "*%.2f*"
                                          : "%.2f",
                  x);
    return b;
}

// The names and their order must stay in step with print(), which writes the fields by position:
// 19 in CSV, 17 in Markdown.
void header(const Options& o) {
    if (o.csv) {
        std::printf("condition,part,rate,plain_6d_incl,plain_6d_drift,plain_9d_incl,plain_9d_head,"
                    "robust_6d_incl,robust_6d_drift,robust_9d_incl,robust_9d_head,acc_rejected,"
                    "mag_rejected,rest,max_bias_dps,over,violations,peer_met,peer_cells\n");
        return;
    }
    std::printf("| condition | part | Hz | Filter 6D incl | 6D drift | 9D incl | 9D head | "
                "Robust 6D incl | 6D drift | 9D incl | 9D head | acc rej | mag rej | rest | "
                "max bias deg/s | verdict | peer met |\n");
    std::printf("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: "
                "| ---: | ---: | ---: | --- | ---: |\n");
}

// Writes one row in the layout of header(). Columns of a filter that was not run are still
// written, empty in CSV and as a dash in Markdown, so that later columns do not shift.
void print(const Options& o, const Outcome& r) {
    const bool both = !*o.only;
    const bool plain = std::strcmp(o.only, "robust") != 0,
               robust = std::strcmp(o.only, "plain") != 0;
    if (o.csv) {
        std::printf("\"%s\",%s,%g", r.condition->name, r.condition->part, r.condition->rate);
        // Without the plain filter the format is a lone comma and printf ignores the surplus
        // argument, which leaves an empty field for each measure. The robust loop below does the
        // same.
        for (double x : r.plain)
            std::printf(plain ? ",%.4f" : ",", x);
        for (double x : r.robust)
            std::printf(robust ? ",%.4f" : ",", x);
        if (robust)
            std::printf(",%.4f,%.4f,%.4f,%.4f", r.flags.accRejected, r.flags.magRejected,
                        r.flags.rest, r.flags.maxBias);
        else
            std::printf(",,,,");
        // Verdicts compare the two filters, so these two fields stay empty unless both ran.
        if (both)
            std::printf(",%d,%d", r.tally.over, r.tally.violations);
        else
            std::printf(",,");
        std::printf(robust ? ",%d,%d\n" : ",,\n", r.peer.met, r.peer.cells);
        return;
    }
    std::printf("| %s | %s | %g |", r.condition->name, r.condition->part, r.condition->rate);
    for (double x : r.plain)
        std::printf(plain ? " %.2f |" : " - |", x);
    // The verdict is forced to ok when only the robust filter ran, since there is then no plain
    // measure to judge against. The string returned by cell() lives until the printf call ends, so
    // its c_str() is still valid there.
    for (std::size_t i = 0; i < r.robust.size(); ++i)
        std::printf(
            " %s |",
            robust ? cell(r.robust[i], both ? judge(r.plain[i], r.robust[i]) : Verdict::ok).c_str()
                   : "-");
    if (robust)
        std::printf(" %.0f %% | %.0f %% | %.0f %% | %.2f |", 100.0 * r.flags.accRejected,
                    100.0 * r.flags.magRejected, 100.0 * r.flags.rest, r.flags.maxBias);
    else
        std::printf(" - | - | - | - |");
    // Violations come first: a row that has both kinds shows only the number of violations.
    if (!both)
        std::printf(" |");
    else if (r.tally.violations)
        std::printf(" VIOLATION %d |", r.tally.violations);
    else if (r.tally.over)
        std::printf(" over %d |", r.tally.over);
    else
        std::printf(" ok |");
    // A dash stands for both cases without a figure: the robust filter did not run, or the
    // condition has no peer goals, as with recordings.
    if (robust && r.peer.cells)
        std::printf(" %d of %d |\n", r.peer.met, r.peer.cells);
    else
        std::printf(" - |\n");
}

// Both filters (or the one asked) on one recording. fromTruth: the plain filter starts at the
// true orientation, else aligned with the first row's readings.
Outcome evaluate(const Options& o, const Condition& c, const Recording& rec, const Scoring& s,
                 bool fromTruth) {
    // Only the filters asked for are run, and the tally is filled only when both were. The result
    // keeps the address of c, so c must not be a temporary. The peer tally is left to runOne.
    Outcome r;
    r.condition = &c;
    if (std::strcmp(o.only, "robust") != 0)
        r.plain = runPlain(rec, s, 0.1f, fromTruth);
    if (std::strcmp(o.only, "plain") != 0)
        r.robust = runRobust(rec, s, o.settings, &r.flags);
    if (!*o.only)
        r.tally = judge(r.plain, r.robust);
    return r;
}

// Generates the condition's rows from its seed and runs the filters on them, with the plain one
// started from the truth. The peer goals look at the robust measures alone, so they are tallied
// even with --only robust.
Outcome runOne(const Options& o, const Condition& c) {
    Scoring s;
    s.settle = settleSeconds;
    Outcome r = evaluate(o, c, generate(c, o.scale), s, true);
    if (std::strcmp(o.only, "plain") != 0)
        r.peer = peerMet(c, r.robust);
    return r;
}

// The peer goals met per part, by group and in all (the recordings have none).
void peerSummary(const std::vector<Outcome>& all) {
    // Prints nothing when no outcome has a peer cell, for instance when --match leaves only
    // conditions without goals.
    bool any = false;
    for (const Outcome& r : all)
        any = any || r.peer.cells > 0;
    if (!any)
        return;
    std::printf("\nPeer goals met (cells: condition x measure, robust at most the group's figure; "
                "vehicles, gyroscope errors, timing faults and fields that step, grow or turn "
                "have the safety rule as their goal):\n\n| group |");
    const char* parts[] = {tune, holdout, "all"};
    for (const char* part : parts)
        std::printf(" %s |", part);
    std::printf("\n| --- | ---: | ---: | ---: |\n");
    // Starts at -1 for the row that takes in every group. The value never reaches peerGoals as an
    // index, because the g < 0 tests come first.
    for (int g = -1; g < peerGroupCount; ++g) {
        std::printf("| %s |", g < 0 ? "every group" : peerGoals[g].group);
        for (const char* part : parts) {
            PeerTally t;
            for (const Outcome& r : all)
                if (inPart(*r.condition, part) && (g < 0 || peerGroup(*r.condition) == g))
                    t.add(r.peer);
            // Guards the division: a group without cells in this part prints a dash. With 9 of 12
            // cells met the figure is 75 %.
            if (t.cells)
                std::printf(" %d of %d (%.0f %%) |", t.met, t.cells, 100.0 * t.met / t.cells);
            else
                std::printf(" - |");
        }
        std::printf("\n");
    }
}

// Summary per part and overall, and the cells furthest beyond the plain filter.
void summary(const Options& o, const std::vector<Outcome>& all) {
    // The rule needs both filters' measures, and the Markdown tables below would break up a CSV
    // stream.
    if (*o.only || o.csv)
        return;
    std::printf("\nSafety rule (cells: condition x measure; violation: robust worse than plain by "
                "more than max(50 %%, 1 deg); over: by more than max(10 %%, 0.2 deg), at most "
                "one cell in thirty):\n\n");
    std::printf("| part | conditions | cells | violations | over | over allowed | passes |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: | ---: | --- |\n");
    for (const char* part : {tune, holdout, "all"}) {
        Tally t;
        int n = 0;
        for (const Outcome& r : all)
            if (inPart(*r.condition, part)) {
                t.add(r.tally);
                ++n;
            }
        // A part with no conditions in this run gets no row. The allowance is an integer division,
        // so it rounds down: 95 cells allow 3 over, 29 allow none.
        if (n)
            std::printf("| %s | %d | %d | %d | %d | %d | %s |\n", part, n, t.cells, t.violations,
                        t.over, t.cells / 30, t.passes() ? "yes" : "no");
    }
    // One cell judged over or in violation. r points into the caller's vector, which stays
    // unchanged while the list is in use.
    struct Worst {
        const Outcome* r;
        int m;
        double excess;
    };
    std::vector<Worst> worst;
    for (const Outcome& r : all)
        for (int m = 0; m < measureCount; ++m) {
            const double p = r.plain[static_cast<std::size_t>(m)];
            const double q = r.robust[static_cast<std::size_t>(m)];
            // An infinite or NaN robust error counts as 1e9 degrees worse. That puts it at the
            // head of the list and keeps a NaN in q out of the sort, whose comparison needs a
            // consistent order.
            if (judge(p, q) != Verdict::ok)
                worst.push_back({&r, m, std::isfinite(q) ? q - p : 1e9});
        }
    std::sort(worst.begin(), worst.end(),
              [](const Worst& a, const Worst& b) { return a.excess > b.excess; });
    if (worst.empty())
        return;
    std::printf("\nWorst cells (robust minus plain, degrees):\n\n| condition | part | measure | "
                "Filter | Robust | worse by |\n| --- | --- | --- | ---: | ---: | ---: |\n");
    // At most twelve rows; the list is already sorted with the largest excess first.
    for (std::size_t i = 0; i < std::min<std::size_t>(worst.size(), 12); ++i) {
        const Worst& w = worst[i];
        std::printf("| %s | %s | %s | %.2f | %.2f | %.2f |\n", w.r->condition->name,
                    w.r->condition->part, measureNames[w.m],
                    w.r->plain[static_cast<std::size_t>(w.m)],
                    w.r->robust[static_cast<std::size_t>(w.m)], w.excess);
    }
}

// The shared recordings: those with truth scored like the battery (the plain filter aligned
// with the first row, as quarvel-replay --init does), the one without truth for flags only.
int recordings(const Options& o) {
    namespace fs = std::filesystem;
    const fs::path dir = o.recordings;
    // Absent recordings count as success, with --check too, so a checkout without the shared data
    // does not fail.
    if (!fs::is_directory(dir / "truth")) {
        std::printf("no recordings in %s: skipped\n", o.recordings.c_str());
        return 0;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "truth"))
        if (e.path().extension() == ".csv")
            files.push_back(e.path());
    // directory_iterator gives no particular order; sorting keeps the table the same from run to
    // run.
    std::sort(files.begin(), files.end());
    std::vector<Outcome> all;
    std::vector<Condition> names;
    std::vector<std::string> stems;
    // These two reservations are needed for correctness, not speed. Each Outcome holds a pointer
    // into names, and each Condition holds a c_str() from stems; if either vector reallocated
    // while growing, the earlier pointers would dangle. One slot per file is enough, as each file
    // adds one entry to each.
    names.reserve(files.size());
    stems.reserve(files.size());
    header(o);
    for (const fs::path& f : files) {
        Recording rec;
        std::vector<bool> moving;
        if (!readRecording(f.string(), recordingRate, rec, moving)) {
            std::fprintf(stderr, "quarvel_battery: cannot read %s\n", f.c_str());
            return 1;
        }
        // The stem goes in first because the condition below takes its name from the stored string
        // and not from a temporary.
        stems.push_back(f.stem().string());
        names.push_back(Condition{.name = stems.back().c_str(),
                                  .part = "recording",
                                  .rate = medianRate(rec.rows),
                                  .kind = Kind::hand,
                                  .seed = 0,
                                  .level = 0});
        // The mask read from the file selects the rows to score, in place of the battery's
        // settling time. It is local to this iteration, which is enough because the Scoring is
        // used only by the evaluate call below.
        Scoring s;
        s.scored = &moving;
        all.push_back(evaluate(o, names.back(), rec, s, false));
        print(o, all.back());
    }
    // The recording without truth has nothing to be scored against, so the measures returned by
    // runRobust are dropped and only the flags are printed. If the file cannot be read this part
    // is passed over silently.
    Recording rec;
    std::vector<bool> moving;
    const fs::path plain = dir / "imu-recording-285hz.csv";
    if (readRecording(plain.string(), recordingRate, rec, moving)) {
        Flags fl;
        runRobust(rec, Scoring{}, o.settings, &fl);
        std::printf("\n%s (no truth): RobustFilter rejects %.1f %% of accelerometer and %.1f %% of "
                    "magnetometer readings, rests %.1f %%, largest bias %.3f deg/s\n",
                    plain.filename().c_str(), 100.0 * fl.accRejected, 100.0 * fl.magRejected,
                    100.0 * fl.rest, fl.maxBias);
    }
    summary(o, all);
    // This recording adds nothing to the tally: --check judges only the files that have truth.
    Tally t;
    for (const Outcome& r : all)
        t.add(r.tally);
    return o.check && !t.passes() ? 1 : 0;
}

// An estimate file (q0..q3 or qw..qz per row, as quarvel-replay writes it) against a recording.
int scoreFile(const Options& o) {
    Recording rec;
    std::vector<bool> moving;
    Table est;
    if (!readRecording(o.truth, recordingRate, rec, moving) || !readTable(o.estimate, est)) {
        std::fprintf(stderr, "quarvel_battery: cannot read %s or %s\n", o.truth.c_str(),
                     o.estimate.c_str());
        return 1;
    }
    int q[4] = {est.column("q0"), est.column("q1"), est.column("q2"), est.column("q3")};
    // Takes the qw..qz names when there is no q0 column. The commas make all four assignments one
    // statement under the if.
    if (q[0] < 0)
        q[0] = est.column("qw"), q[1] = est.column("qx"), q[2] = est.column("qy"),
        q[3] = est.column("qz");
    // Estimates and samples are paired by position and not by time, so a differing number of rows
    // would compare unrelated moments.
    if (q[0] < 0 || est.rows.size() != rec.rows.size()) {
        std::fprintf(stderr, "quarvel_battery: the estimate needs q0..q3 and one row per sample\n");
        return 1;
    }
    Scoring s;
    s.scored = &moving;
    // The same estimate is scored twice, under the six-axis and then the nine-axis measures. The
    // callback ignores the row it is given and steps through the estimate with i, so i has to
    // start at zero for each pass and the callback must be called once per row, in order.
    for (bool six : {true, false}) {
        std::size_t i = 0;
        const Scores sc = score(rec, s, six, [&](const Row&) {
            const std::vector<double>& r = est.rows[i++];
            return Quat{r[static_cast<std::size_t>(q[0])], r[static_cast<std::size_t>(q[1])],
                        r[static_cast<std::size_t>(q[2])], r[static_cast<std::size_t>(q[3])]};
        });
        std::printf("--axes %d: incl_rms %.2f  head_rms %.2f  head_drift %.2f\n", six ? 6 : 9,
                    sc.inclination, sc.heading, sc.drift);
    }
    return 0;
}

// A condition's rows as a recording with truth: readings as floats print back bit for bit.
int printRows(const Options& o) {
    // Takes a copy, so the seed can be shifted without touching the table of conditions. The first
    // name that contains the text wins; --part and --match play no role here.
    for (Condition c : conditions) {
        if (!std::strstr(c.name, o.rows.c_str()))
            continue;
        c.seed += o.seedOffset;
        const Recording rec = generate(c, o.scale);
        std::printf("t,gx,gy,gz,ax,ay,az,mx,my,mz,qw,qx,qy,qz,moving\n");
        for (const Row& r : rec.rows) {
            // Seventeen significant digits bring a double back exactly, and nine do the same for a
            // float, so a reader gets the values the filters see here.
            std::printf("%.17g", r.t);
            for (const float* v : {r.g, r.a, r.m})
                for (int i = 0; i < 3; ++i)
                    std::printf(",%.9g", static_cast<double>(v[i]));
            // moving is 1 from the settling time on, so scoring the printed rows with --score
            // skips the same first 5 s as the battery does.
            std::printf(",%.17g,%.17g,%.17g,%.17g,%d\n", r.truth.w, r.truth.x, r.truth.y, r.truth.z,
                        r.t >= settleSeconds ? 1 : 0);
        }
        return 0;
    }
    std::fprintf(stderr, "quarvel_battery: no condition named like '%s'\n", o.rows.c_str());
    return 1;
}

// The part at several draws: the safety rule at each, then the cells over at more than one.
int draws(const Options& o) {
    // With 3 draws from offset 0 the offsets are 0, 1000 and 2000, hence draws - 1 in the last
    // one. Options only allows this mode with at least one draw, so the subtraction does not go
    // below zero.
    std::printf(
        "Battery, part %s, %d draws (seed offsets %llu to %llu, step 1000), %g s a "
        "condition; degrees\n\n| seed offset | part | cells | violations | over | over allowed "
        "| passes |\n| ---: | --- | ---: | ---: | ---: | ---: | --- |\n",
        o.part, o.draws, static_cast<unsigned long long>(o.seedOffset),
        static_cast<unsigned long long>(o.seedOffset
                                        + 1000ull * static_cast<unsigned long long>(o.draws - 1)),
        90.0 * o.scale);
    // One condition and measure followed across the draws. worse adds up the excess in degrees
    // over the draws where the cell was over, and is divided by over when printed.
    struct Cell {
        std::string name;
        const char* part;
        int m, over = 0, violations = 0;
        double worse = 0.0;
    };
    std::vector<Cell> cells;
    // Index 0 is the tune part and index 1 the holdout part, here and in every array indexed by
    // side.
    Tally total[2];
    int passing[2] = {0, 0};
    bool allPass = true;
    for (int d = 0; d < o.draws; ++d) {
        Tally t[2];
        for (Condition c : conditions) {
            if (!inPart(c, o.part) || !std::strstr(c.name, o.match))
                continue;
            // c is a fresh copy for each draw, so the offset is added to the condition's own seed
            // and does not build up from draw to draw.
            c.seed += o.seedOffset + 1000ull * static_cast<std::uint64_t>(d);
            const Outcome r = runOne(o, c);
            const int side = std::strcmp(c.part, tune) == 0 ? 0 : 1;
            t[side].add(r.tally);
            for (int m = 0; m < measureCount; ++m) {
                const double p = r.plain[static_cast<std::size_t>(m)];
                const double q = r.robust[static_cast<std::size_t>(m)];
                const Verdict v = judge(p, q);
                if (v == Verdict::ok)
                    continue;
                // Cells are matched by the condition's name and the measure, so conditions must
                // have distinct names or their counts would merge.
                auto it = std::find_if(cells.begin(), cells.end(),
                                       [&](const Cell& x) { return x.name == c.name && x.m == m; });
                if (it == cells.end())
                    it = cells.insert(cells.end(), Cell{c.name, c.part, m});
                // over counts the draws where the cell was not ok, so a violation adds to both
                // counters.
                ++it->over;
                it->violations += v == Verdict::violation;
                it->worse += std::isfinite(q) ? q - p : 1e9;
            }
        }
        for (int side = 0; side < 2; ++side) {
            // The part left out by --part or --match has no cells; it gets no row and has no say
            // in allPass.
            if (!t[side].cells)
                continue;
            std::printf(
                "| %llu | %s | %d | %d | %d | %d | %s |\n",
                static_cast<unsigned long long>(o.seedOffset + 1000ull * static_cast<unsigned>(d)),
                side ? holdout : tune, t[side].cells, t[side].violations, t[side].over,
                t[side].cells / 30, t[side].passes() ? "yes" : "no");
            total[side].add(t[side]);
            passing[side] += t[side].passes();
            allPass = allPass && t[side].passes();
        }
        // Each draw can take a while; flushing shows its rows at once even when the output goes to
        // a pipe or a file.
        std::fflush(stdout);
    }
    std::printf("\n| part | draws passing | violations | over | cells |\n| --- | ---: | ---: | "
                "---: | ---: |\n");
    for (int side = 0; side < 2; ++side)
        if (total[side].cells)
            std::printf("| %s | %d of %d | %d | %d | %d |\n", side ? holdout : tune, passing[side],
                        o.draws, total[side].violations, total[side].over, total[side].cells);
    // Most draws over first, and among equals the larger summed excess.
    std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
        return a.over != b.over ? a.over > b.over : a.worse > b.worse;
    });
    std::printf(
        "\nCells over at more than one draw:\n\n| condition | part | measure | draws over | "
        "violations | mean worse by |\n| --- | --- | --- | ---: | ---: | ---: |\n");
    // A cell over at a single draw is put down to that draw and left out. Excesses of 0.3, 0.6 and
    // 0.9 degrees over three draws print as a mean of 0.60.
    for (const Cell& c : cells)
        if (c.over > 1)
            std::printf("| %s | %s | %s | %d | %d | %.2f |\n", c.name.c_str(), c.part,
                        measureNames[c.m], c.over, c.violations, c.worse / c.over);
    // One failing part at one draw is enough to fail the check, even if the totals look good.
    return o.check && !allPass ? 1 : 0;
}

// Returns 2 so that a caller can tell a bad command line from the 1 of a failed check or an
// unreadable file.
int usage(const char* bad) {
    std::fprintf(
        stderr,
        "quarvel_battery: bad option '%s'\nusage: quarvel_battery [--part "
        "tune|holdout|all] [--set NAME=VALUE]... [--only plain|robust] "
        "[--markdown|--csv] [--seconds-scale X] [--match TEXT] [--seed-offset N] "
        "[--draws N] [--check] [--recordings DIR] [--score TRUTH.csv ESTIMATE.csv] [--rows TEXT]\n",
        bad);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches no branch with this test and ends in
        // usage(), instead of reading past argv.
        const bool value = i + 1 < argc;
        if (a == "--csv") {
            o.csv = true;
        } else if (a == "--markdown") {
            o.csv = false;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--part" && value) {
            o.part = argv[++i];
            // strcmp gives nonzero for a difference, so this refuses anything but the three known
            // names.
            if (std::strcmp(o.part, tune) && std::strcmp(o.part, holdout)
                && std::strcmp(o.part, "all"))
                return usage(o.part);
        } else if (a == "--only" && value) {
            o.only = argv[++i];
            if (std::strcmp(o.only, "plain") && std::strcmp(o.only, "robust"))
                return usage(o.only);
        } else if (a == "--match" && value) {
            o.match = argv[++i];
        } else if (a == "--seconds-scale" && value) {
            char* end = nullptr;
            o.scale = std::strtod(argv[++i], &end);
            // *end is nonzero when text follows the number, as in 2x. Writing the range as a
            // negated test also refuses NaN, for which both comparisons are false; an empty value
            // parses as 0 and fails the range.
            if (*end || !(o.scale > 0.0 && o.scale <= 10.0))
                return usage(argv[i]);
        } else if (a == "--seed-offset" && value) {
            char* end = nullptr;
            o.seedOffset = std::strtoull(argv[++i], &end, 10);
            // strtoull accepts a minus sign and wraps the result, so -1 would become the largest
            // seed offset; an empty value would pass as 0. Both are refused here.
            if (*end || argv[i][0] == '-' || argv[i][0] == '\0')
                return usage(argv[i]);
        } else if (a == "--draws" && value) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 1000)
                return usage(argv[i]);
            o.draws = static_cast<int>(n);
        } else if (a == "--set" && value) {
            if (!applySetting(o.settings, argv[++i]))
                return usage(argv[i]);
        } else if (a == "--recordings" && value) {
            o.recordings = argv[++i];
        } else if (a == "--rows" && value) {
            o.rows = argv[++i];
        } else if (a == "--score" && i + 2 < argc) {
            o.truth = argv[++i];
            o.estimate = argv[++i];
        } else {
            return usage(argv[i]);
        }
    }
    // The modes exclude one another and the first match in this order wins: --score, --rows,
    // --recordings, --draws, then the plain battery run.
    if (!o.truth.empty())
        return scoreFile(o);
    if (!o.rows.empty())
        return printRows(o);
    if (!o.recordings.empty())
        return recordings(o);
    if (o.draws > 0)
        return draws(o);

    const auto start = std::chrono::steady_clock::now();
    if (!o.csv)
        std::printf("Battery, part %s, %g s a condition (first %g s not scored); degrees\n\n",
                    o.part, 90.0 * o.scale, settleSeconds);
    header(o);
    // Each condition's own seed, or another draw of the same motion and sensors (--seed-offset).
    std::vector<Condition> run;
    // run is filled completely before any condition is evaluated. The outcomes keep pointers to
    // its elements, so it must not grow after this loop.
    for (const Condition& c : conditions)
        if (inPart(c, o.part) && std::strstr(c.name, o.match)) {
            run.push_back(c);
            run.back().seed += o.seedOffset;
        }
    std::vector<Outcome> all;
    for (const Condition& c : run) {
        all.push_back(runOne(o, c));
        print(o, all.back());
        std::fflush(stdout);
    }
    summary(o, all);
    if (!o.csv && std::strcmp(o.only, "plain") != 0)
        peerSummary(all);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The timing goes to stderr, so stdout holds only the tables or the CSV.
    std::fprintf(stderr, "quarvel_battery: %zu conditions in %.1f s\n", all.size(), seconds);
    Tally t;
    for (const Outcome& r : all)
        t.add(r.tally);
    return o.check && !t.passes() ? 1 : 0;
}
