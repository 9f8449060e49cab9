#include "log.h"

#include "QuarvelAHRSConvert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarvel::replay {

bool startLog(LineReader& reader, const Options& o, LogStart& start, LineError& e) {
    std::string_view line;
    while (!start.content && reader.next(line)) {
        ++start.lineNo;
        start.content = !isBlank(line);
    }
    if (!start.content) {
        return true;
    }
    start.line = line;
    start.delimiter =
        o.delimiter != 0 ? static_cast<Delimiter>(o.delimiter) : detectDelimiter(line);
    start.header = isHeader(line, start.delimiter);
    std::vector<std::string> names;
    if (start.header) {
        for (std::string_view f : splitFields(line, start.delimiter)) {
            names.emplace_back(f);
        }
    }
    const int fields =
        static_cast<int>(start.header ? names.size() : splitFields(line, start.delimiter).size());
    start.layout.fieldLine = start.lineNo;
    if (!resolveLayout(o, names, fields, start.layout, e)) {
        e.line = start.lineNo;
        return false;
    }
    return true;
}

bool readLog(const Options& o, Log& log, std::string& error) {
    const bool standardInput = o.path == nullptr || std::strcmp(o.path, "-") == 0;
    const std::string name = standardInput ? "<stdin>" : o.path;
    std::FILE* file = standardInput ? stdin : std::fopen(o.path, "r");
    if (file == nullptr) {
        error = "cannot open '" + name + "': " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const LineError& e) {
        error = name + ":" + std::to_string(e.line) + ": "
                + (e.column > 0 ? "column " + std::to_string(e.column) + ": " : "") + e.message;
        return false;
    };
    bool ok = true;
    {
        LineReader reader(file);
        LogStart start;
        LineError e;
        if (!startLog(reader, o, start, e)) {
            ok = fail(e);
        } else if (start.content) {
            log.layout = start.layout;
            const Parser parser(log.layout, start.delimiter);
            int lineNo = start.lineNo;
            std::string_view line = start.line;
            bool pending = !start.header;
            while (ok && (pending || reader.next(line))) {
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
