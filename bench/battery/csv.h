// Reads the shared recordings (../shared/data) into battery recordings: comma-separated
// columns named on the first line; t (s), gx..gz (rad/s), ax..az, mx..mz, and when there is
// truth qw..qz (nan where it was lost) and moving (1 for the rows that count).
#pragma once

#include "evaluate.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace battery {

struct Table {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
    int column(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return static_cast<int>(i);
        return -1;
    }
};

// False when the file cannot be read or a row has another number of fields than the header.
inline bool readTable(const std::string& path, Table& table) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    std::stringstream header(line);
    for (std::string name; std::getline(header, name, ',');)
        table.names.push_back(name.substr(0, name.find_last_not_of(" \r") + 1));
    while (std::getline(in, line)) {
        if (line.empty() || line == "\r")
            continue;
        std::vector<double> row;
        const char* p = line.c_str();
        for (;;) {
            char* end = nullptr;
            row.push_back(std::strtod(p, &end));
            if (end == p)
                return false;
            p = end;
            while (*p == ' ' || *p == '\r')
                ++p;
            if (*p != ',')
                break;
            ++p;
        }
        if (row.size() != table.names.size())
            return false;
        table.rows.push_back(std::move(row));
    }
    return true;
}

// A recording and, when it has them, which rows count (moving); `rate` gives the period of a
// file without a time column and of the first row.
inline bool readRecording(const std::string& path, double rate, Recording& rec,
                          std::vector<bool>& moving) {
    Table t;
    if (!readTable(path, t))
        return false;
    const char* sensor[] = {"gx", "gy", "gz", "ax", "ay", "az", "mx", "my", "mz"};
    int col[9];
    for (int i = 0; i < 9; ++i)
        if ((col[i] = t.column(sensor[i])) < 0)
            return false;
    const int time = t.column("t"), mov = t.column("moving");
    const int q[4] = {t.column("qw"), t.column("qx"), t.column("qy"), t.column("qz")};
    rec.rows.clear();
    moving.clear();
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const std::vector<double>& r = t.rows[k];
        Row row{};
        row.t = time >= 0 ? r[static_cast<std::size_t>(time)] : static_cast<double>(k) / rate;
        row.period = static_cast<float>(k == 0 ? 1.0 / rate : row.t - rec.rows.back().t);
        for (int i = 0; i < 3; ++i) {
            row.g[i] = static_cast<float>(r[static_cast<std::size_t>(col[i])]);
            row.a[i] = static_cast<float>(r[static_cast<std::size_t>(col[i + 3])]);
            row.m[i] = static_cast<float>(r[static_cast<std::size_t>(col[i + 6])]);
        }
        row.truth = q[0] >= 0
                        ? Quat{r[static_cast<std::size_t>(q[0])], r[static_cast<std::size_t>(q[1])],
                               r[static_cast<std::size_t>(q[2])], r[static_cast<std::size_t>(q[3])]}
                        : Quat{notANumber, notANumber, notANumber, notANumber};
        rec.rows.push_back(row);
        moving.push_back(mov < 0 || r[static_cast<std::size_t>(mov)] > 0.5);
    }
    rec.rate = rate;
    return !rec.rows.empty();
}

} // namespace battery
