// Reading request lines, the whole process timed: quorvel fed a file of request lines on its
// standard input, side by side in one run with RapidJSON's full-precision DOM parse of the
// same lines, and the peak memory that single large lines cost.
//
//   request_bench QUORVEL [PORT] [--quick]
//
// The lines of the speed rows name no open session, so quorvel reads each one whole and
// answers "SESSION_MISSING": the figure is the request reader with everything around it
// (reading standard input, the UTF-8 check, dispatch, the answer). RapidJSON parses the same
// lines from memory, each into a Document destroyed before the next. Each figure is the best
// of the runs, in MB/s of line text.
//
// The memory rows start a quorvel of their own for each line and read its VmHWM from
// /proc once the answer is back, less the VmRSS it had before the line. Beside each, a process
// of its own (this program, started again) builds the same line and parses it into a RapidJSON
// Document with its pool allocator, the line held as well: its VmHWM less its VmRSS before the
// line. The insert row needs a test server on PORT (bench/run starts one) and is left out
// without it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "child.hpp"
#include "json/writer.hpp"
#include "lines.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::bench::Child;
using quorvel::bench::fail;
using quorvel::bench::many_edits_line;
using quorvel::bench::status_bytes;
using quorvel::json::append_string;


constexpr const char* kNoSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// ---- line shapes ------------------------------------------------------------------------------


// An "execute" whose command inserts 6,500 documents (about 1.4 MB), its JSON text inside a
// JSON string as the client sends it, quotes escaped.
std::string insert_line(int seed) {
    std::string command = R"({"db":"shop","collection":"people","op":"insert","documents":[)";
    for (int i = 0; i < 6'500; ++i) {
        if (i != 0) command += ',';
        const int n = i + seed * 6'500;
        command += R"({"name":"person number )" + std::to_string(n) + R"(","age":)" + std::to_string(20 + n % 60) +
                   R"(,"email":"p)" + std::to_string(n) + R"(@example.com","score":)" + std::to_string(n * 0.25) +
                   R"(,"city":"Lyon","note":"regular customer, ships weekly","tags":["a","b","c"],"active":true})";
    }
    command += "]}";
    std::string line = R"({"op":"execute","id":"q)" + std::to_string(seed) + R"(","request":{"sessionId":")" +
                       kNoSession + R"(","sql":)";
    append_string(line, command);
    line += R"(,"maxRows":500,"explain":false,"analyze":false}})";
    return line;
}

// ---- child processes ------------------------------------------------------------------------

std::vector<std::string> quorvel_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUORVEL_TOKEN=", 14) != 0) env.emplace_back(*e);
    env.emplace_back("QUORVEL_TOKEN=bench");
    return env;
}


// ---- speed ----------------------------------------------------------------------------------

struct Shape {
    const char* name;
    std::vector<std::string> lines;
    std::size_t bytes = 0;  // the lines' text, line feeds left out
};

// quorvel from start to end on the file of `shape`'s lines.
double quorvel_seconds(const std::string& quorvel, const std::string& file, const Shape& shape) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + file);
    const std::vector<std::string> env = quorvel_env();
    auto start = Clock::now();
    Child child({quorvel}, &env, fd);
    ::close(fd);
    std::string output = child.read_all();
    child.finish();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t answers = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    std::size_t missing = 0;
    for (std::size_t at = 0; (at = output.find("\"SESSION_MISSING\"", at)) != std::string::npos; ++at) ++missing;
    if (answers != shape.lines.size() || missing != answers)
        fail(std::string("unexpected answers to the ") + shape.name + " lines: " + output.substr(0, 300));
    return seconds;
}

double rapidjson_seconds(const Shape& shape) {
    auto start = Clock::now();
    for (const std::string& line : shape.lines) {
        rapidjson::Document document;
        document.Parse<rapidjson::kParseFullPrecisionFlag>(line.data(), line.size());
        if (document.HasParseError()) fail("RapidJSON refused a line");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb_per_second(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// ---- memory ---------------------------------------------------------------------------------

struct MemoryRow {
    std::string name;
    std::size_t line_bytes = 0;
    std::uint64_t before = 0;  // VmRSS before the line
    std::uint64_t peak = 0;    // VmHWM once it is answered
    std::uint64_t rapidjson_added = 0;  // RapidJSON's VmHWM less its VmRSS before the line
    std::string answer;
};

using LineMaker = std::string (*)(const std::string& session);

std::string connect_line(int port) {
    return R"({"op":"connect","id":"c","draft":{"name":"bench","engine":"mongodb","groupName":"","envColor":"neutral",)"
           R"("host":"127.0.0.1","port":)" +
           std::to_string(port) +
           R"(,"ssl":{"mode":""},"ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""},)"
           R"("extraOptions":null}})";
}

std::string session_of(const std::string& answer) {
    static constexpr std::string_view key = R"("sessionId":")";
    std::size_t at = answer.find(key);
    if (at == std::string::npos) fail("connect failed: " + answer);
    at += key.size();
    return answer.substr(at, answer.find('"', at) - at);
}

// What RapidJSON's DOM of one line costs, measured in a process of its own: this program
// started with "--rapidjson-peak INDEX".
std::uint64_t rapidjson_added(std::size_t shape_index) {
    Child child({"/proc/self/exe", "--rapidjson-peak", std::to_string(shape_index)}, nullptr);
    std::string out = child.read_all();
    child.finish();
    if (out.empty()) fail("the RapidJSON peak process gave no figure");
    return std::strtoull(out.c_str(), nullptr, 10);
}

// One line into a fresh quorvel (after a "connect" when `port` is given); its memory figures.
MemoryRow measure_line(const std::string& quorvel, const std::string& name, int port, LineMaker make_line) {
    const std::vector<std::string> env = quorvel_env();
    Child child({quorvel}, &env);
    std::string session = kNoSession;
    if (port > 0) session = session_of(child.request(connect_line(port)));
    else child.request(R"({"op":"ping","id":"warm"})");
    usleep(300'000);  // the driver's start-up settles
    MemoryRow row;
    row.name = name;
    std::string line = make_line(session);
    row.line_bytes = line.size();
    row.before = status_bytes(child.pid(), "VmRSS");
    row.answer = child.request(line);
    row.peak = status_bytes(child.pid(), "VmHWM");
    return row;
}

std::string big_insert_line(const std::string& session) {
    std::string command = R"({"db":"bench","collection":"big","op":"insert","document":{"text":")";
    command.append(100'000'000, 'a');
    command += "\"}}";
    std::string line = R"({"op":"execute","id":"big","request":{"sessionId":")" + session + R"(","sql":)";
    append_string(line, command);
    line += R"(,"maxRows":null,"explain":false,"analyze":false}})";
    return line;
}

std::string big_id_line(const std::string&) {
    std::string line = R"({"op":"ping","id":")";
    line.append(200'000'000, 'i');
    line += "\"}";
    return line;
}

std::string many_keys_line(const std::string&) {
    std::string line = R"({"op":"ping","id":"keys")";
    for (int i = 0; i < 3'000'000; ++i) {
        line += ",\"k";
        line += std::to_string(i);
        line += "\":0";
    }
    line += '}';
    return line;
}

// `head`, then `item` and a comma until the line holds about `bytes`, then `tail` (the last
// comma left out); built at its final size, so that building it leaves no peak behind.
std::string repeated_line(std::string_view head, std::string_view item, std::size_t bytes, std::string_view tail) {
    std::string line;
    line.reserve(bytes + item.size() + tail.size() + 1);
    line += head;
    while (line.size() < bytes) {
        line += item;
        line += ',';
    }
    line.pop_back();
    line += tail;
    return line;
}

constexpr std::size_t kSmallValuesBytes = 30'000'000;

std::string skipped_ones_line(const std::string&) {
    return repeated_line(R"({"op":"ping","id":"1","x":[)", "1", kSmallValuesBytes, "]}");
}

std::string kept_ones_line(const std::string& session) {
    return repeated_line(R"({"op":"applyEdits","id":"e","request":{"sessionId":")" + session +
                             R"(","edits":[{"table":"t","pk":1,"column":"c","newValue":[)",
                         "1", kSmallValuesBytes, "]}]}}");
}

std::string skipped_object_line(const std::string&) {
    return repeated_line(R"({"op":"ping","id":"1","x":{)", R"("a":1)", kSmallValuesBytes, "}}");
}

std::string skipped_before_op_line(const std::string&) {
    return repeated_line(R"({"x":[)", "{}", kSmallValuesBytes, R"(],"op":"ping","id":"1"})");
}

// Values that nothing reads, only checks: an element past a record's fields, and a value of
// the wrong type for its field.
std::string surplus_element_line(const std::string&) {
    return repeated_line(R"(["execute","1",["s","{}",5,false,true,[)", "1", kSmallValuesBytes, "]]]");
}

std::string ssl_surplus_line(const std::string&) {
    return repeated_line(R"({"op":"connect","id":"c","draft":{"name":"n","engine":"mongodb","groupName":"g",)"
                         R"("envColor":"neutral","ssh":{"enabled":false,"host":"","port":0,"username":"",)"
                         R"("authMethod":""},"extraOptions":null,"ssl":["require",null,null,null,[)",
                         "1", kSmallValuesBytes, "]]}}");
}

std::string wrong_type_line(const std::string&) {
    return repeated_line(R"({"op":"ping","id":[)", "1", kSmallValuesBytes, "]}");
}

struct MemoryShape {
    const char* name;
    LineMaker make_line;
    bool needs_session;
};

const MemoryShape kMemoryShapes[] = {
    {"execute insert, one 100 MB text", big_insert_line, true},
    {"ping whose id is 200 MB", big_id_line, false},
    {"ping with 3 million keys", many_keys_line, false},
    {"ping, skipped [1,1,...]", skipped_ones_line, false},
    {"edit whose newValue is [1,1,...]", kept_ones_line, false},
    {"ping, skipped {\"a\":1,...}", skipped_object_line, false},
    {"ping, skipped [{},{},...] before op", skipped_before_op_line, false},
    {"execute array, surplus [1,1,...]", surplus_element_line, false},
    {"ssl array, surplus [1,1,...]", ssl_surplus_line, false},
    {"ping whose id is [1,1,...]", wrong_type_line, false},
};

// The child's side of rapidjson_added(): the line built, then parsed and held with it.
int print_rapidjson_added(std::size_t shape_index) {
    if (shape_index >= std::size(kMemoryShapes)) fail("no such memory shape");
    const std::uint64_t before = status_bytes(getpid(), "VmRSS");
    std::string line = kMemoryShapes[shape_index].make_line(kNoSession);
    line.shrink_to_fit();
    // The peak of building the line is not the parser's: the high-water mark starts again here.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(line.data(), line.size());
    if (document.HasParseError()) fail("RapidJSON refused a line");
    const std::uint64_t peak = status_bytes(getpid(), "VmHWM");
    std::printf("%llu\n", static_cast<unsigned long long>(peak - before));
    return 0;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: request_bench QUORVEL [PORT] [--quick]\n", stderr);
        return 2;
    }
    if (std::string_view(argv[1]) == "--rapidjson-peak" && argc == 3)
        return print_rapidjson_added(std::strtoul(argv[2], nullptr, 10));
    std::signal(SIGPIPE, SIG_IGN);
    const std::string quorvel = argv[1];
    int port = 0;
    int runs = 5;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--quick") runs = 2;
        else port = std::atoi(argv[i]);
    }

    constexpr int kLines = 60;
    Shape shapes[] = {{"applyEdits, 10,000 edits", {}}, {"execute, insert of 6,500 documents", {}}};
    for (int i = 0; i < kLines; ++i) {
        shapes[0].lines.push_back(many_edits_line("e" + std::to_string(i), kNoSession, i));
        shapes[1].lines.push_back(insert_line(i));
    }
    char dir_template[] = "/tmp/request_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) fail("cannot make a temporary directory");

    std::printf("%-36s %10s %10s %10s %7s\n", "whole process, 60 lines", "line MB", "quorvel", "rapidjson", "ratio");
    for (Shape& shape : shapes) {
        std::string file = std::string(dir) + "/lines.jsonl";
        {
            std::ofstream out(file, std::ios::binary);
            for (const std::string& line : shape.lines) {
                out << line << '\n';
                shape.bytes += line.size();
            }
        }
        double ours = 1e30, theirs = 1e30;
        for (int r = 0; r < runs; ++r) {  // alternately, so drift falls on both
            ours = std::min(ours, quorvel_seconds(quorvel, file, shape));
            theirs = std::min(theirs, rapidjson_seconds(shape));
        }
        std::remove(file.c_str());
        double ours_rate = mb_per_second(shape.bytes, ours), theirs_rate = mb_per_second(shape.bytes, theirs);
        std::printf("%-36s %10.2f %7.0f MB/s %5.0f MB/s %6.2fx\n", shape.name,
                    static_cast<double>(shape.bytes) / 1e6 / kLines, ours_rate, theirs_rate, ours_rate / theirs_rate);
    }
    ::rmdir(dir);
    std::printf("(best of %d runs; quorvel from process start to its exit, RapidJSON "
                "Parse<kParseFullPrecisionFlag> of the same lines from memory)\n\n",
                runs);

    std::vector<MemoryRow> rows;
    for (std::size_t i = 0; i < std::size(kMemoryShapes); ++i) {
        const MemoryShape& shape = kMemoryShapes[i];
        if (shape.needs_session && port <= 0) continue;
        rows.push_back(measure_line(quorvel, shape.name, shape.needs_session ? port : 0, shape.make_line));
        rows.back().rapidjson_added = rapidjson_added(i);
    }
    std::printf("%-36s %10s %10s %10s %10s %7s %12s %7s\n", "peak memory of one line", "line MB", "RSS before", "peak",
                "added", "x line", "RapidJSON", "x line");
    for (const MemoryRow& row : rows) {
        std::uint64_t added = row.peak > row.before ? row.peak - row.before : 0;
        const double line = static_cast<double>(row.line_bytes);
        std::printf("%-36s %10.1f %7.1f MB %7.1f MB %7.1f MB %6.2fx %9.1f MB %6.2fx\n", row.name.c_str(),
                    mb(row.line_bytes), mb(row.before), mb(row.peak), mb(added), static_cast<double>(added) / line,
                    mb(row.rapidjson_added), static_cast<double>(row.rapidjson_added) / line);
    }
    std::printf("(added: VmHWM once answered less VmRSS before the line; RapidJSON: a Document with its pool "
                "allocator and the line it was parsed from, in a process of its own)\n");
    for (const MemoryRow& row : rows) {
        std::string_view answer = row.answer;
        if (answer.size() > 200) answer = answer.substr(0, 200);
        std::printf("  %s: %.*s%s\n", row.name.c_str(), static_cast<int>(answer.size()), answer.data(),
                    row.answer.size() > 200 ? "..." : "");
    }
    return 0;
}
