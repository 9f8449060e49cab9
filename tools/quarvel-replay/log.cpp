/*
 * Reads a whole log into memory. startLog fixes the layout, the delimiter and the first line; a
 * Parser built from these then turns each further line from the reader into a Row appended to
 * log.rows. The first failure ends the reading, and its message goes to error.
 */
#include "log.h"

#include "QuarvelAHRSConvert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarvel::replay {

bool readLog(const Options& o, Log& log, std::string& error) {
    const bool standardInput = o.path == nullptr || std::strcmp(o.path, "-") == 0;
    const std::string name = standardInput ? "<stdin>" : o.path;
    std::FILE* file = standardInput ? stdin : std::fopen(o.path, "r");
    if (file == nullptr) {
        error = "cannot open '" + name + "': " + std::strerror(errno);
        return false;
    }
    // Returns false, so that a caller can set ok and the message in one assignment.
    auto fail = [&](const LineError& e) {
        error = name + ":" + std::to_string(e.line) + ": "
                + (e.column > 0 ? "column " + std::to_string(e.column) + ": " : "") + e.message;
        return false;
    };
    // The block ends the reader's life before the stream it reads is closed below.
    bool ok = true;
    {
        LineReader reader(file);
        LogStart start;
        LineError e;
        const LogStart::Result result = startLog(reader, o, start, e);
        if (result == LogStart::bad) {
            ok = fail(e);
        } else if (result == LogStart::ok) {
            log.layout = start.layout;
            const Parser parser(log.layout, start.delimiter);
            int lineNo = start.lineNo;
            std::string_view line = start.first;
            bool pending = !start.header; // the first line is a data row
            while (ok && (pending || reader.next(line))) {
                // start.lineNo already counts the pending first line; blank lines count too, so
                // messages give the file's own line numbers.
                lineNo += pending ? 0 : 1;
                pending = false;
                if (isBlank(line)) {
                    continue;
                }
                Row r;
                if (!parser.parse(line, lineNo, r, e)) {
                    ok = fail(e);
                    break;
                }
                if (log.layout.gyroDegrees) {
                    for (int k = gx; k <= gz; ++k) {
                        r.value[k] = radians(r.value[k]);
                    }
                }
                log.rows.push_back(std::move(r));
            }
        }
    }
    // Tested before the empty check, so that a failed read is not reported as a log without rows.
    if (ok && std::ferror(file)) {
        error = "error reading " + name;
        ok = false;
    }
    if (ok && log.rows.empty()) {
        error = name + ": no data rows";
        ok = false;
    }
    if (!standardInput) {
        std::fclose(file);
    }
    return ok;
}

} // namespace quarvel::replay
