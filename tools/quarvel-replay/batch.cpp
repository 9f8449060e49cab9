// quarvel-replay --output-dir: many logs, several at once, each to its own file, each written
// exactly as the single-file run writes it.
#include "batch.h"

#include "options.h"
#include "replay.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace quarvel::replay {

namespace fs = std::filesystem;

// stem drops only the last extension, so "a.b.txt" gives "a.b.csv". An input with no file name,
// such as "logs/", gives ".csv", which planOutputs refuses.
std::string outputName(const std::string& input) {
    return fs::path(input).stem().string() + ".csv";
}

namespace {

// Whether a and b name the same file (b need not exist).
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Two existing files are compared by identity, which sees through links. An output not written
    // yet has no identity, so the normalised paths are compared instead.
    if (fs::exists(b, ec) && fs::exists(a, ec)) {
        return fs::equivalent(a, b, ec);
    }
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// What the messages of one log's run were, in memory until the run ends.
struct Messages {
    // open_memstream allocates the buffer and brings text and size up to date only on fflush or
    // fclose. Hence take flushes before it reads, and the destructor closes the stream before it
    // frees the text.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&text, &size);
    ~Messages() {
        if (file != nullptr) {
            std::fclose(file);
        }
        std::free(text);
    }
    std::string take() {
        std::fflush(file);
        return std::string(text != nullptr ? text : "", size);
    }
};

} // namespace

// Writes nothing to disk; runBatch calls it first, so that a refused batch leaves no directory or
// output behind.
bool planOutputs(const Options& o, std::vector<std::string>& outputs, std::string& problem) {
    outputs.clear();
    std::map<std::string, std::string> taken; // output name -> its input
    for (const char* input : o.paths) {
        if (std::strcmp(input, "-") == 0) {
            problem = "standard input ('-') cannot be one of the logs of --output-dir";
            return false;
        }
        const std::string name = outputName(input);
        if (name == ".csv") {
            problem = "'" + std::string(input) + "' has no file name to name its output after";
            return false;
        }
        // "a/day1.txt" and "b/day1.log" both map to "day1.csv", so the second is refused, as is an
        // input listed twice.
        const auto [at, fresh] = taken.emplace(name, input);
        if (!fresh) {
            problem = "'" + at->second + "' and '" + input + "' would both be written to '"
                      + (fs::path(o.outputDir) / name).string() + "'";
            return false;
        }
        outputs.push_back((fs::path(o.outputDir) / name).string());
    }
    // Each output is tested against every input, not just its own, since it could replace a log
    // that another worker has still to read.
    for (const std::string& out : outputs) {
        for (const char* input : o.paths) {
            if (sameFile(input, out)) {
                problem = "the output '" + out + "' would overwrite the input '" + input + "'";
                return false;
            }
        }
    }
    return true;
}

FileResult replayFile(const Options& options, const std::string& input, const std::string& output) {
    FileResult r;
    const auto start = std::chrono::steady_clock::now();
    Options o = options;
    o.path = input.c_str();
    // A temporary name beside the output, hidden, unique to this machine, process and log (a
    // shared directory may be written from many machines); the output's own name appears only
    // by rename, once the log has run to its end and been written.
    static std::atomic<unsigned long> serial{0};
    const fs::path target(output);
    // gethostname may leave a name that was cut short unterminated; the zeroed array and the size
    // less 1 keep a final zero.
    char host[64] = "";
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".part-";
    for (const char* c = host; *c != '\0'; ++c) { // the host's name, as a file name can hold it
        hidden += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' ? *c : '_';
    }
    hidden += '-';
    hidden += std::to_string(::getpid());
    hidden += '-';
    hidden += std::to_string(serial.fetch_add(1));
    // For day1.csv on the host my.pc, process 4242, first log, the name is
    // ".day1.csv.part-my_pc-4242-0". Staying in the output's directory matters because rename
    // cannot move a file to another file system.
    const fs::path temporary = target.parent_path() / hidden;
    Messages messages;
    std::FILE* out = nullptr;
    if (input == "-") { // nothing to read from: standard input is not one of several logs
        r.status = 2;
        r.message = "quarvel-replay: standard input ('-') cannot be one of the logs\n";
    } else if (messages.file == nullptr) {
        r.status = 1;
        r.message = "quarvel-replay: out of memory\n";
    } else if ((out = std::fopen(temporary.c_str(), "w")) == nullptr) {
        r.status = 1;
        r.message = "quarvel-replay: cannot write '" + temporary.string()
                    + "': " + std::strerror(errno) + "\n";
    } else {
        Report report;
        r.status = replayOne(o, nullptr, out, messages.file, &report);
        r.rows = report.rows;
        r.line = report.line;
        r.column = report.column;
        // Buffered rows may be written out only here, so a full disk can first show up in fclose,
        // which must succeed before the rename. A failure of the run itself keeps its own status.
        if (std::fclose(out) != 0 && r.status == 0) {
            std::fprintf(messages.file, "quarvel-replay: error writing '%s': %s\n",
                         temporary.c_str(), std::strerror(errno));
            r.status = 1;
        }
        std::error_code ec;
        if (r.status == 0) {
            fs::rename(temporary, target, ec);
            if (ec) {
                std::fprintf(messages.file, "quarvel-replay: cannot rename '%s' to '%s': %s\n",
                             temporary.c_str(), target.c_str(), ec.message().c_str());
                r.status = 1;
            }
        }
        // After any failure, a previous output under the final name is still as it was. An error
        // in this removal is ignored.
        if (r.status != 0) {
            fs::remove(temporary, ec);
        }
        // Taken last, so that close and rename errors are included.
        r.message = messages.take();
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

int runBatch(const Options& o, std::FILE* err) {
    std::vector<std::string> outputs;
    std::string problem;
    if (!planOutputs(o, outputs, problem)) {
        std::fprintf(err, "quarvel-replay: %s; nothing run\n", problem.c_str());
        return 2;
    }
    std::error_code ec;
    fs::create_directories(o.outputDir, ec);
    if (ec || !fs::is_directory(o.outputDir, ec)) {
        std::fprintf(err, "quarvel-replay: cannot create the directory '%s': %s\n", o.outputDir,
                     ec ? ec.message().c_str() : "not a directory");
        return 1;
    }
    const std::size_t count = o.paths.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency may return 0, hence the floor of 1 above. With jobs 0, 8 cores and 3
    // logs there are 3 workers: the calling thread and two more.
    const std::size_t workers = std::min<std::size_t>(o.jobs != 0 ? o.jobs : cores, count);
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::size_t written = 0, bad = 0, unwritten = 0;
    auto work = [&] {
        // fetch_add gives each index to one worker only, and a worker that is done takes the next
        // log, so a long one does not hold up the rest.
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            const FileResult r = replayFile(o, o.paths[i], outputs[i]);
            // Locked only after the run, so logs run in parallel while each one's messages stay
            // together in err. They appear in the order the logs finish, not the order given.
            std::lock_guard<std::mutex> lock(m);
            std::fputs(r.message.c_str(), err);
            (r.status == 0 ? written : r.status == 2 ? bad : unwritten) += 1;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer at once
        }
    }
    // The calling thread works too, so the batch completes even if no other thread could be
    // started.
    work();
    // The counters are read below without the lock, so every worker must have ended first.
    for (std::thread& t : threads) {
        t.join();
    }
    std::fprintf(err,
                 "quarvel-replay: %zu logs: %zu written to %s, %zu with bad data, %zu not "
                 "written (output error)\n",
                 count, written, o.outputDir, bad, unwritten);
    return bad > 0 ? 2 : unwritten > 0 ? 1 : 0;
}

} // namespace quarvel::replay
