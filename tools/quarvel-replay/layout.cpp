/*
 * Works out which field of a log line holds which channel, and the scales to read it with.
 * resolveLayout fills l.column, from channel to 0-based field with -1 for none, mapping the
 * sensors in one of three ways: by --columns, by the header's names, or by position. The time
 * column comes after them because it is checked against theirs, then the units, and last l.role,
 * the inverse of l.column. When it returns false, e says why and l may be partly filled.
 */
#include "layout.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace quarvel::replay {

namespace {

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // tolower is undefined for a negative char, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A column given by the user: a 1-based position, or a header name (any case).
bool findColumn(std::string_view ref, const char* option, const std::vector<std::string>& header,
                int fields, int& index, LineError& e) {
    int position = 0;
    const auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), position);
    // Only a reference that is a number to its last character is a position: "3" gives index 2,
    // "0" is refused, and "3a" is looked up as a name. So is a number too large for int.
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
    // The search goes on after a match, because a name that fits two columns is refused rather
    // than settled by order.
    for (std::size_t i = 0; i < header.size(); ++i) {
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

} // namespace

bool resolveLayout(const Options& o, const std::vector<std::string>& header, int fields, Layout& l,
                   LineError& e) {
    l.fields = fields;
    l.column.fill(-1);
    std::array<std::string, channelCount> units;
    bool byName = false;
    for (const std::string& name : header) {
        const int c = interpretName(name).channel;
        // A header that names only time does not count, since no sensor could be mapped from it.
        byName = byName || (c >= 0 && c < time);
    }
    if (!o.columns.empty()) {
        // The list's order decides: its first entry is the column of channel 0, the next that of
        // channel 1, and so on.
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
            // The position was checked against fields only, so a header that is not empty must
            // have an entry for every field.
            if (!header.empty()) {
                units[c] = interpretName(header[static_cast<std::size_t>(l.column[c])]).unit;
            }
        }
    } else if (byName) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            const ColumnName n = interpretName(header[i]);
            // Unknown names are passed over, and time is left to the block further down, where
            // --time can override the header.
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
        // The magnetometer is all three axes or none: with only mx and my named, the error asks
        // for mz.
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
        // With no names to go by, field order is channel order. The error points at the first
        // missing column, 5 for a line of 4 fields, or at column 7 for a line of 8.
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
    // "none" takes neither branch, so t stays -1 even if the header names a time column.
    if (!o.time.empty() && o.time != "none") {
        if (!findColumn(o.time, "--time", header, fields, t, e)) {
            return false;
        }
        // In a log mapped by position every column already belongs to a sensor channel, so any
        // valid --time column is refused here.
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
    // Runs for a column given by --time as well as for one found by its name.
    if (t >= 0 && !header.empty()) {
        units[time] = interpretName(header[static_cast<std::size_t>(t)]).unit;
    }
    if (t < 0 && std::find(o.outputs.begin(), o.outputs.end(), Output::time) != o.outputs.end()) {
        e = {0, "--output-columns time needs a time column (--time)"};
        return false;
    }

    const std::string& gyroUnit = units[gx];
    // A gyroDegrees of 0 or more settles it, 1 meaning degrees; a negative one leaves it to the
    // unit in gx's header name, where a missing unit means no degrees.
    l.gyroDegrees = o.gyroDegrees >= 0
                        ? o.gyroDegrees == 1
                        : gyroUnit == "deg/s" || gyroUnit == "dps" || gyroUnit == "\xc2\xb0/s";
    const double headerScale = unitScale(units[time]);
    // The first positive value wins: the option, the header's unit, then 1.0.
    l.timeScale = o.timeScale > 0.0 ? o.timeScale : headerScale > 0.0 ? headerScale : 1.0;

    // For the header "t,gx,gy,gz,ax,ay,az", column[gx] is 1, so role[1] becomes gx, and role[0]
    // time. A field that no channel uses keeps -1.
    l.role.assign(static_cast<std::size_t>(fields), -1);
    for (int c = 0; c < channelCount; ++c) {
        if (l.column[static_cast<std::size_t>(c)] >= 0) {
            l.role[static_cast<std::size_t>(l.column[static_cast<std::size_t>(c)])] =
                static_cast<signed char>(c);
        }
    }
    return true;
}

} // namespace quarvel::replay
